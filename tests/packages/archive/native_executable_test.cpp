/*
 * Runs verifyQNAppNativeExecutable on files in a temporary folder and compares its error text with
 * the one expected for a requested os/arch pair. One test compiles a single C source with real
 * toolchains, confirms the results with file(1), then asks for matching and mismatching platforms.
 * The other writes header bytes by hand: a fat Mach-O, PE headers on both sides of the offset
 * limit and a ten-byte file, and it also asks about an absent one.
 */
#include "packages/archive/native_executable.h"

#include <gtest/gtest.h>

#include "packages/package_test_support.h"

namespace quarnel::packages {
namespace {

using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::RunCommand;
using testing::ShellQuote;
using testing::ToolMissing;

// Success becomes an empty string, so one want column covers acceptance and refusal.
std::string messageOf(const Status& st) { return st ? std::string() : st.error().message(); }

// Object files and programs from real toolchains, each also identified by file(1), so that
// the header checks are tested against what the tools make rather than against our own idea.
TEST(NativeExecutable, SamplesFromRealToolchains) {
  for (const char* tool : {"clang-14", "x86_64-w64-mingw32-gcc", "gcc", "file"}) REQUIRE_COMPONENT(ToolMissing(tool));
  TestDir tmp;
  WriteFileOrDie(tmp.Sub("main.c"), "int main(void) { return 0; }\n");
  const std::string src = ShellQuote(tmp.Sub("main.c"));
  struct Sample {
    const char* name;
    std::string build;
    const char* fileSays;
  };
  // The Mach-O rows stop at object files (-c), so no Apple linker is needed. Plain gcc builds for
  // its default target, so elf-amd64 assumes an x86-64 host.
  const Sample samples[] = {
      {"macho-amd64", "clang-14 -target x86_64-apple-macos11 -c -o OUT " + src, "Mach-O 64-bit x86_64"},
      {"macho-arm64", "clang-14 -target arm64-apple-macos11 -c -o OUT " + src, "Mach-O 64-bit arm64"},
      {"pe-amd64.exe", "x86_64-w64-mingw32-gcc -o OUT " + src, "PE32+ executable"},
      {"elf-amd64", "gcc -o OUT " + src, "ELF 64-bit LSB"},
  };
  for (const auto& s : samples) {
    std::string cmd = s.build;
    // The placeholder stands before the source path, so a temporary path that happens to contain
    // OUT is left alone.
    cmd.replace(cmd.find("OUT"), 3, ShellQuote(tmp.Sub(s.name)));
    auto built = RunCommand(cmd);
    ASSERT_EQ(built.status, 0) << s.name << ": " << built.output;
    auto said = RunCommand("file -b " + ShellQuote(tmp.Sub(s.name)));
    EXPECT_NE(said.output.find(s.fileSays), std::string::npos) << s.name << ": file says " << said.output;
  }
  struct Case {
    const char* sample;
    const char* os;
    const char* arch;
    std::string want;
  };
  // The error names the requested platform, not the one found. Format and architecture both count:
  // macho-amd64 is refused for linux/amd64.
  const Case cases[] = {
      {"macho-amd64", "darwin", "amd64", ""},
      {"macho-arm64", "darwin", "arm64", ""},
      {"macho-arm64", "darwin", "amd64", "编译产物与目标平台 darwin/amd64 不匹配"},
      {"macho-amd64", "darwin", "arm64", "编译产物与目标平台 darwin/arm64 不匹配"},
      {"pe-amd64.exe", "windows", "amd64", ""},
      {"pe-amd64.exe", "darwin", "amd64", "编译产物与目标平台 darwin/amd64 不匹配"},
      {"elf-amd64", "linux", "amd64", ""},
      {"elf-amd64", "darwin", "amd64", "编译产物与目标平台 darwin/amd64 不匹配"},
      {"elf-amd64", "linux", "arm64", "编译产物与目标平台 linux/arm64 不匹配"},
      {"macho-amd64", "linux", "amd64", "编译产物与目标平台 linux/amd64 不匹配"},
      {"elf-amd64", "freebsd", "amd64", "编译产物与目标平台 freebsd/amd64 不匹配"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(verifyQNAppNativeExecutable(tmp.Sub(c.sample), c.os, c.arch)), c.want)
        << c.sample << " as " << c.os << "/" << c.arch;
  }
}

TEST(NativeExecutable, HandMadeHeaders) {
  TestDir tmp;
  // A universal (fat) Mach-O begins CA FE BA BE.
  std::string fat(64, '\0');
  fat[0] = '\xCA', fat[1] = '\xFE', fat[2] = '\xBA', fat[3] = '\xBE';
  WriteFileOrDie(tmp.Sub("fat"), fat);
  // A PE whose header offset lies past 1 MiB, with a valid PE header there.
  std::string pe(1048577 + 64, '\0');
  pe[0] = 'M', pe[1] = 'Z';
  // Bytes 60 to 63 hold the header offset in little-endian order: 01 00 10 00 is 1048577, one past
  // 1 MiB.
  pe[60] = 0x01, pe[61] = 0x00, pe[62] = 0x10, pe[63] = 0x00;  // 0x100001
  // The explicit length 6 keeps the two NUL bytes, at which a plain literal would end; 64 86 is
  // machine type 0x8664, x86-64.
  pe.replace(1048577, 6, std::string("PE\0\0\x64\x86", 6));
  WriteFileOrDie(tmp.Sub("far-pe"), pe);
  // The same header at exactly 1 MiB is accepted.
  std::string near(1048576 + 64, '\0');
  near[0] = 'M', near[1] = 'Z';
  near[60] = 0x00, near[61] = 0x00, near[62] = 0x10, near[63] = 0x00;
  near.replace(1048576, 6, std::string("PE\0\0\x64\x86", 6));
  WriteFileOrDie(tmp.Sub("near-pe"), near);
  WriteFileOrDie(tmp.Sub("short"), "0123456789");

  EXPECT_EQ(messageOf(verifyQNAppNativeExecutable(tmp.Sub("fat"), "darwin", "amd64")),
            "编译产物与目标平台 darwin/amd64 不匹配");
  EXPECT_EQ(messageOf(verifyQNAppNativeExecutable(tmp.Sub("far-pe"), "windows", "amd64")),
            "编译产物与目标平台 windows/amd64 不匹配");
  EXPECT_EQ(messageOf(verifyQNAppNativeExecutable(tmp.Sub("near-pe"), "windows", "amd64")), "");
  EXPECT_TRUE(messageOf(verifyQNAppNativeExecutable(tmp.Sub("short"), "darwin", "amd64"))
                  .starts_with("编译产物不是有效的原生可执行文件: "));
  auto missing = verifyQNAppNativeExecutable(tmp.Sub("none"), "darwin", "amd64");
  ASSERT_FALSE(missing);
  // An absent file keeps its not-exist error, so a caller can tell it from a bad build.
  EXPECT_TRUE(missing.error().IsNotExist());
}

}  // namespace
}  // namespace quarnel::packages
