/*
 * Pins down the exact text the JSON encoder writes, the documents and error messages the parser
 * gives, and what the atomic file writer leaves on disk. Encoder results are held against literal
 * text, the library's own dump, or a second route through the same encoder, such as escaping in
 * pieces. File tests work in a temporary folder of their own and check content, mode and folder
 * listing, so a forgotten temporary file fails them. The umask and the fault hook outlast a single
 * call, so tests that change them put them back.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/json.h"
#include "base/json_string.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using testing::ReadFileOrEmpty;
using testing::TempDir;

mode_t ModeOf(const std::string& p) {
  // Zeroed, so a failed stat gives mode 0, which matches none of the modes expected below. EXPECT
  // is used because ASSERT needs a function returning void.
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps the permissions: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// Lists one level, subfolders included. The iterator skips "." and ".." and promises no order,
// hence the sort before names are compared with a literal list.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one scope. umask() returns the mask it replaces, which is kept for the
// destructor to put back. The mask belongs to the whole process, so it also affects files made by
// other threads meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(EncodeJSONTest, IndentedLayoutKeepsDeclaredOrderAndSortsMaps) {
  ordered_json rec;
  rec["name"] = "demo";
  rec["list"] = {1, 2};
  rec["empty_list"] = ordered_json::array();
  rec["empty_obj"] = ordered_json::object();
  rec["none"] = nullptr;
  // A braced list becomes an object when each element is a pair starting with a string; {1, 2}
  // above stays an array. "z" is declared before "a" and must be written first.
  rec["nested"] = {{"z", true}, {"a", {{"deep", 1.5}}}};
  EXPECT_EQ(EncodeJSON(rec),
            "{\n"
            "  \"name\": \"demo\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"none\": null,\n"
            "  \"nested\": {\n"
            "    \"z\": true,\n"
            "    \"a\": {\n"
            "      \"deep\": 1.5\n"
            "    }\n"
            "  }\n"
            "}");
  // A plain json map writes its keys sorted; indent < 0 is compact.
  json map = {{"b", 1}, {"a", {1, "x"}}, {"C", false}};
  // Keys sort by byte value, so "C" (0x43) comes before "a" (0x61).
  EXPECT_EQ(EncodeJSON(map, -1), R"({"C":false,"a":[1,"x"],"b":1})");
  EXPECT_EQ(EncodeJSON(json::array(), 2), "[]");
  EXPECT_EQ(EncodeJSON(json("x"), 2), R"("x")");
}

TEST(EncodeJSONTest, NumbersInShortestForm) {
  struct Case {
    json value;
    std::string want;
  };
  // Doubles are written in plain digits from 1e-6 up to below 1e21, and with an exponent outside
  // that range: 1e20 gets 21 digits while 1e21 turns into "1e+21". The exponent has a sign when
  // positive and no padding, as in "1e-7". Negative zero keeps its sign, and 900.0 loses its
  // fraction.
  const Case cases[] = {
      {900.0, "900"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {3e-300, "3e-300"},
      {-2.5e22, "-2.5e+22"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.value, -1), c.want) << c.want;
}

TEST(EncodeJSONTest, EscapesHtmlSeparatorsControlsAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control character case gives its length because a plain literal would end at the NUL.
  // "a\xff" is split from "b" because the hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"中文 \xf0\x9f\x98\x80", "\"中文 \xf0\x9f\x98\x80\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(json(c.in)), c.want) << c.want;
  // Keys are escaped the same way.
  EXPECT_EQ(EncodeJSON(json{{"<k>", 1}}, -1), R"({"\u003ck\u003e":1})");
}

// Long plain runs are scanned in blocks: every byte that needs a look of its own must be seen
// wherever it falls in a block, at its first and last byte and right after a block ends.
TEST(EncodeJSONTest, EscapesTheSameWhereverTheByteFallsInALongRun) {
  struct Case {
    std::string in;
    std::string want;  // the escaped form, without quotes
  };
  std::vector<Case> cases = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\b", R"(\b)"},
      {"\f", R"(\f)"},
      {"\n", R"(\n)"},
      {"\r", R"(\r)"},
      {"\t", R"(\t)"},
      {"\x7f", "\x7f"},
      {"/'`~ ", "/'`~ "},
      {"\xc3\xa9", "\xc3\xa9"},                    // two bytes
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},            // three bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},    // four bytes
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xe2\x80\xa9", R"(\u2029)"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},            // the next character is kept
      {"\xff", R"(\ufffd)"},
      {"\x80", R"(\ufffd)"},                        // a lone continuation byte
      {"\xc3", R"(\ufffd)"},                        // a sequence cut short
      {"\xc0\xaf", R"(\ufffd\ufffd)"},              // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},    // a surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xe4\xb8", R"(\ufffd\ufffd)"},
  };
  // Every control character.
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') continue;
    cases.push_back({std::string(1, static_cast<char>(c)), fmt::format("\\u{:04x}", c)});
  }
  for (const auto& c : cases) {
    // The lengths sit around multiples of sixteen: after 15 plain bytes a one-byte case is the
    // last of the first sixteen, after 16 it is the first of the next.
    for (size_t before : {0, 1, 14, 15, 16, 17, 31, 32, 33, 47, 64}) {
      for (size_t after : {0, 1, 15, 16, 17, 40}) {
        const std::string in = std::string(before, 'a') + c.in + std::string(after, 'z');
        const std::string want = '"' + std::string(before, 'a') + c.want + std::string(after, 'z') + '"';
        std::string got;
        AppendJSONString(got, in);
        ASSERT_EQ(got, want) << "case " << EncodeJSON(json(c.want)) << " after " << before << " before " << after;
        // The same text twice in a row, so two such bytes share a block.
        got.clear();
        // A new case must not join with its own copy at the seam, as one that ends in a lead byte
        // and starts with a continuation byte would when nothing stands between them.
        AppendJSONString(got, in + in);
        // The doubled text has one pair of quotes, so the first copy loses its closing quote and
        // the second its opening one.
        ASSERT_EQ(got, want.substr(0, want.size() - 1) + want.substr(1)) << "twice: " << before << "/" << after;
      }
    }
  }
}

// A text escaped piece by piece (as the streamed writer and long texts are) reads as the text
// escaped at once, wherever a piece ends: inside a UTF-8 sequence, right before an escape,
// on the 64 KiB boundary of a long text.
TEST(EncodeJSONTest, EscapingInPiecesMatchesEscapingAtOnce) {
  // Each hex escape that a letter follows is followed by one from g to k, which are not hex
  // digits, so the literal need not be split.
  const std::string mixed = "a\"b\\c<d>e&f\n\x01g\xe4\xb8\xad\xe2\x80\xa8h\xf0\x9f\x98\x80i\xffj\xe4\xb8k\x7f";
  const std::string wantMixed =
      R"(a\"b\\c\u003cd\u003ee\u0026f\n\u0001g)" "\xe4\xb8\xad" R"(\u2028h)" "\xf0\x9f\x98\x80" R"(i\ufffdj\ufffd\ufffdk)"
      "\x7f";
  // Sizes run from one byte to one more than the text, so the last rounds take it in a single
  // piece.
  for (size_t piece = 1; piece <= mixed.size() + 1; ++piece) {
    std::string got;
    for (std::string_view rest = mixed; !rest.empty();) {
      // The whole rest is passed, with the piece size as a separate limit, so bytes beyond the
      // limit are there to judge a character it cuts. The result counts source bytes used, not
      // bytes written, and no quotes are added.
      const size_t used = AppendJSONStringPiece(got, rest, piece);
      // A result of 0 would leave the rest as it is and the loop would not end.
      ASSERT_GT(used, 0u) << piece;
      rest.remove_prefix(used);
    }
    ASSERT_EQ(got, wantMixed) << "pieces of " << piece;
  }
  // Long texts: a character or an escape on each side of the 64 KiB mark.
  for (const std::string tail : {"\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe2\x80\xa9", "<", "\xe4\xb8"}) {
    // With 65533 a three-byte character ends exactly at 65536; with 65534 or 65535 the mark cuts
    // it; with 65536 it starts right after.
    for (size_t before : {65533u, 65534u, 65535u, 65536u}) {
      const std::string in = std::string(before, 'x') + tail + "\"z";
      std::string want = std::string(before, 'x');
      AppendJSONString(want, tail);  // a short text: one piece
      // AppendJSONString put quotes around the tail. This drops the closing one, and the erase
      // drops the opening one, which sits at index "before", leaving the x run followed by the
      // bare escaped tail.
      want.pop_back();
      want.erase(before, 1);
      want = '"' + want + "\\\"z\"";
      std::string got;
      AppendJSONString(got, in);
      ASSERT_EQ(got, want) << before << " " << EncodeJSON(json(tail));
    }
  }
}

// Where the library escapes alike (printable ASCII without "<", ">" and "&", every control
// character, valid UTF-8), the output is the library's, whatever the length.
TEST(EncodeJSONTest, AgreesWithTheLibraryOnTextsItEscapesAlike) {
  std::string alphabet;
  for (int c = 0; c < 0x80; ++c) {
    if (c != '<' && c != '>' && c != '&') alphabet.push_back(static_cast<char>(c));
  }
  // Taken before the multi-byte characters are added, so a start below this count cannot fall
  // inside one. That matters because the library's dump() throws on invalid UTF-8.
  const size_t ascii = alphabet.size();
  alphabet += "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  // The alphabet has 125 ASCII and 9 further bytes, so n runs to 308 and the moving start passes
  // each ASCII position at least twice.
  for (size_t n = 0; n <= 2 * alphabet.size() + 40; ++n) {
    // Runs of plain bytes of every length, then the whole alphabet from a moving start.
    const std::string in = std::string(n, 'p') + alphabet.substr(n % ascii) + alphabet;
    std::string got;
    AppendJSONString(got, in);
    ASSERT_EQ(got, json(in).dump()) << n;
  }
}

TEST(EncodeJSONTest, NestedValuesReadAsTheyStandInTheirDocument) {
  // A value encoded for its depth is its text in the whole document, so a document put together
  // value by value reads as the one encoded at once.
  const ordered_json values[] = {
      ordered_json::object({{"id", "m1"}, {"text", "a\n<b>"}, {"details", {{"k", {1, 2}}, {"e", ordered_json::object()}}}}),
      ordered_json::array({1, "x", ordered_json::array()}),
      ordered_json("plain"),
      ordered_json::object(),
  };
  for (const auto& v : values) {
    for (int depth = 0; depth < 4; ++depth) {
      ordered_json doc = v;
      std::string opening, closing;
      for (int d = 0; d < depth; ++d) {
        doc = ordered_json::object({{"k", doc}});
        // For depth 2 the opening is "{", then "k" indented by 2, "{", then "k" indented by 4. The
        // closing grows at its front, so the innermost brace, indented by 2, comes before the
        // outermost at column 0.
        opening += "{\n" + std::string(2 * static_cast<size_t>(d) + 2, ' ') + "\"k\": ";
        closing = "\n" + std::string(2 * static_cast<size_t>(d), ' ') + "}" + closing;
      }
      // The depth indents the lines after the first; the first has no indent because it follows
      // "k": on the same line. At depth 0 the result must equal the plain encoding.
      auto nested = TryEncodeJSONNested(v, 2, depth);
      ASSERT_TRUE(nested) << depth;
      EXPECT_EQ(EncodeJSON(doc), opening + *nested + closing) << depth;
    }
  }
  EXPECT_FALSE(TryEncodeJSONNested(ordered_json(std::nan("")), 2, 1).has_value());
}

TEST(EncodeJSONTest, RefusedValuesFailOnlyInTheCheckedForm) {
  json bad = {{"ok", 1}, {"v", std::nan("")}};
  auto got = TryEncodeJSON(bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(TryEncodeJSON(json(INFINITY)).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(TryEncodeJSON(json(-INFINITY)).error().message(), "json: unsupported value: -Inf");
  EXPECT_FALSE(TryEncodeJSON(json::binary({1, 2})).has_value());
  // The unchecked form writes null in place of NaN and carries on with the document, so a caller
  // that must know about the loss needs the checked form.
  EXPECT_EQ(EncodeJSON(bad, -1), R"({"ok":1,"v":null})");
  EXPECT_EQ(*TryEncodeJSON(json{{"a", 1}}, -1), R"({"a":1})");
}

TEST(ParseJSONTest, ParsesAndReportsErrors) {
  auto v = ParseJSON(R"({"b": [1, 2.5, "x"], "a": null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["b"][1], 2.5);
  auto ordered = ParseOrderedJSON(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->begin().key(), "b");

  for (std::string bad : {"", "{", "[1,]", "nul", "{} extra"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(r.error().message().empty());
    // The library's messages begin with a "[json.exception" tag, which must be gone from ours.
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  }
}

// The parser builds the same document as the library's own parser, with the same error
// texts, for every shape of document (nested containers, duplicate keys, every scalar kind).
TEST(ParseJSONTest, BuildsTheLibrarysDocument) {
  const std::string big(1 << 20, 'x');
  for (const std::string& text :
       {std::string(R"({"b": [1, 2.5, "x", [], {}], "a": null, "c": {"d": [true, false, {"e": -3}]}})"),
        std::string(R"([[[]], [{}], 18446744073709551615, -9223372036854775808, 1e300, "\u00e9\ud83d\ude00"])"),
        std::string(R"({"k": 1, "k": 2, "n": {"k": [1], "k": {"z": 0}}})"), std::string(R"("plain")"),
        std::string("42"), std::string("null"), "{\"params\":{\"arguments\":{\"content\":\"" + big + "\"}}}"}) {
    auto ours = ParseJSON(text);
    ASSERT_TRUE(ours.has_value()) << text.substr(0, 80);
    // Comparing the trees covers values but not the order in the text, since json sorts its keys.
    // The ordered form is compared as dumped text, where order and the handling of repeated keys
    // show.
    EXPECT_EQ(*ours, json::parse(text)) << text.substr(0, 80);
    auto ordered = ParseOrderedJSON(text);
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(ordered->dump(), ordered_json::parse(text).dump());
  }
  for (std::string bad : {"", "{", "[1,]", "nul", "{} extra", R"({"a" 1})", "[\"\\x\"]"}) {
    std::string expected;
    try {
      const json parsed = json::parse(bad);
      // Reached when the library accepts a text listed as bad; "expected" would then stay empty
      // and the comparison below would mean nothing.
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const std::exception& e) {
      expected = e.what();
    }
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // "expected" still has the library's tag and our message does not, so ours is looked for
    // inside it instead of being compared for equality.
    EXPECT_NE(expected.find(r.error().message()), std::string::npos) << bad << ": " << r.error().message();
  }
}

struct Settings {
  std::string name = "default";
  int count = 7;
};

// Found by the library through argument-dependent lookup, so it has to stay in the namespace of
// Settings. Absent members keep the value the record already holds. A value of the wrong type
// throws, and by then an earlier member may have been assigned.
void from_json(const json& j, Settings& s) {
  if (j.contains("name")) j.at("name").get_to(s.name);
  if (j.contains("count")) j.at("count").get_to(s.count);
}

TEST(ReadJSONFileTest, FillsTheRecordOrLeavesItUntouched) {
  TempDir dir;
  Settings s;
  s.name = "before";

  const std::string missing = dir.Sub("missing.json");
  auto st = ReadJSONFile(missing, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsNotExist());
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(s.name, "before");

  testing::WriteFileOrDie(dir.Sub("bad.json"), R"({"name": )");
  EXPECT_FALSE(ReadJSONFile(dir.Sub("bad.json"), s).has_value());
  // "name" is valid and is read before "count" fails, so a reader that filled the caller's record
  // directly would leave "x" in it. The check below wants "before".
  testing::WriteFileOrDie(dir.Sub("wrong.json"), R"({"name": "x", "count": "many"})");
  EXPECT_FALSE(ReadJSONFile(dir.Sub("wrong.json"), s).has_value());
  EXPECT_EQ(s.name, "before");

  testing::WriteFileOrDie(dir.Sub("ok.json"), R"({"name": "after", "unknown": [1]})");
  ASSERT_TRUE(ReadJSONFile(dir.Sub("ok.json"), s).has_value());
  EXPECT_EQ(s.name, "after");
  // The file has no "count", so the default stays, and the unknown member is no error.
  EXPECT_EQ(s.count, 7);

  auto as_dir = ReadFile(dir.path());
  // A folder fails with a "read" message, unlike the missing file above, whose message says
  // "open".
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_EQ(as_dir.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(WriteJSONFileAtomicTest, CreatesFoldersAndAPrivateFile) {
  // Fixes the mask so that the folder modes below do not depend on the environment: 0777 without
  // 022 is 0755.
  ScopedUmask mask(022);
  TempDir dir;
  const std::string target = dir.Sub("state/sub/config.json");
  ordered_json value = {{"enabled", true}, {"items", {{{"id", "a"}}}}};
  ASSERT_TRUE(writeJSONFileAtomic(target, value).has_value());
  EXPECT_EQ(ModeOf(dir.Sub("state")), 0755u);
  EXPECT_EQ(ModeOf(dir.Sub("state/sub")), 0755u);
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ReadFileOrEmpty(target),
            "{\n  \"enabled\": true,\n  \"items\": [\n    {\n      \"id\": \"a\"\n    }\n  ]\n}");
  EXPECT_EQ(FilesIn(dir.Sub("state/sub")), std::vector<std::string>{"config.json"});

  // Rewriting a file that was readable by others makes it private again.
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(writeJSONFileAtomic(target, json::array({1, 2})).has_value());
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ReadFileOrEmpty(target), "[\n  1,\n  2\n]");
}

TEST(WriteJSONFileAtomicTest, EncodingFailureTouchesNothing) {
  TempDir dir;
  const std::string target = dir.Sub("never/made/config.json");
  auto s = writeJSONFileAtomic(target, json{{"v", std::nan("")}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "json: unsupported value: NaN");
  // Two folders would have to be made on the way to the target. The absence of the upper one shows
  // that encoding failed before anything was done on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("never")));
}

TEST(WriteJSONFileAtomicTest, DirectoryAtTheTargetFailsWithoutLeftovers) {
  TempDir dir;
  // A file cannot be renamed over a folder, so the steps before the rename succeed and a temporary
  // file exists by then. The listing below shows it was removed.
  std::filesystem::create_directories(dir.Sub("config.json/inner"));
  const std::string target = dir.Sub("config.json");
  auto s = writeJSONFileAtomic(target, json{{"a", 1}});
  ASSERT_FALSE(s.has_value());
  // The error names the temporary file, whose name goes on after "config.json." with a part the
  // test cannot know, so the beginning alone is compared.
  EXPECT_TRUE(s.error().message().starts_with("rename " + dir.path() + "/config.json."))
      << s.error().message();
  EXPECT_NE(s.error().sys_errno(), 0);
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(WriteJSONFileAtomicTest, FileInThePlaceOfTheFolderFails) {
  TempDir dir;
  testing::WriteFileOrDie(dir.Sub("blocker"), "x");
  auto s = writeJSONFileAtomic(dir.Sub("blocker/config.json"), json::object());
  ASSERT_FALSE(s.has_value());
  // The message names the path component that is not a folder, not the target below it.
  EXPECT_EQ(s.error().message(), "mkdir " + dir.Sub("blocker") + ": not a directory");
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("blocker")), "x");
}

TEST(WriteJSONFileAtomicTest, ConcurrentWritersEachLeaveACompleteFile) {
  TempDir dir;
  const std::string target = dir.Sub("shared.json");
  std::vector<std::jthread> writers;
  for (int w = 0; w < 6; ++w) {
    // w is copied because the loop changes it while the threads run. The target is taken by
    // reference, which holds because the threads are joined before it goes out of scope.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        json v = {{"writer", w}, {"round", i}, {"pad", std::string(4096, 'x')}};
        EXPECT_TRUE(writeJSONFileAtomic(target, v).has_value());
      }
    });
  }
  // Destroying a jthread joins it, so this waits for the writers; reading sooner could find an
  // earlier round.
  writers.clear();
  auto back = ReadJSONFile(target);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The last rename of all is also the last one of its own thread, and that is round 19. Which
  // writer it came from is left open.
  EXPECT_EQ((*back)["round"], 19);
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"shared.json"});
}

// Failures a kill cannot reach, injected at each step of the atomic write: the target keeps
// its old content exactly and no temporary file is left behind.
TEST(WriteJSONFileAtomicTest, InjectedFailureAtEachStepKeepsTheOldFile) {
  struct Case {
    AtomicWriteStep step;
    int err;
    std::string message;  // how the error begins
  };
  // The folder sync is not listed, because the rename has replaced the old content by then; the
  // next test covers it.
  const std::vector<Case> cases = {
      {AtomicWriteStep::kCreate, EMFILE, "open "},
      {AtomicWriteStep::kWrite, ENOSPC, "write "},
      {AtomicWriteStep::kSync, EIO, "sync "},
      {AtomicWriteStep::kClose, EIO, "close "},
      {AtomicWriteStep::kRename, EXDEV, "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    const std::string target = dir.Sub("state.json");
    ASSERT_TRUE(writeJSONFileAtomic(target, json{{"gen", 1}}).has_value());
    const std::string before = ReadFileOrEmpty(target);
    // The hook returns the errno to fail with, or 0 to let the step go on. It refers to c, so it
    // must be cleared before the loop moves to the next case.
    SetAtomicWriteFaultForTesting([&](AtomicWriteStep step, const std::string&) { return step == c.step ? c.err : 0; });
    auto s = writeJSONFileAtomic(target, json{{"gen", 2}, {"pad", std::string(100000, 'x')}});
    // Cleared before the checks, since a failing ASSERT leaves the test at once and would keep the
    // hook set for later writes.
    SetAtomicWriteFaultForTesting(nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    EXPECT_EQ(s.error().sys_errno(), c.err);
    EXPECT_EQ(ReadFileOrEmpty(target), before);
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"state.json"});
  }
}

// The folder is synced after the rename (a rename is durable only then); a failed folder
// sync is reported, with the new content already in place and nothing left over.
TEST(WriteJSONFileAtomicTest, SyncsTheFolderAfterTheRename) {
  TempDir dir;
  const std::string target = dir.Sub("state.json");
  std::vector<AtomicWriteStep> steps;
  std::vector<std::string> seen;
  // Returning 0 lets the write succeed while the hook records the steps. It refers to local
  // vectors, so it must be replaced before they go out of scope.
  SetAtomicWriteFaultForTesting([&](AtomicWriteStep step, const std::string& tmp) {
    steps.push_back(step);
    seen.push_back(tmp);
    return 0;
  });
  ASSERT_TRUE(writeJSONFileAtomic(target, json{{"gen", 1}}).has_value());
  EXPECT_EQ(steps, (std::vector<AtomicWriteStep>{AtomicWriteStep::kCreate, AtomicWriteStep::kWrite, AtomicWriteStep::kSync,
                                                 AtomicWriteStep::kClose, AtomicWriteStep::kRename,
                                                 AtomicWriteStep::kSyncFolder}));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].starts_with(target + ".") && seen[0].ends_with(".tmp")) << seen[0];

  SetAtomicWriteFaultForTesting(
      [](AtomicWriteStep step, const std::string&) { return step == AtomicWriteStep::kSyncFolder ? EIO : 0; });
  auto s = writeJSONFileAtomic(target, json{{"gen", 2}});
  SetAtomicWriteFaultForTesting(nullptr);
  ASSERT_FALSE(s.has_value());
  // The error names the folder, not the target.
  EXPECT_EQ(s.error().message(), "sync " + dir.path() + ": input/output error");
  EXPECT_EQ(ReadFileOrEmpty(target), "{\n  \"gen\": 2\n}");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, StreamedContentInPiecesOrNothing) {
  TempDir dir;
  const std::string target = dir.Sub("out.txt");
  // The producer hands its content to "write" and must return a failure of it at once. The empty
  // piece adds nothing and does not end the content.
  auto pieces = [](const std::function<Status(std::string_view)>& write) -> Status {
    for (std::string_view piece : {"one ", "", "two ", "three"}) {
      if (auto st = write(piece); !st) return st;
    }
    return Ok();
  };
  ASSERT_TRUE(WriteFileAtomicStreamed(target, pieces, 0644).has_value());
  EXPECT_EQ(ReadFileOrEmpty(target), "one two three");
  EXPECT_EQ(ModeOf(target), 0644u);
  // A producer that fails part-way leaves the earlier file and no temporary file.
  auto failing = [](const std::function<Status(std::string_view)>& write) -> Status {
    if (auto st = write("partial"); !st) return st;
    return Fail("source went away");
  };
  auto failed = WriteFileAtomicStreamed(target, failing);
  ASSERT_FALSE(failed.has_value());
  // The producer's own error comes back unchanged, with no step name in front. "partial" had
  // already been written by then, yet the target keeps its earlier content.
  EXPECT_EQ(failed.error().message(), "source went away");
  EXPECT_EQ(ReadFileOrEmpty(target), "one two three");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(WriteFileAtomicTest, HonoursTheRequestedMode) {
  // This mask would cut 0644 to 0600 when a file is created, so finding 0644 shows that the
  // requested mode holds whatever the mask.
  ScopedUmask mask(077);
  TempDir dir;
  const std::string target = dir.Sub("page.html");
  ASSERT_TRUE(WriteFileAtomic(target, "<p>hi</p>", 0644).has_value());
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(ReadFileOrEmpty(target), "<p>hi</p>");
  // Empty content is a valid write: the file stays, with no bytes, and takes the new mode instead
  // of keeping 0644.
  ASSERT_TRUE(WriteFileAtomic(target, "", 0600).has_value());
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(*ReadFile(target), "");
}

}  // namespace
}  // namespace quarnel
