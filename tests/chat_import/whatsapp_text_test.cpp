/*
 * Checks how an exported WhatsApp text becomes a chat: finding the date order, splitting header
 * lines, reading times in the local zone, classifying messages and sorting the result. Many tests
 * are tables whose rows go through one parser function in memory, by way of the parse and
 * inferOrder helpers that wrap a string in a reader. The last group writes files to a temporary
 * folder and lets detection pick the chat text among them. Expected times depend on the fixture's
 * zone, so TZ has to be set and read by the C library before anything is parsed.
 */
#include "chat_import/whatsapp_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <stop_token>

#include "base/paths.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::chat_import {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

constexpr WhatsAppDateOrder kDMY = WhatsAppDateOrder::kDMY;
constexpr WhatsAppDateOrder kMDY = WhatsAppDateOrder::kMDY;

// Every test reads times in one zone of its own choosing.
class WhatsAppText : public ::testing::Test {
 protected:
  // The tz_ member is built before SetUp runs, so TZ already names Shanghai when tzset makes the C
  // library read it.
  void SetUp() override { tzset(); }
  // Runs after the locals of the test body are destroyed, so a zone that a test set for itself, as
  // the New York one does, is out of scope when TZ is read again.
  void TearDown() override { tzset(); }
  // Shanghai is eight hours ahead of UTC with no clock change in 2024, so 10:00 in these exports
  // is 02:00 UTC.
  testing::ScopedEnv tz_{"TZ", "Asia/Shanghai"};
};

// The date order is not inferred here: it is day first unless a test passes another, so a text
// with 02/13/2024 would need kMDY to give messages.
Result<WeChatChat> parse(const std::string& text, const std::vector<std::string>& files = {},
                         WhatsAppDateOrder order = kDMY, const ChatParseLimits& limits = {}) {
  StringReader r(text);
  return parseWhatsAppTextReader(r, files, order, limits);
}

Result<WhatsAppDateOrder> inferOrder(const std::string& text, const ChatParseLimits& limits = {}) {
  StringReader r(text);
  return inferWhatsAppDateOrder(r, limits);
}

// A date decides when one of its first two numbers is above 12: 13/02 can only be day first and
// 02/13 only month first. Failing that, a Latin AM or PM in any letter case on an ambiguous date
// means month first, and without one the answer is day first. The Chinese 下午 does not count as
// such a sign, and dates that start with the year are passed over.
TEST_F(WhatsAppText, DateOrderComesFromTheFirstUnambiguousDate) {
  struct Case {
    const char* name;
    std::string text;
    WhatsAppDateOrder want;
  } cases[] = {
      {"day first wins when it comes first", "[13/02/2024, 10:00:00] A: x\n[02/13/2024, 10:00:00] A: y\n", kDMY},
      {"month first wins when it comes first", "[02/13/2024, 10:00:00] A: x\n[13/02/2024, 10:00:00] A: y\n", kMDY},
      {"android month first", "continuation\n02/13/24, 10:00 - A: x\n", kMDY},
      {"ambiguous with PM", "[01/02/2024, 3:05 PM] A: x\n[02/03/2024, 3:05 PM] A: y\n", kMDY},
      {"ambiguous with lower-case am", "01/02/2024, 3:05 am - A: x\n", kMDY},
      {"ambiguous without AM or PM", "[01/02/2024, 15:05] A: x\n[02/03/2024, 下午3:05] A: y\n", kDMY},
      {"year first never decides", "2024-02-13, 10:00 - A: x\n[2024/12/13, 10:00] A: y\n", kDMY},
      {"year first, then PM", "2024-02-13, 10:00 - A: x\n01/02/2024, 10:00 PM - A: y\n", kMDY},
      {"PM, then a day-first date", "[01/02/2024, 3:05 PM] A: x\n[25/02/2024, 3:05 PM] A: y\n", kDMY},
      {"no header at all", "hello\nworld\n", kDMY},
  };
  // The row with PM followed by 25/02/2024 expects day first, so the scan may not stop at the
  // first PM: it is a fallback for a text that ends without a deciding date.
  for (const auto& c : cases) {
    auto got = inferOrder(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    // Comparing the names instead of the enum values makes a mismatch print as readable words.
    EXPECT_EQ(whatsAppDateOrderName(*got), std::string(whatsAppDateOrderName(c.want))) << c.name;
  }
}

// Hours with AM, PM, 上午 or 下午 follow the 12-hour clock: 12:05 AM is 00:05, 12:05 PM stays 12:05
// and 下午3:05 is 15:05, while 0:30 AM and 13:30 PM have no meaning and give no time. The date must
// exist too: 29/02 passes in 2024 but not in 2023, and 1/13/2024 read day first would need a
// thirteenth month.
TEST_F(WhatsAppText, MessageTimesInTheLocalZone) {
  struct Case {
    const char* date;
    const char* time;
    // Matters only where the year is not first: 1/2/24 is 1 February under kDMY and 2 January
    // under kMDY, while 2024-02-13 reads the same with kMDY.
    WhatsAppDateOrder order;
    const char* want;  // nullptr: no valid time
  } cases[] = {
      {"13/02/2024", "12:05 AM", kDMY, "2024-02-13 00:05:00"},
      {"13/02/2024", "12:05 PM", kDMY, "2024-02-13 12:05:00"},
      {"13/02/2024", "下午3:05", kDMY, "2024-02-13 15:05:00"},
      {"13/02/2024", "下午 3:05:09", kDMY, "2024-02-13 15:05:09"},
      {"13/02/2024", "上午12:30", kDMY, "2024-02-13 00:30:00"},
      {"13/02/2024", "3:05 pm", kDMY, "2024-02-13 15:05:00"},
      {"13/02/2024", "0:30 AM", kDMY, nullptr},
      {"13/02/2024", "13:30 PM", kDMY, nullptr},
      {"13/02/2024", "24:00", kDMY, nullptr},
      {"13/02/2024", "23:60", kDMY, nullptr},
      {"13/02/2024", "23:59:60", kDMY, nullptr},
      {"1/2/24", "10:00", kDMY, "2024-02-01 10:00:00"},
      {"1/2/24", "10:00", kMDY, "2024-01-02 10:00:00"},
      {"2024-02-13", "10:00:30", kMDY, "2024-02-13 10:00:30"},
      {"2024.2.3", "7:08", kDMY, "2024-02-03 07:08:00"},
      {"31/04/2024", "10:00", kDMY, nullptr},
      {"29/02/2023", "10:00", kDMY, nullptr},
      {"29/02/2024", "10:00", kDMY, "2024-02-29 10:00:00"},
      {"1/13/2024", "10:00", kDMY, nullptr},
      {"1/1/1969", "10:00", kDMY, nullptr},
      {"1/1/2024", "10", kDMY, nullptr},
  };
  for (const auto& c : cases) {
    auto got = whatsAppMessageTime(c.date, c.time, c.order);
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when got does
      // hold a value.
      EXPECT_FALSE(got.has_value()) << got->text;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->text, c.want);
    }
  }
  // 00:05 in Shanghai is 16:05 UTC on 12 February. That day begins at 1707696000, and 16 hours 5
  // minutes add 57900 seconds, which gives 1707753900.
  EXPECT_EQ(whatsAppMessageTime("13/02/2024", "12:05 AM", kDMY)->unix, 1707753900);
}

// New York's clocks jump from 2:00 to 3:00 on 10 March 2024, so 2:30 does not exist there. The
// expected result moves on by the skipped hour to 3:30 rather than giving no time, unlike an
// impossible date such as 31/04.
TEST_F(WhatsAppText, AnHourTheZoneSkipsMovesOnWithinTheDay) {
  testing::ScopedEnv ny("TZ", "America/New_York");
  // SetUp has already made the C library read Shanghai; without a second call it could go on using
  // that zone.
  tzset();
  auto got = whatsAppMessageTime("3/10/2024", "2:30 AM", kMDY);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "2024-03-10 03:30:00");
}

// Two header forms are accepted. In the bracketed one the comma between date and time and the
// space after the bracket are optional, while the dash form needs the comma and a space on both
// sides of the dash. A line with other words before the date is no header.
TEST_F(WhatsAppText, HeaderLines) {
  struct Case {
    std::string line;
    bool header;
    // An empty sender in a header row means that no sender was split off, as in "Alice added Bob".
    // A colon inside a quoted group name does not count as the split, so "Alice created group
    // "Trip: Rome"" stays whole, yet the same words after "Bob:" do have a sender.
    std::string date, time, sender, body;
    // Set when U+200E follows the sender's colon and the rest reads as a group event. Such a mark
    // can also move the split to a later colon: "Trip: Rome: " before a marked event gives the
    // sender "Trip: Rome", while "Bob: see: " before a marked "hello" still splits after Bob.
    bool marked;
  } cases[] = {
      {"[13/02/2024, 10:00:00] Alice: hi: there", true, "13/02/2024", "10:00:00", "Alice", "hi: there", false},
      {"[2/13/24, 3:05:00\u202FPM] Alice: hi", true, "2/13/24", "3:05:00 PM", "Alice", "hi", false},
      {"\uFEFF[13/02/2024, 10:00] Alice:\u00A0hi", true, "13/02/2024", "10:00", "Alice", "hi", false},
      {"\u200E \t[13/02/2024 10:00]Bob:x", true, "13/02/2024", "10:00", "Bob", "x", false},
      {"13/02/2024, 10:00 - Alice: hi", true, "13/02/2024", "10:00", "Alice", "hi", false},
      {"13/02/2024, 10:00 - Alice added Bob", true, "13/02/2024", "10:00", "", "Alice added Bob", false},
      {"[13/02/2024, 10:00] Trip: \u200EAlice added Bob", true, "13/02/2024", "10:00", "Trip", "Alice added Bob",
       true},
      {"[13/02/2024, 10:00] Trip: Rome: \u200EAlice created group \u201CTrip: Rome\u201D", true, "13/02/2024", "10:00",
       "Trip: Rome", "Alice created group \u201CTrip: Rome\u201D", true},
      {"[13/02/2024, 10:00] Bob: see: \u200Ehello", true, "13/02/2024", "10:00", "Bob", "see: hello", false},
      {"13/02/2024, 10:00 - Alice created group \"Trip: Rome\"", true, "13/02/2024", "10:00", "",
       "Alice created group \"Trip: Rome\"", false},
      {"13/02/2024, 10:00 - Bob: Alice created group \"Trip: Rome\"", true, "13/02/2024", "10:00", "Bob",
       "Alice created group \"Trip: Rome\"", false},
      {"[2024/2/13 下午3:05:00] 张三: 你好\u2066!\u2069", true, "2024/2/13", "下午3:05:00", "张三", "你好!", false},
      {"[13/02/2024, 10:00] \u202AAl\u200Fice\u202C : hi", true, "13/02/2024", "10:00", "Alice", "hi", false},
      {"13/02/2024 10:00 - Alice: hi", false, "", "", "", "", false},
      {"13/02/2024, 10:00 -Alice: hi", false, "", "", "", "", false},
      {"hello 13/02/2024, 10:00 - Alice: hi", false, "", "", "", "", false},
      {"[13/02/2024, 10:00 Alice: hi", false, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto h = parseWhatsAppHeader(c.line);
    ASSERT_EQ(h.has_value(), c.header);
    // Rows that are not headers leave the other columns empty, and there is nothing to compare
    // them with.
    if (!h) continue;
    EXPECT_EQ(h->date, c.date);
    EXPECT_EQ(h->time, c.time);
    EXPECT_EQ(h->sender, c.sender);
    EXPECT_EQ(h->body, c.body);
    EXPECT_EQ(h->marked, c.marked);
  }
  EXPECT_EQ(cleanWhatsAppText("a\u00A0b\u202Fc\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2060\u2066\u2067\u2068"
                              "\u2069\uFEFFd\u200Be\xFF"),
            "a b cd\u200Be\xFF");
}

// The wording decides the type for notices, and the file extension does so for attachments, so
// clip.mov is a video even though no such file exists. A group event counts as a system message
// when it has no sender or carries the mark: "Trip: Alice added Bob" without one is plain text,
// and a mark before "hello" is not enough.
TEST_F(WhatsAppText, MessagesAreClassified) {
  // A bare name is matched against the last part of each path, so IMG-2.jpg finds sub/IMG-2.jpg.
  // The name dup.jpg fits two files and therefore resolves to neither. A name with a folder has to
  // match as a path: sub\IMG-2.jpg does once its backslash is read as a slash, but x/IMG-2.jpg
  // does not fall back to the bare name.
  const std::vector<std::string> files = {"00000012-PHOTO.jpg", "sub/IMG-2.jpg", "a/dup.jpg", "b/dup.jpg",
                                          "IMG-1.webp",         "docs/报告.pdf", "__x.txt"};
  struct Case {
    std::string rest;  // after the header's closing bracket
    // An empty asset means that no file was tied to the message, because it was missing, ambiguous
    // or omitted from the export, or because the message has no attachment.
    std::string type, text, asset;
    json details;  // besides rawText and originalTime
  } cases[] = {
      {"Bob: <attached: 00000012-PHOTO.jpg>", "image", "", "extracted/00000012-PHOTO.jpg",
       {{"attachmentName", "00000012-PHOTO.jpg"}}},
      {"Bob: \u200E<attached: IMG-2.jpg>", "image", "", "extracted/sub/IMG-2.jpg", {{"attachmentName", "IMG-2.jpg"}}},
      {"Bob: <attached: sub\\IMG-2.jpg> look", "image", "look", "extracted/sub/IMG-2.jpg",
       {{"attachmentName", "sub\\IMG-2.jpg"}}},
      {"Bob: <attached: dup.jpg>", "image", "", "", {{"attachmentName", "dup.jpg"}, {"attachmentMissing", true}}},
      {"Bob: <attached: x/IMG-2.jpg>", "image", "", "",
       {{"attachmentName", "x/IMG-2.jpg"}, {"attachmentMissing", true}}},
      {"Bob: IMG-1.webp (file attached)", "sticker", "", "extracted/IMG-1.webp", {{"attachmentName", "IMG-1.webp"}}},
      {"Bob: <附件：报告.pdf>", "file", "", "extracted/docs/报告.pdf", {{"attachmentName", "报告.pdf"}}},
      {"Bob: <ATTACHMENT: clip.mov>", "video", "", "", {{"attachmentName", "clip.mov"}, {"attachmentMissing", true}}},
      {"Bob: <Media omitted>", "file", "", "", {{"mediaOmitted", true}}},
      {"Bob: audio omitted", "voice", "", "", {{"mediaOmitted", true}}},
      {"Bob: GIF omitted", "image", "", "", {{"mediaOmitted", true}}},
      {"Bob: sticker omitted", "sticker", "", "", {{"mediaOmitted", true}}},
      {"Bob: <视频已忽略>", "video", "", "", {{"mediaOmitted", true}}},
      {"Bob: IMAGE OMITTED", "image", "", "", {{"mediaOmitted", true}}},
      {"Bob: Video OMitted later", "video", "later", "", {{"mediaOmitted", true}}},
      {"Bob: THIS MESSAGE WAS DELETED", "deleted", "THIS MESSAGE WAS DELETED", "", json::object()},
      {"Bob: a > b", "text", "a > b", "", json::object()},
      {"Bob: a (b) <c>", "text", "a (b) <c>", "", json::object()},
      {"Bob: hello <This message was edited> \t", "text", "hello", "", {{"edited", true}}},
      {"Bob: hello <This message was edited>", "text", "hello", "", {{"edited", true}}},
      {"Bob: 你好<这条消息已经过编辑>", "text", "你好", "", {{"edited", true}}},
      {"Bob: This message was deleted", "deleted", "This message was deleted", "", json::object()},
      {"Bob: 你已删除这条消息。", "deleted", "你已删除这条消息。", "", json::object()},
      {"Bob: see https://example.com/a?b", "link", "see https://example.com/a?b", "", json::object()},
      {"Bob: HTTPS://EXAMPLE.COM", "text", "HTTPS://EXAMPLE.COM", "", json::object()},
      {"Bob: plain words", "text", "plain words", "", json::object()},
      {"Trip: \u200EAlice added Bob", "system", "Alice added Bob", "", json::object()},
      {"Trip: Alice added Bob", "text", "Alice added Bob", "", json::object()},
      {"Trip: \u200E张三添加了李四", "system", "张三添加了李四", "", json::object()},
      {"Trip: \u200Ehello", "text", "hello", "", json::object()},
      {"Trip: \u200EAlice created group \u201CTrip\u201D", "system", "Alice created group \u201CTrip\u201D", "", json::object()},
      {"Trip: \u200E张三创建了群组\u201C旅行\u201D", "system", "张三创建了群组\u201C旅行\u201D", "", json::object()},
      {"Alice added Bob", "system", "Alice added Bob", "", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto chat = parse("[13/02/2024, 10:00] " + c.rest + "\n", files);
    ASSERT_TRUE(chat) << chat.error().text();
    ASSERT_EQ(chat->messages.size(), 1u);
    const WeChatMessage& m = chat->messages[0];
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.assetPath, c.asset);
    // Whole objects are compared, so a detail that a row does not list, such as a stray
    // attachmentMissing, fails the test just as a lacking one does.
    json want = c.details;
    // The date and time as written, joined by one space: the comma of the header is not kept.
    want["originalTime"] = "13/02/2024 10:00";
    auto header = parseWhatsAppHeader("[13/02/2024, 10:00] " + c.rest);
    // The raw text is the body before classification takes anything out of it. For "hello <This
    // message was edited>" it keeps the whole phrase, while the message text is "hello".
    want["rawText"] = header->body;
    EXPECT_EQ(m.details, want) << m.details.dump();
    EXPECT_EQ(m.timeRaw, "2024-02-13 10:00:00");
    // 10:00 in Shanghai is 02:00 UTC on the same day: 1707696000 plus 26 hours, or 93600 seconds.
    EXPECT_EQ(m.timestamp, 1707789600);
  }
}

// The text is read a window at a time: line ends ("\r\n" split between two reads, a lone
// "\r"), UTF-8 sequences, marks and no-break spaces fall across reads everywhere, and every
// window gives the chat of the default one.
TEST_F(WhatsAppText, ExportsAcrossWindowBoundariesGiveTheSameChat) {
  // The characters take from one to four bytes, the run of 150 letters is longer than the largest
  // window tried, and the last line has no line end. Both header forms occur in the one text.
  const std::string text =
      "[13/02/2024, 10:00] Bob: 你好 \u00A0there\n"
      "second line 😀\u200E with a mark\n"
      "\n"
      "[13/02/2024, 10:01] Alice: <attached: IMG-1.jpg>\n"
      "13/02/2024, 10:02 - Bob: android form \u202F here\n"
      "[13/02/2024, 10:03] Bob: " + std::string(150, 'L') + "\n" +
      "tail 中文";
  auto withEnds = [&](const std::string& end) {
    std::string out;
    // Each line feed is replaced by the given line end, so the three variants have the same lines.
    for (char c : text) out += c == '\n' ? end : std::string(1, c);
    return out;
  };
  const std::vector<std::string> files = {"IMG-1.jpg"};
  // The last variant adds a line with two bytes of a three-byte character, which brings in text
  // that is not valid UTF-8. A refusal must then also be the same for each window.
  for (const std::string& t : {text, withEnds("\r\n"), withEnds("\r"), text + "\n\xE4\xBD\n"}) {
    StringReader whole(t);
    auto want = parseWhatsAppTextReader(whole, files, kDMY);
    // A chat and a failure are both turned into a string, so one comparison covers either outcome.
    const std::string wantJSON = want ? EncodeJSON(toJSON(*want)) : "error: " + want.error().message();
    // A window of 1 puts a boundary after each byte. Sizes such as 3, 5 and 7 shift the boundaries
    // against characters of two and four bytes.
    for (size_t window : {1, 2, 3, 5, 7, 16, 64}) {
      StringReader r(t);
      auto got = parseWhatsAppTextReader(r, files, kDMY, {}, window);
      EXPECT_EQ(got ? EncodeJSON(toJSON(*got)) : "error: " + got.error().message(), wantJSON) << window;
    }
  }
  // The loop above proves only that the windows agree with each other; this part pins the content
  // itself.
  StringReader r(text);
  auto chat = parseWhatsAppTextReader(r, files, kDMY, {}, 3);
  ASSERT_TRUE(chat) << chat.error().text();
  ASSERT_EQ(chat->messages.size(), 4u);
  // The no-break space and the plain one before it remain as two spaces, the mark is gone from a
  // continuation line as well, and the blank line before the next header is dropped from the end
  // of the message.
  EXPECT_EQ(chat->messages[0].text, "你好  there\nsecond line 😀 with a mark");
  EXPECT_EQ(chat->messages[2].text, "android form   here");
  EXPECT_EQ(chat->messages[3].text, std::string(150, 'L') + "\ntail 中文");
}

// The scan hands over each message in the order of the text, numbered by it, and stops with
// the sink's failure.
TEST_F(WhatsAppText, ScanHandsOverEachMessageAndStopsOnTheSinksFailure) {
  const std::string text =
      "[13/02/2024, 10:05] Bob: late\n[13/02/2024, 10:00] Alice: early\nmore\n"
      "[13/02/2024, 10:06] \u200EBob created this group\n";
  // With no files in the index, no attachment could be resolved; the messages here have none.
  const WhatsAppAssetIndex none;
  std::vector<std::string> seen;
  StringReader r(text);
  // The sink sees Bob's message of 10:05 before Alice's of 10:00, because sorting by time is no
  // part of the scan. Collecting the fields as strings also lets the order and the numbering be
  // checked together.
  auto scan = scanWhatsAppTextReader(r, none, kDMY, {}, [&](WeChatMessage&& m) {
    seen.push_back(m.id + " " + m.sender + " " + m.type + " " + m.text);
    return Ok();
  }, 4);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(scan->messages, 3u);
  // The third message is a group event, which is enough to set this flag.
  EXPECT_TRUE(scan->group);
  // The two spaces in the last entry surround an empty sender.
  EXPECT_EQ(seen, (std::vector<std::string>{"msg_000001 Bob text late", "msg_000002 Alice text early\nmore",
                                            "msg_000003  system Bob created this group"}));
  // The first reader has been read to its end, so the second scan needs one of its own.
  StringReader again(text);
  int taken = 0;
  auto stopped = scanWhatsAppTextReader(again, none, kDMY, {}, [&](WeChatMessage&&) -> Status {
    if (++taken == 2) return Fail("disk full");
    return Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "disk full");
  // The third message was not handed over after the failure on the second.
  EXPECT_EQ(taken, 2);
}

// Lines up to the first option form the question, and a later line that is no option, such as
// "stray", is dropped. Votes appear only when a usable count was written: the 30-digit number fits
// no integer here, so that option keeps its text "Huge" and has no votes.
TEST_F(WhatsAppText, Polls) {
  auto chat = parse(
      "[13/02/2024, 10:00] Bob: POLL:\n"
      "Lunch?\n"
      "Where?\n"
      "OPTION: Pizza (3 votes)\n"
      "stray\n"
      "OPTION: Sushi\n"
      "选项：面 （1 票）\n"
      "OPTION: Huge (123456789012345678901234567890 votes)\n"
      "[13/02/2024, 10:01] Bob: 投票：\n");
  ASSERT_TRUE(chat) << chat.error().text();
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[0].type, "poll");
  EXPECT_EQ(chat->messages[0].details["poll"], json::parse(R"({"question":"Lunch?\nWhere?","options":[
      {"text":"Pizza","votes":3},{"text":"Sushi"},{"text":"面","votes":1},{"text":"Huge"}]})"));
  EXPECT_EQ(chat->messages[1].type, "poll");
  // A poll heading with nothing under it is still a poll, with an empty question and no options.
  EXPECT_EQ(chat->messages[1].details["poll"], json::parse(R"({"question":"","options":[]})"));
  // The heading must stand alone on its line, so text right after the colon makes it an ordinary
  // message. Letter case and surrounding spaces do not matter.
  EXPECT_FALSE(parseWhatsAppPoll("Poll: x").has_value());
  EXPECT_TRUE(parseWhatsAppPoll("  poll:  \nq").has_value());
}

// Messages are sorted by time, and equal times keep the order of the text, so Bob stays before
// Carol at 10:05 though Alice's 10:00 moves to the front. Lines shaped like a header but with an
// impossible time or date continue the message before them, and text before the first header is
// dropped.
TEST_F(WhatsAppText, ChatOrderParticipantsAndType) {
  auto chat = parse(
      "exported by someone\n"
      "[13/02/2024, 10:05] Bob: second\n"
      "more of it\n"
      "\n"
      "[13/02/2024, 0:30 AM] not a header\n"
      "[13/02/2024, 24:00] neither\n"
      "[31/04/2024, 10:00] nor this\n"
      "[13/02/2024, 10:00] Alice: first\n"
      "[13/02/2024, 10:05] Carol: third\n"
      "[13/02/2024, 10:06] Trip: \u200EAlice added Dave\n");
  ASSERT_TRUE(chat) << chat.error().text();
  ASSERT_EQ(chat->messages.size(), 4u);
  EXPECT_EQ(chat->schemaVersion, 2);
  // A reader gives the parser no file name, so the name and the source path stay empty; detection
  // fills in the path.
  EXPECT_EQ(chat->conversationName, "");
  EXPECT_EQ(chat->sourceTextPath, "");
  EXPECT_EQ(chat->messages[0].text, "first");
  EXPECT_EQ(chat->messages[1].text,
            "second\nmore of it\n\n[13/02/2024, 0:30 AM] not a header\n[13/02/2024, 24:00] neither\n"
            "[31/04/2024, 10:00] nor this");
  EXPECT_EQ(chat->messages[2].text, "third");
  EXPECT_EQ(chat->messages[3].type, "system");
  for (size_t i = 0; i < chat->messages.size(); ++i) {
    // Numbers follow the sorted order here, so Alice's message is number 1 although it comes
    // second in the text. The prefix with five zeros gives six digits only while there are fewer
    // than ten messages.
    EXPECT_EQ(chat->messages[i].index, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(chat->messages[i].id, "msg_00000" + std::to_string(i + 1));
  }
  // Neither Trip, the name in front of a group event, nor Dave, who is merely mentioned in it,
  // counts as a participant.
  EXPECT_EQ(chat->participants, (std::vector<std::string>{"Alice", "Bob", "Carol"}));
  EXPECT_EQ(chat->conversationType, "group");  // three participants

  auto direct = parse("[13/02/2024, 10:00] Alice: a\n[13/02/2024, 10:01] Bob: b\n");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->conversationType, "direct");

  // A group event makes a group whatever the number of participants.
  auto group = parse(
      "13/02/2024, 10:00 - Alice created group Trip\n"
      "13/02/2024, 10:01 - Alice: a\n"
      "13/02/2024, 10:02 - Bob: b\n");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->conversationType, "group");
  EXPECT_EQ(group->participants, (std::vector<std::string>{"Alice", "Bob"}));
  EXPECT_EQ(group->messages[0].sender, "");

  auto none = parse("no header here\n");
  ASSERT_TRUE(none);
  // No header is not an error but an empty chat, which lets detection go on to the next file.
  EXPECT_TRUE(none->messages.empty());
}

// Each limit is crossed while the others hold, so a row shows which one acted. The header takes 23
// bytes, so a first line of 1000 more has 1023 and just fits the limit of 1024.
TEST_F(WhatsAppText, RefusalsAndBounds) {
  ChatParseLimits small;
  small.maxLineBytes = 1024;
  small.maxTextBytes = 4096;
  small.maxTotalBytes = 10000;
  small.maxMessages = 3;
  const std::string header = "[13/02/2024, 10:00] A: ";
  // Lines of `n` bytes of `c`, each ending in a line feed.
  auto lines = [](std::initializer_list<size_t> sizes, char c) {
    std::string s;
    for (size_t n : sizes) {
      s.append(n, c);
      s.push_back('\n');
    }
    return s;
  };
  // Each line is short enough, but the message grows past 4096: four lines bring it to 4005 bytes
  // with their line feeds, and the fifth to 5006.
  std::string grown = header + "x\n";
  grown += lines({1000, 1000, 1000, 1000, 1000}, 'y');
  // Each message has 3903 bytes, below the limit for one message, and there are no more than the
  // three allowed, but together they reach 11709 bytes, above the total of 10000.
  std::string all;
  for (int i = 0; i < 3; ++i) {
    all += header;
    all += lines({1000, 1000, 1000, 900}, 'z');
  }
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"invalid UTF-8", header + "ok\n" + header + "\xC3\x28\n", kWhatsAppTextEncoding},
      {"one long line", header + lines({1100}, 'x'), kExportLimitExceeded},
      {"a message grown by its lines", grown, kExportLimitExceeded},
      {"all text of the parse", all, kExportLimitExceeded},
      {"the fourth message", header + "1\n" + header + "2\n" + header + "3\n" + header + "4\n",
       kExportMessageLimitExceeded},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text, {}, kDMY, small);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // Exactly the allowed number passes; it is the next message that fails.
  auto three = parse(header + "1\n" + header + "2\n" + header + "3\n", {}, kDMY, small);
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->messages.size(), 3u);
  // The date-order pass meets a long line first.
  auto order = inferOrder("x\n" + std::string(2000, 'x') + "\n", small);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().text(), kExportLimitExceeded);
}

// The folder, the ending .zip in any letter case and a copy number such as (2) are taken off, and
// spaces at the end are trimmed. The prefix itself must match in letter case, so "whatsapp chat -
// Family.zip" gives no name.
TEST_F(WhatsAppText, ConversationNames) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"WhatsApp Chat - Family (2).zip", "Family"},
      {"/tmp/in/WhatsApp Chat - Family.zip", "Family"},
      {"WhatsApp Chat - 旅行 群 .ZIP", "旅行 群"},
      {"WhatsApp Chat - (3).zip", ""},
      {"Family.zip", ""},
      {"whatsapp chat - Family.zip", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whatsAppConversationName(c.file), c.want) << c.file;
  // The dot belongs to the folder, so the file has no extension and falls back to the general
  // type.
  EXPECT_EQ(whatsAppMediaType("dir.v2/file"), "file");
  EXPECT_EQ(whatsAppMediaType("a/VOICE.OPUS"), "voice");
  EXPECT_EQ(whatsAppMediaType("贴图已忽略"), "sticker");
  EXPECT_EQ(whatsAppMediaType("语音已忽略"), "voice");
}

class WhatsAppDetect : public WhatsAppText {
 protected:
  // ASSERT_TRUE returns from this helper alone, not from the test that called it, and needs the
  // helper to return void.
  void Put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(MkdirAll(path::Dir(dir.Sub(rel)), 0755));
    WriteFileOrDie(dir.Sub(rel), text);
  }
  Result<std::pair<WeChatChat, std::string>> Detect(const CancelToken& ctx = {}) {
    return detectAndParseWhatsAppChat(ctx, dir.path());
  }
  TempDir dir;
};

// A file named _chat.txt in any letter case comes before other texts, even from a subfolder and
// although notes.txt also holds a message. Copies under __MACOSX and names that start with "._"
// are left out.
TEST_F(WhatsAppDetect, ChoosesTheChatText) {
  const std::string chatText = "[13/02/2024, 10:00] Alice: <attached: p.jpg>\n";
  Put("notes.txt", "[13/02/2024, 10:00] Bob: notes\n");
  Put("x/_CHAT.TXT", chatText);
  Put("p.jpg", "jpeg");
  Put("__MACOSX/_chat.txt", "[13/02/2024, 10:00] Mac: no\n");
  Put("._chat.txt", "[13/02/2024, 10:00] Fork: no\n");
  auto got = Detect();
  ASSERT_TRUE(got) << got.error().text();
  // The path comes back relative to the folder and in its own spelling, while the chat's source
  // path has "extracted/" in front.
  EXPECT_EQ(got->second, "x/_CHAT.TXT");
  EXPECT_EQ(got->first.sourceTextPath, "extracted/x/_CHAT.TXT");
  ASSERT_EQ(got->first.messages.size(), 1u);
  EXPECT_EQ(got->first.messages[0].assetPath, "extracted/p.jpg");
}

// The texts are tried in the order of their names, and one without messages is skipped. The search
// ends at b.txt, so Carl's message in c.txt does not appear.
TEST_F(WhatsAppDetect, TheFirstTextWithMessagesWins) {
  Put("a.txt", "nothing here\n");
  Put("b.txt", "13/02/2024, 10:00 - Bob: from b\n");
  Put("c.txt", "13/02/2024, 10:00 - Carl: from c\n");
  auto got = Detect();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->second, "b.txt");
  EXPECT_EQ(got->first.sourceTextPath, "extracted/b.txt");
  EXPECT_EQ(got->first.messages[0].sender, "Bob");
}

TEST_F(WhatsAppDetect, ATextAboveTheBoundIsOnlyAnAttachment) {
  // Sparse: 6 GiB of NUL bytes that would fail the parse with an over-long line if read.
  Put("big.txt", "");
  // Truncating upward sets the size to 6 GiB without writing the data. The name sorts before
  // c.txt, so this file would be the first one read if its size did not rule it out.
  ASSERT_EQ(::truncate(dir.Sub("big.txt").c_str(), 6LL << 30), 0);
  Put("c.txt", "[13/02/2024, 10:00] Bob: <attached: big.txt>\n");
  auto got = Detect();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->second, "c.txt");
  // The size excludes the file as a chat text only; the attachment index still lists it.
  EXPECT_EQ(got->first.messages[0].assetPath, "extracted/big.txt");
}

// The blocks share one folder, so files written by an earlier block are still there in the next
// one.
TEST_F(WhatsAppDetect, FailuresEndTheSearch) {
  {
    SCOPED_TRACE("no text");
    // These two hold valid messages, so the expected failure also shows that they are not read as
    // a last resort.
    Put("__MACOSX/_chat.txt", "[13/02/2024, 10:00] Mac: no\n");
    Put("._x.txt", "[13/02/2024, 10:00] Fork: no\n");
    Put("a.txt", "nothing\n");
    auto got = Detect();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kNoWhatsAppChat);
  }
  {
    SCOPED_TRACE("invalid UTF-8 stops before b.txt");
    // A text that cannot be decoded ends the search with its error, unlike one without messages,
    // which is passed over.
    Put("a.txt", "[13/02/2024, 10:00] Bob: \xFF\n");
    Put("b.txt", "[13/02/2024, 10:00] Bob: fine\n");
    auto got = Detect();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kWhatsAppTextEncoding);
  }
  {
    SCOPED_TRACE("cancelled");
    std::stop_source stop;
    // The stop is requested before detection starts. Since a.txt still holds the bad byte, the
    // cancellation has to be noticed before that text is refused.
    stop.request_stop();
    auto got = Detect(CancelToken(stop.get_token()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kContextCanceled);
  }
}

}  // namespace
}  // namespace quarnel::chat_import
