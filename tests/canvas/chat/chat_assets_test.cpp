// The signed attachment server of chat canvases, fetched with curl: the Host, method and path
// checks, expiry and signatures (cross-checked with openssl), what the canvas folder holds in
// place of the file, ranges and HEAD, the fixed headers on every answer, and the close.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "base/files.h"
#include "base/net/http.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "canvas/chat/chat_canvas_test_support.h"
#include "canvas/workspace/interface_files.h"
#include "chat_import/chat_asset_server.h"
#include "testlib/https_fixture.h"

namespace quarnel::canvas {
namespace {

using namespace chat_canvas_testing;
using namespace std::chrono_literals;
using quarnel::testing::RunShell;

// 32 key bytes the test knows, so that it can sign and cross-check URLs itself.
const std::string kTestKey = [] {
  // The bytes run from 0xa0 to 0xbf, so the key is not printable text. That is why the openssl
  // cross-check gets it hex-encoded.
  std::string k;
  for (int i = 0; i < 32; ++i) k += static_cast<char>(0xa0 + i);
  return k;
}();

// What one curl run gave back. When no HTTP answer came, curl prints 000 as the code, which reads
// as status 0, so curlStatus must be checked to tell why.
struct fetched {
  int curlStatus = -1;  // curl's exit status (7: could not connect)
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last response
  std::string body;
  // An absent header and an empty one both give "". A test that a header was not sent has to count
  // it in the map instead.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Plants attachment files straight into an empty WhatsApp canvas, with no import, so that the
// tests depend on the server and its path checks alone.
class ChatAssetServerTest : public ChatCanvasTest {
 protected:
  void SetUp() override {
    ChatCanvasTest::SetUp();
    // Set before the first URL is asked for, so that the service signs with the same key the tests
    // use to compute signatures.
    ChatCanvasTestPeer::setAssetKey(*service, kTestKey);
    auto made = service->chat().CreateWhatsAppProject({});
    ASSERT_TRUE(made) << made.error().text();
    canvas = *made;
    ASSERT_TRUE(MkdirAll(canvas.rootPath + "/extracted/dir", 0755));
    // Steps of 7 modulo 256 go through all 256 byte values before repeating (0, 7, 14, and byte 37
    // is 259 % 256 = 3). The body holds NUL and high bytes, and a range cut at a slightly wrong
    // offset does not compare equal.
    for (int i = 0; i < 1000; ++i) photo += static_cast<char>(i * 7 % 256);
    WriteFileOrDie(canvas.rootPath + "/extracted/a.jpg", photo);
    WriteFileOrDie(canvas.rootPath + "/extracted/page.html", "<script>alert(1)</script>");
    WriteFileOrDie(canvas.rootPath + "/extracted/doc.pdf", "%PDF-1.4\n");
    // Lies outside the canvas folder and is the target of the symlink case.
    WriteFileOrDie(inputs.Sub("outside.jpg"), "secret");
  }

  // GET (or what `extra` asks for) of the URL with curl.
  fetched fetch(const std::string& url, const std::string& extra = "") {
    // Both files are reused by later fetches. They are removed first because a curl that cannot
    // connect writes neither, and the previous answer would otherwise be read as this one.
    const std::string head = inputs.Sub("head.txt"), body = inputs.Sub("body.bin");
    ::unlink(head.c_str());
    ::unlink(body.c_str());
    // The body goes to a file and the headers to another, which leaves the status code on standard
    // output. The URL is quoted because a bare & would end the shell command; `extra` is pasted in
    // unquoted so that it can carry several options, and must quote its own values.
    auto r = RunShell(fmt::format("curl -sS --max-time 20 -D '{}' -o '{}' -w '%{{http_code}}' {} '{}'", head, body,
                                  extra, url));
    fetched f;
    f.curlStatus = r.status;
    f.status = std::atoi(r.output.c_str());
    for (const auto& line : Split(ReadFileOrEmpty(head), "\n")) {
      // curl writes the header block of each response it receives into the same file. Clearing at
      // a status line keeps those of the last one.
      if (HasPrefix(line, "HTTP/")) f.headers.clear();
      // Splitting at the first colon keeps values that contain colons themselves, such as the time
      // in Last-Modified. Status and blank lines have none and are skipped.
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      f.headers[ToLower(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
    }
    f.body = ReadFileOrEmpty(body);
    return f;
  }

  // The URL's query as a map, and a URL rebuilt from one.
  static std::map<std::string, std::string> queryOf(const std::string& url) {
    // A URL that does not parse is recorded as a failure and gives an empty map, so the caller's
    // size check stops the test. The values come back decoded: %2F in the path is a slash again.
    auto parsed = net::ParseURL(url);
    EXPECT_TRUE(parsed) << url;
    std::map<std::string, std::string> out;
    if (parsed) {
      for (const auto& [k, v] : parsed->Query()) out[k] = v;
    }
    return out;
  }
  // Values are escaped but the keys are not, and the map puts them in sorted order. The server
  // must already be running, since its address is empty before that. The last & is dropped at the
  // end.
  std::string urlOf(const std::map<std::string, std::string>& q, const std::string& pathPart = "/asset") {
    std::string out = "http://" + ChatCanvasTestPeer::assetServerAddress(*service) + pathPart + "?";
    for (const auto& [k, v] : q) out += k + "=" + net::QueryEscape(v) + "&";
    out.pop_back();
    return out;
  }
  // The text after the last colon of the address, used to build Host headers that have the right
  // port and a different name.
  std::string port() {
    const std::string address = ChatCanvasTestPeer::assetServerAddress(*service);
    return address.substr(address.rfind(':') + 1);
  }

  // Called for refusals as well as for served files: the three headers belong to the answer,
  // whatever its status.
  static void expectFixedHeaders(const fetched& f) {
    EXPECT_EQ(f.headers.count("cache-control") ? f.headers.at("cache-control") : "", "private, no-store");
    EXPECT_EQ(f.headers.count("x-content-type-options") ? f.headers.at("x-content-type-options") : "", "nosniff");
    EXPECT_EQ(f.headers.count("referrer-policy") ? f.headers.at("referrer-policy") : "", "no-referrer");
  }

  CanvasProject canvas;
  std::string photo;
};

// Checks the signing functions by themselves, with no service or server, against an independent
// HMAC-SHA256.
TEST(ChatAssetSignature, SignedTextAndHMACMatchOpenSSL) {
  QUARNEL_REQUIRE_PROGRAM("openssl");
  // Each field is written as its length, a colon and its bytes: "c1" gives 2:c1 and the 15 bytes
  // of "extracted/a.jpg" give 15:extracted/a.jpg. The lengths fix where a field ends, so two
  // different triples cannot run together into the same text.
  EXPECT_EQ(chat_import::chatAssetSignedText("c1", "extracted/a.jpg", "1700000000"),
            "2:c115:extracted/a.jpg10:1700000000");
  // Byte lengths, not characters: "图" is three bytes.
  EXPECT_EQ(chat_import::chatAssetSignedText("图", "", "1"), "3:图0:1:1");
  const std::string sig = chat_import::chatAssetSignature(kTestKey, "c1", "extracted/a.jpg", "1700000000");
  // printf '%s' adds no newline; one more byte in the input would change the digest.
  auto r = RunShell(fmt::format("printf '%s' '2:c115:extracted/a.jpg10:1700000000' | openssl dgst -sha256 -mac HMAC "
                                "-macopt hexkey:{}",
                                HexEncode(kTestKey)));
  ASSERT_TRUE(r.ok()) << r.output;
  // openssl prints a label before the digest. Hex digits contain no '=', so what follows the last
  // one is the digest.
  EXPECT_EQ(sig, TrimSpace(r.output.substr(r.output.rfind('=') + 1)));
  EXPECT_EQ(sig.size(), 64u);
}

TEST_F(ChatAssetServerTest, RequestsAreCheckedBeforeAnyFileIsServed) {
  QUARNEL_REQUIRE_PROGRAM("curl");
  // A URL for a file outside the archives fails and starts no server.
  auto refused = service->chat().GetChatAssetURL(canvas.id, "chat.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "只能打开当前WhatsApp记录包内的资源");
  // The server is started by the first URL that is granted, not by the service or by a refused
  // request.
  EXPECT_EQ(ChatCanvasTestPeer::assetServerAddress(*service), "");
  auto blank = service->chat().GetChatAssetURL("  ", "extracted/a.jpg");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "画布ID不能为空");

  // The id is trimmed and the path cleaned before signing, so the URL below carries
  // "extracted/a.jpg" and not the spelling passed in.
  auto url = service->chat().GetChatAssetURL(" " + canvas.id + " ", "./extracted//a.jpg");
  ASSERT_TRUE(url) << url.error().text();
  const std::string address = ChatCanvasTestPeer::assetServerAddress(*service);
  ASSERT_TRUE(HasPrefix(*url, "http://" + address + "/asset?canvas=")) << *url;
  const auto q = queryOf(*url);
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q.at("canvas"), canvas.id);
  EXPECT_EQ(q.at("path"), "extracted/a.jpg");
  // Expiry is counted on the test clock, in whole seconds, which makes the hour exact and lets the
  // end of the test step past it.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(q.at("expires"), std::to_string(now + 3600));
  EXPECT_EQ(q.at("signature"), chat_import::chatAssetSignature(kTestKey, canvas.id, "extracted/a.jpg", q.at("expires")));
  // The keys in sorted order, the path form-encoded.
  EXPECT_NE(url->find("?canvas=" + canvas.id + "&expires=" + q.at("expires") + "&path=extracted%2Fa.jpg&signature="),
            std::string::npos)
      << *url;

  // Changes one parameter and keeps the old signature.
  auto with = [&](std::string key, std::string value) {
    auto changed = q;
    changed[key] = value;
    return changed;
  };
  // Signs the changed id and path properly, so that the request gets past the signature check and
  // reaches the path and file checks behind it.
  auto signedFor = [&](const std::string& id, const std::string& path) {
    auto changed = q;
    changed["canvas"] = id;
    changed["path"] = path;
    changed["signature"] = chat_import::chatAssetSignature(kTestKey, id, path, q.at("expires"));
    return changed;
  };
  // Still in the future, so this case is refused for its signature and not for its age.
  const std::string later = std::to_string(now + 7200);
  // The cases also pin the order of the checks. "soon" breaks the signature too but is answered as
  // expired, so expiry comes before the signature. A correctly signed "extracted//a.jpg" is
  // refused, so the server does not clean paths for the caller; that happens when the URL is made.
  struct Case {
    const char* name;
    std::string url;
    std::string extra;
    int want;
    std::string wantBody;
  } cases[] = {
      {"127.0.0.1 with the port", *url, "", 200, photo},
      {"localhost with the port", *url, "-H 'Host: localhost:" + port() + "'", 200, photo},
      {"another port", *url, "-H 'Host: 127.0.0.1:1'", 403, "invalid host\n"},
      {"no port", *url, "-H 'Host: 127.0.0.1'", 403, "invalid host\n"},
      {"another name", *url, "-H 'Host: evil:" + port() + "'", 403, "invalid host\n"},
      {"POST", *url, "-X POST -d x=1", 405, "method not allowed\n"},
      {"/asset/", urlOf(q, "/asset/"), "", 404, "404 page not found\n"},
      {"/", urlOf(q, "/"), "", 404, "404 page not found\n"},
      {"expires changed", urlOf(with("expires", later)), "", 403, "invalid signature\n"},
      {"expires not a number", urlOf(with("expires", "soon")), "", 403, "expired asset URL\n"},
      {"path changed", urlOf(with("path", "extracted/page.html")), "", 403, "invalid signature\n"},
      {"canvas changed", urlOf(with("canvas", "canvas-other")), "", 403, "invalid signature\n"},
      {"signature not hex", urlOf(with("signature", "zz")), "", 403, "invalid signature\n"},
      {"signature cut short", urlOf(with("signature", q.at("signature").substr(0, 62))), "", 403,
       "invalid signature\n"},
      {"signed path not in normal form", urlOf(signedFor(canvas.id, "extracted//a.jpg")), "", 403,
       "invalid asset path\n"},
      {"signed path outside the archives", urlOf(signedFor(canvas.id, "chat.json")), "", 403, "invalid asset path\n"},
      {"signed unknown canvas", urlOf(signedFor("canvas-none", "extracted/a.jpg")), "", 404, "404 page not found\n"},
      {"signed missing file", urlOf(signedFor(canvas.id, "extracted/none.jpg")), "", 404, "404 page not found\n"},
      {"signed folder", urlOf(signedFor(canvas.id, "extracted/dir")), "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fetched f = fetch(c.url, c.extra);
    // curl exits with 0 for a 403 or 404 too, as no option asks it to fail on them. Anything else
    // means that no complete answer came.
    ASSERT_EQ(f.curlStatus, 0);
    EXPECT_EQ(f.status, c.want);
    EXPECT_EQ(f.body, c.wantBody);
    expectFixedHeaders(f);
    if (c.want == 405) {
      EXPECT_EQ(f.header("allow"), "GET, HEAD");
    }
  }

  // A range, HEAD, and the sandbox of a page that could run script.
  const fetched range = fetch(*url, "-r 0-99");
  EXPECT_EQ(range.status, 206);
  // Both ends of a range are included: 0-99 is 100 bytes out of 1000.
  EXPECT_EQ(range.header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(range.body, photo.substr(0, 100));
  expectFixedHeaders(range);
  const fetched head = fetch(*url, "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(head.header("content-type"), "image/jpeg");
  EXPECT_FALSE(head.header("last-modified").empty());
  EXPECT_EQ(head.headers.count("content-security-policy"), 0u);
  // curl -I writes the headers where a body would go: no byte of the file follows them.
  EXPECT_TRUE(HasPrefix(head.body, "HTTP/1.1 200")) << head.body;
  // The pattern starts with a NUL byte; std::string searches by length, so the comparison does not
  // stop there.
  EXPECT_EQ(head.body.find(photo.substr(0, 64)), std::string::npos);
  auto pageURL = service->chat().GetChatAssetURL(canvas.id, "extracted/page.html");
  ASSERT_TRUE(pageURL) << pageURL.error().text();
  const fetched page = fetch(*pageURL);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-security-policy"), "sandbox");
  auto pdfURL = service->chat().GetChatAssetURL(canvas.id, "extracted/doc.pdf");
  ASSERT_TRUE(pdfURL) << pdfURL.error().text();
  EXPECT_EQ(fetch(*pdfURL).headers.count("content-security-policy"), 0u);
  // Every URL comes from the one server.
  EXPECT_EQ(ChatCanvasTestPeer::assetServerAddress(*service), address);

  // An hour later the URL has expired.
  clock.Advance(3600s);
  // The clock now stands exactly on the `expires` second. A URL is good while the time is before
  // that second, not on it.
  const fetched expired = fetch(*url);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body, "expired asset URL\n");
}

// The same signed URL is fetched before and after the swap, so a 404 shows that the file is looked
// at again on each request and that a valid signature alone does not get an answer.
TEST_F(ChatAssetServerTest, WhatStandsInPlaceOfTheFileIsNotServed) {
  QUARNEL_REQUIRE_PROGRAM("curl");
  const std::string file = canvas.rootPath + "/extracted/a.jpg";
  struct Case {
    const char* name;
    // Returns void because ASSERT_ macros need it. A failed ASSERT leaves just this function, and
    // the checks after the call still run.
    std::function<void()> replace;
  } cases[] = {
      {"deleted", [] {}},
      {"a folder", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0755), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"a link out of the canvas", [&] { ASSERT_EQ(::symlink(inputs.Sub("outside.jpg").c_str(), file.c_str()), 0); }},
  };
  // The round before leaves a folder, a FIFO or a link under this name, so it is cleared before
  // the photo is written again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeProjectPathNoFollow(file);
    WriteFileOrDie(file, photo);
    auto url = service->chat().GetChatAssetURL(canvas.id, "extracted/a.jpg");
    ASSERT_TRUE(url) << url.error().text();
    ASSERT_EQ(fetch(*url).status, 200);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    c.replace();
    // Real time, as the test clock stands still. Opening a FIFO to read can wait for a writer
    // without end; the 15 seconds lie below curl's own limit of 20.
    const auto started = std::chrono::steady_clock::now();
    const fetched f = fetch(*url);
    EXPECT_EQ(f.curlStatus, 0);  // answered, not timed out
    EXPECT_EQ(f.status, 404);
    EXPECT_EQ(f.body, "404 page not found\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    expectFixedHeaders(f);
  }
}

TEST_F(ChatAssetServerTest, AfterTheCanvasClosesURLsNoLongerConnect) {
  QUARNEL_REQUIRE_PROGRAM("curl");
  auto url = service->chat().GetChatAssetURL(canvas.id, "extracted/a.jpg");
  ASSERT_TRUE(url) << url.error().text();
  ASSERT_EQ(fetch(*url).status, 200);
  ASSERT_TRUE(service->Close());
  EXPECT_EQ(ChatCanvasTestPeer::assetServerAddress(*service), "");
  // A refused connection and not an HTTP error: the listening socket itself is gone after Close.
  EXPECT_EQ(fetch(*url).curlStatus, 7);  // could not connect
  auto after = service->chat().GetChatAssetURL(canvas.id, "extracted/a.jpg");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Canvas 已关闭");
  // A request for a URL after Close fails without starting the server again.
  EXPECT_EQ(ChatCanvasTestPeer::assetServerAddress(*service), "");
}

}  // namespace
}  // namespace quarnel::canvas
