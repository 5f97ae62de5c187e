// Formatting media types and dispositions: each parameter in its plainest form, read back
// by our own parser and by python3's email package as a mail program reads it.
#include <gtest/gtest.h>

#include "base/net/media_type.h"
#include "base/process.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

struct Case {
  const char* value;
  const char* header;
};

// Three forms, from plainest to heaviest: a bare token, a quoted string once a space, quote,
// backslash, semicolon, tab or empty value needs it, and the percent-encoded extended form for
// non-ASCII text or a newline. In the extended form ' * and % are encoded as well (%27%2A%25),
// since they have a meaning of their own there.
const Case kCases[] = {
    {"plain.txt", "attachment; filename=plain.txt"},
    {"a b.txt", "attachment; filename=\"a b.txt\""},
    {"a\"b.txt", "attachment; filename=\"a\\\"b.txt\""},
    {"back\\slash;x", "attachment; filename=\"back\\\\slash;x\""},
    {"tab\there", "attachment; filename=\"tab\there\""},
    {"", "attachment; filename=\"\""},
    {"报告 1.pdf", "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.pdf"},
    {"中'*%.txt", "attachment; filename*=utf-8''%E4%B8%AD%27%2A%25.txt"},
    {"line\nbreak", "attachment; filename*=utf-8''line%0Abreak"},
};

TEST(FormatMediaType, PlainestFormReadBackByTheParser) {
  for (const auto& c : kCases) {
    const std::string header = FormatMediaType("attachment", {{"filename", c.value}});
    EXPECT_EQ(header, c.header) << c.value;
    auto parsed = ParseMediaType(header);
    ASSERT_TRUE(parsed.has_value()) << header;
    EXPECT_EQ(parsed->type, "attachment");
    EXPECT_EQ(parsed->Param("filename"), c.value) << header;
  }
  EXPECT_EQ(FormatMediaType("text/plain", {{"charset", "utf-8"}, {"format", "flowed"}}),
            "text/plain; charset=utf-8; format=flowed");
  EXPECT_EQ(FormatMediaType("Text/HTML", {}), "text/html");
  // A type or parameter name with a space cannot be written validly, so the whole result is empty
  // rather than a header with the bad piece left out.
  EXPECT_EQ(FormatMediaType("bad type", {}), "");
  EXPECT_EQ(FormatMediaType("attachment", {{"file name", "x"}}), "");
}

TEST(FormatMediaType, MailReadersGetTheSameName) {
  REQUIRE_COMPONENT(LookPath("python3") ? std::string() : std::string("python3 is not installed"));
  // Writes encoded bytes to the binary stream, so the UTF-8 output does not depend on the locale
  // python3 runs under.
  const std::string script =
      "import sys, email.message\n"
      "m = email.message.EmailMessage()\n"
      "m['Content-Disposition'] = sys.argv[1]\n"
      "sys.stdout.buffer.write((m.get_content_disposition() + '|' + m.get_filename()).encode())\n";
  // The tab, newline, backslash and empty values of kCases are not tried here; only our own parser
  // reads those back.
  for (const char* value : {"报告 1.pdf", "a\"b.txt", "plain.txt", "a b.txt", "中'*%.txt"}) {
    ProcessOptions o;
    o.program = "python3";
    o.args = {"-c", script, FormatMediaType("attachment", {{"filename", value}})};
    o.timeout = std::chrono::seconds(60);
    o.error_output = ErrorOutputMode::kDiscard;
    auto r = RunProcess(o);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->output, std::string("attachment|") + value);
  }
}

}  // namespace
}  // namespace quarnel::net
