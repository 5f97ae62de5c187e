/*
 * Checks the chat-record helpers behind asset paths, file and canvas names, prompt text and stored
 * JSON. Pure functions are compared with literal expected values. Chats and metadata are filled in
 * memory, encoded, written to a temporary directory, read back and encoded again, so a round trip
 * is judged by comparing two encodings, not the structs. The identity history goes through
 * successive upserts on one object, so its later checks depend on the order the earlier call left.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "chat_import/chat_records.h"
#include "testlib/test_support.h"

namespace quarnel::chat_import {
namespace {

// An asset path starts with extracted/, or with sources/, one non-empty segment and extracted/.
// The slash after extracted is part of the match: extracted/ alone passes, sources/x/extracted
// fails, and sources//extracted/a fails on its empty middle segment.
TEST(ChatRecords, ExtractedAssetPaths) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"extracted/a.png", true},       {"extracted/", true},
      {"sources/x/extracted", false},  {"sources/x/extracted/a", true},
      {"sources//extracted/a", false}, {"sources/x/other/a", false},
      {"files/extracted/a", false},    {"sources/share1/extracted/d/e.jpg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isWeChatExtractedAsset(c.path), c.want) << c.path;
}

TEST(ChatRecords, OriginalFileName) {
  // A given name that is blank, or has nothing left once its directories are cut, falls back to
  // the last segment of the staged path. Otherwise its own last segment is used with the outer
  // blanks trimmed.
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", "  "), "abc.zip");
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", "/"), "abc.zip");
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", " dir/聊天.zip "), "聊天.zip");
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", "x.zip"), "x.zip");
}

TEST(ChatRecords, DefaultNamesInLocalTime) {
  testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  // The C library may keep its old zone rules until tzset rereads TZ, so this call has to come
  // after the variable changes and before the first name is formatted.
  tzset();
  const std::time_t t = 1706749500;  // 2024-02-01 01:05 UTC = 09:05 in Shanghai
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWhatsApp, t, "zh-CN"), "WhatsApp聊天 · 2024-02-01 09:05");
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWhatsApp, t, "en-US"), "WhatsApp chat · 2024-02-01 09:05");
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWeChat, t, "zh-CN"), "微信聊天 · 2024-02-01 09:05");
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWeChat, t, "en-US"), "WeChat chat · 2024-02-01 09:05");
}

TEST(ChatRecords, PromptTemplate) {
  // Words are replaced without needing a boundary between them, so the tail WeChatwechat.json
  // becomes WhatsAppwhatsapp.json. Case matters too, since WeChat and wechat.json have different
  // replacements.
  const std::string text = "Read wechat.json of this WeChat chat (微信). WeChatwechat.json";
  EXPECT_EQ(chatCanvasPromptTemplate(ChatPlatform::kWhatsApp, text),
            "Read whatsapp.json of this WhatsApp chat (WhatsApp). "
            "WhatsAppwhatsapp.json");
  EXPECT_EQ(chatCanvasPromptTemplate(ChatPlatform::kWeChat, text), text);
}

TEST(ChatRecords, PlatformTable) {
  // Lookup is case-sensitive, and the two functions differ on a miss: chatPlatformOf falls back to
  // WeChat, even for "WhatsApp" in capitals, while chatPlatformWordsExact returns null and needs a
  // check before use.
  EXPECT_EQ(chatPlatformOf("whatsapp"), ChatPlatform::kWhatsApp);
  EXPECT_EQ(chatPlatformOf("WhatsApp"), ChatPlatform::kWeChat);
  EXPECT_EQ(chatPlatformOf("web"), ChatPlatform::kWeChat);
  EXPECT_EQ(chatPlatformWordsExact("WhatsApp"), nullptr);
  ASSERT_NE(chatPlatformWordsExact("wechat"), nullptr);
  EXPECT_STREQ(chatPlatformWordsExact("wechat")->metadataFile, "wechat.json");
  EXPECT_STREQ(chatPlatformWords(ChatPlatform::kWhatsApp).identityHistory, "whatsapp_identities.json");
  EXPECT_STREQ(chatPlatformWords(ChatPlatform::kWhatsApp).metadataSource, "whatsapp_export");
  EXPECT_STREQ(chatPlatformWords(ChatPlatform::kWeChat).logWord, "WeChat");
}

TEST(ChatRecords, JSONKeysOrderAndRoundTrip) {
  testing::TempDir dir;
  WeChatChat chat;
  chat.schemaVersion = 2;
  chat.sourceTextPath = "merged-chat.txt";
  chat.participants = {"甲"};
  WeChatMessage m;
  m.id = "msg_000001";
  m.index = 1;
  m.sender = "甲";
  m.timeRaw = "2024年2月1日 09:05";
  m.type = "text";
  m.text = "<hi>";
  chat.messages.push_back(m);
  // push_back copied m, so changing it here leaves the first message alone. The second inherits
  // its sender, time, type and text.
  m.id = "msg_000002";
  m.index = 2;
  m.assetPath = "extracted/a.png";
  m.sourceId = "s2";
  m.timestamp = 1706749500;
  // Keys go in as zeta before alpha and y before b; the expected text has them sorted inside
  // details, while the message's own keys keep a fixed order that is not alphabetical.
  m.details = json{{"zeta", 1}, {"alpha", json{{"y", true}, {"b", "x"}}}};
  chat.messages.push_back(m);

  EXPECT_EQ(
      EncodeJSON(toJSON(chat.messages[0]), -1),
      R"({"id":"msg_000001","index":1,"sender":"甲","timeRaw":"2024年2月1日 09:05","type":"text","text":"\u003chi\u003e"})");
  EXPECT_EQ(
      EncodeJSON(toJSON(chat.messages[1]), -1),
      R"({"id":"msg_000002","index":2,"sender":"甲","timeRaw":"2024年2月1日 09:05","type":"text","text":"\u003chi\u003e",)"
      R"("assetPath":"extracted/a.png","sourceId":"s2","timestamp":1706749500,"details":{"alpha":{"b":"x","y":true},"zeta":1}})");
  // Required keys stay even at their default values, and empty lists are written as [] instead of
  // null.
  EXPECT_EQ(EncodeJSON(toJSON(WeChatChat{}), -1),
            R"({"schemaVersion":0,"sourceTextPath":"","participants":[],"messages":[]})");

  const std::string p = dir.Sub("chat.json");
  ASSERT_TRUE(writeWeChatChatFile(p, chat));
  auto back = readWeChatChatFile(p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(EncodeJSON(toJSON(*back)), EncodeJSON(toJSON(chat)));

  WeChatMetadata meta = placeholderWeChatMetadata();
  EXPECT_EQ(EncodeJSON(toJSON(meta), -1),
            R"({"schemaVersion":1,"source":"pending","originalFileName":"","sourceSha256":"","importedAt":"",)"
            R"("parserVersion":1,"chatTextPath":"","messageCount":0,"identity":{"status":"unset"}})");
  meta = firstImportWeChatMetadata();
  meta.archives.push_back({"a.zip", "ab", "2024-02-01T09:05:00+08:00"});
  meta.omittedMessages = 3;
  meta.identity = {"selected", "甲", "h1"};
  const std::string mp = dir.Sub("wechat.json");
  ASSERT_TRUE(writeWeChatMetadataFile(mp, meta));
  auto mback = readWeChatMetadataFile(mp);
  ASSERT_TRUE(mback) << mback.error().message();
  EXPECT_EQ(EncodeJSON(toJSON(*mback)), EncodeJSON(toJSON(meta)));
  EXPECT_EQ(toJSON(*mback).dump().find("missingAttachments"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::chat_import

namespace quarnel::chat_import {
namespace {

TEST(ChatRecords, IdentityHistoryUpsert) {
  weChatIdentityHistory h;
  h.schemaVersion = 0;
  for (int i = 0; i < 50; ++i) {
    h.items.push_back({"identity-" + std::to_string(i), "name" + std::to_string(i), "t" + std::to_string(i)});
  }
  // A known name keeps its id and moves first; nothing drops.
  auto known = upsertWeChatIdentityHistory(h, " name7 ", "now");
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, "identity-7");
  ASSERT_EQ(h.items.size(), 50u);
  EXPECT_EQ(h.items[0].displayName, "name7");
  EXPECT_EQ(h.items[0].lastUsedAt, "now");
  // The other entries keep their relative order: identity-0 to identity-6 each move down one place
  // into the gap name7 left.
  EXPECT_EQ(h.items[1].id, "identity-0");
  EXPECT_EQ(h.schemaVersion, 1);
  // The 51st name drops the least recently used one (the last).
  auto fresh = upsertWeChatIdentityHistory(h, "new", "later");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 9u + 32u);
  ASSERT_EQ(h.items.size(), 50u);
  EXPECT_EQ(h.items[0].id, *fresh);
  EXPECT_EQ(h.items[1].displayName, "name7");
  // The list is now new, name7, name0 to name6 and name8 to name48, which makes 2 + 7 + 41 = 50;
  // name49 was last and fell off.
  EXPECT_EQ(h.items.back().displayName, "name48");

  // The JSON form, and items of null or of the wrong type.
  weChatIdentityHistory one;
  one.items.push_back({"identity-1", "A", "t"});
  EXPECT_EQ(toJSON(one).dump(), R"({"schemaVersion":1,"items":[{"id":"identity-1","displayName":"A","lastUsedAt":"t"}]})");
  EXPECT_EQ(toJSON(weChatIdentityHistory{}).dump(), R"({"schemaVersion":1,"items":[]})");
  // A null list reads as empty, but a numeric id or a top-level array fails the whole read instead
  // of dropping one item.
  auto nullItems = weChatIdentityHistoryFromJSON(json::parse(R"({"schemaVersion":1,"items":null})"));
  ASSERT_TRUE(nullItems);
  EXPECT_TRUE(nullItems->items.empty());
  EXPECT_FALSE(weChatIdentityHistoryFromJSON(json::parse(R"({"items":[{"id":5}]})")));
  EXPECT_FALSE(weChatIdentityHistoryFromJSON(json::parse("[]")));
}

}  // namespace
}  // namespace quarnel::chat_import
