// Remote pages and downloads against a real HTTP server (Python's, on a free loopback port):
// the URL check, the file name rules, page loads and downloads with their failures, and
// both operations through the headless shell's POST /bind.
#include "app/system/remote_fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app/app.h"
#include "app/launch/launch_html.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/files.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/version.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The routes the tests fetch. Every answer closes its connection.
constexpr const char* kServer = R"PY(import json, sys, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = b"<html><head><title>t</title></head><body><a href='x.html'>x</a></body></html>"

class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="text/html; charset=utf-8", extra=(), length=None):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        p = u.path
        if p.startswith("/chain/"):
            n = int(p[len("/chain/"):])
            if n == 0:
                return self.answer(200, PAGE)
            self.send_response(302)
            self.send_header("Location", "/chain/%d" % (n - 1))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if p == "/moved":
            self.send_response(302)
            self.send_header("Location", "/site/final.html")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if p == "/site/final.html":
            return self.answer(200, PAGE)
        if p.startswith("/status/"):
            return self.answer(int(p[len("/status/"):]), b"no")
        if p == "/pdf":
            return self.answer(200, b"%PDF-1.4", "application/pdf")
        if p == "/notype":
            return self.answer(200, PAGE, None)
        if p == "/xhtml":
            return self.answer(200, PAGE, "application/xhtml+xml")
        if p == "/big":
            return self.answer(200, b"<p>" + b"a" * (5 * 1024 * 1024))
        if p == "/cut":
            return self.answer(200, b"<p>only part", length=100000)
        if p == "/slow":
            self.answer(200, b"<p>", length=100000)
            time.sleep(3600)
            return
        if p == "/headers":
            body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
            return self.answer(200, body)
        if p == "/bytes":
            return self.answer(200, PAGE + b"\xff\xfe")
        if p.startswith("/dl/"):
            extra = [("Content-Disposition", q["cd"])] if "cd" in q else []
            body = bytes(range(256)) * 1000
            return self.answer(200, body, "application/octet-stream", extra)
        if p == "/dlcut":
            return self.answer(200, b"x" * 1000, "application/octet-stream", length=5000000)
        if p == "/dlheaders":
            body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
            return self.answer(200, body, "application/json")
        return self.answer(404, b"missing")

s = ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The Python server, started on a free loopback port and stopped with the object.
class PyServer {
 public:
  // "" when it runs, else why not.
  std::string Start(const TempDir& tmp) {
    // Each failure is returned as a text, which SetUp hands to REQUIRE_COMPONENT as the reason why
    // the server is not there.
    if (!LookPath("python3")) return "python3 is not installed";
    WriteFileOrDie(tmp.Sub("server.py"), kServer);
    proc::SpawnOptions o;
    o.path = "python3";
    o.argv = {"python3", tmp.Sub("server.py")};
    // The script binds port 0 and prints the port the system chose, so its output must be read.
    // Its error output goes straight to the test's own, where a Python traceback can be seen.
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    if (!child) return child.error().text();
    // The child is stored before its output is read, so the destructor also ends a process that
    // never printed a port.
    child_ = std::make_unique<proc::Child>(std::move(*child));
    std::string line;
    // Reads byte by byte up to the newline. The server keeps its output open while it runs, so
    // reading to the end of the stream would block; if it exits early, the read returns 0 and the
    // line stays empty.
    char c = 0;
    while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.empty()) return "the server printed no port";
    base_ = "http://127.0.0.1:" + line;
    return "";
  }
  // The script serves forever and a /slow handler sleeps for an hour, so the process is killed
  // rather than asked to end. Wait then reaps it. Without a successful spawn child_ is null and
  // there is nothing to do.
  ~PyServer() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->Wait();
    }
  }
  // The path is appended as it stands: it must start with a slash and already be percent-encoded.
  std::string URL(const std::string& path) const { return base_ + path; }

 private:
  std::unique_ptr<proc::Child> child_;
  std::string base_;
};

// Every test gets its own server and folder, and asked_ starts empty, so the counts of dialogs
// hold for one test alone.
class RemoteFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_COMPONENT(server_.Start(tmp_)); }

  // A save dialog that records its options and answers `answer`.
  SaveDialogFunc dialog(Result<std::string> answer) {
    // The answer is copied into the callback, but the record goes to the fixture through this, so
    // the callback must not be used after the test has ended.
    return [this, answer](const DialogOptions& o) {
      std::lock_guard lock(mu_);
      asked_.push_back(o);
      return answer;
    };
  }

  // Declared before server_ and so destroyed after it: the process is gone before the folder with
  // its script is removed.
  TempDir tmp_;
  PyServer server_;
  std::mutex mu_;
  std::vector<DialogOptions> asked_;
};

TEST(RemoteURLRules, OnlyWebAddressesPass) {
  struct {
    const char* in;
    const char* want;  // the canonical text, or the error
    bool ok;
  } cases[] = {
      {" https://h/p ", "https://h/p", true},
      {"HTTPS://h", "https://h", true},
      {"Http://h:8080/a%20b?q=1#f", "http://h:8080/a%20b?q=1#f", true},
      {"http:relative", "http:relative", true},  // a missing host is not refused here
      {"mailto:x", kRemoteURLNotWeb, false},
      {"file:///etc/passwd", kRemoteURLNotWeb, false},
      {"ftp://h/x", kRemoteURLNotWeb, false},
      {"", kRemoteURLEmpty, false},
      {" \t\n", kRemoteURLEmpty, false},
      {"/only/a/path", kRemoteURLNotWeb, false},
  };
  for (const auto& c : cases) {
    auto u = normalizeRemoteURL(c.in);
    // This has to be an ASSERT: the next line reads the value or the error according to u, and the
    // wanted text belongs to only one of them.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    EXPECT_EQ(u ? u->String() : u.error().text(), c.want) << c.in;
  }
  // A text the parser refuses keeps the parser's own message.
  auto bad = normalizeRemoteURL("http://h:x/");
  // The port "x" is not a number. The expected text is taken from ParseURL itself, so the test
  // does not depend on the parser's wording.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), net::ParseURL("http://h:x/").error().text());
}

// The header's name goes first, and filename* wins over filename. Numbered parts are joined, so
// "long " and "name.txt" give "long name.txt", and only the last path component is kept, so
// "../../etc/passwd" gives "passwd". A blank name, an unsupported charset or a malformed header
// falls back to the last segment of the URL's path, and if that gives no name, to "download".
TEST(RemoteURLRules, DownloadFileNames) {
  struct {
    const char* disposition;
    const char* url;
    const char* want;
  } cases[] = {
      {"attachment; filename=\"plain.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf", "http://h/x", "报告.pdf"},
      {"attachment; filename*0*=utf-8''%C3%A9t%C3%A9; filename*1*=%2Etxt", "http://h/x", "été.txt"},
      {"attachment; filename*0=\"long \"; filename*1=\"name.txt\"", "http://h/x", "long name.txt"},
      {"attachment; filename*=us-ascii''a%20b.txt", "http://h/x", "a b.txt"},
      {"attachment; filename=\"dir/a.pdf\"", "http://h/x", "a.pdf"},
      {"attachment; filename=\"../../etc/passwd\"", "http://h/x", "passwd"},
      {"attachment; filename=\"  \"", "http://h/files/r.zip", "r.zip"},
      {"attachment; filename*=iso-8859-2''%E9.txt", "http://h/files/r.zip", "r.zip"},
      {"not a header;;", "http://h/files/r.zip", "r.zip"},
      {"", "http://h/a/b%20c.tar.gz?x=1", "b c.tar.gz"},
      {"", "http://h", "download"},
      {"", "http://h/", "download"},
      {"", "http://h/dir/", "dir"},
      {"", "http://h/.", "download"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    // An empty disposition in the table stands for an answer without the header, not for a header
    // with an empty value.
    if (*c.disposition != '\0') h.Set("Content-Disposition", c.disposition);
    auto u = net::ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    // For a name from the URL the query is left out and the escapes are decoded:
    // "/a/b%20c.tar.gz?x=1" gives "b c.tar.gz".
    EXPECT_EQ(remoteDownloadFilename(h, *u), c.want) << c.disposition << " " << c.url;
  }
}

TEST_F(RemoteFetchTest, PagesArePreparedWithTheirFinalAddress) {
  auto page = loadRemotePage(" " + server_.URL("/moved") + " ", {});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->url, server_.URL("/site/final.html"));
  // The base must be the address after the redirect. The page's link x.html then resolves to
  // /site/x.html; based on /moved it would resolve to /x.html.
  EXPECT_NE(page->html.find("<base href=\"" + server_.URL("/site/final.html") + "\">"), std::string::npos) << page->html;
  EXPECT_NE(page->html.find(kRemoteLinkMessageType), std::string::npos);
  EXPECT_NE(page->html.find("<a href='x.html'>x</a>"), std::string::npos);

  // Ten redirects are followed; a missing content type and XHTML count as pages.
  for (const char* p : {"/chain/10", "/notype", "/xhtml"}) {
    // /chain/10 redirects to /chain/9 and so on down to /chain/0, which answers the page: exactly
    // ten redirects.
    auto ok = loadRemotePage(server_.URL(p), {});
    EXPECT_TRUE(ok) << p << ": " << (ok ? "" : ok.error().text());
  }
  // Invalid UTF-8 stays as bytes here; the JSON writer turns it into U+FFFD on its way out.
  auto bytes = loadRemotePage(server_.URL("/bytes"), {});
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->html.find("\xff\xfe"), std::string::npos);
  EXPECT_NE(EncodeJSON(json(*bytes)).find("\\ufffd"), std::string::npos);

  // The request's own headers.
  auto headers = loadRemotePage(server_.URL("/headers"), {});
  ASSERT_TRUE(headers);
  // The server echoes the headers as one flat JSON object inside a page that has been prepared.
  // Searching from the end finds the object's own start and skips braces in markup placed before
  // it.
  const size_t start = headers->html.rfind("{\"");
  auto sent = ParseJSON(headers->html.substr(start, headers->html.rfind('}') - start + 1));
  ASSERT_TRUE(sent) << headers->html;
  // The server writes the header names in lower case, so the lookups do not depend on the case the
  // client sends.
  EXPECT_EQ((*sent)["user-agent"], "Quarnel/" + EngineVersion() + " EmbeddedWebView");
  EXPECT_EQ((*sent)["cache-control"], "no-cache, no-store, max-age=0");
  EXPECT_EQ((*sent)["pragma"], "no-cache");
}

TEST_F(RemoteFetchTest, PageFailuresAndTheSizeCut) {
  RemoteFetchLimits quick;
  // /slow sends three bytes of a promised 100,000 and then sleeps, so only the timeout ends that
  // load. The short limit keeps the test quick.
  quick.pageTimeout = 1500ms;
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/status/404", "页面加载失败（404）"},
      {"/status/500", "页面加载失败（500）"},
      {"/pdf", kRemotePageNotHTML},
      {"/chain/11", kRemotePageFailed},
      {"/cut", kRemotePageFailed},
      {"/slow", kRemotePageFailed},
  };
  // A failing status is named in the message, while a broken transfer gives one general text.
  // /chain/11 needs one redirect more than the ten allowed, and /cut closes after 12 of its
  // promised 100,000 bytes, so a partial page is refused, not shown.
  for (const auto& c : cases) {
    auto r = loadRemotePage(server_.URL(c.path), {}, quick);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.want) << c.path;
  }
  auto refused = loadRemotePage("mailto:x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kRemoteURLNotWeb);

  // 5 MiB of page: the first 4,194,304 bytes are kept, without error.
  auto big = loadRemotePage(server_.URL("/big"), {});
  ASSERT_TRUE(big) << big.error().text();
  // Preparation adds text to the page, so the size cannot be compared with the limit directly. A
  // filler page of exactly 4,194,304 bytes is prepared with the same address, and the added text
  // is then equally long on both sides.
  EXPECT_EQ(big->html.size(), prepareRemoteHTML(std::string(4194304, 'x'), big->url).size());

  // A stopped application ends the load.
  std::stop_source stop;
  // The stop is requested before the load starts. This call uses the default limits, so it is the
  // token and not a short timeout that has to end it. The caller sees the same error as for a
  // failed transfer.
  stop.request_stop();
  auto stopped = loadRemotePage(server_.URL("/slow"), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kRemotePageFailed);
}

TEST_F(RemoteFetchTest, DownloadsLandWholeOrNotAtAll) {
  // The body is the 256 byte values repeated 1000 times, 256,000 bytes. It holds NUL, CR and LF,
  // so any text conversion or stop at a NUL would change the result.
  const std::string want = [] {
    std::string s;
    for (int k = 0; k < 1000; ++k)
      for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // Neither out nor out/new exists yet, so the download must create the folders on the way to the
  // chosen path.
  const std::string target = tmp_.Sub("out/new/报告.pdf");
  // The escapes are doubled because the server decodes the query once: %25E6 arrives in the header
  // as %E6, which the client then decodes as part of the UTF-8 name.
  auto saved = downloadRemoteFile(
      server_.URL("/dl/x.bin?cd=attachment%3B%20filename%3D%22plain.pdf%22%3B%20filename*%3DUTF-8''%25E6%258A%25A5%25E5%2591%258A.pdf"),
      {}, dialog(target));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, target);
  EXPECT_EQ(ReadFileOrEmpty(target), want);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. The owner may write the file and others may
  // read it; the new folder below has 0755 so that others can also enter it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(tmp_.Sub("out/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].title, kDownloadDialogTitle);
  // The header's name is only the dialog's suggestion; where the file lands depends on the path
  // the dialog answers.
  EXPECT_EQ(asked_[0].defaultFilename, "报告.pdf");
  EXPECT_EQ(asked_[0].defaultDirectory, "");
  // Nothing but the file is left in its folder.
  auto names = readDirNames(tmp_.Sub("out/new"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"报告.pdf"});

  // A name from the path; an existing file is replaced.
  saved = downloadRemoteFile(server_.URL("/dl/dir/a.pdf"), {}, dialog(target));
  ASSERT_TRUE(saved);
  // The record grows over the whole test, so the newest request is the last element.
  EXPECT_EQ(asked_.back().defaultFilename, "a.pdf");
  EXPECT_EQ(ReadFileOrEmpty(target), want);

  // The user agent.
  const std::string headersFile = tmp_.Sub("h.json");
  // /dlheaders answers with the request's headers as its body, so the saved file shows what the
  // downloader sent.
  ASSERT_TRUE(downloadRemoteFile(server_.URL("/dlheaders"), {}, dialog(headersFile)));
  auto sent = ParseJSON(ReadFileOrEmpty(headersFile));
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["user-agent"], "Quarnel/" + EngineVersion() + " Downloader");
}

TEST_F(RemoteFetchTest, DownloadFailuresWriteNothing) {
  const std::string target = tmp_.Sub("never/x.bin");
  // A failing status is refused before any dialog.
  auto r = downloadRemoteFile(server_.URL("/status/500"), {}, dialog(target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "下载失败（500）");
  // An empty record shows that the status is checked before the user is asked for a place to save.
  EXPECT_TRUE(asked_.empty());
  // No server at all.
  r = downloadRemoteFile("http://127.0.0.1:1/x", {}, dialog(target));
  // Nothing is expected to listen on port 1, so the connection fails at once, again before any
  // dialog.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kDownloadFailed);
  EXPECT_TRUE(asked_.empty());

  // Cancelled, a failing dialog, a body cut short after the answer, a stopped application.
  r = downloadRemoteFile(server_.URL("/dl/a"), {}, dialog(std::string()));
  ASSERT_FALSE(r);
  // An empty path from the dialog means that the user cancelled, which has its own error text so
  // that it can be told from a failed download.
  EXPECT_EQ(r.error().text(), kCancelledSave);
  r = downloadRemoteFile(server_.URL("/dl/a"), {}, dialog(Result<std::string>(Fail("dialog broke"))));
  ASSERT_FALSE(r);
  // The dialog's own error is passed on unchanged instead of being replaced by the general
  // download text.
  EXPECT_EQ(r.error().text(), "dialog broke");
  r = downloadRemoteFile(server_.URL("/dlcut"), {}, dialog(target));
  ASSERT_FALSE(r);
  // The headers of /dlcut arrive with status 200, so the dialog is asked; then only 1000 of
  // 5,000,000 bytes follow. The short body must count as a failure and not be saved as a complete
  // file.
  EXPECT_EQ(r.error().text(), kDownloadFailed);
  std::stop_source stop;
  r = downloadRemoteFile(server_.URL("/slow"), stop.get_token(), [&](const DialogOptions&) -> Result<std::string> {
    // The stop comes from inside the dialog, when the answer's headers have already arrived. It
    // therefore has to end the transfer of the body, which /slow would otherwise hold open.
    stop.request_stop();
    return target;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kDownloadFailed);
  EXPECT_FALSE(fileExists(target));
  // The "?" stands in when the folder cannot be read, so a read error fails the comparison and is
  // not mistaken for an empty folder. An entry left by the cut or stopped download would fail it
  // too.
  EXPECT_EQ(readDirNames(tmp_.Sub("never")).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});

  // A refused address reaches no dialog either.
  r = downloadRemoteFile("ftp://h/x", {}, dialog(target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kRemoteURLNotWeb);
}

TEST_F(RemoteFetchTest, BothOperationsThroughTheHeadlessShell) {
  // Set before the application is created, so that it finds the temporary home and not that of the
  // user running the test.
  ScopedEnv home("HOME", tmp_.Sub("home"));
  auto app = NewApp("", {}, AppOptions{realEngineAt(tmp_.Sub("base"))});
  writeCanvasStateMCPOff(tmp_.Sub("base"));
  HeadlessShellOptions options;
  options.frontend_dir = tmp_.Sub("frontend");
  WriteFileOrDie(tmp_.Sub("frontend/index.html"), "<!doctype html>");
  auto shell = HeadlessShell::Start(options, app->Bindings());
  ASSERT_TRUE(shell) << shell.error().text();
  // The application's dialogs are the scripted shell's; the operations arrive over HTTP.
  const std::string target = tmp_.Sub("saved/file.bin");
  TestShell dialogs;
  dialogs.fallbackAnswer = target;
  app->startup(&dialogs);

  // Calls one operation as a page would: the arguments are a JSON array in order, and the shell's
  // token goes in a header. ASSERT cannot be used in a lambda that returns a value, so a failed
  // request yields an empty response and the caller's status check reports it.
  auto bind = [&](const std::string& op, const json& args) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string((*shell)->port()) + "/bind/" + op;
    req.body = args.dump();
    req.timeout = 60s;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set(kShellTokenHeader, (*shell)->token());
    auto res = net::DoRequest(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    return res ? *res : net::ClientResponse{};
  };

  auto page = bind("RemotePageLoad", json::array({server_.URL("/moved")}));
  ASSERT_EQ(page.status, 200) << page.body;
  auto pageJSON = ParseJSON(page.body);
  ASSERT_TRUE(pageJSON);
  const std::string finalURL = server_.URL("/site/final.html");
  EXPECT_EQ((*pageJSON)["result"]["url"], finalURL);
  EXPECT_NE((*pageJSON)["result"]["html"].get<std::string>().find("<base href=\"" + finalURL + "\">"), std::string::npos);

  auto dl = bind("DownloadRemoteFile",
                 json::array({server_.URL("/dl/x?cd=attachment%3B%20filename*%3DUTF-8''file.bin%3B%20filename%3Dother")}));
  ASSERT_EQ(dl.status, 200) << dl.body;
  // If the body is not JSON, the lookup is made on a null value and gives null, so the comparison
  // fails without reading an empty result.
  EXPECT_EQ(ParseJSON(dl.body).value_or(json())["result"], target);
  std::string want;
  for (int k = 0; k < 1000; ++k)
    for (int i = 0; i < 256; ++i) want.push_back(static_cast<char>(i));
  EXPECT_EQ(ReadFileOrEmpty(target), want);

  auto bad = bind("RemotePageLoad", json::array({"mailto:x"}));
  // A refused address is an answer with status 500 and the error text in its body, not a failed
  // request, so bind still returns it.
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find(kRemoteURLNotWeb), std::string::npos) << bad.body;

  // The application shuts down first, while the HTTP shell and the scripted dialogs it was started
  // with still exist.
  app->shutdown();
  (*shell)->Close();
}

}  // namespace
}  // namespace quarnel::app
