// The files of a first import written from the text message by message against the same files
// written from the whole chat (parsed, named, merged into nothing and sorted): byte for byte
// and mode for mode, on small exports of both platforms and on generated ones.
#include "chat_import/chat_import_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "chat_import/chat_merge.h"
#include "testlib/test_support.h"

namespace quarnel::chat_import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFileOrDie;

constexpr ChatPlatform kWeChat = ChatPlatform::kWeChat;
constexpr ChatPlatform kWhatsApp = ChatPlatform::kWhatsApp;

// The files of an extracted export: relative path and content.
using ExportFiles = std::vector<std::pair<std::string, std::string>>;

// What a first import writes, or its refusal.
struct Written {
  std::string error;  // empty when the files were written
  std::string mergedText, metadata, chat;
  unsigned textMode = 0, chatMode = 0;
};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Written readWritten(const std::string& dir, ChatPlatform platform) {
  Written w;
  w.mergedText = testing::ReadFileOrEmpty(dir + "/merged-chat.txt");
  w.metadata = testing::ReadFileOrEmpty(dir + "/" + chatPlatformWords(platform).metadataFile);
  w.chat = testing::ReadFileOrEmpty(dir + "/chat.json");
  w.textMode = modeOf(dir + "/merged-chat.txt");
  w.chatMode = modeOf(dir + "/chat.json");
  return w;
}

constexpr const char* kArchiveName = "WhatsApp Chat - Family (2).zip";

WeChatMetadata metadataFor(ChatPlatform platform, int64_t messages, int64_t missing) {
  return firstImportMetadata(platform, kArchiveName, std::string(64, 'a'), "2024-02-13T10:00:00+08:00", messages,
                             missing);
}

// The whole chat: parsed, named after the archive (WhatsApp), merged into nothing, written.
Written wholeChatFiles(const std::string& extracted, const std::string& out, ChatPlatform platform) {
  const CancelToken never;
  auto parsed = platform == kWhatsApp ? detectAndParseWhatsAppChat(never, extracted)
                                      : detectAndParseWeChatChatContext(never, extracted);
  if (!parsed) return Written{parsed.error().message()};
  WeChatChat& chat = parsed->first;
  if (platform == kWhatsApp) chat.conversationName = whatsAppConversationName(kArchiveName);
  WeChatChat merged = mergeChatCanvasChats(platform, WeChatChat{}, std::move(chat));
  merged.sourceTextPath = "merged-chat.txt";
  const WeChatMetadata metadata = metadataFor(platform, static_cast<int64_t>(merged.messages.size()),
                                              countMissingAttachments(merged.messages));
  fs::create_directories(out);
  if (auto st = writeChatImportFiles(out, platform, merged, metadata); !st) return Written{st.error().message()};
  return readWritten(out, platform);
}

// The text read as a stream; `inOrder` receives whether it was in the merge's order.
Written streamedFiles(const std::string& extracted, const std::string& out, ChatPlatform platform, bool& inOrder) {
  const CancelToken never;
  inOrder = false;
  auto stream = openChatTextStream(never, platform, extracted);
  if (!stream) return Written{stream.error().message()};
  if (!*stream) return Written{"no stream"};
  inOrder = (*stream)->summary().inOrder;
  const ChatTextSummary& summary = (*stream)->summary();
  fs::create_directories(out);
  auto st = writeChatImportFilesStreamed(
      never, out, **stream, platform == kWhatsApp ? whatsAppConversationName(kArchiveName) : "",
      metadataFor(platform, static_cast<int64_t>(summary.messages), summary.missingAttachments));
  if (!st) return Written{st.error().message()};
  return readWritten(out, platform);
}

void expectSameFiles(const Written& whole, const Written& streamed, const std::string& what) {
  EXPECT_EQ(streamed.error, whole.error) << what;
  EXPECT_EQ(streamed.mergedText, whole.mergedText) << what;
  EXPECT_EQ(streamed.metadata, whole.metadata) << what;
  EXPECT_EQ(streamed.chat, whole.chat) << what;
  EXPECT_EQ(streamed.textMode, whole.textMode) << what;
  EXPECT_EQ(streamed.chatMode, whole.chatMode) << what;
}

// A text in UTF-16, little-endian, after its byte-order mark.
std::string utf16le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Every test reads times in one zone of its own choosing.
class ChatImportFiles : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  testing::ScopedEnv tz_{"TZ", "UTC"};

  // Both ways on one export; answers whether the text was in order (scanned once per file rather
  // than spilled and reordered).
  bool compare(const std::string& what, ChatPlatform platform, const ExportFiles& files) {
    TempDir dir;
    const std::string extracted = dir.Sub("extracted");
    fs::create_directories(extracted);
    for (const auto& [rel, content] : files) {
      fs::create_directories(fs::path(extracted + "/" + rel).parent_path());
      WriteFileOrDie(extracted + "/" + rel, content);
    }
    const Written whole = wholeChatFiles(extracted, dir.Sub("whole"), platform);
    bool inOrder = false;
    Written streamed = streamedFiles(extracted, dir.Sub("streamed"), platform, inOrder);
    expectSameFiles(whole, streamed, what);
    if (whole.error.empty()) {
      EXPECT_FALSE(whole.chat.empty()) << what;
      // Nothing else is left beside the files (a temporary file of the reordering least of all).
      EXPECT_EQ(namesIn(dir.Sub("streamed")), namesIn(dir.Sub("whole"))) << what;
    }
    return inOrder;
  }
};

TEST_F(ChatImportFiles, SmallExportsGiveTheSameBytes) {
  struct Case {
    const char* name;
    ChatPlatform platform;
    ExportFiles files;
    bool inOrder;  // whether the text is in the merge's order (else it is spilled and reordered)
  } cases[] = {
      {"wechat escapes: quotes, backslash, HTML, line separators, controls, non-ASCII",
       kWeChat,
       {{"聊天记录.txt", "·张 \"三\" \\ <b>&\n2024年2月1日 09:05\n\x01\x1f\t tab \xE2\x80\xA8 \xE2\x80\xA9 😀 é 「」\n\n"
                        "·李四\n2024年2月1日 09:05\n<script>alert('x')</script> \x7f\n"}},
       true},
      {"wechat multi-line messages with blank lines and CRLF",
       kWeChat,
       {{"聊天记录.txt", "\xEF\xBB\xBF·A\r\n2024年2月1日 09:05\r\n\r\nline one\r\n\r\nline three\r\n\r\n\r\n"
                        "·B\r2024年2月1日 09:06\rsecond\r·not a header\r2024年13月1日 09:06\r"}},
       true},
      {"wechat attachments, links and marks",
       kWeChat,
       {{"聊天记录.txt", "·A\n2024年2月1日 09:05\n[图片] img/a.png\n·B\n2024年2月1日 09:05\n[文件] doc.pdf\n"
                        "·A\n2024年2月1日 09:07\nhttps://example.com/x?a=1&b=2\n·B\n2024年2月1日 09:08\n[语音]\n"},
        {"img/a.png", "png"},
        {"doc.pdf", "pdf"}},
       true},
      {"wechat: the text with the most messages wins",
       kWeChat,
       {{"a.txt", "·A\n2024年2月1日 09:05\none\n"},
        {"b.txt", "·A\n2024年2月1日 09:05\none\n·B\n2024年2月1日 09:06\ntwo\n"},
        {"c.txt", "·A\n2024年2月1日 09:05\none\n·C\n2024年2月1日 09:06\nthree\n"}},
       true},
      {"wechat: same minute keeps the text's order", kWeChat,
       {{"聊天记录.txt", "·B\n2024年2月1日 09:05\nz\n·A\n2024年2月1日 9:05\ny\n·B\n2024年2月1日  09:05\nx\n"}}, true},
      {"wechat out of order", kWeChat,
       {{"聊天记录.txt", "·A\n2024年2月1日 09:06\nlater\n·B\n2024年2月1日 09:05\nearlier\n"}}, false},
      {"wechat out of order across a year", kWeChat,
       {{"聊天记录.txt", "·A\n2025年1月1日 00:00\nnew year\n·B\n2024年12月31日 23:59\nold year\n"}}, false},
      {"wechat UTF-16 with its mark", kWeChat, {{"聊天记录.txt", utf16le(u"·A\n2024年2月1日 09:05\nhi 😀\n·B\n2024年2月1日 09:06\nyo\n")}}, true},
      {"wechat: no header anywhere", kWeChat, {{"聊天记录.txt", "hello\nworld\n"}}, false},
      {"wechat: no text at all", kWeChat, {{"img/a.png", "png"}}, false},
      {"wechat: invalid UTF-8 is refused alike", kWeChat,
       {{"聊天记录.txt", "·A\n2024年2月1日 09:05\nbad \xC3\x28 byte\n"}}, false},
      {"whatsapp iOS: system note, attachment, poll, edit, omitted media, link",
       kWhatsApp,
       {{"_chat.txt",
         "\xEF\xBB\xBF[13/02/2024, 10:00:00] Family: \xE2\x80\x8EMessages and calls are end-to-end encrypted.\n"
         "[13/02/2024, 10:00:05] Alice: Hi \"all\" <3 & more\n"
         "[13/02/2024, 10:01:00] Bob: \xE2\x80\x8E<attached: 00000012-PHOTO.jpg>\n"
         "[13/02/2024, 3:02:00\xE2\x80\xAFPM] Bob: POLL:\nLunch?\nOPTION: Pizza (3 votes)\nOPTION: Sushi\n"
         "[13/02/2024, 15:03:00] Alice: hello <This message was edited>\nmore\n\n"
         "[13/02/2024, 15:04:00] Bob: \xE2\x80\x8E" "audio omitted\n"
         "[13/02/2024, 15:05:00] Alice: see https://example.com\nsecond line\n"},
        {"00000012-PHOTO.jpg", "jpg"},
        {"__MACOSX/._chat.txt", "fork"}},
       true},
      {"whatsapp Android group with CRLF and a missing attachment",
       kWhatsApp,
       {{"WhatsApp Chat with Trip.txt",
         "13/02/2024, 10:00 - Alice created group Trip\r\n13/02/2024, 10:01 - Alice: IMG-1.webp (file attached)\r\n"
         "13/02/2024, 10:02 - Bob: <Media omitted>\r\n13/02/2024, 10:03 - Bob: 投票：\r\n午饭？\r\n选项：面（1 票）\r\n"}},
       true},
      {"whatsapp: three senders make a group", kWhatsApp,
       {{"_chat.txt", "[13/02/2024, 10:00:00] A: a\n[13/02/2024, 10:00:00] B: b\n[13/02/2024, 10:00:01] C: c\n"}}, true},
      {"whatsapp: the first text with a message wins", kWhatsApp,
       {{"_chat.txt", "no messages here\n"}, {"a.txt", "[13/02/2024, 10:00:00] A: a\n"}, {"b.txt", "[13/02/2024, 10:00:00] B: b\n[13/02/2024, 10:00:00] B: c\n"}},
       true},
      {"whatsapp out of order", kWhatsApp,
       {{"_chat.txt", "[13/02/2024, 10:00:01] A: later\n[13/02/2024, 10:00:00] B: earlier\n"}}, false},
      {"whatsapp out of order: a system note, an omitted medium and a poll move ahead", kWhatsApp,
       {{"_chat.txt", "[13/02/2024, 11:00:00] Carol: last \"word\"\n"
                      "[13/02/2024, 10:00:00] Trip: \xE2\x80\x8E" "Alice created group Trip\n"
                      "[13/02/2024, 10:30:00] Bob: \xE2\x80\x8E" "image omitted\n"
                      "[13/02/2024, 10:30:00] Alice: POLL:\nWhere?\nOPTION: Here (2 votes)\n"
                      "[13/02/2024, 10:45:00] Bob: <attached: missing.jpg>\n"}},
       false},
      // In UTC the first second of 1970 has timestamp 0: the chat mixes timed and untimed
      // messages and sorts by (time text, timestamp).
      {"whatsapp mixing an untimed message, in order", kWhatsApp,
       {{"_chat.txt", "[01/01/1970, 00:00:00] A: epoch\n[01/01/1970, 00:00:01] B: next\n[02/01/1970, 00:00:00] A: day\n"}},
       true},
      {"whatsapp mixing an untimed message, out of order", kWhatsApp,
       {{"_chat.txt", "[01/01/1970, 00:00:01] B: next\n[01/01/1970, 00:00:00] A: epoch\n"}}, false},
      {"whatsapp: no message", kWhatsApp, {{"_chat.txt", "hello\n"}}, false},
      {"whatsapp: invalid UTF-8 is refused alike", kWhatsApp,
       {{"_chat.txt", "[13/02/2024, 10:00:00] A: bad \xFF\n"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.name, c.platform, c.files), c.inOrder) << c.name;
  }
}

// The note of a group's creation names the group's title, and the title never becomes a
// participant (nor, as the identities offered are the participants, the user's identity). iOS
// writes its notes under the group's name with a mark before the text, Android without a
// sender; a title may hold a colon. A member's own message that reads like the note stays
// theirs.
TEST_F(ChatImportFiles, TheTitleOfACreatedGroupIsNoParticipant) {
  const std::string lrm = "\xE2\x80\x8E";
  struct {
    const char* name;
    std::string text;
    size_t notes;  // the first messages, system notes all
  } cases[] = {
      {"iOS, curly quotes",
       "[13/02/2024, 10:00:00] Trip: " + lrm + "Messages and calls are end-to-end encrypted.\n"
       "[13/02/2024, 10:00:01] Trip: " + lrm + "Alice created group \u201CTrip\u201D\n"
       "[13/02/2024, 10:00:02] Trip: " + lrm + "Alice added Bob\n"
       "[13/02/2024, 10:01:00] Alice: hi\n[13/02/2024, 10:02:00] Bob: hello\n",
       3},
      {"iOS, a title with a colon",
       "[13/02/2024, 10:00:01] Trip: Rome: " + lrm + "Alice created group \u201CTrip: Rome\u201D\n"
       "[13/02/2024, 10:00:02] Trip: Rome: " + lrm + "Alice added Bob\n"
       "[13/02/2024, 10:01:00] Alice: hi\n[13/02/2024, 10:02:00] Bob: hello\n",
       2},
      {"iOS, Chinese",
       "[2024/2/13 10:00:01] 旅行: " + lrm + "Alice创建了群组\u201C旅行\u201D\n"
       "[2024/2/13 10:01:00] Alice: 你好\n[2024/2/13 10:02:00] Bob: 好\n",
       1},
      {"Android, straight quotes",
       "13/02/2024, 10:00 - Alice created group \"Trip\"\n13/02/2024, 10:01 - Alice: hi\n"
       "13/02/2024, 10:02 - Bob: Alice created group \"Trip\"\n",
       1},
      {"Android, a title with a colon",
       "13/02/2024, 10:00 - Alice created group \"Trip: Rome\"\n13/02/2024, 10:01 - Alice: hi\n"
       "13/02/2024, 10:02 - Bob: hello\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileOrDie(dir.Sub("_chat.txt"), c.text);
    const CancelToken never;
    auto parsed = detectAndParseWhatsAppChat(never, dir.path());
    ASSERT_TRUE(parsed) << parsed.error().text();
    const WeChatChat& chat = parsed->first;
    EXPECT_EQ(chat.participants, (std::vector<std::string>{"Alice", "Bob"}));
    EXPECT_EQ(chat.conversationType, "group");
    ASSERT_EQ(chat.messages.size(), c.notes + 2);
    for (size_t i = 0; i < chat.messages.size(); ++i) {
      EXPECT_EQ(chat.messages[i].type == "system", i < c.notes) << i << ": " << chat.messages[i].text;
    }
    EXPECT_EQ(chat.messages.back().sender, "Bob");
    // The streamed import lists the same participants.
    auto stream = openChatTextStream(never, kWhatsApp, dir.path());
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(*stream);
    EXPECT_EQ((*stream)->summary().participants, chat.participants);
    EXPECT_EQ((*stream)->summary().conversationType, "group");
  }
}

// Generated exports: senders and texts drawn from pieces that need escaping, times mostly
// rising, now and then falling back or repeating.
std::string generatedExport(std::mt19937& rng, ChatPlatform platform, bool& shuffled) {
  static const char* senders[] = {"张三", "Li \"Si\"", "<b>&amp;", "Ana\\B", "😀", "Zoë"};
  static const char* pieces[] = {"hello",   "\"quoted\"", "a\\b",      "<tag>", "&",       "\t",
                                 "\x01",    "\xE2\x80\xA8", "中文",     "😀",    "https://x.example/?a=1&b=2",
                                 "[图片]",  "[语音]",      "image omitted", "<attached: f.jpg>", " ", "\xC2\xA0"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const size_t messages = pick(40);
  int minute = 0;
  std::string out;
  shuffled = false;
  for (size_t i = 0; i < messages; ++i) {
    const size_t roll = pick(60);
    if (roll == 0 && minute > 0) {
      minute -= 1 + static_cast<int>(pick(static_cast<size_t>(minute)));
      shuffled = true;
    } else if (roll > 8) {
      minute += static_cast<int>(pick(3));
    }
    std::string text;
    for (size_t lines = 1 + pick(3), l = 0; l < lines; ++l) {
      if (l > 0) text += '\n';
      for (size_t words = pick(5), w = 0; w < words; ++w) text += pieces[pick(std::size(pieces))];
    }
    const std::string sender = senders[pick(std::size(senders))];
    if (platform == kWeChat) {
      out += "·" + sender + "\n" + fmt::format("2024年3月{}日 {:02d}:{:02d}\n", 1 + minute / 1440, minute / 60 % 24,
                                                minute % 60) + text + "\n";
    } else {
      out += fmt::format("[{:02d}/03/2024, {:02d}:{:02d}:00] ", 1 + minute / 1440, minute / 60 % 24, minute % 60) +
             (pick(10) == 0 ? "" : sender + ": ") + text + "\n";
    }
  }
  return out;
}

TEST_F(ChatImportFiles, GeneratedExportsGiveTheSameBytes) {
  std::mt19937 rng(20261218);
  int inOrderCount = 0, reordered = 0;
  for (int i = 0; i < 300; ++i) {
    const ChatPlatform platform = i % 2 == 0 ? kWeChat : kWhatsApp;
    bool shuffled = false;
    const std::string text = generatedExport(rng, platform, shuffled);
    ExportFiles files = {{platform == kWeChat ? "聊天记录.txt" : "_chat.txt", text}, {"f.jpg", "jpg"}};
    const std::string what = "generated export " + std::to_string(i);
    const bool inOrder = compare(what, platform, files);
    // A time that falls back is always seen; an export without messages is refused alike.
    if (!text.empty()) {
      EXPECT_EQ(inOrder, !shuffled) << what;
    }
    (inOrder ? inOrderCount : reordered) += 1;
  }
  // Both ways were taken often enough to mean something.
  EXPECT_GT(inOrderCount, 120);
  EXPECT_GT(reordered, 20);
}

}  // namespace
}  // namespace quarnel::chat_import
