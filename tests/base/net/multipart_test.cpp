// Media-type parameters (RFC 2231 included) and the streaming multipart/form-data reader.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/media_type.h"
#include "base/net/multipart.h"
#include "base/paths.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

// Each row parses one header and looks up a single parameter by its lower-case name, so
// "NAME=files" must be found as "name". The last row shows that a trailing semicolon is accepted.
TEST(MediaTypeTest, ParametersTable) {
  struct Case {
    std::string in;
    std::string type;
    std::string param;
    std::string want;  // value of `param`
  };
  const std::vector<Case> cases = {
      {"form-data; name=\"files\"; filename=\"a b.txt\"", "form-data", "filename", "a b.txt"},
      {"Form-Data; NAME=files", "form-data", "name", "files"},
      {"attachment; filename=\"x\\\"y.txt\"", "attachment", "filename", "x\"y.txt"},
      // A backslash before anything but a separator stays (a Windows path as a file name).
      {"form-data; filename=\"C:\\dir\\a.txt\"", "form-data", "filename", "C:\\dir\\a.txt"},
      // The extended form wins over the plain one, whatever their order.
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf; filename=\"report.pdf\"", "attachment", "filename",
       "报告.pdf"},
      {"attachment; filename=\"report.pdf\"; filename*=utf-8'en'%E2%82%AC.txt", "attachment", "filename", "€.txt"},
      // Continuations, plain and encoded.
      {"attachment; filename*0=\"long \"; filename*1=\"name.txt\"", "attachment", "filename", "long name.txt"},
      {"attachment; filename*0*=utf-8''%C3%A9t%C3%A9; filename*1*=%2Etxt", "attachment", "filename", "été.txt"},
      // An extended value in another charset is dropped; the plain one stays.
      {"attachment; filename=\"plain.txt\"; filename*=iso-8859-2''%E9.txt", "attachment", "filename", "plain.txt"},
      {"multipart/form-data; boundary=----abc;", "multipart/form-data", "boundary", "----abc"},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.in);
    ASSERT_TRUE(mt.has_value()) << c.in << ": " << mt.error().text();
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->Param(c.param), c.want) << c.in;
  }
  // A repeated name is an error, unlike filename beside filename*, which are two forms of one
  // parameter and may stand together.
  for (std::string bad : {"form-data; name", "form-data; name=a; name=b", "; name=a", "a/b/c", "form-data; =x",
                          "form-data; name=\"open",
                          // Sections or extended values of no parameter (found by fuzzing: they
                          // made a parameter with an empty name).
                          "attachment; *0=a", "attachment; *=UTF-8''a", "attachment; **=x"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
  // The boundary comes back without its quotes. A type other than multipart/form-data gives none
  // even when it carries a boundary parameter.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"q r\"").value_or(""), "q r");
  EXPECT_FALSE(MultipartBoundary("text/plain; boundary=x").has_value());
  EXPECT_FALSE(MultipartBoundary("multipart/form-data").has_value());
}

// Holds a private directory and the options that point the parser at it, so a test can count what
// the parser leaves on disk. Tests adjust options_ before calling Parse; the fixture is built anew
// for each test, so no limit carries over.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    options_.fileFields = {"files", "file"};
    options_.tempDir = dir_;
    options_.tempPrefix = "up-";
  }

  // Lists everything in the directory whatever its prefix, so a stray file under another name is
  // noticed too. A directory that cannot be opened also gives an empty list.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

  // Feeds `body` in pieces of `step` bytes (so delimiters straddle reads).
  Result<MultipartForm> Parse(const std::string& body, size_t step) {
    size_t off = 0;
    BodyRead read = [&](char* buf, size_t n) -> Result<size_t> {
      // The smallest of the buffer, the step and what is left. With step 7 and 3 bytes left it
      // takes 3, and the next call returns 0, which marks the end of the body.
      const size_t take = std::min({n, step, body.size() - off});
      std::copy_n(body.data() + off, take, buf);
      off += take;
      return take;
    };
    // The boundary must match the one Part writes.
    return ReadMultipartForm(read, "XyZ", options_);
  }

  // Builds one part from its opening delimiter to the line break after the content. That last
  // break belongs to the next delimiter, not to the content, so parts can be joined directly, but
  // the caller must add the closing "--XyZ--".
  static std::string Part(std::string_view disposition, std::string_view content, std::string_view type = "") {
    std::string out = "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    return out + "\r\n" + std::string(content) + "\r\n";
  }

  quarnel::testing::TempDir tmp_;
  std::string dir_;
  MultipartOptions options_;
};

TEST_F(MultipartTest, KeepsOnlyFilePartsOfTheFieldsAskedForAtAnyReadSize) {
  // Both inner lines begin like the delimiter but go on with other characters, so they must be
  // kept as content. The text also ends in a line break of its own, which must survive beside the
  // one Part adds.
  const std::string tricky = "line\r\n--XyZ-not-a-delimiter\r\n--XyZZ\r\n";
  const std::string body = "preamble\r\n" + Part("form-data; name=\"note\"", "dropped") +
                           Part("form-data; name=\"files\"; filename=\"dir/a.txt\"", tricky, "text/plain") +
                           Part("form-data; name=\"other\"; filename=\"x.bin\"", "dropped too") +
                           Part("form-data; name=\"file\"; filename*=UTF-8''%E5%9B%BE.png", "") +
                           Part("form-data; name=\"files\"; filename=\"b.bin\"", std::string(3000, 'b')) +
                           "--XyZ--\r\nepilogue";
  // One byte at a time splits each delimiter at every position, 7 splits them at shifting places,
  // and 64 KiB is more than the whole body.
  for (size_t step : {size_t{1}, size_t{7}, size_t{64 * 1024}}) {
    auto form = Parse(body, step);
    ASSERT_TRUE(form.has_value()) << step << ": " << form.error().text();
    // "note" and "other" are left out because their fields are not in fileFields; a file name
    // alone is not enough.
    ASSERT_EQ(form->files.size(), 3u);
    EXPECT_EQ(form->files[0].filename, "a.txt");  // the last "/" element
    EXPECT_EQ(form->files[0].data, tricky);
    EXPECT_EQ(form->files[0].headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(form->files[1].filename, "图.png");
    // An empty file still counts as an entry.
    EXPECT_EQ(form->files[1].size, 0);
    EXPECT_EQ(form->Files("files").size(), 2u);
    EXPECT_EQ(form->Files("file").size(), 1u);
  }
}

TEST_F(MultipartTest, ContentBeyondTheMemoryBudgetGoesToPrivateTemporaryFilesRemovedWithTheForm) {
  options_.maxMemoryBytes = 1000;
  const std::string big(5000, 'z');
  const std::string body = Part("form-data; name=\"files\"; filename=\"small\"", std::string(600, 's')) +
                           Part("form-data; name=\"files\"; filename=\"big\"", big) +
                           Part("form-data; name=\"files\"; filename=\"small2\"", std::string(600, 't')) +
                           "--XyZ--\r\n";
  {
    // The form lives in this inner block so that its destructor has run before the directory is
    // checked again below.
    auto form = Parse(body, 333);
    ASSERT_TRUE(form.has_value()) << form.error().text();
    ASSERT_EQ(form->files.size(), 3u);
    EXPECT_FALSE(form->files[0].inFile());
    EXPECT_TRUE(form->files[1].inFile());
    EXPECT_TRUE(form->files[2].inFile());  // 600 + 600 passes the budget of the request
    EXPECT_EQ(TempFiles().size(), 2u);
    struct stat st;
    ASSERT_EQ(::lstat(form->files[1].tempPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto reader = FormFileReader::Open(form->files[1]);
    ASSERT_TRUE(reader.has_value());
    // Larger than the 5000 bytes expected, so the loop ends on a real end of file and surplus
    // content would show up in the comparison.
    std::string back(8000, '\0');
    size_t got = 0;
    for (;;) {
      auto n = reader->Read(back.data() + got, back.size() - got);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got += *n;
    }
    EXPECT_EQ(back.substr(0, got), big);
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, FailuresLeaveNoTemporaryFile) {
  // With a budget of 10 bytes, the first part's 100 bytes already go to a temporary file before
  // the failure comes, so there is something to clean up.
  options_.maxMemoryBytes = 10;
  const std::string start = Part("form-data; name=\"files\"; filename=\"a\"", std::string(100, 'a'));
  struct Case {
    std::string name;
    std::string body;
  };
  // Each body starts with that complete part and breaks in the second one. The long header is
  // 17,000 bytes against a limit of 16,384.
  const std::vector<Case> cases = {
      {"cut before the closing delimiter", start + "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; "
                                                   "filename=\"b\"\r\n\r\n" + std::string(500, 'b')},
      {"part header over 16 KiB", start + "--XyZ\r\nX-Long: " + std::string(17000, 'h') + "\r\n\r\nx\r\n--XyZ--\r\n"},
      {"malformed header line", start + "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--\r\n"},
  };
  for (const auto& c : cases) {
    auto form = Parse(c.body, 4096);
    EXPECT_FALSE(form.has_value()) << c.name;
    EXPECT_TRUE(TempFiles().empty()) << c.name;
  }
  // A read that fails (the client went, the cap passed) ends parsing the same way.
  size_t calls = 0;
  const std::string body = start;
  // The first call hands over the complete part and the second fails. The body has no closing
  // delimiter, so the parser has to ask again.
  BodyRead failing = [&](char* buf, size_t n) -> Result<size_t> {
    if (calls++ > 0) return Fail("http: request body too large");
    const size_t take = std::min(n, body.size());
    std::copy_n(body.data(), take, buf);
    return take;
  };
  auto form = ReadMultipartForm(failing, "XyZ", options_);
  ASSERT_FALSE(form.has_value());
  // The reader's own error must come through unchanged, so the caller can tell it from a malformed
  // body.
  EXPECT_EQ(form.error().text(), "http: request body too large");
  EXPECT_TRUE(TempFiles().empty());

  // Parts that are not kept count as well: four "x" fields pass the limit of 3 although none is a
  // file.
  options_.maxParts = 3;
  std::string many;
  for (int i = 0; i < 4; ++i) many += Part("form-data; name=\"x\"", "v");
  EXPECT_FALSE(Parse(many + "--XyZ--\r\n", 4096).has_value());
}

}  // namespace
}  // namespace quarnel::net
