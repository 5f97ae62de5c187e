// Standard file serving (ranges, conditions, HEAD) through a real server and client, the
// HTTP date forms, the strict URL path unescaping, and opening files below a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/app_group.h"
#include "base/files.h"
#include "base/net/file_serving.h"
#include "base/net/url_path.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;

// A ByteRange is a start and a length, while the header gives first and last positions, so "0-9"
// becomes {0, 10}. A suffix of 5 in 100 bytes starts at 95, and one of 500 is clamped to the
// whole. A range that starts at or past the end is dropped: "200-300, 0-0" still yields {0, 1},
// and kNoOverlap results when none is left.
TEST(ParseByteRanges, Table) {
  using Kind = ParsedRanges::Kind;
  // An absent range, one outside the content and one that does not parse are told apart by kind.
  // Text with another unit, or with a last position before the first, counts as kInvalid.
  struct Case {
    const char* header;
    int64_t size;
    Kind kind;
    std::vector<ByteRange> want;
  } cases[] = {
      {"", 100, Kind::kNone, {}},
      {"bytes=0-9", 100, Kind::kRanges, {{0, 10}}},
      {"bytes=90-", 100, Kind::kRanges, {{90, 10}}},
      {"bytes=-5", 100, Kind::kRanges, {{95, 5}}},
      {"bytes=-500", 100, Kind::kRanges, {{0, 100}}},
      {"bytes=95-500", 100, Kind::kRanges, {{95, 5}}},
      {"bytes=0-1, 4-5", 100, Kind::kRanges, {{0, 2}, {4, 2}}},
      {"bytes=100-", 100, Kind::kNoOverlap, {}},
      {"bytes=200-300, 0-0", 100, Kind::kRanges, {{0, 1}}},
      {"bytes=5-4", 100, Kind::kInvalid, {}},
      {"bytes=x-4", 100, Kind::kInvalid, {}},
      {"bytes=--4", 100, Kind::kInvalid, {}},
      {"bytes=4", 100, Kind::kInvalid, {}},
      {"items=0-4", 100, Kind::kInvalid, {}},
  };
  for (const auto& c : cases) {
    ParsedRanges got = ParseByteRanges(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.want) << c.header;
  }
}

TEST(HTTPTime, FormatsAndReadsTheThreeForms) {
  // This count of seconds is 08:49:37 UTC on 6 November 1994, the instant each text below names.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  EXPECT_EQ(FormatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The preferred HTTP form, the older one with a full weekday and a two-digit year, and the
  // asctime form, which pads the day with a space and names no zone.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = ParseHTTPTime(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  // The third text lacks only its "GMT" and the fourth has an unknown month; neither is read
  // leniently.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPTime(bad).has_value()) << bad;
  }
}

TEST(URLEscaping, StrictPathUnescapeAndWholePathEscape) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"a%20b", "a b"}, {"a+b", "a+b"}, {"%2F", "/"}, {"%zz", nullptr}, {"%4", nullptr}, {"x%", nullptr},
  };
  // A '%' without two hex digits after it fails the whole string. '+' stays a plus sign, unlike in
  // form-encoded queries, where it stands for a space.
  for (const auto& c : cases) {
    auto got = PathUnescape(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The message quotes the faulty escape alone, not the whole input.
  EXPECT_EQ(PathUnescape("a%zz").error().text(), "invalid URL escape \"%zz\"");
  // The slash stays as it is because the input is a whole path, not one segment. '?', '#' and '%'
  // are escaped, as they would otherwise end the path or begin an escape.
  EXPECT_EQ(URLPathEscape("/a b/c\"<>?#%;@"), "/a%20b/c%22%3C%3E%3F%23%25;@");
}

// A server that serves one file with ServeContent: 2000 bytes whose byte i is 'a' + i % 26.
class ServeContentTest : public ::testing::Test {
 protected:
  // The handler captures this and reads file_, data_ and modified_ anew for each request, so a
  // test may replace the file and data_ after the server has started.
  void SetUp() override {
    for (int i = 0; i < 2000; ++i) data_ += static_cast<char>('a' + i % 26);
    file_ = tmp_.Sub("data.txt");
    quarnel::testing::WriteFileOrDie(file_, data_);
    auto server = HttpServer::Listen({}, [this](const HttpRequest& req, ResponseWriter& w) {
      // ServedContent gets the bare number through get(), so fd has to stay in scope until
      // ServeContent has returned.
      UniqueFD fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      ServedContent c;
      c.fd = fd.get();
      // The stated size comes from data_, not from the file on disk, so a test can make the two
      // disagree.
      c.size = static_cast<int64_t>(data_.size());
      // The request path serves as the name, so "/noext" and "/data.txt" offer different
      // extensions for the same bytes.
      c.name = req.path;
      // An empty type leaves the choice to ServeContent.
      c.content_type = req.HasQuery("typed") ? "text/x-given" : "";
      c.modified = modified_;
      if (req.HasQuery("tagged")) c.etag = "\"v1\"";
      if (req.HasQuery("weak")) c.etag = "W/\"v1\"";
      c.headers.Set("Cache-Control", "no-store");
      ServeContent(req, w, c);
    });
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    server_->Start();
  }

  // Sends one request and returns the answer. A failed exchange is recorded as a test failure and
  // gives a default ClientResponse, so the caller's later checks run on that and not on a missing
  // value.
  ClientResponse Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string method = "GET") {
    ClientRequest req;
    req.method = std::move(method);
    req.url = server_->BaseURL() + path;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = DoRequest(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    return res ? *res : ClientResponse{};
  }

  TempDir tmp_;
  std::string data_;
  std::string file_;
  // A whole number of seconds, since HTTP dates carry no fraction. With one, the formatted date
  // would no longer equal the file time when a request sends it back.
  std::chrono::system_clock::time_point modified_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServeContentTest, WholeRangesAndHead) {
  auto whole = Get("/data.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data_);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(whole.headers.Get("Last-Modified"), FormatHTTPTime(modified_));

  // No extension: the bytes decide; a given type wins over both.
  EXPECT_EQ(Get("/noext").headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/data.txt?typed=1").headers.Get("Content-Type"), "text/x-given");

  // Both ends are inclusive, so 10-19 is ten bytes; the number after the slash is the full size.
  auto one = Get("/data.txt", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, data_.substr(10, 10));
  EXPECT_EQ(one.headers.Get("Content-Range"), "bytes 10-19/2000");

  auto suffix = Get("/data.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, data_.substr(1997));

  // The data repeats every 26 bytes, so both parts hold "ab" and only their Content-Range lines
  // tell them apart.
  auto multi = Get("/data.txt", {{"Range", "bytes=0-1,26-27"}});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.headers.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is taken from the answer's own header to build the expected body.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/2000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab" +
                            "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 26-27/2000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab" +
                            "\r\n--" + boundary + "--\r\n");
  // The length counts the boundaries and part headers too, not just the four data bytes.
  EXPECT_EQ(multi.headers.Get("Content-Length"), std::to_string(multi.body.size()));

  // Position 5000 lies past the 2000 bytes, and the star form of Content-Range tells the client
  // the size it may ask within.
  auto beyond = Get("/data.txt", {{"Range", "bytes=5000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */2000");
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");
  // A range that does not parse gets the same status as one that misses the content.
  EXPECT_EQ(Get("/data.txt", {{"Range", "bytes=9-1"}}).status, 416);

  // Ranges that add up to more than the file: the whole file.
  auto greedy = Get("/data.txt", {{"Range", "bytes=0-1999,0-1999"}});
  // Two full copies would be 4000 bytes from a file of 2000.
  EXPECT_EQ(greedy.status, 200);
  EXPECT_EQ(greedy.body.size(), 2000u);

  // HEAD gets the status and length that the same GET would have, without the body: 10 for the
  // range, 2000 for the whole.
  auto head = Get("/data.txt", {{"Range", "bytes=0-9"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "10");
  auto headWhole = Get("/data.txt", {}, "HEAD");
  EXPECT_EQ(headWhole.headers.Get("Content-Length"), "2000");
  EXPECT_EQ(headWhole.body, "");
}

// Without a query the handler sets no entity tag, so a tag in If-Match fails with 412 and one in
// If-None-Match does not match. "*" matches, as the content exists.
TEST_F(ServeContentTest, ConditionalRequests) {
  const std::string same = FormatHTTPTime(modified_);
  const std::string earlier = FormatHTTPTime(modified_ - 1h);
  const std::string later = FormatHTTPTime(modified_ + 1h);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"not modified since", {{"If-Modified-Since", same}}, 304},
      {"modified since", {{"If-Modified-Since", earlier}}, 200},
      {"unparsable date is ignored", {{"If-Modified-Since", "soon"}}, 200},
      {"unmodified since", {{"If-Unmodified-Since", later}}, 200},
      {"modified after the limit", {{"If-Unmodified-Since", earlier}}, 412},
      {"if-match any", {{"If-Match", "*"}}, 200},
      {"if-match a tag never matches", {{"If-Match", "\"v1\""}}, 412},
      {"if-none-match any", {{"If-None-Match", "*"}}, 304},
      {"if-none-match a tag", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", same}}, 200},
      {"range under a matching if-range", {{"Range", "bytes=0-0"}, {"If-Range", same}}, 206},
      {"range under a stale if-range", {{"Range", "bytes=0-0"}, {"If-Range", earlier}}, 200},
      {"range under an entity-tag if-range", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 200},
  };
  // If-None-Match takes precedence over If-Modified-Since: the case with both gives 200, although
  // the date alone would give 304. A failed If-Range does not refuse the request; it drops the
  // range, and the whole file goes out with 200.
  for (const auto& c : cases) {
    auto res = Get("/data.txt", c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // The handler's own headers must survive a 304, though the body does not.
    if (c.status == 304) {
      EXPECT_EQ(res.body, "") << c.name;
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << c.name;
    }
  }
}

// If-Match and If-Range compare strongly: a W/ on either side fails the match, giving 412 or the
// whole file. If-None-Match compares weakly, so W/"v1" and "v1" are equal and give 304. "*" looks
// at no tag and so passes If-Match even when the tag is weak.
TEST_F(ServeContentTest, EntityTagsCompareStrongOrWeakAsEachHeaderSays) {
  const std::string same = FormatHTTPTime(modified_);
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"if-match the tag", "?tagged=1", {{"If-Match", "\"v0\", \"v1\""}}, 200},
      {"if-match another tag", "?tagged=1", {{"If-Match", "\"v2\""}}, 412},
      {"if-match a weak form of the tag", "?tagged=1", {{"If-Match", "W/\"v1\""}}, 412},
      {"if-match against a weak tag", "?weak=1", {{"If-Match", "\"v1\""}}, 412},
      {"if-match any with a weak tag", "?weak=1", {{"If-Match", "*"}}, 200},
      {"if-none-match the tag", "?tagged=1", {{"If-None-Match", "\"v1\""}}, 304},
      {"if-none-match weakly", "?tagged=1", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"if-none-match a weak tag", "?weak=1", {{"If-None-Match", "\"v1\""}}, 304},
      {"if-none-match another tag", "?tagged=1", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", same}}, 200},
      {"range under the tag", "?tagged=1", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206},
      {"range under another tag", "?tagged=1", {{"Range", "bytes=0-0"}, {"If-Range", "\"v2\""}}, 200},
      {"range under a weak tag", "?weak=1", {{"Range", "bytes=0-0"}, {"If-Range", "W/\"v1\""}}, 200},
  };
  for (const auto& c : cases) {
    auto res = Get(std::string("/data.txt") + c.query, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // The tag goes out with every answer, 304 and 412 included.
    EXPECT_EQ(res.headers.Get("ETag"), std::string(c.query) == "?weak=1" ? "W/\"v1\"" : "\"v1\"") << c.name;
  }
  // No tag is made up from the size or the time when the handler gives none.
  EXPECT_EQ(Get("/data.txt").headers.Get("ETag"), "");
}

// An empty result means the ranges are refused. The lengths are summed before merging: {0, 60} and
// {10, 60} ask for 120 of 100 bytes and are refused, although merged they would cover only 70.
TEST(CoalesceByteRanges, MergesAndRefusesAmplification) {
  struct Case {
    const char* name;
    std::vector<ByteRange> in;
    int64_t size;
    std::vector<ByteRange> want;
  } cases[] = {
      {"overlapping", {{0, 100}, {50, 100}}, 200, {{0, 150}}},
      {"adjacent", {{0, 10}, {10, 10}}, 100, {{0, 20}}},
      {"apart and out of order", {{20, 10}, {0, 10}}, 100, {{0, 10}, {20, 10}}},
      {"contained", {{0, 50}, {10, 5}}, 100, {{0, 50}}},
      {"adding up to more than the content", {{0, 60}, {10, 60}}, 100, {}},
      {"the same bytes repeated", {{0, 1}, {0, 1}, {0, 1}}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CoalesceByteRanges(c.in, c.size), c.want) << c.name;
  // Single bytes at even offsets never touch, so none merge, and their sum of 101 is far below
  // 1000. The refusal can therefore come only from the number of ranges.
  std::vector<ByteRange> many;
  for (int i = 0; i < 101; ++i) many.push_back({i * 2, 1});
  EXPECT_EQ(CoalesceByteRanges(many, 1000), std::vector<ByteRange>{}) << "101 ranges";
  many.pop_back();
  EXPECT_EQ(CoalesceByteRanges(many, 1000).size(), 100u) << "100 ranges";
}

// The merging rules seen through the server: 0-9 and 5-19 become 0-19, a single range, so the
// answer is a plain 206 and not a multipart one.
TEST_F(ServeContentTest, ManyOrOverlappingRangesAreAnsweredSensibly) {
  auto merged = Get("/data.txt", {{"Range", "bytes=0-9,5-19"}});
  EXPECT_EQ(merged.status, 206);
  EXPECT_EQ(merged.headers.Get("Content-Range"), "bytes 0-19/2000");
  EXPECT_EQ(merged.body, data_.substr(0, 20));
  std::string many = "bytes=";
  // Gaps of three bytes keep the 101 ranges apart, and the last, byte 400, is well inside the
  // file.
  for (int i = 0; i < 101; ++i) many += fmt::format("{}{}-{}", i == 0 ? "" : ",", i * 4, i * 4);
  auto whole = Get("/data.txt", {{"Range", many}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data_);
}

TEST_F(ServeContentTest, LargeContentIsStreamedWhole) {
  std::string big;
  // 3 << 20 is 3145728, the size in the Content-Range lines searched for below.
  for (int i = 0; i < (3 << 20); ++i) big += static_cast<char>('0' + i % 10);
  quarnel::testing::WriteFileOrDie(file_, big);
  // data_ has to follow the file, because the handler states its size from it.
  data_ = big;
  auto res = Get("/data.bin");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(res.body == big);
  // The open range runs to the last byte, 3145727, which makes 145728 bytes.
  auto tail = Get("/data.bin", {{"Range", "bytes=3000000-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(3000000));
  // Large parts of a multipart answer: each part's head, then its bytes from the file.
  auto two = Get("/data.bin", {{"Range", "bytes=0-99999,2000000-2199999"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_EQ(two.headers.Get("Content-Length"), std::to_string(two.body.size()));
  const size_t first = two.body.find("Content-Range: bytes 0-99999/3145728\r\n");
  const size_t second = two.body.find("Content-Range: bytes 2000000-2199999/3145728\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // The search starts at the part's own Content-Range line and finds the blank line that ends its
  // headers; 4 skips the "\r\n\r\n" itself.
  const size_t firstBody = two.body.find("\r\n\r\n", first) + 4;
  const size_t secondBody = two.body.find("\r\n\r\n", second) + 4;
  EXPECT_TRUE(two.body.compare(firstBody, 100000, big, 0, 100000) == 0);
  EXPECT_TRUE(two.body.compare(secondBody, 200000, big, 2000000, 200000) == 0);
}

// A file that ends before its stated size: the answer stops where the file does and the
// connection closes, so the client sees a cut body, never a complete-looking one.
TEST_F(ServeContentTest, AFileShorterThanStatedCutsTheAnswer) {
  std::string big(3 << 20, 'z');
  quarnel::testing::WriteFileOrDie(file_, big);
  data_ = big;
  // The file now holds 1 MiB while the handler goes on stating the 3 MiB of data_.
  ASSERT_EQ(::truncate(file_.c_str(), 1 << 20), 0);
  ClientRequest req;
  req.url = server_->BaseURL() + "/data.bin";
  // Called directly because Get would record a failed exchange, which is an accepted outcome here,
  // as a test failure.
  auto res = DoRequest(req);
  EXPECT_TRUE(!res.has_value() || res->body.size() < big.size());
}

}  // namespace
}  // namespace quarnel::net

namespace quarnel {
namespace {

using quarnel::testing::TempDir;

// Opening below a folder: links inside are followed, every way out fails with EXDEV.
TEST(OpenBeneath, StaysInsideTheFolder) {
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  quarnel::testing::WriteFileOrDie(root + "/sub/file.txt", "inside");
  // Lies beside root, so the links that lead out have a real target and their refusal cannot stem
  // from a missing file.
  quarnel::testing::WriteFileOrDie(tmp.Sub("secret.txt"), "outside");
  std::filesystem::create_symlink("sub/file.txt", root + "/inner-link");
  std::filesystem::create_symlink(tmp.Sub("secret.txt"), root + "/absolute-out");
  std::filesystem::create_symlink("../secret.txt", root + "/relative-out");
  std::filesystem::create_symlink(tmp.path(), root + "/dir-out");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);

  // O_PATH gives a handle on the folder without opening it for reading, which is enough as the
  // base for lookups.
  UniqueFD dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());
  // ".." is allowed as long as the path stays below root, as in "sub/../sub/file.txt"; at the
  // start it climbs out and is refused. An absolute path is refused too, not taken as relative to
  // root.
  struct Case {
    const char* rel;
    const char* want;  // content, or nullptr for EXDEV
  } cases[] = {
      {"sub/file.txt", "inside"},
      {"inner-link", "inside"},
      {"sub/../sub/file.txt", "inside"},
      {"absolute-out", nullptr},
      {"relative-out", nullptr},
      {"dir-out/secret.txt", nullptr},
      {"../secret.txt", nullptr},
      {"/etc/hostname", nullptr},
  };
  for (const auto& c : cases) {
    UniqueFD fd(openBeneath(dir.get(), c.rel));
    if (c.want == nullptr) {
      EXPECT_FALSE(fd.ok()) << c.rel;
      // EXDEV tells a way out from an ordinary failure such as ENOENT.
      EXPECT_EQ(errno, EXDEV) << c.rel;
      continue;
    }
    ASSERT_TRUE(fd.ok()) << c.rel << ": " << errno;
    EXPECT_EQ(readFileRange(fd.get(), 0, 100), c.want) << c.rel;
  }
  // A FIFO opens at once (non-blocking) rather than waiting for a writer.
  UniqueFD fifo(openBeneath(dir.get(), "pipe"));
  EXPECT_TRUE(fifo.ok());
  // "" is the folder itself.
  UniqueFD self(openBeneath(dir.get(), ""));
  // A valid descriptor alone would not show what was opened, so its type is checked.
  struct stat st {};
  ASSERT_TRUE(self.ok());
  ASSERT_EQ(::fstat(self.get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The first value wins if it is an absolute path. Otherwise ".local/share" under an absolute home
// is used, and with neither there is no path. A slash at the end of home is not doubled.
TEST(AppGroupContainer, FromDataHomeOrHome) {
  const std::string group = quarnelAppGroupID();
  EXPECT_TRUE(group.ends_with(".quarnel")) << group;
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"/data", "/home/u", "/data/" + group},
      {"relative/data", "/home/u", "/home/u/.local/share/" + group},
      {"", "/home/u/", "/home/u/.local/share/" + group},
      {"", "", std::nullopt},
      {"relative", "relative-home", std::nullopt},
  };
  // Both values are passed as arguments, so the test need not change the process environment.
  for (const auto& c : cases) {
    EXPECT_EQ(quarnelGroupContainerPathFor(c.xdg, c.home), c.want) << c.xdg << " " << c.home;
  }
}

}  // namespace
}  // namespace quarnel
