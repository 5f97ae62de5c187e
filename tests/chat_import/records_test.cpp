#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "chat_import/chat_records.h"
#include "testlib/test_support.h"

namespace quarnel::chat_import {
namespace {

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
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", "  "), "abc.zip");
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", "/"), "abc.zip");
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", " dir/聊天.zip "), "聊天.zip");
  EXPECT_EQ(weChatOriginalFileName("/tmp/staged/abc.zip", "x.zip"), "x.zip");
}

TEST(ChatRecords, DefaultNamesInLocalTime) {
  testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  tzset();
  const std::time_t t = 1706749500;  // 2024-02-01 01:05 UTC = 09:05 in Shanghai
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWhatsApp, t, "zh-CN"), "WhatsApp聊天 · 2024-02-01 09:05");
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWhatsApp, t, "en-US"), "WhatsApp chat · 2024-02-01 09:05");
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWeChat, t, "zh-CN"), "微信聊天 · 2024-02-01 09:05");
  EXPECT_EQ(chatCanvasDefaultName(ChatPlatform::kWeChat, t, "en-US"), "WeChat chat · 2024-02-01 09:05");
}

TEST(ChatRecords, PromptTemplate) {
  const std::string text = "Read wechat.json of this WeChat chat (微信). WeChatwechat.json";
  EXPECT_EQ(chatCanvasPromptTemplate(ChatPlatform::kWhatsApp, text),
            "Read whatsapp.json of this WhatsApp chat (WhatsApp). "
            "WhatsAppwhatsapp.json");
  EXPECT_EQ(chatCanvasPromptTemplate(ChatPlatform::kWeChat, text), text);
}

TEST(ChatRecords, PlatformTable) {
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
  m.id = "msg_000002";
  m.index = 2;
  m.assetPath = "extracted/a.png";
  m.sourceId = "s2";
  m.timestamp = 1706749500;
  m.details = json{{"zeta", 1}, {"alpha", json{{"y", true}, {"b", "x"}}}};
  chat.messages.push_back(m);

  EXPECT_EQ(
      EncodeJSON(toJSON(chat.messages[0]), -1),
      R"({"id":"msg_000001","index":1,"sender":"甲","timeRaw":"2024年2月1日 09:05","type":"text","text":"\u003chi\u003e"})");
  EXPECT_EQ(
      EncodeJSON(toJSON(chat.messages[1]), -1),
      R"({"id":"msg_000002","index":2,"sender":"甲","timeRaw":"2024年2月1日 09:05","type":"text","text":"\u003chi\u003e",)"
      R"("assetPath":"extracted/a.png","sourceId":"s2","timestamp":1706749500,"details":{"alpha":{"b":"x","y":true},"zeta":1}})");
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
