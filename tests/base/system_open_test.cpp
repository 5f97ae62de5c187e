// Opening and revealing paths with the desktop, against recording stand-ins for gio,
// xdg-open and gdbus put on the search path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "base/system_open.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

class SystemOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(tmp_.Sub("bin"), 0755));
    ASSERT_TRUE(MkdirAll(tmp_.Sub("docs/sub dir"), 0755));
    WriteFileOrDie(tmp_.Sub("docs/a b.txt"), "x");
    record_ = tmp_.Sub("record.txt");
  }

  // A stand-in that records its name and arguments, then runs the rest of the script.
  void stub(const std::string& name, const std::string& rest = "") {
    const std::string p = tmp_.Sub("bin/" + name);
    WriteFileOrDie(p, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + record_ + "'\n" + rest);
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  std::string record() { return ReadFile(record_).value_or(""); }

  TempDir tmp_;
  std::string record_;
  // Only the stand-ins are found (the scripts use shell built-ins alone).
  ScopedEnv path_{"PATH", tmp_.Sub("bin")};
};

TEST_F(SystemOpenTest, OpenersByKindOfPath) {
  stub("gio");
  stub("gdbus");
  const std::string file = tmp_.Sub("docs/a b.txt");
  const std::string folder = tmp_.Sub("docs/sub dir");
  struct {
    const char* what;
    std::function<Status()> run;
    std::string want;
  } rows[] = {
      {"open a folder", [&] { return openInDefaultApplication(folder); }, "gio open " + folder + "\n"},
      {"open a file", [&] { return openInDefaultApplication(file); }, "gio open " + file + "\n"},
      {"reveal a folder", [&] { return revealInFileManager(folder); }, "gio open " + folder + "\n"},
      {"reveal a file",
       [&] { return revealInFileManager(file); },
       "gdbus call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
       "--method org.freedesktop.FileManager1.ShowItems ['" +
           fileURIOfPath(file) + "'] \n"},
  };
  for (const auto& row : rows) {
    ::unlink(record_.c_str());
    auto st = row.run();
    ASSERT_TRUE(st) << row.what << ": " << st.error().text();
    EXPECT_EQ(record(), row.want) << row.what;
  }
  EXPECT_EQ(fileURIOfPath("/a b/ü'%.txt"), "file:///a%20b/%C3%BC%27%25.txt");
}

TEST_F(SystemOpenTest, RevealFallsBackToTheFolderAndXdgOpen) {
  // No file manager service: the file's folder is opened.
  stub("gdbus", "exit 1\n");
  stub("xdg-open");
  const std::string file = tmp_.Sub("docs/a b.txt");
  ASSERT_TRUE(revealInFileManager(file));
  EXPECT_EQ(record(), "gdbus " + std::string("call --session --dest org.freedesktop.FileManager1 --object-path "
                                             "/org/freedesktop/FileManager1 --method "
                                             "org.freedesktop.FileManager1.ShowItems ['") +
                          fileURIOfPath(file) + "'] \nxdg-open " + tmp_.Sub("docs") + "\n");

  // A relative path is made absolute against the working folder.
  ::unlink(record_.c_str());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp_.Sub("docs").c_str()), 0);
  auto st = openInDefaultApplication("sub dir");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(record(), "xdg-open " + tmp_.Sub("docs/sub dir") + "\n");

  // A missing path starts nothing and fails with the missing-file error.
  ::unlink(record_.c_str());
  for (auto r : {openInDefaultApplication(tmp_.Sub("gone")), revealInFileManager(tmp_.Sub("gone"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kPathNotFoundCode);
    EXPECT_EQ(r.error().text(), "文件不存在: " + tmp_.Sub("gone"));
    EXPECT_TRUE(r.error().IsNotExist()) << r.error().text();
  }
  EXPECT_EQ(record(), "");
}

TEST_F(SystemOpenTest, AFailingOpenerReportsItsStatusAndOutput) {
  stub("gio", "echo '  boom '\nexit 4\n");
  auto open = openInDefaultApplication(tmp_.Sub("docs"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "打开文件失败: exit status 4: boom");
  auto reveal = revealInFileManager(tmp_.Sub("docs"));
  ASSERT_FALSE(reveal);
  EXPECT_EQ(reveal.error().text(), "打开文件夹失败: exit status 4: boom");
  ASSERT_NE(reveal.error().cause(), nullptr);
  EXPECT_EQ(reveal.error().cause()->text(), "exit status 4");
}

// No application for a file's type: one line with the code, naming the MIME type the opener
// reported, else the program's own guess from the name and the first bytes.
TEST_F(SystemOpenTest, NoDefaultApplicationNamesTheType) {
  WriteFileOrDie(tmp_.Sub("docs/shot.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  WriteFileOrDie(tmp_.Sub("docs/data.qzx"), "%PDF-1.7\n");
  struct {
    const char* opener;
    std::string script;
    std::string file;
    std::string type;
  } rows[] = {
      {"gio", "echo \"gio: file:///x: Failed to find default application for content type \u2018image/png\u2019\"\nexit 2\n",
       "docs/shot.png", "image/png"},
      {"gio", "echo 'gio: file:///x: No application is registered as handling this file'\nexit 2\n", "docs/data.qzx",
       "application/pdf"},
      {"xdg-open", "echo \"xdg-open: no method available for opening 'x'\"\nexit 3\n", "docs/shot.png", "image/png"},
  };
  for (const auto& row : rows) {
    ::unlink(tmp_.Sub("bin/gio").c_str());
    ::unlink(tmp_.Sub("bin/xdg-open").c_str());
    stub(row.opener, row.script);
    auto open = openInDefaultApplication(tmp_.Sub(row.file));
    ASSERT_FALSE(open) << row.file;
    EXPECT_EQ(open.error().code(), kOpenNoDefaultApplicationCode) << row.file;
    EXPECT_EQ(open.error().text(), "打开文件失败：没有可以打开 " + row.type +
                                       " 文件的默认应用。请安装能打开这种文件的应用，或用 xdg-mime default "
                                       "<应用>.desktop " +
                                       row.type + " 指定默认应用")
        << row.file;
    EXPECT_EQ(open.error().text().find('\n'), std::string::npos);
  }
  // Any other failure keeps the opener's status and output.
  ::unlink(tmp_.Sub("bin/xdg-open").c_str());
  stub("gio", "echo 'gio: file:///x: Operation not supported'\nexit 2\n");
  auto other = openInDefaultApplication(tmp_.Sub("docs/data.qzx"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "");
  EXPECT_EQ(other.error().text(), "打开文件失败: exit status 2: gio: file:///x: Operation not supported");
}

// A default application that runs in a terminal, where gio finds no terminal: one coded line
// that says to choose another default application, for a file (its type guessed) and a folder.
TEST_F(SystemOpenTest, AnApplicationThatNeedsATerminalAsksForAnother) {
  WriteFileOrDie(tmp_.Sub("docs/notes.txt"), "plain words\n");
  stub("gio", "echo 'gio: file:///x: Unable to find terminal required for application' >&2\nexit 2\n");
  struct {
    std::string path;
    std::string type;
  } rows[] = {{tmp_.Sub("docs/notes.txt"), "text/plain"}, {tmp_.Sub("docs"), "inode/directory"}};
  for (const auto& row : rows) {
    auto open = openInDefaultApplication(row.path);
    ASSERT_FALSE(open) << row.path;
    EXPECT_EQ(open.error().code(), kOpenAppNeedsTerminalCode) << row.path;
    EXPECT_EQ(open.error().text(), "打开文件失败：" + row.type +
                                       " 文件的默认应用需要在终端中运行，但系统找不到可用的终端。请为这种文件选择另一个默认应用，"
                                       "例如用 xdg-mime default <应用>.desktop " +
                                       row.type + " 指定")
        << row.path;
    EXPECT_EQ(open.error().text().find('\n'), std::string::npos);
    ASSERT_NE(open.error().cause(), nullptr);
    EXPECT_EQ(open.error().cause()->text(), "exit status 2");
  }
}

TEST_F(SystemOpenTest, WhatTheOpenerStartsLivesOn) {
  // The opener leaves a child behind that writes to the shared output later, then ends.
  const std::string fifo = tmp_.Sub("go.fifo");
  const std::string marker = tmp_.Sub("alive.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stub("gio", "( read x < '" + fifo + "'; echo late output; echo alive > '" + marker + "' ) &\nexit 0\n");
  ASSERT_TRUE(openInDefaultApplication(tmp_.Sub("docs")));

  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!fileExists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(marker).value_or(""), "alive\n");
}

}  // namespace
}  // namespace quarnel
