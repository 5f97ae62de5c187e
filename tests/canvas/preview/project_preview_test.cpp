// Project previews: the choice of preview per project, the loopback static server checked
// with curl (headers, Host check, the capability and its cookie, hidden names, confinement to
// the folder, folders) and with headless Chromium (a page naming absolute asset paths), reuse
// and replacement of a server, the usage marks with MCP calls and the interface's release,
// the close, and ending a process that ignores SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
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
#include "mcp/tool.h"
#include "testlib/loopback_port.h"
#include "testlib/headless_chromium.h"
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
    return s.previews().computePreviewStatusLocked(p);
  }
  static bool running(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previews().previews_.count(id) > 0;
  }
  static bool pending(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previews().previewReleasePending_.count(id) > 0;
  }
  static bool uiUser(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previews().previewUIUsers_.count(id) > 0;
  }
  static bool queryInFlight(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.previews().previewStarts_.count(id) > 0;
  }
  static void beginMCP(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    s.callRecord().beginMCPActivityLocked("get_preview_status", {id});
  }
  static void endMCP(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    s.callRecord().endMCPActivityLocked("get_preview_status", {id});
  }
  // The canvas's MCP activity session ends now (as 90 s after its last call would have it);
  // the keeper is woken to sweep, as its own wait would at that time.
  static void endSession(CanvasService& s, const std::string& id) {
    {
      std::lock_guard lock(s.callRecord_->callRecordMu_);
      s.callRecord_->mcpSessionByCanvas_[id] = s.clock_->Now() - std::chrono::seconds(1);
    }
    s.previews().wakePreviewKeeper();
  }
  // What the server's accept task reports when serving stops for good.
  static void failServer(CanvasService& s, const std::string& id, const std::string& text) {
    std::shared_lock lock(s.mu_);
    s.previews().previews_.at(id)->recordServeFailure(Error(text));
  }
  static CanvasPreviewStatus cachedPreview(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.projects_.at(id)->preview;
  }
  // The record the get_preview_status tool hands an AI client.
  static Result<json> previewTool(CanvasService& s, const std::string& id) {
    mcp::ToolCallContext ctx;
    ctx.tool_name = "get_preview_status";
    auto r = s.workContext().getPreviewStatusTool(ctx, json{{"canvasId", id}});
    if (!r) return Fail(r.error());
    return r->structured_content;
  }
  // Writes every cached project to its state file; the path of the project's file.
  static Result<std::string> saveState(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    if (auto st = s.saveStateLocked(); !st) return Fail(st.error());
    return s.directories().projectStatePath(id);
  }
};

namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using namespace std::chrono_literals;
using ProjectPreviewPeer = PreviewTestPeer;

std::string ProjectPreviewCurlUnavailable() { return LookPath("curl") ? "" : "curl is not installed"; }

struct CurlAnswer {
  int status = 0;  // 0: no answer (nothing listens)
  net::Headers headers;
  std::string body;
};

// curl -si with --path-as-is, so that "/../" reaches the server as written.
CurlAnswer ProjectPreviewCurl(std::vector<std::string> args) {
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

int FreePort() { return quarnel::testing::FreeLoopbackPort(); }

// Polls the condition until it holds or 30 s have passed.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A preview address taken apart: "http://127.0.0.1:<port>/" and the capability after
// "?quarnelPreview=" (empty when the address is not of that form).
struct PreviewAddress {
  std::string base;
  int port = 0;
  std::string capability;
  // The cookie field that carries the capability, as a browser sends it.
  std::string cookie() const { return canvasPreviewCookieName(port) + "=" + capability; }
  // The address of `path` with the capability in the query.
  std::string at(const std::string& path) const { return base + path + "?quarnelPreview=" + capability; }
};

PreviewAddress SplitPreviewURL(const std::string& url) {
  static const std::regex form(R"(^(http://127\.0\.0\.1:([0-9]+)/)\?quarnelPreview=([0-9a-f]{32})$)");
  std::smatch m;
  PreviewAddress a;
  if (!std::regex_match(url, m, form)) return a;
  a.base = m[1];
  a.port = std::stoi(m[2]);
  a.capability = m[3];
  return a;
}

// ---- The document builder and the entry tests ----

TEST(PreviewDocument, CompatibilityDocument) {
  struct Case {
    std::string name;
    canvasTextMap html;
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
    ProjectPreviewPeer::setPreferredPort(*service, base - kCanvasPreviewPortOffset);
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
    auto st = ProjectPreviewPeer::add(*service, p);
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
    CanvasPreviewStatus s = ProjectPreviewPeer::compute(*service, c.project);
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(s.ready, c.mode != "none") << c.name;
    if (c.mode == "srcdoc") { EXPECT_EQ(s.srcDoc, c.srcDoc) << c.name; }
    EXPECT_FALSE(ProjectPreviewPeer::running(*service, c.project.id)) << c.name;
  }

  // An HTML entry over an existing folder: the server on the first port of the range; a second
  // query reuses it.
  CanvasProject web = webProject("web", "html", site);
  web.entryFile = "index.html";
  CanvasPreviewStatus first = ProjectPreviewPeer::compute(*service, web);
  EXPECT_EQ(first.mode, "url");
  EXPECT_TRUE(first.ready);
  // The address carries the server's capability: 32 hex digits.
  EXPECT_EQ(SplitPreviewURL(first.url).base, urlOf(base)) << first.url;
  EXPECT_EQ(first.message, "本地网页预览已启动");
  EXPECT_EQ(first.logs, (std::vector<std::string>{"正在启动本地网页预览服务...", "本地网页预览已启动"}));
  CanvasPreviewStatus again = ProjectPreviewPeer::compute(*service, web);
  EXPECT_EQ(again.url, first.url);
  EXPECT_EQ(again.logs, first.logs);

  // A file entry without an HTML name: its own server on the next port.
  CanvasProject plain = webProject("plain", "markdown", files);
  plain.workspace.entries.push_back({.path = "notes.txt", .kind = "file"});
  CanvasPreviewStatus fileStatus = ProjectPreviewPeer::compute(*service, plain);
  EXPECT_EQ(fileStatus.mode, "url");
  EXPECT_EQ(fileStatus.message, "本地文件预览已启动");
  EXPECT_NE(fileStatus.url, first.url);
  EXPECT_NE(SplitPreviewURL(fileStatus.url).capability, SplitPreviewURL(first.url).capability);
  EXPECT_TRUE(ProjectPreviewPeer::running(*service, "plain"));
}

TEST_F(PreviewTest, StaticServerOverCurl) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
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
  ASSERT_TRUE(ProjectPreviewPeer::add(*service, p));
  CanvasPreviewStatus s = ProjectPreviewPeer::compute(*service, p);
  ASSERT_EQ(s.mode, "url") << s.message;
  const PreviewAddress address = SplitPreviewURL(s.url);
  ASSERT_FALSE(address.capability.empty()) << s.url;
  const std::string url = address.base;
  const std::string hostPort = "127.0.0.1:" + std::to_string(address.port);
  // The requests below carry the capability in its cookie, as the page's own requests do.
  auto withCookie = [&address](std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "Cookie: " + address.cookie()});
    return args;
  };

  // Every answer: no caching, no sniffing, no cross-origin permission.
  CurlAnswer home = ProjectPreviewCurl({s.url});
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>home</p>");
  EXPECT_EQ(home.headers.Get("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(home.headers.Get("Pragma"), "no-cache");
  EXPECT_EQ(home.headers.Get("Expires"), "0");
  EXPECT_EQ(home.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(home.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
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
    CurlAnswer a = ProjectPreviewCurl(withCookie(c.args));
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.body.empty()) { EXPECT_EQ(a.body, c.body) << c.name; }
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store, max-age=0") << c.name;
    EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin")) << c.name;
    EXPECT_EQ(a.body.find("outside"), std::string::npos) << c.name;
  }
  EXPECT_EQ(ProjectPreviewCurl(withCookie({url + "sub"})).headers.Get("Location"), "./sub/");
  // The query goes on with the redirect, the capability in it.
  EXPECT_EQ(ProjectPreviewCurl({address.at("sub")}).headers.Get("Location"), "./sub/?quarnelPreview=" + address.capability);
  EXPECT_TRUE(HasPrefix(ProjectPreviewCurl(withCookie({url + "style.css"})).headers.Get("Content-Type"), "text/css"));
  EXPECT_NE(::access((root + "/new.txt").c_str(), F_OK), 0);

  // A large file comes whole, in chunks (the cookie set on the streamed answer too); HEAD
  // answers without a body.
  const std::string big(9 * 1024 * 1024 + 17, 'b');
  WriteFileOrDie(root + "/big.bin", big);
  CurlAnswer large = ProjectPreviewCurl({address.at("big.bin")});
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), big.size());
  EXPECT_EQ(large.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(large.headers.Get("Set-Cookie"), address.cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  CurlAnswer head = ProjectPreviewCurl(withCookie({"-I", url}));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // A folder without index.html lists its names, escaped.
  CurlAnswer listing = ProjectPreviewCurl(withCookie({url + "plain/"}));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("&lt;a&gt;.txt"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("<a>.txt"), std::string::npos);
}

TEST_F(PreviewTest, CapabilityGatesEveryRequest) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
  CanvasProject p = addSite("gate");
  WriteFileOrDie(p.rootPath + "/style.css", "p{color:red}");
  WriteFileOrDie(p.rootPath + "/sub/notes.txt", "notes");
  CanvasProject other = addSite("other");
  const PreviewAddress a = SplitPreviewURL(ProjectPreviewPeer::compute(*service, p).url);
  const PreviewAddress b = SplitPreviewURL(ProjectPreviewPeer::compute(*service, other).url);
  ASSERT_FALSE(a.capability.empty());
  ASSERT_FALSE(b.capability.empty());
  ASSERT_NE(a.capability, b.capability);
  const std::string param = "?quarnelPreview=";
  std::string flipped = a.capability;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string setCookie = a.cookie() + "; Path=/; HttpOnly; SameSite=Strict";

  // Refused before anything else is looked at: a missing file, a hidden one or a write are
  // all 403, so that nothing about the folder shows.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> refused = {
      {"no capability", {a.base}},
      {"no capability, a file", {a.base + "style.css"}},
      {"no capability, a listing", {a.base + "sub/"}},
      {"no capability, a missing file", {a.base + "nope.html"}},
      {"no capability, a hidden file", {a.base + ".env"}},
      {"no capability, HEAD", {"-I", a.base}},
      {"no capability, a write", {"-X", "PUT", "--data", "x", a.base + "new.txt"}},
      {"wrong capability", {a.base + param + flipped}},
      {"capability cut short", {a.base + param + a.capability.substr(0, 31)}},
      {"capability in capitals", {a.base + param + ToUpper(a.capability)}},
      {"empty capability", {a.base + param}},
      {"capability under another name", {a.base + "?preview=" + a.capability}},
      {"another preview's capability", {a.base + param + b.capability}},
      {"wrong cookie", {"-H", "Cookie: " + canvasPreviewCookieName(a.port) + "=" + flipped, a.base}},
      {"the capability in another port's cookie",
       {"-H", "Cookie: " + canvasPreviewCookieName(b.port) + "=" + a.capability, a.base}},
      {"another preview's own cookie", {"-H", "Cookie: " + b.cookie(), a.base}},
  };
  for (const auto& c : refused) {
    CurlAnswer r = ProjectPreviewCurl(c.args);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_FALSE(r.headers.Has("Set-Cookie")) << c.name;
    EXPECT_EQ(r.body.find("<p>"), std::string::npos) << c.name;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store, max-age=0") << c.name;
  }
  EXPECT_NE(::access((p.rootPath + "/new.txt").c_str(), F_OK), 0);

  // The capability in the query opens the preview and sets the port's cookie.
  struct Accepted {
    std::string name;
    std::vector<std::string> args;
    std::string body;
    bool setsCookie;
  };
  const std::vector<Accepted> accepted = {
      {"capability in the query", {a.base + param + a.capability}, "<p>gate</p>", true},
      {"beside the page's own parameters", {a.base + "style.css?x=1&quarnelPreview=" + a.capability + "&y=2"},
       "p{color:red}", true},
      {"the cookie alone, among others", {"-H", "Cookie: theme=dark; " + a.cookie() + "; lang=en", a.base + "style.css"},
       "p{color:red}", false},
      {"the cookie in double quotes",
       {"-H", "Cookie: " + canvasPreviewCookieName(a.port) + "=\"" + a.capability + "\"", a.base + "sub/notes.txt"},
       "notes", false},
      {"a stale cookie beside the right query",
       {"-H", "Cookie: " + canvasPreviewCookieName(a.port) + "=" + flipped, a.base + param + a.capability},
       "<p>gate</p>", true},
      {"a wrong query beside the right cookie", {"-H", "Cookie: " + a.cookie(), a.base + param + flipped},
       "<p>gate</p>", false},
  };
  for (const auto& c : accepted) {
    CurlAnswer r = ProjectPreviewCurl(c.args);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.Values("Set-Cookie"),
              c.setsCookie ? std::vector<std::string>{setCookie} : std::vector<std::string>{})
        << c.name;
  }

  // A client that keeps cookies: the address opens the page, then the cookie alone opens
  // what the page names by absolute path; another preview's address does not open this one.
  TempDir jarDir;
  const std::string jar = jarDir.Sub("cookies.txt");
  ASSERT_EQ(ProjectPreviewCurl({"-c", jar, ProjectPreviewPeer::compute(*service, p).url}).status, 200);
  EXPECT_EQ(ProjectPreviewCurl({"-b", jar, a.base + "style.css"}).body, "p{color:red}");
  EXPECT_EQ(ProjectPreviewCurl({"-b", jar, b.base + "index.html"}).status, 403);

  // A server started again has a new capability: the old address and cookie are refused,
  // whether or not the new server has the old one's port.
  ASSERT_TRUE(service->previews().ReleasePreview("gate"));
  ASSERT_FALSE(ProjectPreviewPeer::running(*service, "gate"));
  ASSERT_TRUE(ProjectPreviewPeer::add(*service, p));  // the current project again
  auto restarted = service->previews().PreviewStatus();
  ASSERT_TRUE(restarted.has_value()) << restarted.error().text();
  const PreviewAddress n = SplitPreviewURL(restarted->url);
  ASSERT_FALSE(n.capability.empty()) << restarted->url;
  EXPECT_NE(n.capability, a.capability);
  EXPECT_EQ(ProjectPreviewCurl({restarted->url}).body, "<p>gate</p>");
  for (const auto& old : {ProjectPreviewCurl({n.base + param + a.capability}), ProjectPreviewCurl({"-b", jar, n.base + "style.css"})}) {
    EXPECT_EQ(old.status, 403);
  }
}

TEST_F(PreviewTest, HiddenNamesAreNeverServed) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
  // No index.html at the top, so that "/" lists the folder.
  const std::string root = dir.Sub("hidden");
  WriteFileOrDie(root + "/.env", "SECRET=env");
  WriteFileOrDie(root + "/.git/config", "[core] secret");
  WriteFileOrDie(root + "/a/.hidden", "secret hidden");
  WriteFileOrDie(root + "/a/visible.txt", "visible");
  WriteFileOrDie(root + "/.well-known/x", "well known");
  WriteFileOrDie(root + "/.well-known/.secret", "secret in well-known");
  WriteFileOrDie(root + "/page.html", "<p>page</p>");
  CanvasProject p = webProject("hidden", "html", root);
  p.entryFile = "index.html";
  ASSERT_TRUE(ProjectPreviewPeer::add(*service, p));
  const PreviewAddress a = SplitPreviewURL(ProjectPreviewPeer::compute(*service, p).url);
  ASSERT_FALSE(a.capability.empty());

  struct Case {
    std::string path;  // as sent (curl --path-as-is)
    int status;
    std::string body;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {".env", 404, ""},
      {".git/config", 404, ""},
      {".git/", 404, ""},
      {".git", 404, ""},
      {"a/.hidden", 404, ""},
      {"%2egit/config", 404, ""},
      {"a/%2Ehidden", 404, ""},
      {"./page.html", 404, ""},
      {"a/../.env", 404, ""},
      {".well-known/x", 200, "well known"},
      {".well-known/.secret", 404, ""},
      {"a/visible.txt", 200, "visible"},
      {"page.html", 200, "<p>page</p>"},
  };
  for (const auto& c : cases) {
    // With the capability in the query and in the cookie: only the dot rule decides.
    for (const auto& r : {ProjectPreviewCurl({a.at(c.path)}), ProjectPreviewCurl({"-H", "Cookie: " + a.cookie(), a.base + c.path})}) {
      EXPECT_EQ(r.status, c.status) << c.path;
      if (!c.body.empty()) { EXPECT_EQ(r.body, c.body) << c.path; }
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    }
  }

  // Listings show what a request could open: ".well-known" yes, other dot names no.
  CurlAnswer top = ProjectPreviewCurl({a.at("")});
  EXPECT_EQ(top.status, 200);
  for (const std::string& shown : std::vector<std::string>{"./a/", "./.well-known/", "./page.html"}) {
    EXPECT_NE(top.body.find("href=\"" + shown + "\""), std::string::npos) << shown << "\n" << top.body;
  }
  for (const std::string& hidden : std::vector<std::string>{".env", ".git"}) {
    EXPECT_EQ(top.body.find(hidden), std::string::npos) << hidden << "\n" << top.body;
  }
  EXPECT_EQ(ProjectPreviewCurl({a.at("a/")}).body.find(".hidden"), std::string::npos);
  CurlAnswer wellKnown = ProjectPreviewCurl({a.at(".well-known/")});
  EXPECT_NE(wellKnown.body.find("./x"), std::string::npos) << wellKnown.body;
  EXPECT_EQ(wellKnown.body.find(".secret"), std::string::npos) << wellKnown.body;
}

TEST(PreviewAddressForState, CapabilityIsLeftOut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:20031/?quarnelPreview=00ff", "http://127.0.0.1:20031/"},
      {"http://127.0.0.1:20031/?a=1&quarnelPreview=00ff&b=2", "http://127.0.0.1:20031/?a=1&b=2"},
      {"http://127.0.0.1:20031/?quarnel%50review=00ff", "http://127.0.0.1:20031/"},
      {"http://127.0.0.1:20031/?quarnelPreviews=1", "http://127.0.0.1:20031/?quarnelPreviews=1"},
      {"http://127.0.0.1:20031/", "http://127.0.0.1:20031/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canvasPreviewURLWithoutCapability(in), want) << in;
}

TEST_F(PreviewTest, StateFileKeepsNoCapability) {
  CanvasProject p = addSite("saved");
  auto s = service->previews().PreviewStatus();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const PreviewAddress a = SplitPreviewURL(s->url);
  ASSERT_FALSE(a.capability.empty()) << s->url;
  auto path = ProjectPreviewPeer::saveState(*service, "saved");
  ASSERT_TRUE(path.has_value()) << path.error().text();
  const std::string text = quarnel::testing::ReadFileOrEmpty(*path);
  EXPECT_NE(text.find("\"url\": \"" + a.base + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find(a.capability), std::string::npos) << text;
  // In memory the address keeps it: the interface and AI clients get it from there.
  EXPECT_EQ(ProjectPreviewPeer::cachedPreview(*service, "saved").url, s->url);
}

// A project whose page names its script, style sheet and image by absolute path, opened in
// headless Chromium at the address the get_preview_status tool hands out.
TEST_F(PreviewTest, AbsoluteAssetPathsRenderInChromium) {
  REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
  const std::string root = dir.Sub("assets-site");
  WriteFileOrDie(root + "/index.html",
                 "<!doctype html><html><head><title>assets</title>\n"
                 "<link rel=\"stylesheet\" href=\"/assets/style.css\">\n"
                 "<script src=\"/assets/app.js\"></script>\n"
                 "</head><body><p id=\"styled\">styled</p><img id=\"logo\" src=\"/assets/img/logo.png\"></body></html>\n");
  WriteFileOrDie(root + "/assets/style.css", "#styled { color: rgb(1, 2, 3); }\n");
  WriteFileOrDie(root + "/assets/app.js",
                 "window.assetScriptRan = true;\n"
                 "window.fetched = {};\n"
                 "for (const path of ['/assets/data.json', '/.env']) {\n"
                 "  fetch(path).then((r) => { window.fetched[path] = r.status; });\n"
                 "}\n");
  WriteFileOrDie(root + "/assets/data.json", "{\"ok\":true}");
  WriteFileOrDie(root + "/.env", "SECRET=1");
  static const char kPNG[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x01\x08\x02"
      "\x00\x00\x00\x7b\x40\xe8\xdd\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x00\x08\xfe"
      "\x01\xff\xc6\x9e\x79\xf7\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  WriteFileOrDie(root + "/assets/img/logo.png", std::string(kPNG, sizeof kPNG - 1));
  CanvasProject p = webProject("assets", "html", root);
  p.entryFile = "index.html";
  ASSERT_TRUE(ProjectPreviewPeer::add(*service, p));

  // The interface shows the preview (so it outlives the AI client's call); the tool hands
  // out the same address.
  auto shown = service->previews().PreviewStatus();
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  auto tool = ProjectPreviewPeer::previewTool(*service, "assets");
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  ASSERT_EQ((*tool)["mode"], "url") << tool->dump();
  const std::string url = (*tool)["url"].get<std::string>();
  EXPECT_EQ(url, shown->url);
  const PreviewAddress a = SplitPreviewURL(url);
  ASSERT_FALSE(a.capability.empty()) << url;

  auto browser = quarnel::testing::HeadlessChromium::Start();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  auto tab = (*browser)->OpenTab(url);
  ASSERT_TRUE(tab.has_value()) << tab.error().text();
  // The load event waits for the script, the style sheet and the image, loaded or failed.
  ASSERT_TRUE((*browser)->WaitUntil(*tab, "document.title === 'assets' && document.readyState === 'complete'"));
  auto seen = (*browser)->Evaluate(*tab,
                                   "({script: window.assetScriptRan === true,"
                                   "  color: getComputedStyle(document.getElementById('styled')).color,"
                                   "  image: document.getElementById('logo').naturalWidth,"
                                   "  cookie: document.cookie})");
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_EQ((*seen)["color"], "rgb(1, 2, 3)") << seen->dump();
  EXPECT_EQ((*seen)["image"], 2) << seen->dump();
  ASSERT_EQ((*seen)["script"], true) << seen->dump();
  ASSERT_TRUE((*browser)->WaitUntil(*tab, "Object.keys(window.fetched || {}).length === 2"));
  auto fetched = (*browser)->Evaluate(*tab, "window.fetched");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
  EXPECT_EQ(*fetched, (json{{"/assets/data.json", 200}, {"/.env", 404}}));
  // HttpOnly: the page's scripts never see the capability's cookie.
  EXPECT_EQ((*seen)["cookie"], "") << seen->dump();
}

TEST_F(PreviewTest, InterfaceQueryStoresAndReusesThePreview) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
  CanvasProject p = addSite("ui");
  // The page was edited outside: the query re-reads it before the preview is computed.
  WriteFileOrDie(p.rootPath + "/index.html", "<p>edited</p>");
  auto s = service->previews().PreviewStatus();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->mode, "url");
  EXPECT_EQ(SplitPreviewURL(s->url).base, urlOf(base)) << s->url;
  EXPECT_EQ(ProjectPreviewPeer::cachedPreview(*service, "ui").url, s->url);
  EXPECT_EQ(ProjectPreviewCurl({s->url}).body, "<p>edited</p>");
  EXPECT_TRUE(ProjectPreviewPeer::uiUser(*service, "ui"));
  EXPECT_FALSE(ProjectPreviewPeer::queryInFlight(*service, "ui"));

  auto again = service->previews().PreviewStatus();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->url, s->url);

  // Release without MCP activity: stopped at once, marks forgotten.
  ASSERT_TRUE(service->previews().ReleasePreview(" ui "));
  EXPECT_FALSE(ProjectPreviewPeer::running(*service, "ui"));
  EXPECT_FALSE(ProjectPreviewPeer::uiUser(*service, "ui"));
  EXPECT_FALSE(ProjectPreviewPeer::pending(*service, "ui"));
  EXPECT_EQ(ProjectPreviewCurl({s->url}).status, 0);
}

TEST_F(PreviewTest, NoCurrentProjectIsAnError) {
  auto s = service->previews().PreviewStatus();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "当前没有打开的画布");
}

TEST_F(PreviewTest, ReleaseWaitsForTheLastMCPCall) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
  CanvasProject p = addSite("mcp");
  auto s = service->previews().PreviewStatus();
  ASSERT_TRUE(s.has_value() && s->mode == "url");

  // Two calls in flight: the release waits for the last one.
  ProjectPreviewPeer::beginMCP(*service, "mcp");
  ProjectPreviewPeer::beginMCP(*service, "mcp");
  ASSERT_TRUE(service->previews().ReleasePreview("mcp"));
  EXPECT_TRUE(ProjectPreviewPeer::running(*service, "mcp"));
  EXPECT_TRUE(ProjectPreviewPeer::pending(*service, "mcp"));
  EXPECT_EQ(ProjectPreviewCurl({s->url}).status, 200);
  ProjectPreviewPeer::endMCP(*service, "mcp");
  EXPECT_TRUE(ProjectPreviewPeer::running(*service, "mcp"));
  ProjectPreviewPeer::endMCP(*service, "mcp");
  // The canvas's activity session still keeps the server; its end stops it.
  EXPECT_TRUE(ProjectPreviewPeer::running(*service, "mcp"));
  EXPECT_EQ(ProjectPreviewCurl({s->url}).status, 200);
  ProjectPreviewPeer::endSession(*service, "mcp");
  // The keeper stops the server, then drops the marks.
  EXPECT_TRUE(WaitFor([&] { return !ProjectPreviewPeer::running(*service, "mcp") && !ProjectPreviewPeer::pending(*service, "mcp"); }));
  EXPECT_EQ(ProjectPreviewCurl({s->url}).status, 0);
}

TEST_F(PreviewTest, ServerStartedForAnAIClientLastsItsActivitySession) {
  CanvasProject p = addSite("ai");
  // An MCP status query while the interface does not show the preview.
  ProjectPreviewPeer::beginMCP(*service, "ai");
  CanvasPreviewStatus s = ProjectPreviewPeer::compute(*service, p);
  ASSERT_EQ(s.mode, "url");
  EXPECT_TRUE(ProjectPreviewPeer::pending(*service, "ai"));
  EXPECT_FALSE(ProjectPreviewPeer::uiUser(*service, "ai"));
  ProjectPreviewPeer::endMCP(*service, "ai");
  // Kept while the session lasts and handed to the next call as it is.
  EXPECT_TRUE(ProjectPreviewPeer::running(*service, "ai"));
  ProjectPreviewPeer::beginMCP(*service, "ai");
  EXPECT_EQ(ProjectPreviewPeer::compute(*service, p).url, s.url);
  ProjectPreviewPeer::endMCP(*service, "ai");
  ProjectPreviewPeer::endSession(*service, "ai");
  // The keeper stops the server, then drops the marks.
  EXPECT_TRUE(WaitFor([&] { return !ProjectPreviewPeer::running(*service, "ai") && !ProjectPreviewPeer::pending(*service, "ai"); }));

  // Shown by the interface, an MCP query does not end it.
  auto shown = service->previews().PreviewStatus();
  ASSERT_TRUE(shown.has_value() && shown->mode == "url");
  ProjectPreviewPeer::beginMCP(*service, "ai");
  EXPECT_EQ(ProjectPreviewPeer::compute(*service, p).url, shown->url);
  ProjectPreviewPeer::endMCP(*service, "ai");
  EXPECT_TRUE(ProjectPreviewPeer::running(*service, "ai"));
  EXPECT_FALSE(ProjectPreviewPeer::pending(*service, "ai"));
}

TEST_F(PreviewTest, ReleaseDuringTheDiskReadClosesTheQuery) {
  CanvasProject p = addSite("race");
  // Holding the project's lock keeps the query in its disk re-read.
  canvasProjectLock held(*service, "race");
  held.Lock();
  auto query = std::async(std::launch::async, [this] { return service->previews().PreviewStatus(); });
  for (int i = 0; i < 500 && !ProjectPreviewPeer::queryInFlight(*service, "race"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ProjectPreviewPeer::queryInFlight(*service, "race"));
  ASSERT_TRUE(service->previews().ReleasePreview("race"));
  EXPECT_TRUE(ProjectPreviewPeer::pending(*service, "race"));
  ASSERT_TRUE(held.Unlock());
  auto s = query.get();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->mode, "none");
  EXPECT_EQ(s->message, "画布已关闭");
  EXPECT_FALSE(s->ready);
  EXPECT_FALSE(ProjectPreviewPeer::running(*service, "race"));
  // The finished query leaves no marks behind.
  EXPECT_FALSE(ProjectPreviewPeer::pending(*service, "race"));
  EXPECT_FALSE(ProjectPreviewPeer::queryInFlight(*service, "race"));
}

TEST_F(PreviewTest, DeadServerIsReplaced) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
  CanvasProject p = addSite("dead");
  CanvasPreviewStatus first = ProjectPreviewPeer::compute(*service, p);
  ASSERT_EQ(first.mode, "url");
  ProjectPreviewPeer::failServer(*service, "dead", "accept tcp 127.0.0.1: too many open files");
  CanvasPreviewStatus next = ProjectPreviewPeer::compute(*service, p);
  ASSERT_EQ(next.mode, "url");
  EXPECT_EQ(next.logs, (std::vector<std::string>{"accept tcp 127.0.0.1: too many open files",
                                                 "正在启动本地网页预览服务...", "本地网页预览已启动"}));
  EXPECT_EQ(ProjectPreviewCurl({next.url}).body, "<p>dead</p>");
  // The replacement has a capability of its own: the old address opens nothing, whether its
  // port now belongs to the new server (403) or to nobody (no answer).
  const PreviewAddress before = SplitPreviewURL(first.url);
  const PreviewAddress after = SplitPreviewURL(next.url);
  EXPECT_NE(after.capability, before.capability);
  EXPECT_EQ(ProjectPreviewCurl({first.url}).status, after.port == before.port ? 403 : 0);
}

TEST_F(PreviewTest, NewRootReplacesTheServer) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
  CanvasProject p = addSite("move");
  CanvasPreviewStatus first = ProjectPreviewPeer::compute(*service, p);
  ASSERT_EQ(first.mode, "url");
  const std::string other = dir.Sub("moved");
  WriteFileOrDie(other + "/index.html", "<p>moved</p>");
  p.rootPath = other;
  CanvasPreviewStatus second = ProjectPreviewPeer::compute(*service, p);
  ASSERT_EQ(second.mode, "url");
  EXPECT_EQ(ProjectPreviewCurl({second.url}).body, "<p>moved</p>");
  EXPECT_EQ(second.logs.front(), "正在启动本地网页预览服务...");
}

TEST_F(PreviewTest, CloseStopsEveryServerAndStartsNoNewOne) {
  REQUIRE_COMPONENT(ProjectPreviewCurlUnavailable());
  CanvasProject a = addSite("a");
  CanvasProject b = addSite("b");
  std::string ua = ProjectPreviewPeer::compute(*service, a).url;
  std::string ub = ProjectPreviewPeer::compute(*service, b).url;
  ASSERT_FALSE(ua.empty());
  ASSERT_FALSE(ub.empty());
  ASSERT_TRUE(service->Close());
  EXPECT_EQ(ProjectPreviewCurl({ua}).status, 0);
  EXPECT_EQ(ProjectPreviewCurl({ub}).status, 0);
  EXPECT_FALSE(ProjectPreviewPeer::running(*service, "a"));
  CanvasPreviewStatus after = ProjectPreviewPeer::compute(*service, a);
  EXPECT_NE(after.mode, "url");
  EXPECT_FALSE(ProjectPreviewPeer::running(*service, "a"));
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
