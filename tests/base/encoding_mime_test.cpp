/*
 * Checks the byte-level helpers: hex and base64 coding, MIME types from names, content and data
 * URLs, SHA-256 and HMAC, file copying, and Unicode case mapping. Most tests run a table of inputs
 * through one function and compare exact results, error texts with their byte positions included.
 * The base64 table goes through the one-shot decoder first, and its result is then the measure for
 * the stream decoder. ResultDataURL joins two of the parts, since it sniffs the type and encodes
 * the content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/casefold.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/mime.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using namespace std::string_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The s suffix keeps the NUL bytes; built from a plain literal, the string would end at the first
// one. The eight-byte PNG signature is followed by the start of the IHDR chunk.
const std::string kPNGHeader = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

TEST(Hex, DecodesPairsAndRefusesOddOrForeignDigits) {
  struct Row {
    std::string text;
    std::string bytes;
    // Empty when the text must decode; otherwise the exact message.
    std::string error;
  };
  // A foreign byte is reported before an odd length: "zz1" has both faults and names byte 0, and
  // "12\n" names byte 2. The length is blamed only when the digits themselves are good, as in
  // "abc".
  const std::vector<Row> rows = {
      {"", "", ""},
      {"00ff10Ab", "\0\xff\x10\xab"s, ""},
      {"abc", "", "odd length hex data"},
      {"0g", "", "invalid byte in hex data at input byte 1"},
      {"a", "", "odd length hex data"},
      {"zz1", "", "invalid byte in hex data at input byte 0"},
      {"12 34", "", "invalid byte in hex data at input byte 2"},
      {"12\n", "", "invalid byte in hex data at input byte 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = HexDecode(row.text);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.error);
      // There are no bytes to compare after an expected error.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, row.bytes);
  }
}

TEST(Base64, RoundTripsEveryTailLength) {
  // Lengths 0 to 7 cover each remainder modulo 3, and the last sample has a NUL and a byte above
  // 0x7f.
  for (std::string s : {""s, "f"s, "fo"s, "foo"s, "foob"s, "fooba"s, "foobar"s, "\0\xff\x10"s}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(Base64, DecodeErrorsNameTheOffendingByte) {
  struct Case {
    std::string in;
    std::string err;  // "" = decodes
  };
  // Positions count bytes of the input, line breaks included: the "x" in "Zg==\n\nx" is byte 6.
  // When the second "=" is lacking, the error names the byte right after the first one, even if a
  // line break stands there, so "Zg=\nx" gives 3. A group without its padding is named by its
  // first byte.
  const Case cases[] = {
      {"Zm9v\r\nYmFy", ""},                          // line breaks are skipped
      {"Zm8=", ""},
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm8", "illegal base64 data at input byte 0"},  // padding required
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},
      {"Zg=\r\n=\n", ""},                          // line breaks inside and after the padding
      {"Zg=\nx", "illegal base64 data at input byte 3"},
      {"Zg==\n\nx", "illegal base64 data at input byte 6"},
  };
  for (const auto& c : cases) {
    // The one-shot result is kept, because the pieces below are compared with it.
    auto r = Base64Decode(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
    // Fed in pieces of every size, the stream decoder gives the same bytes and errors.
    for (size_t piece = 1; piece <= c.in.size(); ++piece) {
      // A fresh decoder for each piece size, as one that has failed stays failed.
      Base64StreamDecoder d;
      std::string out;
      Status st = Ok();
      // Stops at the first error, so st keeps that message. substr shortens the last piece when
      // the input does not divide evenly.
      for (size_t i = 0; st && i < c.in.size(); i += piece) st = d.Feed(std::string_view(c.in).substr(i, piece), out);
      // Some faults show only at the end: "Zm8" could still get its padding, so Finish has to
      // refuse it. It is not called after a failed Feed, which would hide the first error.
      if (st) st = d.Finish();
      if (c.err.empty()) {
        ASSERT_TRUE(st) << c.in << " in pieces of " << piece;
        EXPECT_EQ(out, *r) << c.in << " in pieces of " << piece;
      } else {
        ASSERT_FALSE(st) << c.in << " in pieces of " << piece;
        EXPECT_EQ(st.error().message(), c.err) << c.in << " in pieces of " << piece;
        // A failed decoder refuses whatever comes after.
        EXPECT_FALSE(d.Feed("Zm9v", out));
        // The failure lasts: even a good group fed afterwards does not bring the decoder back.
        EXPECT_FALSE(d.Finish());
      }
    }
  }
}

TEST(MimeFromPathAndData, ExtensionTablesThenSniffing) {
  struct Case {
    std::string path;
    // nullopt means that no content is at hand, while an empty string is an empty file. For a name
    // without an extension both end in application/octet-stream.
    std::optional<std::string> data;
    std::string want;
  };
  // Letter case in the extension does not matter, and the part after the last dot decides, so
  // "archive.tar.GZ" is gzip. The two ways can name one format differently: the extension gives
  // application/gzip, sniffing the gzip bytes gives application/x-gzip.
  const Case cases[] = {
      {"/tmp/a/photo.PNG", std::nullopt, "image/png"},
      {"x.JPEG", std::nullopt, "image/jpeg"},
      {"clip.m4v", std::nullopt, "video/mp4"},
      {"voice.m4a", std::nullopt, "audio/mp4"},
      {"a.wav", std::nullopt, "audio/wav"},
      {"archive.tar.GZ", std::nullopt, "application/gzip"},
      {"page.html", std::nullopt, "text/html; charset=utf-8"},
      {"dir.v2/README", std::nullopt, "application/octet-stream"},  // dot in a folder only
      {"README", kPNGHeader, "image/png"},
      {"README", "hello world\n"s, "text/plain; charset=utf-8"},
      {"README", "  <html><body>"s, "text/html; charset=utf-8"},
      {"README", "<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"README", "%PDF-1.7"s, "application/pdf"},
      {"README", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"README", "PK\x03\x04rest"s, "application/zip"},
      {"README", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"README", "\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"README", "\x01\x02\x03"s, "application/octet-stream"},
      {"README", ""s, "application/octet-stream"},
      {"photo.png", "not really a png"s, "image/png"},  // the extension decides first
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> data;
    // The view points into the row's own string, which outlives the call.
    if (c.data) data = std::string_view(*c.data);
    EXPECT_EQ(mimeFromPathAndData(c.path, data), c.want) << c.path;
  }
}

TEST(MimeFromDataURL, TypeBetweenPrefixAndSemicolon) {
  EXPECT_EQ(mimeFromDataURL("data:image/webp;base64,AAAA"), "image/webp");
  // Blanks around the type are trimmed. The prefix is matched by case, so "DATA:" below gives "",
  // as does text that is no data URL.
  EXPECT_EQ(mimeFromDataURL("data: image/png ;base64,AAAA"), "image/png");
  EXPECT_EQ(mimeFromDataURL("data:;base64,AAAA"), "");
  EXPECT_EQ(mimeFromDataURL("DATA:image/png;base64,AAAA"), "");
  EXPECT_EQ(mimeFromDataURL("AAAA"), "");
}

TEST(ResultDataURL, SniffsWhenTheExtensionDoesNotDecide) {
  TempDir dir;
  // The name has no extension, so the type can come only from the content.
  WriteFileOrDie(dir.Sub("img"), kPNGHeader);
  auto url = ResultDataURL(dir.Sub("img"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "data:image/png;base64," + Base64Encode(kPNGHeader));
  // A file that cannot be read gives an error and not a URL with empty data.
  EXPECT_FALSE(ResultDataURL(dir.Sub("missing")));
}

TEST(Crypto, HMACSHA256MatchesTheRFC4231Vectors) {
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The 131-byte key is longer than SHA-256's 64-byte block and takes the path where the key is
  // hashed first.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HMACSHA256(c.key, c.data)), c.want) << c.data;
}

TEST(Crypto, SHA256OfBytesAndFiles) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  WriteFileOrDie(dir.Sub("f"), "abc");
  auto h = fileSHA256(dir.Sub("f"));
  ASSERT_TRUE(h);
  // The file's digest has the same lowercase hex form as SHA256Hex, so the two can be compared
  // directly.
  EXPECT_EQ(*h, SHA256Hex("abc"));
  auto missing = fileSHA256(dir.Sub("nope"));
  ASSERT_FALSE(missing);
  // The cause survives in the error, so a caller can tell a missing file from one it failed to
  // read.
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(CopyFile, MakesParentsAndTruncates) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("src"), "new");
  // Longer than the new content on purpose: without truncation the file would read "new and
  // longer".
  WriteFileOrDie(dir.Sub("a/b/dst"), "old and longer");
  ASSERT_TRUE(copyFile(dir.Sub("src"), dir.Sub("a/b/dst")));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dir.Sub("a/b/dst")), "new");
  // Neither x nor x/y exists, so the copy has to make both.
  ASSERT_TRUE(copyFile(dir.Sub("src"), dir.Sub("x/y/z")));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dir.Sub("x/y/z")), "new");
  EXPECT_FALSE(copyFile(dir.Sub("missing"), dir.Sub("q")));
}

TEST(CaseFold, SmallestMemberOfTheFoldingClass) {
  // The result is the lowest code point among the characters that fold together. For "k" these are
  // U+004B, U+006B and U+212A, so each of them gives "K". That is why ASCII letters come out in
  // upper case.
  EXPECT_EQ(SimpleFoldMin(U'a'), U'A');
  EXPECT_EQ(SimpleFoldMin(U'A'), U'A');
  EXPECT_EQ(SimpleFoldMin(U'k'), U'K');
  EXPECT_EQ(SimpleFoldMin(U'\u212A'), U'K');  // Kelvin sign
  EXPECT_EQ(SimpleFoldMin(U'\u017F'), U'S');  // long s
  EXPECT_EQ(SimpleFoldMin(U'\u03C3'), U'\u03A3');
  EXPECT_EQ(SimpleFoldMin(U'\u03C2'), U'\u03A3');  // final sigma
  EXPECT_EQ(SimpleFoldMin(U'1'), U'1');
  EXPECT_EQ(FoldCaseKey("/Staging/app1/File-AB"), "/STAGING/APP1/FILE-AB");
  // The Kelvin sign takes three bytes in UTF-8 and "K" takes one, so a key can be shorter than its
  // text; offsets in one do not fit the other.
  EXPECT_EQ(FoldCaseKey("k\u212A"), "KK");
  // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
  // one.
  EXPECT_EQ(FoldCaseKey("\xff" "a"), "\xff" "A");  // invalid bytes kept
}

TEST(Casefold, UnicodeSimpleLowerCase) {
  // Every character lowered on its own, one in, one out: no ASCII-only shortcut, and U+0130
  // becomes a plain "i" (the simple mapping), not "i" with a combining dot.
  EXPECT_EQ(ToLowerUnicode("ÄÖÜ ÉCOLE Σ İ Ǆ ǅ"), "äöü école σ i ǆ ǆ");
  EXPECT_EQ(ToLowerUnicode("\xff" "AB"), "\xff" "ab");  // invalid bytes kept
  // Lowering and folding part ways here: the Kelvin sign lowers to "k", while SimpleFoldMin gives
  // "K" for it.
  EXPECT_EQ(SimpleLower(U'\u212A'), U'k');             // KELVIN SIGN
  // A character beyond U+FFFF, which would be lost if code points were kept in 16 bits.
  EXPECT_EQ(SimpleLower(U'\U00010400'), U'\U00010428');  // DESERET CAPITAL LONG I
  // Already lower case, so it comes back unchanged.
  EXPECT_EQ(SimpleLower(U'ß'), U'ß');
}

}  // namespace
}  // namespace quarnel
