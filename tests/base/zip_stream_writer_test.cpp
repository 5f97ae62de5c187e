// The streaming ZIP writer read back by python3's zipfile and Info-ZIP's unzip: stored and
// deflated entries, UTF-8 names, times, the batching of its output, and the ZIP64 end
// records of an archive with more entries than the classic count holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/zip_stream_writer.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using quarnel::testing::TempDir;

// Gives the reason for the first tool that is not found, or an empty string when all are there.
std::string missing(std::initializer_list<const char*> tools) {
  for (const char* t : tools) {
    if (!LookPath(t)) return std::string(t) + " is not installed";
  }
  return "";
}

// The long timeout leaves room for reading an archive with tens of thousands of entries. The
// result is an error if the process could not be run; callers check the exit code separately.
Result<ProcessResult> run(std::string program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.timeout = std::chrono::seconds(300);
  o.error_output = ErrorOutputMode::kDiscard;
  return RunProcess(o);
}

// What python3's zipfile reads of an archive: per entry its name, method, size, time and
// whether its CRC holds, and the archive's entry count.
json readWithPython(const std::string& zip) {
  // testzip reads every entry and gives None, null in JSON, when all CRCs hold. Details cover just
  // the first five entries, and contents just those under 100 bytes, to keep the output short for
  // large archives. Latin-1 maps each byte to one character, so any content can go into JSON.
  const std::string script =
      "import sys, json, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "infos = z.infolist()\n"
      "out = {'count': len(infos), 'bad': bad, 'entries': [\n"
      "  {'name': i.filename, 'method': i.compress_type, 'size': i.file_size,\n"
      "   'time': list(i.date_time), 'data': z.read(i).decode('latin-1') if i.file_size < 100 else ''}\n"
      "  for i in infos[:5]]}\n"
      "print(json.dumps(out))\n";
  auto r = run("python3", {"-c", script, zip});
  // A failed run gives null, and unparsable output gives a discarded value, as exceptions are
  // turned off in parse. Neither is an object, so callers test is_object() before they index.
  if (!r || r->exit_code != 0) return json();
  return json::parse(r->output, nullptr, false);
}

TEST(ZipStreamWriter, StoredAndDeflatedEntriesReadBack) {
  REQUIRE_COMPONENT(missing({"python3", "unzip"}));
  TempDir tmp;
  const std::string src = tmp.Sub("photo.jpg");
  quarnel::testing::WriteFileOrDie(src, "stored bytes");
  // 2025-03-14 09:30:06 local time.
  struct tm local {};
  // The year counts from 1900 and the month from 0, so 125 and 2 mean March 2025. A negative
  // tm_isdst lets mktime decide on daylight saving. The seconds are even because ZIP's classic
  // time field counts in steps of two; an odd second would not read back exactly.
  local.tm_year = 125;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 30;
  local.tm_sec = 6;
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(src.c_str(), &st), 0);

  const std::string zip = tmp.Sub("out.zip");
  UniqueFD out(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.ok());
  ZipStreamWriter w(out.get(), zip);
  ASSERT_TRUE(w.beginEntry("照片 1.jpg", ZipStreamWriter::Method::kStored, &st));
  // The content arrives in two pieces and must read back as one entry, "stored bytes".
  ASSERT_TRUE(w.write("stored "));
  ASSERT_TRUE(w.write("bytes"));
  // Starting an entry also completes the one before it, so there is no separate call to end one.
  // With nothing written, this entry reads back with size 0.
  ASSERT_TRUE(w.beginEntry("empty.txt", ZipStreamWriter::Method::kStored, &st));
  ASSERT_TRUE(w.addBytes("deflated.txt", std::string(1000, 'x')));
  UniqueFD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(w.addFile("again.jpg", in.get(), st, src));
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.entries(), 4u);
  // The writer was given the bare descriptor, so this must stay open until finish() has written
  // the end records. It is closed here before the tools open the archive.
  out.reset();

  auto t = run("unzip", {"-t", zip});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->exit_code, 0) << t->output;
  const json got = readWithPython(zip);
  ASSERT_TRUE(got.is_object()) << "python3 could not read the archive";
  EXPECT_TRUE(got["bad"].is_null());
  ASSERT_EQ(got["count"], 4);
  const json& e = got["entries"];
  EXPECT_EQ(e[0]["name"], "照片 1.jpg");
  EXPECT_EQ(e[0]["method"], 0);
  EXPECT_EQ(e[0]["data"], "stored bytes");
  EXPECT_EQ(e[0]["time"], json::parse("[2025, 3, 14, 9, 30, 6]"));
  EXPECT_EQ(e[1]["name"], "empty.txt");
  EXPECT_EQ(e[1]["size"], 0);
  // Method 8 is deflate and 0 is stored. Entries 2 and 3 came through addBytes and addFile, which
  // took no method argument and compressed their data.
  EXPECT_EQ(e[2]["method"], 8);
  EXPECT_EQ(e[2]["size"], 1000);
  EXPECT_EQ(e[3]["method"], 8);
  EXPECT_EQ(e[3]["data"], "stored bytes");
}

TEST(ZipStreamWriter, OutputGoesToTheSinkInLargeBatches) {
  std::vector<size_t> writes;
  std::string all;
  ZipStreamWriter w([&](std::string_view bytes) -> Status {
    writes.push_back(bytes.size());
    all.append(bytes);
    return Ok();
  });
  const std::string block(100000, 'b');
  ASSERT_TRUE(w.beginEntry("big.bin", ZipStreamWriter::Method::kStored, nullptr));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.write(block));
  // Ten blocks make 1,000,000 bytes; three batches of 262,144 take 786,432, and the remaining
  // 213,568 bytes plus the entry's header do not fill a fourth.
  EXPECT_EQ(writes.size(), 3u) << "a million bytes in 256 KiB batches, the rest buffered";
  ASSERT_TRUE(w.finish());
  // The last write is left out, as finish() sends whatever remains, whatever its size.
  for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], ZipStreamWriter::kBufferBytes);
  EXPECT_EQ(all.size(), w.size());

  // A failing sink fails the archive, and it stays failed.
  int calls = 0;
  ZipStreamWriter broken([&](std::string_view) -> Status {
    ++calls;
    return Fail("disk full");
  });
  ASSERT_TRUE(broken.beginEntry("a", ZipStreamWriter::Method::kStored, nullptr));
  // The header of the entry is already in the buffer, so a full buffer's worth of data overflows
  // it and the sink is called within this write.
  EXPECT_FALSE(broken.write(std::string(ZipStreamWriter::kBufferBytes, 'a')));
  EXPECT_FALSE(broken.finish());
  // finish() reports the failure without calling the sink a second time.
  EXPECT_EQ(calls, 1);
}

// The classic end record counts entries in 16 bits, at most 65,535, so 70,000 need the ZIP64
// records. Empty entries keep the archive small, so it is the count and not the size that calls
// for them.
TEST(ZipStreamWriter, SeventyThousandEntriesGetZip64EndRecords) {
  REQUIRE_COMPONENT(missing({"python3"}));
  TempDir tmp;
  const std::string zip = tmp.Sub("many.zip");
  UniqueFD out(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.ok());
  ZipStreamWriter w(out.get(), zip);
  for (int i = 0; i < 70000; ++i) {
    ASSERT_TRUE(w.beginEntry(fmt::format("e{}.txt", i), ZipStreamWriter::Method::kStored, nullptr));
  }
  ASSERT_TRUE(w.finish());
  out.reset();
  const std::string bytes = quarnel::testing::ReadFileOrEmpty(zip);
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "ZIP64 end of central directory";
  EXPECT_NE(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos) << "ZIP64 locator";
  const json got = readWithPython(zip);
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["count"], 70000);
  EXPECT_TRUE(got["bad"].is_null());
  // The script lists five entries, so index 4 is the last that can be looked at.
  EXPECT_EQ(got["entries"][4]["name"], "e4.txt");
}

}  // namespace
}  // namespace quarnel
