// Project previews: the choice of preview per project, the loopback static server checked
// with curl (headers, Host check, confinement to the folder, folders), reuse and replacement
// of a server, the usage marks with MCP calls and the interface's release, the close, and
// ending a process that ignores SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "canvas/preview/project_preview.h"
#include "canvas/preview/static_server.h"
#include "canvas/service/project_cache.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/port_listeners.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

struct PreviewTestPeer {
  static void setPreferredPort(CanvasService& s, int port) {
    std::unique_lock lock(s.mu_);
    s.config_.PreferredPort = port;
  }
  static Status add(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    s.projects_[p.id] = p;
    s.currentProjectID_ = p.id;
    s.touchRecentLocked(p);
    return s.persistSnapshotsLocked({p}, true);
  }
  static CanvasPreviewStatus compute(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    return s.computePreviewStatusLocked(p);
  }
  static bool running(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previews_.count(id) > 0;
  }
  static bool pending(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previewReleasePending_.count(id) > 0;
  }
  static bool uiUser(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previewUIUsers_.count(id) > 0;
  }
  static bool queryInFlight(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previewStarts_.count(id) > 0;
  }
  static void beginMCP(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    s.beginMCPActivityLocked("get_preview_status", {id});
  }
  static void endMCP(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    s.endMCPActivityLocked("get_preview_status", {id});
  }
  // What the server's accept task reports when serving stops for good.
  static void failServer(CanvasService& s, const std::string& id, const std::string& text) {
    std::shared_lock lock(s.mu_);
    s.previews_.at(id)->recordServeFailure(Error(text));
  }
  static CanvasPreviewStatus cachedPreview(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.projects_.at(id).preview;
  }
};

namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using namespace std::chrono_literals;
using Peer = PreviewTestPeer;

std::string CurlUnavailable() { return LookPath("curl") ? "" : "curl is not installed"; }

struct CurlAnswer {
  int status = 0;  // 0: no answer (nothing listens)
  net::Headers headers;
  std::string body;
};

// curl -si with --path-as-is, so that "/../" reaches the server as written.
CurlAnswer Curl(std::vector<std::string> args) {
  ProcessOptions opts;
  opts.program = "curl";
  opts.args = {"-si", "--path-as-is", "--max-time", "10"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.error_output = ErrorOutputMode::kSeparate;
  opts.timeout = 20s;
  CurlAnswer out;
  auto run = RunProcess(opts);
  if (!run) return out;
  std::string raw = run->output;
  size_t end = raw.find("\r\n\r\n");
  if (!HasPrefix(raw, "HTTP/") || end == std::string::npos) return out;
  auto lines = Split(raw.substr(0, end), "\r\n");
  out.status = std::stoi(lines[0].substr(lines[0].find(' ') + 1, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon != std::string::npos) out.headers.Add(lines[i].substr(0, colon), TrimSpace(lines[i].substr(colon + 1)));
  }
  out.body = raw.substr(end + 4);
  return out;
}

int FreePort() {
  auto l = net::TcpListener::Listen("127.0.0.1", 0);
  return l ? l->port() : 0;
}

// ---- The document builder and the entry tests ----

TEST(PreviewDocument, CompatibilityDocument) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"css before the first head close",
       {{"index.html", "<html><head><title>t</title></head><body>x</body></html></head>"}, {"a.css", "p{}"}},
       "<html><head><title>t</title><style>\n/* a.css */\np{}</style></head><body>x</body></html></head>"},
      {"head close in capitals",
       {{"index.html", "<HTML><HEAD></HEAD>b"}, {"s/B.CSS", "q{}"}},
       "<HTML><HEAD><style>\n/* s/B.CSS */\nq{}</style></head>b"},
      {"no head: style in front", {{"index.html", "<p>hi</p>"}}, "<style></style><p>hi</p>"},
      {"blank index falls back to another page", {{"index.html", "  "}, {"page.HTML", "<p>2</p>"}},
       "<style></style><p>2</p>"},
      {"no page", {{"a.css", "p{}"}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(buildHTMLPreviewDoc(c.html), c.want) << c.name;
}

TEST(PreviewDocument, EntryTests) {
  struct Case {
    std::string name;
    CanvasProject project;
    bool html;
    bool statics;
  };
  auto with = [](auto change) {
    CanvasProject p;
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"nothing", CanvasProject{}, false, false},
      {"entry file", with([](CanvasProject& p) { p.entryFile = " Index.HTM "; }), true, false},
      {"workspace html file", with([](CanvasProject& p) { p.workspace.htmlFile = "a.html"; }), true, false},
      {"file entry with an html path",
       with([](CanvasProject& p) { p.workspace.entries.push_back({.path = "x/y.html", .kind = "file"}); }), true, true},
      {"file entry without html",
       with([](CanvasProject& p) { p.workspace.entries.push_back({.path = "pic.png", .kind = "file"}); }), false, true},
      {"folder entry only",
       with([](CanvasProject& p) { p.workspace.entries.push_back({.path = "x.html", .kind = "dir"}); }), false,
       false},
      {"html key", with([](CanvasProject& p) { p.workspace.html["b.html"] = ""; }), true, true},
      {"css key", with([](CanvasProject& p) { p.workspace.html["b.css"] = ""; }), false, true},
      {"blank key", with([](CanvasProject& p) { p.workspace.html["  "] = "x"; }), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasProjectHasHTMLPreviewEntry(c.project), c.html) << c.name;
    EXPECT_EQ(canvasProjectHasStaticPreviewEntry(c.project), c.statics) << c.name;
  }
  EXPECT_TRUE(isChatCanvasProjectType(" WeChat "));
  EXPECT_FALSE(isChatCanvasProjectType("html"));
  EXPECT_EQ(chatCanvasLabel("whatsapp"), "WhatsApp");
  EXPECT_EQ(chatCanvasLabel("wechat"), "微信");
}

// ---- The service ----

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() : homeEnv_("HOME", home.path()) {}

  void SetUp() override {
    auto made = NewCanvasService(dir.Sub("base"), &sink);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service = std::move(*made);
    base = FreePort();
    ASSERT_GT(base, 0);
    Peer::setPreferredPort(*service, base - kCanvasPreviewPortOffset);
  }
  void TearDown() override {
    if (service) (void)service->Close();
  }

  CanvasProject webProject(const std::string& id, const std::string& type, const std::string& root) {
    CanvasProject p;
    p.id = id;
    p.name = id;
    p.kind = "web";
    p.projectType = type;
    p.rootPath = root;
    p.createdAt = p.updatedAt = p.lastOpenedAt = "2026-01-01T00:00:00+00:00";
    p.workspace.tab = "html";
    p.preview.mode = "none";
    return p;
  }
  // A project whose folder holds index.html, cached and current.
  CanvasProject addSite(const std::string& id) {
    const std::string root = dir.Sub(id);
    WriteFileOrDie(root + "/index.html", "<p>" + id + "</p>");
    CanvasProject p = webProject(id, "html", root);
    p.entryFile = "index.html";
    auto st = Peer::add(*service, p);
    EXPECT_TRUE(st) << st.error().text();
    return p;
  }
  std::string urlOf(int port) { return fmt::format("http://127.0.0.1:{}/", port); }

  TempDir home;
  TempDir dir;
  quarnel::testing::RecordingSink sink;
  std::unique_ptr<CanvasService> service;
  int base = 0;

 private:
  quarnel::testing::ScopedEnv homeEnv_;
};

TEST_F(PreviewTest, ModesByProject) {
  const std::string site = dir.Sub("site");
  WriteFileOrDie(site + "/index.html", "<p>site</p>");
  const std::string files = dir.Sub("files");
  WriteFileOrDie(files + "/notes.txt", "n");

  struct Case {
    std::string name;
    CanvasProject project;
    std::string mode;
    std::string message;
    std::string srcDoc;  // checked for "srcdoc"
  };
  CanvasProject image = webProject("img", "image", dir.Sub("img"));
  image.kind = "image";
  CanvasProject whatsapp = webProject("wa", "whatsapp", dir.Sub("wa"));
  whatsapp.workspace.html["analysis.html"] = "<p>wa</p>";
  CanvasProject wechat = webProject("wc", "wechat", dir.Sub("wc"));
  wechat.workspace.html["analysis.html"] = "<p>wc</p>";
  CanvasProject chatBlank = webProject("wb", "wechat", dir.Sub("wb"));
  chatBlank.workspace.html["analysis.html"] = " \n ";
  chatBlank.entryFile = "index.html";
  CanvasProject compat = webProject("compat", "html", dir.Sub("missing"));
  compat.workspace.html = {{"index.html", "<html><HEAD></HEAD></html>"}, {"a.css", "p{}"}};
  CanvasProject nothing = webProject("empty", "blank", dir.Sub("missing"));

  const std::vector<Case> cases = {
      {"image canvas", image, "none", "当前画布不是网页项目", ""},
      {"whatsapp analysis", whatsapp, "srcdoc", "WhatsApp分析结果已就绪", "<p>wa</p>"},
      {"wechat analysis", wechat, "srcdoc", "微信分析结果已就绪", "<p>wc</p>"},
      {"chat with blank analysis", chatBlank, "none", "等待 AI 生成 analysis.html", ""},
      {"missing folder: compatibility document", compat, "srcdoc", "当前正在使用兼容预览模式。",
       "<html><HEAD><style>\n/* a.css */\np{}</style></head></html>"},
      {"nothing to show", nothing, "none", "当前项目里还没有可预览文件", ""},
  };
  for (const auto& c : cases) {
    CanvasPreviewStatus s = Peer::compute(*service, c.project);
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(s.ready, c.mode != "none") << c.name;
    if (c.mode == "srcdoc") { EXPECT_EQ(s.srcDoc, c.srcDoc) << c.name; }
    EXPECT_FALSE(Peer::running(*service, c.project.id)) << c.name;
  }

  // An HTML entry over an existing folder: the server on the first port of the range; a second
  // query reuses it.
  CanvasProject web = webProject("web", "html", site);
  web.entryFile = "index.html";
  CanvasPreviewStatus first = Peer::compute(*service, web);
  EXPECT_EQ(first.mode, "url");
  EXPECT_TRUE(first.ready);
  EXPECT_EQ(first.url, urlOf(base));
  EXPECT_EQ(first.message, "本地网页预览已启动");
  EXPECT_EQ(first.logs, (std::vector<std::string>{"正在启动本地网页预览服务...", "本地网页预览已启动"}));
  CanvasPreviewStatus again = Peer::compute(*service, web);
  EXPECT_EQ(again.url, first.url);
  EXPECT_EQ(again.logs, first.logs);

  // A file entry without an HTML name: its own server on the next port.
  CanvasProject plain = webProject("plain", "markdown", files);
  plain.workspace.entries.push_back({.path = "notes.txt", .kind = "file"});
  CanvasPreviewStatus fileStatus = Peer::compute(*service, plain);
  EXPECT_EQ(fileStatus.mode, "url");
  EXPECT_EQ(fileStatus.message, "本地文件预览已启动");
  EXPECT_NE(fileStatus.url, first.url);
  EXPECT_TRUE(Peer::running(*service, "plain"));
}

TEST_F(PreviewTest, StaticServerOverCurl) {
  REQUIRE_COMPONENT(CurlUnavailable());
  const std::string root = dir.Sub("site");
  WriteFileOrDie(root + "/index.html", "<p>home</p>");
  WriteFileOrDie(root + "/style.css", "p{color:red}");
  WriteFileOrDie(root + "/.env", "SECRET=1");
  WriteFileOrDie(root + "/sub/index.html", "<p>sub</p>");
  WriteFileOrDie(root + "/plain/<a>.txt", "x");
  WriteFileOrDie(dir.Sub("outside.txt"), "outside");
  ASSERT_EQ(::symlink(dir.Sub("outside.txt").c_str(), (root + "/abs-out.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../outside.txt", (root + "/rel-out.txt").c_str()), 0);
  ASSERT_EQ(::symlink("..", (root + "/up").c_str()), 0);
  ASSERT_EQ(::symlink("style.css", (root + "/inside.css").c_str()), 0);

  CanvasProject p = webProject("site", "html", root);
  p.entryFile = "index.html";
  ASSERT_TRUE(Peer::add(*service, p));
  CanvasPreviewStatus s = Peer::compute(*service, p);
  ASSERT_EQ(s.mode, "url") << s.message;
  const std::string url = s.url;
  const std::string hostPort = url.substr(std::string("http://").size(), url.size() - 8);

  // Every answer: no caching, no sniffing, no cross-origin permission.
  CurlAnswer home = Curl({url});
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>home</p>");
  EXPECT_EQ(home.headers.Get("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(home.headers.Get("Pragma"), "no-cache");
  EXPECT_EQ(home.headers.Get("Expires"), "0");
  EXPECT_EQ(home.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(home.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(HasPrefix(home.headers.Get("Content-Type"), "text/html"));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"css with its type", {url + "style.css"}, 200, "p{color:red}"},
      {"link inside the folder", {url + "inside.css"}, 200, "p{color:red}"},
      {"folder answers with its index", {url + "sub/"}, 200, "<p>sub</p>"},
      {"folder without the final slash", {url + "sub"}, 301, ""},
      {"dot-dot segment", {url + "../outside.txt"}, 404, ""},
      {"encoded dot-dot segment", {url + "sub/%2e%2e/%2E%2E/outside.txt"}, 404, ""},
      {"absolute link out", {url + "abs-out.txt"}, 404, ""},
      {"relative link out", {url + "rel-out.txt"}, 404, ""},
      {"linked parent folder", {url + "up/outside.txt"}, 404, ""},
      {"missing file", {url + "nope.html"}, 404, ""},
      {"foreign host", {"-H", "Host: evil.example", url}, 403, ""},
      {"rebound name with the right port", {"-H", "Host: attacker.example" + hostPort.substr(hostPort.find(':')), url},
       403, ""},
      {"localhost with the port", {"-H", "Host: localhost" + hostPort.substr(hostPort.find(':')), url}, 200,
       "<p>home</p>"},
      {"loopback name without the port", {"-H", "Host: 127.0.0.1", url}, 403, ""},
      {"writing is refused", {"-X", "PUT", "--data", "x", url + "new.txt"}, 405, ""},
  };
  for (const auto& c : cases) {
    CurlAnswer a = Curl(c.args);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.body.empty()) { EXPECT_EQ(a.body, c.body) << c.name; }
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store, max-age=0") << c.name;
    EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin")) << c.name;
    EXPECT_EQ(a.body.find("outside"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Curl({url + "sub"}).headers.Get("Location"), "./sub/");
  EXPECT_TRUE(HasPrefix(Curl({url + "style.css"}).headers.Get("Content-Type"), "text/css"));
  EXPECT_NE(::access((root + "/new.txt").c_str(), F_OK), 0);

  // A large file comes whole, in chunks; HEAD answers without a body.
  const std::string big(9 * 1024 * 1024 + 17, 'b');
  WriteFileOrDie(root + "/big.bin", big);
  CurlAnswer large = Curl({url + "big.bin"});
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), big.size());
  EXPECT_EQ(large.headers.Get("X-Content-Type-Options"), "nosniff");
  CurlAnswer head = Curl({"-I", url});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // A folder without index.html lists its names, escaped.
  CurlAnswer listing = Curl({url + "plain/"});
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("&lt;a&gt;.txt"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("<a>.txt"), std::string::npos);
}

TEST_F(PreviewTest, InterfaceQueryStoresAndReusesThePreview) {
  REQUIRE_COMPONENT(CurlUnavailable());
  CanvasProject p = addSite("ui");
  // The page was edited outside: the query re-reads it before the preview is computed.
  WriteFileOrDie(p.rootPath + "/index.html", "<p>edited</p>");
  auto s = service->PreviewStatus();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->mode, "url");
  EXPECT_EQ(s->url, urlOf(base));
  EXPECT_EQ(Peer::cachedPreview(*service, "ui").url, s->url);
  EXPECT_EQ(Curl({s->url}).body, "<p>edited</p>");
  EXPECT_TRUE(Peer::uiUser(*service, "ui"));
  EXPECT_FALSE(Peer::queryInFlight(*service, "ui"));

  auto again = service->PreviewStatus();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->url, s->url);

  // Release without MCP activity: stopped at once, marks forgotten.
  ASSERT_TRUE(service->ReleasePreview(" ui "));
  EXPECT_FALSE(Peer::running(*service, "ui"));
  EXPECT_FALSE(Peer::uiUser(*service, "ui"));
  EXPECT_FALSE(Peer::pending(*service, "ui"));
  EXPECT_EQ(Curl({s->url}).status, 0);
}

TEST_F(PreviewTest, NoCurrentProjectIsAnError) {
  auto s = service->PreviewStatus();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "当前没有打开的画布");
}

TEST_F(PreviewTest, ReleaseWaitsForTheLastMCPCall) {
  REQUIRE_COMPONENT(CurlUnavailable());
  CanvasProject p = addSite("mcp");
  auto s = service->PreviewStatus();
  ASSERT_TRUE(s.has_value() && s->mode == "url");

  // Two calls in flight: the release waits for the last one.
  Peer::beginMCP(*service, "mcp");
  Peer::beginMCP(*service, "mcp");
  ASSERT_TRUE(service->ReleasePreview("mcp"));
  EXPECT_TRUE(Peer::running(*service, "mcp"));
  EXPECT_TRUE(Peer::pending(*service, "mcp"));
  EXPECT_EQ(Curl({s->url}).status, 200);
  Peer::endMCP(*service, "mcp");
  EXPECT_TRUE(Peer::running(*service, "mcp"));
  Peer::endMCP(*service, "mcp");
  EXPECT_FALSE(Peer::running(*service, "mcp"));
  EXPECT_FALSE(Peer::pending(*service, "mcp"));
  EXPECT_EQ(Curl({s->url}).status, 0);
}

TEST_F(PreviewTest, ServerStartedForAnAIClientStopsWithItsCall) {
  CanvasProject p = addSite("ai");
  // An MCP status query while the interface does not show the preview.
  Peer::beginMCP(*service, "ai");
  CanvasPreviewStatus s = Peer::compute(*service, p);
  ASSERT_EQ(s.mode, "url");
  EXPECT_TRUE(Peer::pending(*service, "ai"));
  EXPECT_FALSE(Peer::uiUser(*service, "ai"));
  Peer::endMCP(*service, "ai");
  EXPECT_FALSE(Peer::running(*service, "ai"));

  // Shown by the interface, an MCP query does not end it.
  auto shown = service->PreviewStatus();
  ASSERT_TRUE(shown.has_value() && shown->mode == "url");
  Peer::beginMCP(*service, "ai");
  EXPECT_EQ(Peer::compute(*service, p).url, shown->url);
  Peer::endMCP(*service, "ai");
  EXPECT_TRUE(Peer::running(*service, "ai"));
  EXPECT_FALSE(Peer::pending(*service, "ai"));
}

TEST_F(PreviewTest, ReleaseDuringTheDiskReadClosesTheQuery) {
  CanvasProject p = addSite("race");
  // Holding the project's lock keeps the query in its disk re-read.
  canvasProjectLock held(*service, "race");
  held.Lock();
  auto query = std::async(std::launch::async, [this] { return service->PreviewStatus(); });
  for (int i = 0; i < 500 && !Peer::queryInFlight(*service, "race"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Peer::queryInFlight(*service, "race"));
  ASSERT_TRUE(service->ReleasePreview("race"));
  EXPECT_TRUE(Peer::pending(*service, "race"));
  ASSERT_TRUE(held.Unlock());
  auto s = query.get();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->mode, "none");
  EXPECT_EQ(s->message, "画布已关闭");
  EXPECT_FALSE(s->ready);
  EXPECT_FALSE(Peer::running(*service, "race"));
  // The finished query leaves no marks behind.
  EXPECT_FALSE(Peer::pending(*service, "race"));
  EXPECT_FALSE(Peer::queryInFlight(*service, "race"));
}

TEST_F(PreviewTest, DeadServerIsReplaced) {
  REQUIRE_COMPONENT(CurlUnavailable());
  CanvasProject p = addSite("dead");
  CanvasPreviewStatus first = Peer::compute(*service, p);
  ASSERT_EQ(first.mode, "url");
  Peer::failServer(*service, "dead", "accept tcp 127.0.0.1: too many open files");
  CanvasPreviewStatus next = Peer::compute(*service, p);
  ASSERT_EQ(next.mode, "url");
  EXPECT_EQ(next.logs, (std::vector<std::string>{"accept tcp 127.0.0.1: too many open files",
                                                 "正在启动本地网页预览服务...", "本地网页预览已启动"}));
  EXPECT_EQ(Curl({next.url}).body, "<p>dead</p>");
  if (next.url != first.url) { EXPECT_EQ(Curl({first.url}).status, 0); }
}

TEST_F(PreviewTest, NewRootReplacesTheServer) {
  REQUIRE_COMPONENT(CurlUnavailable());
  CanvasProject p = addSite("move");
  CanvasPreviewStatus first = Peer::compute(*service, p);
  ASSERT_EQ(first.mode, "url");
  const std::string other = dir.Sub("moved");
  WriteFileOrDie(other + "/index.html", "<p>moved</p>");
  p.rootPath = other;
  CanvasPreviewStatus second = Peer::compute(*service, p);
  ASSERT_EQ(second.mode, "url");
  EXPECT_EQ(Curl({second.url}).body, "<p>moved</p>");
  EXPECT_EQ(second.logs.front(), "正在启动本地网页预览服务...");
}

TEST_F(PreviewTest, CloseStopsEveryServerAndStartsNoNewOne) {
  REQUIRE_COMPONENT(CurlUnavailable());
  CanvasProject a = addSite("a");
  CanvasProject b = addSite("b");
  std::string ua = Peer::compute(*service, a).url;
  std::string ub = Peer::compute(*service, b).url;
  ASSERT_FALSE(ua.empty());
  ASSERT_FALSE(ub.empty());
  ASSERT_TRUE(service->Close());
  EXPECT_EQ(Curl({ua}).status, 0);
  EXPECT_EQ(Curl({ub}).status, 0);
  EXPECT_FALSE(Peer::running(*service, "a"));
  CanvasPreviewStatus after = Peer::compute(*service, a);
  EXPECT_NE(after.mode, "url");
  EXPECT_FALSE(Peer::running(*service, "a"));
}

// ---- Ending a process ----

TEST(KillCanvasPID, ProcessIgnoringTermIsKilled) {
  // The ignored SIGTERM survives exec, so the one process left is sleep itself.
  auto child = proc::Spawn(proc::SpawnOptions{.path = "/bin/sh",
                                              .argv = {"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"},
                                              .stdout_mode = proc::Stdio::kPipe});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  char buf[6] = {};
  ASSERT_EQ(::read(child->stdout_fd(), buf, 6), 6);
  const int pid = child->pid();
  // Reaped the moment it ends, so that the existence check does not see a zombie.
  auto reaped = std::async(std::launch::async, [&child] { return child->Wait(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mcp::killCanvasPID(pid).has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  auto status = reaped.get();
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->signal, SIGKILL);
  // SIGTERM was ignored, so the kill came only after the wait for it.
  EXPECT_GE(waited, 1900ms);
}

}  // namespace
}  // namespace quarnel::canvas
