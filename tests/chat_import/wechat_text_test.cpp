/*
 * Exercises the WeChat text parser, from single header lines up to choosing the record file in a
 * directory. Text is read in windows, decoded and split into lines; a sender line directly
 * followed by a time line opens a message, and the lines after it form the body, which is
 * classified and matched against asset names. Many checks work by equivalence: the same text under
 * another encoding, line end or window size must give the same encoded chat or the same error. The
 * detection tests add files to one directory step by step, so their order matters.
 */
#include "chat_import/wechat_text.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/strings.h"
#include "chat_import/chat_merge.h"
#include "testlib/test_support.h"

namespace quarnel::chat_import {
namespace {

using testing::TempDir;

// Goes through the overload that takes a plain asset list and the default window size;
// parseInWindows below is the counterpart for tests that vary the window.
Result<WeChatChat> parseText(const std::string& text, const std::vector<std::string>& assets = {},
                             const ChatParseLimits& limits = {}) {
  StringReader r(text);
  return parseWeChatTextReader(r, assets, limits);
}

// The UTF-16 form of a UTF-8 text with its byte-order mark.
std::string toUTF16(const std::string& text, bool le) {
  std::string u16 = le ? "\xFF\xFE" : "\xFE\xFF";
  auto put = [&](char16_t u) {
    // Each unit is split into its two bytes, and only their order depends on the mark: U+4F60 is
    // written 60 4F in little-endian form and 4F 60 in big-endian form.
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    u16 += le ? lo : hi;
    u16 += le ? hi : lo;
  };
  for (size_t i = 0; i < text.size();) {
    auto d = DecodeRune(std::string_view(text).substr(i));
    i += d.size;
    // Code points above U+FFFF need a surrogate pair. For U+1F600 the offset is 0xF600; its upper
    // ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
    if (d.rune >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((d.rune - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((d.rune - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(d.rune));
    }
  }
  return u16;
}

TEST(WeChatText, TimeLinesInTheLocalZone) {
  testing::ScopedEnv tz("TZ", "America/New_York");
  tzset();
  // The date must exist and the whole line must match, apart from blanks around it. Hours may have
  // one digit but minutes need two, at least one blank separates date and time, and full-width
  // digits or colons fail. The zone matters for 10 March 2024: New York clocks jump from 2:00 to
  // 3:00 that day, so 2:30 does not exist and 3:30 does.
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"2024年2月29日 09:05", true},     {"  2024年02月09日\t9:05 ", true}, {"2023年2月29日 09:05", false},
      {"2024年2月30日 09:05", false},    {"2024年4月31日 09:05", false},    {"2024年13月1日 09:05", false},
      {"2024年1月1日 24:00", false},     {"2024年1月1日 23:60", false},     {"2024年1月1日 9:5", false},
      {"2024年3月10日 2:30", false},     {"2024年3月10日 3:30", true},      {"2024年1月1日09:05", false},
      {"２０２４年1月1日 09:05", false}, {"2024年1月1日 09:05 x", false},
      {"12024年1月1日 09:05", false},    {"2024年1月1日 123:05", false},   {"2024年1月1日 \f\r 09:05", true},
      {"2024年1月1日 09:05:00", false},  {"2024年111月1日 09:05", false},  {"2024年1月1日 09：05", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidWeChatMessageTime(c.line), c.want) << c.line;
  std::string sender;
  // The leading dot is what marks a sender line. Blanks before it and around the name are dropped,
  // and a dot with no name after it is refused.
  EXPECT_TRUE(parseWeChatSenderLine("  · 张三 ", sender));
  EXPECT_EQ(sender, "张三");
  EXPECT_FALSE(parseWeChatSenderLine("· ", sender));
  EXPECT_FALSE(parseWeChatSenderLine("张三", sender));
}

TEST(WeChatText, ScanMessagesAndBodies) {
  // The first time line has no sender line before it, so it opens nothing. The dotted line inside
  // the first body is followed by ordinary text and therefore stays body text. The last message is
  // dated earlier than the one before it, yet file order is kept.
  const std::string text =
      "header junk\n"
      "2024年2月1日 09:00\n"
      "·张三\n"
      "2024年2月1日 09:05\n"
      "\n"
      "  first line\n"
      "\n"
      "·not a header\n"
      "still body\n"
      "\n"
      "·李四\n"
      "2024年2月29日 10:00\n"
      "·王五\n"
      "2024年2月1日 11:00\n"
      "bye\n";
  auto chat = parseText(text);
  ASSERT_TRUE(chat) << chat.error().message();
  ASSERT_EQ(chat->messages.size(), 3u);
  EXPECT_EQ(chat->schemaVersion, 1);
  // Blank lines at either end of a body are dropped, while the inner blank line and the indent of
  // the first line survive.
  EXPECT_EQ(chat->messages[0].text, "  first line\n\n·not a header\nstill body");
  EXPECT_EQ(chat->messages[0].type, "text");
  EXPECT_EQ(chat->messages[0].id, "msg_000001");
  // A header with no body still counts as a message and takes up an index.
  EXPECT_EQ(chat->messages[1].text, "");
  EXPECT_EQ(chat->messages[1].type, "unknown");
  EXPECT_EQ(chat->messages[2].text, "bye");
  EXPECT_EQ(chat->messages[2].index, 3);
  EXPECT_EQ(chat->participants, (std::vector<std::string>{"张三", "李四", "王五"}));

  // Line ends and encodings give equal chats.
  auto crlf = parseText(std::string("\xEF\xBB\xBF") + [&] {
    std::string s;
    for (char c : text) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return s;
  }());
  std::string cr = text;
  for (char& c : cr)
    if (c == '\n') c = '\r';
  auto crChat = parseText(cr);
  ASSERT_TRUE(crlf);
  ASSERT_TRUE(crChat);
  EXPECT_EQ(EncodeJSON(toJSON(*crlf)), EncodeJSON(toJSON(*chat)));
  EXPECT_EQ(EncodeJSON(toJSON(*crChat)), EncodeJSON(toJSON(*chat)));
}

TEST(WeChatText, Utf16WithEitherMarkAndEncodingErrors) {
  const std::string text = "·张三\n2024年2月1日 09:05\n你好 😀\n";
  auto want = parseText(text);
  ASSERT_TRUE(want);
  for (bool le : {true, false}) {
    auto got = parseText(toUTF16(text, le));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(EncodeJSON(toJSON(*got)), EncodeJSON(toJSON(*want))) << le;
  }
  // An unpaired surrogate decodes to U+FFFD; only bad UTF-8 is an encoding
  // failure.
  std::string lone = toUTF16("·张三\n2024年2月1日 09:05\n", true);
  // The explicit lengths are needed because these literals contain a zero byte, which would
  // otherwise end the string. The bytes are the lone high surrogate 0xD800 and then the letter x,
  // both little-endian.
  lone += std::string("\x00\xD8", 2) + std::string("x\x00", 2);
  auto loneChat = parseText(lone);
  ASSERT_TRUE(loneChat) << loneChat.error().message();
  ASSERT_EQ(loneChat->messages.size(), 1u);
  EXPECT_EQ(loneChat->messages[0].text, "\xEF\xBF\xBDx");
  // These bytes begin like a UTF-16 mark, but a mark counts only at the very start of the input,
  // so here they are plain invalid UTF-8.
  auto bad = parseText("·张三\n2024年2月1日 09:05\n\xFF\xFE\xFD\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "聊天记录 TXT 编码无法识别");
}

TEST(WeChatText, LimitsEndTheParse) {
  // The line, text and total bounds share one error message and the message count has its own, so
  // each input below is sized to go over the intended bound.
  ChatParseLimits small;
  small.maxLineBytes = 64;
  small.maxTextBytes = 100;
  small.maxTotalBytes = 150;
  small.maxMessages = 3;
  auto longLine = parseText("·a\n2024年2月1日 09:05\n" + std::string(65, 'x') + "\n", {}, small);
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().message(), "EXPORT_LIMIT_EXCEEDED");
  // Each line has 60 bytes and fits the 64 allowed, but joined with their line break they make a
  // text of 121 bytes, over the 100 allowed.
  auto longText =
      parseText("·a\n2024年2月1日 09:05\n" + std::string(60, 'x') + "\n" + std::string(60, 'x') + "\n", {}, small);
  ASSERT_FALSE(longText);
  EXPECT_EQ(longText.error().message(), "EXPORT_LIMIT_EXCEEDED");
  std::string many;
  // Each body has 50 bytes, within the line and text bounds, while the whole input runs to 4 × 77
  // = 308 bytes. Four messages also exceed the count of 3, yet the size error is the one reported.
  for (int i = 0; i < 4; ++i) many += "·a\n2024年2月1日 09:05\n" + std::string(50, 'x') + "\n";
  auto total = parseText(many, {}, small);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message(), "EXPORT_LIMIT_EXCEEDED");
  std::string four;
  // A record takes 28 bytes here, so four of them make 112, below the total bound of 150, and only
  // the message count can fail.
  for (int i = 0; i < 4; ++i) four += "·a\n2024年2月1日 09:05\nx\n";
  auto count = parseText(four, {}, small);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "EXPORT_MESSAGE_LIMIT_EXCEEDED");
  // The four records are equal in length, so three quarters of the text, 84 bytes, ends exactly
  // after the third. Reaching the limit of 3 is still allowed.
  auto three = parseText(four.substr(0, four.size() * 3 / 4), {}, small);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->messages.size(), 3u);
  // The real line bound: a 17 MiB line.
  auto huge = parseText("·a\n2024年2月1日 09:05\n" + std::string(17 << 20, 'x'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "EXPORT_LIMIT_EXCEEDED");
}

TEST(WeChatText, ClassificationTable) {
  // same.bin and pic.jpg each occur in two directories, so the bare name is ambiguous and only a
  // longer path can pick one of them.
  const std::vector<std::string> assets = {"img/a.PNG",  "v/clip.mp4", "docs/report.pdf", "voice/rec.amr",
                                           "x/same.bin", "y/same.bin", "d1/pic.jpg",      "d2/pic.jpg"};
  WeChatAssetMatcher m(assets);
  // A matched asset decides the type by its extension, ahead of any label: "[语音] rec.amr" is a
  // file, not a voice message. Without a match, labels and keywords decide, then a link, then
  // plain text. An ambiguous name yields no asset but leaves the label in force, so "[图片] pic.jpg"
  // is still an image. The returned path gains an extracted/ prefix that the asset list does not
  // have.
  struct Case {
    const char* text;
    const char* type;
    const char* asset;
  } cases[] = {
      {"[图片]", "image", ""},
      {"see a.PNG", "image", "extracted/img/a.PNG"},
      {"[视频] clip.mp4", "video", "extracted/v/clip.mp4"},
      {"[文件] report.pdf", "file", "extracted/docs/report.pdf"},
      {"[语音] rec.amr", "file", "extracted/voice/rec.amr"},
      {"[语音] 3秒", "voice", ""},
      {"说了一段语音", "voice", ""},
      {"[动画表情]", "sticker", ""},
      {"发了动画表情", "sticker", ""},
      {"[视频号] 某人", "channel", ""},
      {"[链接] 标题", "link", ""},
      {"看 HTTPS://example.com/x", "link", ""},
      {"http://", "text", ""},
      {"http:// x", "text", ""},              // a blank right after the scheme
      {"xhttps://a", "link", ""},             // anywhere in the text
      {"https://链接", "link", ""},           // any non-blank character follows
      {"htt://a https:/b httpS:\t//c", "text", ""},
      {"Http://A", "link", ""},
      {"  hello  ", "text", ""},
      {"   ", "unknown", ""},
      {"same.bin", "text", ""},                                      // two assets share the name
      {"[图片] pic.jpg", "image", ""},                               // two name matches give none
      {"d1\\pic.jpg and pic.jpg", "image", "extracted/d1/pic.jpg"},  // a whole path beats names
      {"[图片] d1/pic.jpg d2/pic.jpg", "image", ""},                 // two path matches give none
      {"d1/pic.jpg d2/pic.jpg", "text", ""},
      {"x/same.bin", "file", "extracted/x/same.bin"},
  };
  for (const auto& c : cases) {
    auto [type, asset] = classifyWeChatMessage(c.text, m);
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(asset, c.asset) << c.text;
  }
}

// Testing each message against each asset would take about 10^10 comparisons, so the matcher has
// to find names by lookup. The assertion itself checks only the number of matches; slowness shows
// in the running time.
TEST(WeChatText, MatchingManyMessagesAgainstManyAssetsIsLinear) {
  std::vector<std::string> assets;
  for (int i = 0; i < 100004; ++i) assets.push_back("files/attachment_" + std::to_string(i) + ".dat");
  WeChatAssetMatcher m(assets);
  int matched = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string text = "[文件] attachment_" + std::to_string(i) + ".dat sent " + std::to_string(i);
    if (!m.Match(text).empty()) ++matched;
  }
  // "attachment_1.dat" is a suffix of none of the others, so each message names
  // exactly one.
  EXPECT_EQ(matched, 100000);
}

// Reads the text `window` bytes at a time.
Result<WeChatChat> parseInWindows(const std::string& text, size_t window, const std::vector<std::string>& assets = {},
                                  const ChatParseLimits& limits = {}) {
  StringReader r(text);
  // The overload with a window size takes a ready matcher, not an asset list, so one is built for
  // each call.
  WeChatAssetMatcher matcher(assets);
  return parseWeChatTextReader(r, matcher, limits, window);
}

// Folds success and failure into one comparable string, so the window tests also require equal
// error messages. A chat encodes as a JSON object and cannot be mistaken for the "error: " form.
std::string chatOrError(const Result<WeChatChat>& chat) {
  return chat ? EncodeJSON(toJSON(*chat)) : "error: " + chat.error().message();
}

// Messages, line ends ("\r\n" and "\r" split between two reads), byte-order marks, UTF-16
// units and surrogate pairs, UTF-8 sequences and lines longer than the window fall across
// window boundaries everywhere: every window size gives the chat of the default one.
TEST(WeChatText, RecordsAcrossWindowBoundariesGiveTheSameChat) {
  // The text mixes a four-byte character, a link, an asset name and a line of 300 bytes, and its
  // last line has no line end, so the final message must be completed by the end of input.
  const std::string text =
      "header junk\n"
      "·张三\n"
      "2024年2月1日 09:05\n"
      "\n"
      "  first line 😀 see https://example.com and a.png\n"
      "·not a header\n" +
      std::string(300, 'L') + "\n"
      "·李四\n"
      "2024年2月29日 10:00\n"
      "[文件] report.pdf\n"
      "·王五\n"
      "2024年2月1日 11:00\n"
      "bye";
  auto withEnds = [&](const std::string& end) {
    std::string out;
    for (char c : text) out += c == '\n' ? end : std::string(1, c);
    return out;
  };
  // After the lone surrogate and the x, this input ends in another high surrogate and a single odd
  // byte, half a unit. Whatever the default window makes of that tail, the smaller ones must
  // agree.
  std::string lone = toUTF16("·张三\n2024年2月1日 09:05\n", true);
  lone += std::string("\x00\xD8", 2) + std::string("x\x00", 2) + std::string("\x3D\xD8", 2) + "\x41";
  const std::vector<std::string> texts = {
      text,
      "\xEF\xBB\xBF" + withEnds("\r\n"),
      withEnds("\r"),
      withEnds("\r\n\r"),
      toUTF16(text, true),
      toUTF16(withEnds("\r\n"), false),
      lone,
      "·a\n2024年2月1日 09:05\nok\n\xE4\xBD\n",  // bad UTF-8 in a later line
      "\xEF\xBB",                                // shorter than a mark
      "",
  };
  const std::vector<std::string> assets = {"img/a.png", "docs/report.pdf"};
  for (const std::string& t : texts) {
    const std::string want = chatOrError(parseInWindows(t, kWeChatTextWindowBytes, assets));
    // A window of 1 puts a boundary after each byte, and 299 and 301 lie on either side of the
    // 300-byte line.
    for (size_t window : {1, 2, 3, 4, 5, 7, 16, 64, 299, 301}) {
      EXPECT_EQ(chatOrError(parseInWindows(t, window, assets)), want) << "window " << window << ": " << t;
    }
  }
}

// A window is checked for UTF-8 in one pass, yet a fault still counts at its own line: the
// messages before it reach the sink, and a limit an earlier line exceeds is the error.
TEST(WeChatText, BadUTF8CountsAtItsLineWithinAWindow) {
  const std::string good = "·a\n2024年2月1日 09:05\none\n·b\n2024年2月1日 09:06\ntwo two\n";
  // The two bytes before the line break start a three-byte sequence that never completes, and they
  // sit in the body of c, after its header has already closed the previous message.
  const std::string bad = "·c\n2024年2月1日 09:07\nthree \xE4\xBD\n·d\n2024年2月1日 09:08\nfour\n";
  struct Case {
    std::string text;
    size_t textLimit;
    std::string error;
    size_t handed;  // messages the sink took before the error
  };
  // In the first case a and b are complete when the fault is met, so the sink has taken 2. In the
  // second the fault is in the first message, so it has taken none. In the third, "one" has 3
  // bytes and passes the limit of 5, then "two two" with 7 fails.
  const std::vector<Case> cases = {
      {good + bad, 1000, "聊天记录 TXT 编码无法识别", 2},
      {bad + good, 1000, "聊天记录 TXT 编码无法识别", 0},
      {good + bad, 5, "EXPORT_LIMIT_EXCEEDED", 1},  // "two two" is over the limit before the fault
  };
  for (const auto& c : cases) {
    for (size_t window : {size_t{7}, size_t{64}, kWeChatTextWindowBytes}) {
      StringReader r(c.text);
      WeChatAssetMatcher none({});
      ChatParseLimits limits;
      limits.maxTextBytes = c.textLimit;
      size_t handed = 0;
      auto scan = scanWeChatTextReader(r, none, limits, [&](WeChatMessage&&) {
        ++handed;
        return Ok();
      }, window);
      ASSERT_FALSE(scan) << window;
      EXPECT_EQ(scan.error().message(), c.error) << window;
      EXPECT_EQ(handed, c.handed) << window;
    }
  }
}

TEST(WeChatText, LinesLongerThanTheWindowKeepTheLineBound) {
  ChatParseLimits limits;
  limits.maxLineBytes = 300;
  for (size_t window : {1, 7, 64, 299, 300, 301, 4096}) {
    // The empty end stands for a line closed by the end of input, where no further line can
    // follow; that is why the tail is left out in that case.
    for (const char* end : {"\n", "\r\n", "\r", ""}) {
      const std::string head = "·a\n2024年2月1日 09:05\n";
      const std::string tail = *end ? "y" : "";
      // The bound is inclusive and leaves out the line end: 300 bytes followed by "\r\n" still
      // fit, and one more byte fails at each window size.
      auto fits = parseInWindows(head + std::string(300, 'x') + end + tail, window, {}, limits);
      ASSERT_TRUE(fits) << window << " " << fits.error().message();
      EXPECT_EQ(fits->messages[0].text, std::string(300, 'x') + (*end ? "\ny" : "")) << window;
      auto over = parseInWindows(head + std::string(301, 'x') + end, window, {}, limits);
      ASSERT_FALSE(over) << window;
      EXPECT_EQ(over.error().message(), "EXPORT_LIMIT_EXCEEDED");
    }
  }
}

TEST(WeChatText, ScanHandsOverEachMessageAndStopsOnTheSinksFailure) {
  std::string text;
  // Two senders alternate over five messages, so the participant list must come out without
  // repeats while the message count reaches 5.
  for (int i = 0; i < 5; ++i) text += "·s" + std::to_string(i % 2) + "\n2024年2月1日 09:05\nm" + std::to_string(i) + "\n";
  auto want = parseText(text);
  ASSERT_TRUE(want);
  std::vector<std::string> seen;
  StringReader r(text);
  WeChatAssetMatcher none({});
  // The scan hands each message to the sink and returns a count and the participants, so what is
  // to be kept of a message has to be taken here.
  auto scan = scanWeChatTextReader(r, none, {}, [&](WeChatMessage&& m) {
    seen.push_back(m.id + " " + m.sender + " " + m.text);
    return Ok();
  }, 3);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->messages, 5u);
  EXPECT_EQ(scan->participants, want->participants);
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const WeChatMessage& m = want->messages[i];
    EXPECT_EQ(seen[i], m.id + " " + m.sender + " " + m.text);
  }
  // The first scan has consumed its reader, so the second needs a fresh one; the matcher can be
  // used again.
  StringReader again(text);
  int taken = 0;
  // A failure from the sink ends the scan at once and comes back with its message unchanged. taken
  // staying at 2 shows that no later message was offered.
  auto stopped = scanWeChatTextReader(again, none, {}, [&](WeChatMessage&&) -> Status {
    if (++taken == 2) return Fail("disk full");
    return Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "disk full");
  EXPECT_EQ(taken, 2);
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty directory,
// while files put there within one test add up. never_ is a token nobody cancels.
class DetectFixture : public ::testing::Test {
 protected:
  void Put(const std::string& rel, const std::string& data) { testing::WriteFileOrDie(dir_.Sub(rel), data); }
  TempDir dir_;
  CancelToken never_;
};

TEST_F(DetectFixture, ChoosesTheRecordFile) {
  const std::string one = "·a\n2024年2月1日 09:05\nhi\n";
  const std::string two = one + "·b\n2024年2月1日 09:06\nyo\n";
  // The two failures are distinct: no text file at all, and text files in which no message header
  // is found.
  EXPECT_EQ(detectAndParseWeChatChatContext(never_, dir_.path()).error().message(), kNoChatText);
  Put("notes.txt", "nothing here");
  EXPECT_EQ(detectAndParseWeChatChatContext(never_, dir_.path()).error().message(), kNoChatHeader);
  // Both files hold one message, so the count ties and the file named 聊天记录 wins, although it sorts
  // later and its extension is in capitals.
  Put("a/other.txt", one);
  Put("z/聊天记录.TXT", one);
  auto r = detectAndParseWeChatChatContext(never_, dir_.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, "z/聊天记录.TXT");
  // Two messages beat one, so the count outranks the file name.
  Put("b/more.txt", two);
  r = detectAndParseWeChatChatContext(never_, dir_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "b/more.txt");
  // A bad candidate is skipped; the message limit stops the detection.
  Put("c/bad.txt", "·a\n2024年2月1日 09:05\n\xFF\n");
  EXPECT_TRUE(detectAndParseWeChatChatContext(never_, dir_.path()));
  // Unlike bad encoding, going over the message limit is not skipped: b/more.txt has two messages
  // against a limit of 1, and the whole detection fails although other files would fit.
  ChatParseLimits one_message;
  one_message.maxMessages = 1;
  auto lim = detectAndParseWeChatChatContext(never_, dir_.path(), one_message);
  ASSERT_FALSE(lim);
  EXPECT_EQ(lim.error().message(), "EXPORT_MESSAGE_LIMIT_EXCEEDED");
  // The stop is requested before the call, so detection must notice it even though usable files
  // are present.
  std::stop_source stop;
  stop.request_stop();
  auto c = detectAndParseWeChatChatContext(CancelToken(stop.get_token()), dir_.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
}

TEST_F(DetectFixture, HundredThousandAndOneHeaders) {
  std::string text;
  // Each record has 28 bytes, about 2.8 million in all, so the reserved 3 MiB hold the text
  // without regrowth. With the default limits the count must be the bound that fails, not a size.
  text.reserve(3 << 20);
  for (int i = 0; i < 100001; ++i) text += "·a\n2024年2月1日 09:05\nx\n";
  Put("聊天记录.txt", text);
  auto r = detectAndParseWeChatChatContext(never_, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EXPORT_MESSAGE_LIMIT_EXCEEDED");
}

}  // namespace
}  // namespace quarnel::chat_import
