/*
 * Pins how an exported conversation (a manifest beside chat.json) is accepted or refused, and how
 * a stored and an incoming chat become one. The export tests write both files into a temporary
 * directory and parse that directory, while the decoder test hands JSON text straight to the
 * bounded decoder under tiny limits. The merge tests build chats in memory, merge them and check
 * order, numbering, participants and the rendered text. Refusals are compared by their exact
 * message, so changing an error code breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "chat_import/chat_merge.h"
#include "chat_import/conversation_export.h"
#include "chat_import/wechat_text.h"
#include "testlib/test_support.h"

namespace quarnel::chat_import {
namespace {

using testing::TempDir;

// The count of 2 has to agree with the chat it is paired with, so rows using this manifest carry
// two messages unless a mismatch is the point. The spaces around the name and the unknown "extra"
// key are deliberate: both must survive or be tolerated.
const char* kManifest =
    R"({"format":"quarnel.wechat.conversation.v1","messageCount":2,"historyComplete":true,
  "conversationName":" 家人 ","identity":"我","extra":[1,2]})";

// One message as JSON. `more` is spliced in behind sourceId and so has to start with a comma; a
// key it repeats, such as "sender", then stands twice in the object, the second time with the
// value from `more`. Nothing is escaped.
std::string message(const std::string& sourceId, const std::string& more = "") {
  return R"({"id":"x","index":1,"sender":"甲","timeRaw":"2024年2月1日 09:05","type":"text","text":"hi","sourceId":")" +
         sourceId + "\"" + more + "}";
}

// A chat.json around the given messages, which are already joined by commas. `head` replaces the
// schemaVersion part and must end with a comma, which lets a row change the version or slip in a
// second "messages" array.
std::string chatJSON(const std::string& messages, const std::string& head = R"("schemaVersion":3,)") {
  return "{" + head + R"("sourceTextPath":"","participants":["甲"],"messages":[)" + messages + "]}";
}

class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFileOrDie(dir_.Sub("attachments/a.png"), "png");
    ::mkdir(dir_.Sub("attachments/dir").c_str(), 0755);
    testing::WriteFileOrDie(dir_.Sub("other/b.png"), "png");
  }
  // Overwrites both files, so one test can call it repeatedly in the same directory. Returns "ok"
  // or the error's message, which lets a table compare either outcome as a string.
  std::string Parse(const std::string& manifest, const std::string& chat) {
    testing::WriteFileOrDie(dir_.Sub("quarnelwechat-export.json"), manifest);
    testing::WriteFileOrDie(dir_.Sub("chat.json"), chat);
    auto r = parseWeChatConversationArchiveContext(CancelToken(), dir_.path());
    if (!r) return r.error().message();
    last_ = std::move(r->first);
    return "ok";
  }
  TempDir dir_;
  // Set only by a successful Parse; after a refusal it still holds the chat of the last success.
  WeChatChat last_;
};

TEST_F(ExportFixture, AcceptsAWholeExport) {
  const std::string two =
      message("s1", R"(,"assetPath":"extracted/attachments/a.png","unknown":{"deep":[1]},"timestamp":5)") + "," +
      message("s2", R"(,"details":{"rawText":"hi","n":[1,{"k":null}]})");
  // Whitespace after the closing brace is allowed, whereas the refusals table shows that a second
  // JSON value there is not.
  ASSERT_EQ(Parse(kManifest, chatJSON(two) + "\n  "), "ok");
  ASSERT_EQ(last_.messages.size(), 2u);
  EXPECT_EQ(last_.schemaVersion, 3);
  EXPECT_EQ(last_.messages[0].assetPath, "extracted/attachments/a.png");
  EXPECT_EQ(last_.messages[0].timestamp, 5);
  EXPECT_EQ(last_.messages[1].details["n"][1]["k"], nullptr);
  auto m = readWeChatConversationManifest(dir_.path());
  ASSERT_TRUE(m);
  // The name comes back with its spaces: reading the manifest does not trim it.
  EXPECT_EQ(m->conversationName, " 家人 ");
  EXPECT_EQ(m->identity, "我");
  // Through detection, the manifest decides.
  testing::WriteFileOrDie(dir_.Sub("聊天记录.txt"), "·a\n2024年2月1日 09:05\nx\n");
  // The text file holds a well-formed message of its own, so it is a real rival; the second half
  // of the result names the file that was chosen.
  auto d = detectAndParseWeChatChatContext(CancelToken(), dir_.path());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->second, "chat.json");
}

// Each row changes one thing about an acceptable export and names the expected refusal; the "ok"
// rows mark the near side of a limit. After the table come the two missing files.
TEST_F(ExportFixture, RefusalsTable) {
  const std::string ok2 = message("s1") + "," + message("s2");
  const std::string manifest3 =
      R"({"format":"quarnel.wechat.conversation.v1","messageCount":3,"historyComplete":true})";
  // Left open on purpose: each row appends the path and the closing quote.
  const std::string asset = R"(,"assetPath":")";
  struct Case {
    // Faults here mostly give EXPORT_HISTORY_INCOMPLETE, including a format differing only in case
    // and a count given as a string. The padded manifest is 1048575 spaces plus two braces,
    // 1048577 bytes, one more than 1 MiB. A count of 100001 has its own code.
    std::string manifest;
    // A version of 3.0 is refused although 3 passes. Nesting counts within details: 64 arrays
    // inside its object are too deep and 62 are accepted, while 5000 levels under an unknown key
    // pass.
    std::string chat;
    const char* want;
  } cases[] = {
      {R"({"format":"quarnel.wechat.conversation.v1","messageCount":2,"historyComplete":false})", chatJSON(ok2),
       "EXPORT_HISTORY_INCOMPLETE"},
      {R"({"format":"Quarnel.WeChat.Conversation.v1","messageCount":2,"historyComplete":true})", chatJSON(ok2),
       "EXPORT_HISTORY_INCOMPLETE"},
      {R"({"format":"quarnel.wechat.conversation.v1","messageCount":"2","historyComplete":true})", chatJSON(ok2),
       "EXPORT_HISTORY_INCOMPLETE"},
      {"{" + std::string(1048577 - 2, ' ') + "}", chatJSON(ok2), "EXPORT_HISTORY_INCOMPLETE"},
      {R"({"format":"quarnel.wechat.conversation.v1","messageCount":100001,"historyComplete":true})", chatJSON(ok2),
       "EXPORT_MESSAGE_LIMIT_EXCEEDED"},
      {kManifest, chatJSON(ok2, R"("schemaVersion":3,"conversationName":"x",)"), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(ok2, R"("schemaVersion":3,"messages":[],)"), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(ok2, R"("schemaVersion":2,)"), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(ok2, R"("schemaVersion":3.0,)"), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(ok2) + " {}", "EXPORT_MESSAGE_INVALID"},
      {kManifest, R"({"schemaVersion":3})", "EXPORT_MESSAGE_INVALID"},
      {manifest3, chatJSON(ok2 + "," + message("s3") + "," + message("s4")), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("")), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", R"(,"sender":"  ")")), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", R"(,"timestamp":-1)")), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", R"(,"index":1.5)")), "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", asset + R"(extracted/attachments/../other/b.png")")),
       "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", asset + R"(extracted/attachments//a.png")")),
       "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", asset + R"(extracted/other/b.png")")),
       "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", asset + R"(extracted/attachments/dir")")),
       "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", asset + R"(extracted/attachments/missing.png")")),
       "EXPORT_MESSAGE_INVALID"},
      {kManifest, chatJSON(message("s1") + "," + message("s2", R"(,"details":"x")")), "EXPORT_MESSAGE_INVALID"},
      {kManifest,
       chatJSON(message("s1") + "," +
                message("s2", R"(,"details":{"d":)" + std::string(64, '[') + std::string(64, ']') + "}")),
       "EXPORT_MESSAGE_INVALID"},
      {kManifest,
       chatJSON(message("s1") + "," +
                message("s2", R"(,"details":{"d":)" + std::string(62, '[') + std::string(62, ']') + "}")),
       "ok"},
      {kManifest,
       chatJSON(message("s1") + "," + message("s2", R"(,"extra":)" + std::string(5000, '[') + std::string(5000, ']'))),
       "ok"},
  };
  for (const auto& c : cases) {
    // The excerpts keep a failure readable, as one manifest is over a megabyte long.
    EXPECT_EQ(Parse(c.manifest, c.chat), c.want) << c.manifest.substr(0, 120) << "\n" << c.chat.substr(0, 300);
  }
  ::unlink(dir_.Sub("chat.json").c_str());
  testing::WriteFileOrDie(dir_.Sub("quarnelwechat-export.json"), kManifest);
  auto missing = parseWeChatConversationArchiveContext(CancelToken(), dir_.path());
  EXPECT_EQ(missing.error().message(), "EXPORT_LIMIT_EXCEEDED");
  ::unlink(dir_.Sub("quarnelwechat-export.json").c_str());
  // chat.json is still gone here, so this also shows that a missing manifest is reported ahead of
  // a missing chat.
  auto noManifest = parseWeChatConversationArchiveContext(CancelToken(), dir_.path());
  EXPECT_EQ(noManifest.error().message(), "EXPORT_HISTORY_INCOMPLETE");
}

TEST(ConversationDecoder, BoundsAndCount) {
  ChatParseLimits small;
  // Bounds a single string or number, not a line of input: the accepted chat below is one line far
  // longer than 32 bytes. A 33-byte sourceId and a 40-digit number each exceed it.
  small.maxLineBytes = 32;
  small.maxTotalBytes = 4096;
  small.maxMessages = 2;
  auto decode = [&](const std::string& text) {
    StringReader r(text);
    auto c = decodeBoundedWeChatChat(r, small);
    return c ? std::string("ok") : c.error().message();
  };
  EXPECT_EQ(decode(chatJSON(message("s1") + "," + message("s2"))), "ok");
  EXPECT_EQ(decode(chatJSON(message("s1") + "," + message("s2") + "," + message("s3"))),
            "EXPORT_MESSAGE_LIMIT_EXCEEDED");
  EXPECT_EQ(decode(chatJSON(message(std::string(33, 'x')))), "EXPORT_LIMIT_EXCEEDED");
  EXPECT_EQ(decode(chatJSON(message("s1", ",\"n\":" + std::string(40, '1')))), "EXPORT_LIMIT_EXCEEDED");
  // 2000 zeros and 1999 commas make 3999 bytes; the JSON around them takes the input past 4096
  // while each token stays tiny.
  std::string zeros = "0";
  for (int i = 1; i < 2000; ++i) zeros += ",0";
  const std::string lots = message("s0", R"(,"details":{"a":[)" + zeros + "]}");
  EXPECT_EQ(decode(chatJSON(lots)), "EXPORT_LIMIT_EXCEEDED");
  std::stop_source stop;
  // Stopped before the first read, so the decoder has to pass on the reader's cancellation message
  // rather than a code of its own.
  stop.request_stop();
  CancelToken cancelled(stop.get_token());
  const std::string text = chatJSON(message("s1"));
  StringReader input(text);
  weChatContextReader reader(cancelled, input);
  auto c = decodeBoundedWeChatChat(reader);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
}

WeChatMessage msg(std::string sender, std::string time, std::string text, std::string asset = "", int64_t timestamp = 0,
                  std::string sourceId = "") {
  WeChatMessage m;
  m.sender = std::move(sender);
  m.timeRaw = std::move(time);
  m.text = std::move(text);
  m.type = "text";
  m.assetPath = std::move(asset);
  m.timestamp = timestamp;
  m.sourceId = std::move(sourceId);
  return m;
}

TEST(ChatMerge, KeysAndSortableTime) {
  EXPECT_EQ(weChatSortableTime(" 2024年2月1日 9:05 "), "202402010905");
  // The digits are only padded and joined, with no calendar check, so 30 February still gives a
  // key. A time in another form, as in the next check, comes back unchanged.
  EXPECT_EQ(weChatSortableTime("2024年2月30日 9:05"), "202402300905");
  EXPECT_EQ(weChatSortableTime("1/2/24, 09:05"), "1/2/24, 09:05");
  auto m = msg("a", "2024年2月1日 09:05", "t");
  // Sender, time and text joined by NULs: 1+1+12+1+1 = 16 bytes. The length is passed because a
  // plain literal would end at the first NUL, and the literal is split because "\0" followed by
  // "20" would be read as one octal escape.
  EXPECT_EQ(weChatMessageKey(m), std::string("a\0"
                                             "202402010905\0t",
                                             16));
  m.details = json{{"rawText", "raw"}};
  // details.rawText takes the place of the text, hence 18 bytes; a sourceId, set next, replaces
  // the whole key.
  EXPECT_EQ(weChatMessageKey(m), std::string("a\0"
                                             "202402010905\0raw",
                                             18));
  m.sourceId = "id9";
  EXPECT_EQ(weChatMessageKey(m), "source:id9");
}

// Duplicates pair off one to one: the stored A absorbs one of the two incoming copies and the
// other is added. Two stored messages plus that copy, C and D make five.
TEST(ChatMerge, DuplicatesAssetsOrderAndNumbering) {
  WeChatChat stored;
  stored.messages = {msg("A", "2024年2月1日 09:05", "same"), msg("B", "2024年2月1日 09:06", "pic")};
  WeChatChat incoming;
  auto withAsset = msg("B", "2024年2月1日 09:06", "pic", "sources/s1/extracted/p.png");
  withAsset.type = "image";
  incoming.messages = {msg("A", "2024年2月1日 09:05", "same"), msg("A", "2024年2月1日 09:05", "same"), withAsset,
                       msg("C", "2024年2月1日 09:05", "new same minute"), msg("D", "2024年1月1日 00:00", "earliest")};
  auto out = mergeWeChatChats(stored, incoming);
  ASSERT_EQ(out.messages.size(), 5u);
  EXPECT_EQ(out.schemaVersion, 2);
  EXPECT_EQ(out.messages[0].sender, "D");
  EXPECT_EQ(out.messages[1].sender, "A");  // stored first within the minute
  EXPECT_EQ(out.messages[2].sender, "A");  // the second incoming copy is new
  EXPECT_EQ(out.messages[3].sender, "C");
  // The incoming B is a duplicate, yet its asset path and type are carried over to the message
  // that was stored without them.
  EXPECT_EQ(out.messages[4].assetPath, "sources/s1/extracted/p.png");
  EXPECT_EQ(out.messages[4].type, "image");
  EXPECT_EQ(out.messages[4].id, "msg_000005");
  EXPECT_EQ(out.messages[4].index, 5);
  // Participants follow their first appearance in the sorted result, not the order of either
  // input.
  EXPECT_EQ(out.participants, (std::vector<std::string>{"D", "A", "C", "B"}));
  EXPECT_TRUE(out.sourceTextPath.empty());
}

TEST(ChatMerge, MixedTimestampsSortByTheMendedKey) {
  WeChatChat incoming;
  incoming.messages = {msg("a", "b", "1", "", 300), msg("b", "a", "2"), msg("c", "c", "3", "", 100),
                       msg("d", "a", "4", "", 200), msg("e", "a", "5", "", 50)};
  auto out = mergeWeChatChats({}, incoming);
  std::string order;
  for (const auto& m : out.messages) order += m.sender;
  // As b has no timestamp, all sort by time text and then timestamp: "a" gives b (0), e (50), d
  // (200), then "b" gives a and "c" gives c.
  EXPECT_EQ(order, "bedac");
  // All timestamped: by timestamp.
  WeChatChat timed;
  timed.messages = {msg("a", "z", "1", "", 300), msg("b", "a", "2", "", 100)};
  auto t = mergeWeChatChats({}, timed);
  EXPECT_EQ(t.messages[0].sender, "b");
}

TEST(ChatMerge, WhatsAppNameTypeParticipantsAndRendering) {
  WeChatChat e;
  e.conversationType = "direct";
  WeChatChat i;
  i.conversationName = "Team";
  i.conversationType = "group";
  auto sys = msg("", "1/2/24, 09:00", "created");
  sys.type = "system";
  auto withRaw = msg("Ann", "1/2/24, 09:01", "shown");
  withRaw.details = json{{"rawText", "raw text"}};
  auto sysNamed = msg("Bob", "1/2/24, 09:02", "left");
  sysNamed.type = "system";
  i.messages = {sys, withRaw, sysNamed};
  auto out = mergeChatCanvasChats(ChatPlatform::kWhatsApp, e, i);
  EXPECT_EQ(out.conversationName, "Team");
  EXPECT_EQ(out.conversationType, "group");
  // Bob sent only a system message, so he is no participant, though the rendering below still
  // prints his name.
  EXPECT_EQ(out.participants, (std::vector<std::string>{"Ann"}));
  EXPECT_EQ(formatChatCanvasMergedText(ChatPlatform::kWhatsApp, out),
            "[1/2/24, 09:00] created\n[1/2/24, 09:01] Ann: raw text\n[1/2/24, "
            "09:02] Bob: left\n");
  auto we = mergeChatCanvasChats(ChatPlatform::kWeChat, e, i);
  // The same inputs merged as WeChat leave the name empty; only the WhatsApp merge takes it over.
  EXPECT_TRUE(we.conversationName.empty());
  EXPECT_EQ(formatWeChatMergedText({}), "");
}

TEST(ChatMerge, WeChatRenderingParsesBack) {
  const std::string text =
      "·甲\n2024年2月1日 09:05\n第一行\n\n第二行\n·乙\n2024年2月1日 "
      "09:06\n[图片]\n";
  StringReader r(text);
  auto chat = parseWeChatTextReader(r, std::vector<std::string>{});
  ASSERT_TRUE(chat);
  auto merged = mergeWeChatChats({}, *chat);
  const std::string rendered = formatWeChatMergedText(merged);
  StringReader back(rendered);
  auto again = parseWeChatTextReader(back, std::vector<std::string>{});
  ASSERT_TRUE(again);
  auto remerged = mergeWeChatChats({}, *again);
  // Both sides went through a merge into an empty chat, so ids, numbering and order were assigned
  // alike and any difference comes from rendering or parsing, such as a lost blank line inside a
  // message.
  EXPECT_EQ(EncodeJSON(toJSON(remerged)), EncodeJSON(toJSON(merged)));
}

}  // namespace
}  // namespace quarnel::chat_import
