#include "packages/container/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>

#include <gtest/gtest.h>

#include "base/files.h"
#include "packages/container/package.h"
#include "packages/container/payload.h"
#include "packages/package_test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

TEST(ContainerWriter, FrameBytesAndFailures) {
  TestDir tmp;
  WriteFileOrDie(tmp.Sub("payload"), "ABC");
  auto size = writeQNAppContainer(tmp.Sub("out/deeper/x.qnapp"), "{}", "[1]", tmp.Sub("payload"),
                                  kPayloadModeScrambled, "SIG");
  ASSERT_TRUE(size) << size.error().message();
  const std::string scrambled = {static_cast<char>('A' ^ kQNAppScrambleByte), static_cast<char>('B' ^ kQNAppScrambleByte),
                                 static_cast<char>('C' ^ kQNAppScrambleByte)};
  const std::string want = std::string("QNAPP\x00\x02\x00\x02", 9) + std::string("\x00\x00\x00\x02", 4) + "{}" +
                           std::string("\x00\x00\x00\x03", 4) + "[1]" + std::string("\x00\x00\x00\x00\x00\x00\x00\x03", 8) +
                           scrambled + std::string("\x00\x03", 2) + "SIG";
  EXPECT_EQ(ReadFileOrEmpty(tmp.Sub("out/deeper/x.qnapp")), want);
  EXPECT_EQ(*size, static_cast<int64_t>(want.size()));

  // Other modes copy the payload unchanged.
  ASSERT_TRUE(writeQNAppContainer(tmp.Sub("out/plain.qnapp"), "{}", "[1]", tmp.Sub("payload"), kPayloadModeEncrypted, "S"));
  EXPECT_NE(ReadFileOrEmpty(tmp.Sub("out/plain.qnapp")).find("ABC"), std::string::npos);

  // A failure leaves neither the output nor a temporary file.
  auto missing = writeQNAppContainer(tmp.Sub("out/missing.qnapp"), "{}", "[1]", tmp.Sub("none"), kPayloadModeScrambled, "S");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.Sub("out"))) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST(ContainerWriter, ContextReaderStopsWithTheToken) {
  TestDir tmp;
  WriteFileOrDie(tmp.Sub("f"), "hello");
  UniqueFD fd(::open(tmp.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  std::stop_source stop;
  CancelToken token(stop.get_token());
  auto reader = qnappContextReader(token, fd.get(), tmp.Sub("f"));
  char buf[2];
  auto first = reader.Read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  stop.request_stop();
  auto second = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "context canceled");
  // Nothing was read after the token ended.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
}

}  // namespace
}  // namespace quarnel::packages
