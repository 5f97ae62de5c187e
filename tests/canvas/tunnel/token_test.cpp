/*
 * Checks how pasted text becomes a stored tunnel token. Input is split into fields much as a shell
 * would, a token is taken from a bare value or a known command line, and only a value of the
 * accepted form gets through. The last test sends such text through the file functions and checks
 * contents, permissions and the difference between an absent, blank and unreadable file. The
 * constants hold the same token as returned to callers and as stored, with a trailing newline.
 */
#include "canvas/tunnel/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testlib/test_support.h"

namespace quarnel::mcp {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kTunnelToken = "eyJhIjoiMTIzIn0=";
constexpr const char* kTokenLine = "eyJhIjoiMTIzIn0=\n";

// Eight characters are the minimum: "abcd1234" passes and "abc1234", with seven, does not. Outer
// blanks are ignored, inner ones are not. The program's own name is long enough but refused in any
// letter case.
TEST(CanvasCloudflareToken, Form) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"abcd1234", true},
      {"  a.b_c~d+e/f=g-h  ", true},
      {"abc1234", false},
      {"abcd*1234", false},
      {"abcd 1234", false},
      {"cloudflared", false},
      {"CloudFlared.EXE", false},
      {"令牌令牌令牌令牌", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validCanvasCloudflareToken(c.in), c.want) << c.in;
}

// A backslash escapes the next character except inside single quotes, and stays as it is at the
// end of the input. Empty quotes give no field, and the wide space U+3000 separates like a normal
// one.
TEST(CanvasCloudflareToken, CommandFields) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {R"("quoted token" x)", {"quoted token", "x"}},
      {R"(a\ b c)", {"a b", "c"}},
      {R"('it\s' "a\"b")", {R"(it\s)", R"(a"b)"}},
      {R"(a "" '' b)", {"a", "b"}},
      {R"(x\)", {R"(x\)"}},
      {"a\u3000b", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(canvasCloudflareCommandFields(c.in), c.want) << c.in;
}

TEST(CanvasCloudflareToken, Extraction) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::string t = kTunnelToken;
  const Case cases[] = {
      {t, t},
      {"  \"" + t + "\"  ", t},
      {"cloudflared tunnel run --token " + t, t},
      {"cloudflared tunnel run --token=" + t, t},
      {"cloudflared tunnel run --TOKEN   '" + t + "'", t},
      {"cloudflared tunnel run --Token \"" + t + "\"", t},
      {"cloudflared tunnel run --token " + t + " --loglevel info", t},
      {"cloudflared tunnel run --token " + t + " && rm -rf ~", std::nullopt},
      {"cloudflared tunnel run --token " + t + "; id", std::nullopt},
      {"cloudflared tunnel run --token " + t + " | sh", std::nullopt},
      {"cloudflared tunnel run --token " + t + " `id`", std::nullopt},
      {"cloudflared tunnel run --token " + t + " $(id)", std::nullopt},
      {"cloudflared tunnel run --token short", std::nullopt},
      {"cloudflared tunnel run --token= " + t, std::nullopt},
      {"sudo cloudflared service install " + t, t},
      {"sudo cloudflared service install not*valid", std::nullopt},
      {"cloudflared tunnel list", std::nullopt},
      {"service install " + t, std::nullopt},
      {"two words", std::nullopt},
      {"cloudflared", std::nullopt},
      {"", std::nullopt},
      {"abc\\ defgh", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extractCanvasCloudflareToken(c.in), c.want) << c.in;
}

TEST(CanvasCloudflareToken, Paths) {
  EXPECT_EQ(canvasCloudflareManagedDir("/r"), "/r/bin/cloudflared");
  EXPECT_EQ(canvasCloudflareManagedPath("/r"), "/r/bin/cloudflared/cloudflared");
  EXPECT_EQ(canvasCloudflareTokenFilePath("/r"), "/r/bin/cloudflared/tunnel.token");
}

TEST(CanvasCloudflareToken, FileWriteAndRead) {
  // Fixes the umask so that the 0755 check on the new directory does not depend on the caller's
  // setting. It is put back at the end.
  const mode_t oldUmask = ::umask(022);
  TempDir root;
  const std::string file = canvasCloudflareTokenFilePath(root.path());

  auto missing = readCanvasCloudflareToken(root.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");

  auto bad = writeCanvasCloudflareToken(root.path(), "cloudflared tunnel list");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), kCanvasCloudflareTokenParseError);
  struct stat st {};
  EXPECT_NE(::stat(file.c_str(), &st), 0) << "nothing written";

  // An existing file with wider permissions is narrowed.
  WriteFileOrDie(file, "old-token-value\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto written = writeCanvasCloudflareToken(root.path(), "cloudflared tunnel run --token " + std::string(kTunnelToken));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  // The caller gets the extracted token, not the command it passed in.
  EXPECT_EQ(*written, kTunnelToken);
  EXPECT_EQ(ReadFileOrEmpty(file), kTokenLine);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(canvasCloudflareManagedDir(root.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto read = readCanvasCloudflareToken(root.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, kTunnelToken);

  WriteFileOrDie(file, " \n\t");
  // The fallback "x" keeps a read error from looking like the expected empty token.
  EXPECT_EQ(readCanvasCloudflareToken(root.path()).value_or("x"), "");

  // A token file that cannot be read is an error, not an empty token.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A directory in the file's place makes reading fail even for root, which permission bits would
  // not do.
  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
  EXPECT_FALSE(readCanvasCloudflareToken(root.path()).has_value());
  ::umask(oldUmask);
}

}  // namespace
}  // namespace quarnel::mcp
