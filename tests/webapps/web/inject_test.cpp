// The bridge's script tag in a page: the incremental head-tag search agrees with the
// case-insensitive pattern on a table of pages, however the page is cut into reads, and the
// page around the tag stays byte for byte the backend's.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstring>

#include "webapps/web/inject.h"

namespace quarnel::webapps::web {
namespace {

// A body handed out in reads of at most `step` bytes.
class StepBody : public net::BodySource {
 public:
  StepBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    ++reads_;
    return take;
  }
  void Close() override { closed_ = true; }
  bool closed_ = false;
  int reads_ = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

std::string webInjectReadAll(net::BodySource& b) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = b.Read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// What the page must become: the tag after the pattern's first match when that match ends
// within what the search looks at, else first.
std::string expected(const std::string& page, const std::string& tag, size_t lookedAt) {
  static const RE2 head("(?i)<head(?:\\s[^>]*)?>");
  re2::StringPiece input(page.data(), std::min(page.size(), lookedAt));
  re2::StringPiece match;
  if (RE2::PartialMatch(input, "(" + head.pattern() + ")", &match)) {
    size_t end = static_cast<size_t>(match.data() - page.data()) + match.size();
    return page.substr(0, end) + tag + page.substr(end);
  }
  return tag + page;
}

// `n` copies of `c` followed by `tail`, appended in place (GCC 12 warns falsely on the
// operator+ chain of a long temporary and a literal).
std::string runThen(size_t n, char c, std::string_view tail) {
  std::string s(n, c);
  s += tail;
  return s;
}

TEST(WebInjectTest, TagPlacedAsThePatternSays) {
  const std::string tag = "<script src=\"/__quarnel__/bridge.js\"></script>";
  struct Case {
    std::string name;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"plain", "<!doctype html><html><head><title>x</title></head><body>b</body></html>"},
      {"capitals with attribute", "<HTML><HEAD lang=x><title>t</title></HEAD></HTML>"},
      {"header element only", "<html><body><header>top</header><p>x</p></body></html>"},
      {"header before head", "<header><head>"},
      {"tab and newline after head", "<head\tdata-a=1\n>text"},
      {"head without closing", "<html><head"},
      {"vertical tab is not a space", "<head\vx><head>"},
      {"nested angle", "<<head>>"},
      {"attributes with less-than", "<head a='<head>' b>rest"},
      {"late head", runThen(70000, 'a', "<head>")},
      {"head after a long run without >", runThen(4096, 'b', "<head>x")},
      {"head at the edge of the search", runThen(65530, 'c', "><head>x")},
      {"head just past the edge", runThen(65536, 'd', "<head>x")},
      {"empty page", ""},
      {"gt only", ">>>>"},
      {"partial then real", "<hea<head x>"},
      {"headx is not head", "<headx><head >"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(1), size_t(3), size_t(4096), size_t(65536)}) {
      auto body = std::make_unique<StepBody>(c.page, step);
      auto* raw = body.get();
      auto out = injectWebBridge(std::move(body), tag);
      ASSERT_TRUE(out) << c.name;
      // How far the search looks: pieces ending at ">" or after 4,096 bytes, until 64 KiB
      // are collected.
      size_t looked = 0;
      while (looked < 65536 && looked < c.page.size()) {
        size_t gt = c.page.find('>', looked);
        size_t end = gt == std::string::npos ? c.page.size() : gt + 1;
        looked = std::min(end, looked + 4096);
      }
      EXPECT_EQ(webInjectReadAll(**out), expected(c.page, tag, looked)) << c.name << " step " << step;
      (*out)->Close();
      EXPECT_TRUE(raw->closed_);
    }
  }
}

TEST(WebInjectTest, ScannerLooksAtEachByteOnce) {
  // Fed a byte at a time or all at once, the scanner finds the same end.
  const std::string page = runThen(1000, '<', "<hEaD\r\nx=\">\"");
  HeadTagScanner whole;
  ASSERT_TRUE(whole.Feed(page));
  HeadTagScanner bytes;
  size_t i = 0;
  while (!bytes.Feed(std::string_view(&page[i], 1))) ++i;
  EXPECT_EQ(whole.end(), bytes.end());
  EXPECT_EQ(whole.end(), 1000 + std::strlen("<hEaD\r\nx=\">"));
}

TEST(WebInjectTest, ReadErrorIsReturned) {
  class Broken : public net::BodySource {
   public:
    Result<size_t> Read(char*, size_t) override { return Fail("connection reset by peer"); }
  };
  auto out = injectWebBridge(std::make_unique<Broken>(), "<script></script>");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "connection reset by peer");
}

}  // namespace
}  // namespace quarnel::webapps::web
