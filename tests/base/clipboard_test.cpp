// The clipboard through xclip on a private virtual X server: what is written is read back
// byte for byte under its type, by the helper and by xclip itself.
#include "base/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/process.h"
#include "testlib/test_support.h"
#include "testlib/x_display.h"

namespace quarnel::clipboard {
namespace {

using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

std::string xclipMissing() { return LookPath("xclip") ? "" : "xclip is not installed (Debian xclip)"; }

TEST(Clipboard, WithoutAGraphicalSessionTheErrorSaysSo) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto session = DetectSession();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), kClipboardUnavailable);
  auto st = SetText("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kClipboardUnavailable);
  auto back = Read("");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), kClipboardUnavailable);
  {
    ScopedEnv x("DISPLAY", ":9");
    EXPECT_EQ(DetectSession().value_or(Session::kWayland), Session::kX11);
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(DetectSession().value_or(Session::kX11), Session::kWayland);
  }
}

TEST(Clipboard, WritesReadBackUnderTheirTypes) {
  REQUIRE_COMPONENT(xclipMissing());
  quarnel::testing::XDisplay x;
  REQUIRE_COMPONENT(x.Start());

  // Text keeps its blanks and line breaks, multi-byte characters included.
  ASSERT_TRUE(SetText("  剪贴板 a \n")) << "set text";
  auto text = Read("");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "  剪贴板 a \n");

  // Binary data, larger than a pipe's buffer, from memory and from a file.
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
  auto failure = Write("image/png", bytes);
  ASSERT_FALSE(failure) << failure->error.text() << ": " << failure->output;
  auto back = Read("image/png");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, bytes);
  auto types = Types();
  ASSERT_TRUE(types) << types.error().text();
  EXPECT_NE(std::find(types->begin(), types->end(), "image/png"), types->end());

  TempDir tmp;
  WriteFileOrDie(tmp.Sub("f.jpg"), bytes.substr(0, 70000));
  failure = WriteFile("image/jpeg", tmp.Sub("f.jpg"));
  ASSERT_FALSE(failure) << failure->error.text();
  auto viaXclip = quarnel::testing::RunShell("xclip -selection clipboard -t image/jpeg -o | cmp - " + tmp.Sub("f.jpg"));
  EXPECT_TRUE(viaXclip.ok()) << viaXclip.output;

  // A file that cannot be opened starts nothing.
  failure = WriteFile("image/png", tmp.Sub("absent.png"));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->error.IsNotExist()) << failure->error.text();
}

TEST(Clipboard, AToolThatFailsReportsItsOutput) {
  TempDir tmp;
  // An xclip that refuses, as one does when the X server is gone.
  WriteFileOrDie(tmp.Sub("bin/xclip"), "#!/bin/sh\ncat >/dev/null\necho 'Error: Can'\"'\"'t open display: :77' >&2\nexit 1\n");
  ASSERT_EQ(::chmod(tmp.Sub("bin/xclip").c_str(), 0755), 0);
  ScopedEnv path("PATH", tmp.Sub("bin") + ":/usr/bin:/bin");
  ScopedEnv display("DISPLAY", ":77");
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto failure = Write("image/png", std::string(200000, 'x'));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error.text(), "exit status 1");
  EXPECT_EQ(failure->output, "Error: Can't open display: :77");
  auto st = SetText("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1: Error: Can't open display: :77");
}

}  // namespace
}  // namespace quarnel::clipboard
