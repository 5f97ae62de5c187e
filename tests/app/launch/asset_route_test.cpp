// The app asset route on the headless shell, driven with curl: statuses and texts of every
// refusal, types, "no-store", HEAD, byte ranges, links and FIFOs that must not be served,
// the launch capability and the shell's Host check.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/launch/assets.h"
#include "app/shell/headless_shell.h"
#include "base/process.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packages/package_manager.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// The status stays 0 when no header block could be read, which matches none of the statuses the
// tests expect.
struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Runs curl with the arguments (the path is sent as written) and reads its "-i" output.
CurlAnswer Curl(std::vector<std::string> args) {
  ProcessOptions o;
  o.program = "curl";
  // "-i" puts the headers in front of the body on standard output, and "--path-as-is" stops curl
  // from resolving "..". Curl's 60 second limit is shorter than the 90 seconds given to the
  // process, so curl normally gives up first and reports it through its exit code.
  o.args = {"-s", "-S", "-i", "--path-as-is", "--max-time", "60"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // Kept apart so that curl's messages cannot end up in the body that tests compare byte by byte.
  o.error_output = ErrorOutputMode::kSeparate;
  o.timeout = 90s;
  auto run = RunProcess(o);
  CurlAnswer a;
  EXPECT_TRUE(run.has_value());
  if (!run) return a;
  // Without "-f", curl exits with 0 for a 403 or 500 too, so a non-zero code here means the
  // exchange itself failed.
  EXPECT_EQ(run->exit_code, 0) << run->error_output;
  const std::string& out = run->output;
  // The first blank line ends the headers. Later ones belong to the body, which may be binary and
  // hold the same four bytes.
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  auto lines = Split(out.substr(0, end), "\r\n");
  if (!lines.empty()) {
    // "HTTP/1.1 404 Not Found" splits into parts whose second is "404".
    auto parts = Split(lines[0], " ");
    if (parts.size() >= 2) a.status = std::stoi(parts[1]);
  }
  // Starts at 1 to pass over the status line. Cutting at the first colon keeps values that contain
  // colons themselves, such as the time in a date; of a repeated header the last one wins.
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    a.headers[ToLower(lines[i].substr(0, colon))] = TrimSpace(lines[i].substr(colon + 1));
  }
  a.body = out.substr(end + 4);
  return a;
}

// Runs a shell whose asset middleware comes from a real app, over one package folder with the app
// "notes" and a separate interface folder. Tests reach the files through URL(), which puts a
// granted launch id into the path.
class AppAssetRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(std::string(fs::exists("/usr/bin/curl") ? "" : "curl is not installed"));
    const std::string app = base_.Sub("apps/notes");
    // The explicit length of 20 is needed because the literal contains zero bytes, at which a
    // plain C string would end. The file is stored without an extension, so its type can only be
    // found from these bytes.
    png_ = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
    WriteFileOrDie(app + "/picture", png_);
    // The bytes run from 0 to 250 and then start again, a period that does not line up with
    // power-of-two buffer sizes, so a block served from the wrong offset would show up in the
    // comparison.
    for (int i = 0; i < 5000; ++i) clip_ += static_cast<char>(i % 251);
    WriteFileOrDie(app + "/media/clip.mp4", clip_);
    WriteFileOrDie(app + "/index.html", "<html></html>");
    WriteFileOrDie(base_.Sub("secret.txt"), "secret");
    // The link's name lies inside the app but its target does not, so checking the requested path
    // alone would not be enough to refuse it.
    fs::create_symlink(base_.Sub("secret.txt"), app + "/link-out.txt");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here; a
    // route that just opened it would hang instead of answering 404.
    ASSERT_EQ(::mkfifo((app + "/pipe").c_str(), 0600), 0);
    WriteFileOrDie(frontend_.Sub("index.html"), "<!doctype html><title>ui</title>");

    AppOptions options;
    const std::string base = base_.path();
    options.engine_factory = [this, base](std::string, EventSink*) -> Result<std::unique_ptr<engine::Engine>> {
      if (failEngine_) return Fail("engine exploded");
      auto e = std::make_unique<engine::Engine>();
      // The engine and its package manager share one base folder, so the app id "notes" leads to
      // the files written above under apps/notes.
      e->BaseDir = base;
      e->Packages = packages::NewPackageManager(base);
      return e;
    };
    app_ = NewApp("", {}, std::move(options));

    HeadlessShellOptions so;
    so.frontend_dir = frontend_.path();
    // The shell calls into the app for asset requests, so the app is made first. It is also
    // declared before the shell, and so destroyed after it.
    so.asset_middleware = app_->AppAssetMiddleware();
    // Requests with "Origin: null" are let through under this prefix only; CapabilityHostAndEngine
    // relies on it.
    so.opaque_origin_prefix = std::string(kAppAssetRoutePrefix);
    auto shell = HeadlessShell::Start(so, app_->Bindings());
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    origin_ = "http://127.0.0.1:" + std::to_string(shell_->port());

    // A launch id opens nothing until it is granted, and the grant binds it to one app id. Tests
    // use this one as the valid capability for "notes".
    instance_ = newLaunchInstanceID("notes").value();
    app_->grantAppAssetAccess(instance_, "notes");
    // A grant for the id ".." lets a request pass the capability check, so that a test can see the
    // later path check refuse it.
    dotsInstance_ = newLaunchInstanceID("..").value();
    app_->grantAppAssetAccess(dotsInstance_, "..");
  }

  // Closes the shell first, since it is the one that passes requests on to the app's middleware.
  void TearDown() override {
    if (shell_) shell_->Close();
    if (app_) app_->shutdown();
  }

  // The address with "{cap}" replaced by the capability.
  std::string URL(std::string path, const std::string& instance) const {
    // Replaces the first "{cap}", whose length is 5; a path without it goes out unchanged.
    if (size_t at = path.find("{cap}"); at != std::string::npos) path.replace(at, 5, instance);
    return origin_ + path;
  }

  TempDir base_;
  TempDir frontend_;
  std::string png_;
  std::string clip_;
  std::atomic<bool> failEngine_{false};
  std::unique_ptr<App> app_;
  std::unique_ptr<HeadlessShell> shell_;
  std::string origin_;
  std::string instance_;
  std::string dotsInstance_;
};

TEST_F(AppAssetRouteTest, RefusalsInOrder) {
  // Each row fails at one stage of the route, and the status and text tell which. "%25zz" decodes
  // to "%zz", which is no valid escape when decoded again, hence 400. In "notes/picture" the file
  // name stands where the capability belongs and no asset follows, hence 404. A capability given
  // in the query does not count: "x" is taken as the capability, hence 403. An empty body in a row
  // means the text is not compared.
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string path;
    bool withInstance;
    int status;
    std::string body;
  } cases[] = {
      {"POST", {"-X", "POST"}, "/__quarnel_app_asset/notes/{cap}/picture", true, 405, "method not allowed\n"},
      {"app id only", {}, "/__quarnel_app_asset/notes", true, 404, "404 page not found\n"},
      {"app id and slash", {}, "/__quarnel_app_asset/notes/", true, 404, "404 page not found\n"},
      {"no asset", {}, "/__quarnel_app_asset/notes/{cap}/", true, 404, "404 page not found\n"},
      {"bad app id", {}, "/__quarnel_app_asset/%25zz/{cap}/picture", true, 400, "bad app id\n"},
      {"bad capability", {}, "/__quarnel_app_asset/notes/%25zz/picture", true, 400, "bad capability\n"},
      {"bad asset path", {}, "/__quarnel_app_asset/notes/{cap}/%25zz", true, 400, "bad asset path\n"},
      {"no capability", {}, "/__quarnel_app_asset/notes/picture", false, 404, "404 page not found\n"},
      {"wrong capability", {}, "/__quarnel_app_asset/notes/{cap}/picture", false, 403, ""},
      {"query capability", {}, "/__quarnel_app_asset/notes/x/picture?instance={cap}", true, 403, ""},
      {"asset climbing out", {}, "/__quarnel_app_asset/notes/{cap}/../x", true, 403, "资源路径非法\n"},
      {"missing file", {}, "/__quarnel_app_asset/notes/{cap}/missing.png", true, 404, "404 page not found\n"},
      {"link out of the app", {}, "/__quarnel_app_asset/notes/{cap}/link-out.txt", true, 404, "404 page not found\n"},
      {"FIFO", {}, "/__quarnel_app_asset/notes/{cap}/pipe", true, 404, "404 page not found\n"},
      {"folder", {}, "/__quarnel_app_asset/notes/{cap}/media", true, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.extra;
    // The substitute id has the form of a real one but was never granted, so it fails for lack of
    // a grant and not for its shape.
    args.push_back(URL(c.path, c.withInstance ? instance_ : "app-instance-00000000000000000000000000000000"));
    CurlAnswer a = Curl(args);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // Reading a header that did not arrive yields an empty string from the map, so a missing
    // header shows up as a failed comparison.
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << c.name;
    // Every answer of the route, refusals too, is sandboxed into an opaque origin.
    EXPECT_EQ(a.headers["content-security-policy"], kAppAssetContentSecurityPolicy) << c.name;
    EXPECT_EQ(a.headers["access-control-allow-origin"], "*") << c.name;
  }

  // The id ".." with its own grant gets past the capability and fails resolving.
  CurlAnswer dots = Curl({URL("/__quarnel_app_asset/../{cap}/picture", dotsInstance_)});
  EXPECT_EQ(dots.status, 403);
  // This text differs from the one for an asset climbing out, which shows that the app id and the
  // asset path are checked separately.
  EXPECT_EQ(dots.body, "路径越界\n");
}

TEST_F(AppAssetRouteTest, ServesFilesWithTypesRangesAndHead) {
  CurlAnswer pic = Curl({URL("/__quarnel_app_asset/notes/{cap}/picture", instance_)});
  EXPECT_EQ(pic.status, 200);
  // The name "picture" has no extension, so this type has to come from the content.
  EXPECT_EQ(pic.headers["content-type"], "image/png");
  EXPECT_EQ(pic.headers["cache-control"], "no-store");
  EXPECT_FALSE(pic.headers["last-modified"].empty());
  // Compared as a plain condition so that a failure does not print binary data into the test log.
  EXPECT_TRUE(pic.body == png_);

  CurlAnswer clip = Curl({URL("/__quarnel_app_asset/notes/{cap}/media/clip.mp4", instance_)});
  EXPECT_EQ(clip.status, 200);
  EXPECT_EQ(clip.headers["content-type"], "video/mp4");
  EXPECT_EQ(clip.headers["cache-control"], "no-store");
  EXPECT_TRUE(clip.body == clip_);

  CurlAnswer range = Curl({"-r", "0-9", URL("/__quarnel_app_asset/notes/{cap}/media/clip.mp4", instance_)});
  EXPECT_EQ(range.status, 206);
  // Both ends of a range are inclusive, so 0-9 means ten bytes, and the number after the slash is
  // the size of the whole file.
  EXPECT_EQ(range.headers["content-range"], "bytes 0-9/5000");
  EXPECT_EQ(range.headers["cache-control"], "no-store");
  EXPECT_TRUE(range.body == clip_.substr(0, 10));

  CurlAnswer head = Curl({"-I", URL("/__quarnel_app_asset/notes/{cap}/media/clip.mp4", instance_)});
  EXPECT_EQ(head.status, 200);
  // HEAD has to announce the length a GET would deliver while sending no body.
  EXPECT_EQ(head.headers["content-length"], "5000");
  EXPECT_EQ(head.body, "");

  // Last-Modified is the time of the answer: a conditional request with an older date is
  // answered whole, never 304 for a file that may have changed since.
  CurlAnswer cond = Curl({"-H", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
                          URL("/__quarnel_app_asset/notes/{cap}/picture", instance_)});
  EXPECT_EQ(cond.status, 200);

  // The interface files behind the route are still served.
  CurlAnswer ui = Curl({origin_ + "/"});
  EXPECT_EQ(ui.status, 200);
  EXPECT_EQ(ui.body, "<!doctype html><title>ui</title>");
}

TEST_F(AppAssetRouteTest, CapabilityHostAndEngine) {
  // The placeholder stays in the path so that the same file can be asked for under different ids;
  // the capability is then the only thing that changes between requests.
  const std::string path = "/__quarnel_app_asset/notes/{cap}/picture";
  // Another app's launch, a made-up id and a revoked launch are all refused.
  const std::string other = newLaunchInstanceID("other").value();
  app_->grantAppAssetAccess(other, "other");
  EXPECT_EQ(Curl({URL(path, other)}).status, 403);
  EXPECT_EQ(Curl({URL(path, "app-instance-00000000000000000000000000000000")}).status, 403);
  // Succeeds just before the revocation, so the 403 that follows can only come from revoking the
  // grant.
  EXPECT_EQ(Curl({URL(path, instance_)}).status, 200);
  app_->revokeAppAssetAccess(instance_);
  EXPECT_EQ(Curl({URL(path, instance_)}).status, 403);
  // Granted again because the cases below still use this id.
  app_->grantAppAssetAccess(instance_, "notes");

  // The shell's own checks come first.
  CurlAnswer foreign = Curl({"-H", "Host: evil.test", URL(path, instance_)});
  EXPECT_EQ(foreign.status, 403);
  CurlAnswer crossOrigin = Curl({"-H", "Origin: http://evil.test", URL(path, instance_)});
  EXPECT_EQ(crossOrigin.status, 403);

  // "Origin: null" (a page in an opaque origin) reaches the route alone, with GET and HEAD.
  const std::string secret = std::string(kShellTokenHeader) + ": " + shell_->URL().substr(shell_->URL().find('=') + 1);
  // The rows carrying the shell's secret are refused as well: with a null origin, even the right
  // secret opens neither the bindings nor the event stream.
  struct NullCase {
    std::string name;
    std::vector<std::string> args;
    int status;
  } nullCases[] = {
      {"GET asset", {URL(path, instance_)}, 200},
      {"HEAD asset", {"-I", URL(path, instance_)}, 200},
      {"GET asset without capability", {URL(path, "nope")}, 403},
      {"POST asset", {"-X", "POST", URL(path, instance_)}, 403},
      {"interface file", {origin_ + "/"}, 403},
      {"binding with the secret", {"-X", "POST", "-H", secret, "-d", "[]", origin_ + "/bind/AppsList"}, 403},
      {"event stream with the secret", {"-H", secret, origin_ + "/events"}, 403},
  };
  for (const auto& c : nullCases) {
    std::vector<std::string> args = {"-H", "Origin: null"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CurlAnswer a = Curl(args);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 200) {
      // A page in an opaque origin can read the answer from script only if this header allows it.
      EXPECT_EQ(a.headers["access-control-allow-origin"], "*") << c.name;
    }
  }
  // The same binding call from the interface's own origin passes the shell's checks.
  EXPECT_EQ(Curl({"-X", "POST", "-H", secret, "-H", "Origin: " + origin_, "-d", "[]", origin_ + "/bind/AppsList"}).status,
            200);

  // A plain page's launch page stands at its entry path under its own launch's capability,
  // wherever the address names it from; under another capability the file itself is served.
  const std::string pageInstance = newLaunchInstanceID("notes").value();
  // This form of the grant also names an entry path and the page to serve there in place of the
  // file on disk.
  app_->grantAppAssetAccess(pageInstance, "notes", "index.html", "<p>prepared</p>");
  // All three spellings name the same file, since "%69" is "i"; the entry has to be matched after
  // decoding and normalising, not as raw text.
  for (const std::string entry : {"index.html", "./index.html", "%69ndex.html"}) {
    CurlAnswer page = Curl({URL("/__quarnel_app_asset/notes/{cap}/" + entry, pageInstance)});
    EXPECT_EQ(page.status, 200) << entry;
    EXPECT_EQ(page.body, "<p>prepared</p>") << entry;
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.headers["content-security-policy"], kAppAssetContentSecurityPolicy);
  }
  // The other launch was granted without a prepared page, so it still gets the file from disk; the
  // line after it shows that the prepared page replaces the entry path only.
  EXPECT_EQ(Curl({URL("/__quarnel_app_asset/notes/{cap}/index.html", instance_)}).body, "<html></html>");
  EXPECT_EQ(Curl({URL("/__quarnel_app_asset/notes/{cap}/picture", pageInstance)}).body, png_);
  app_->revokeAppAssetAccess(pageInstance);
  EXPECT_EQ(Curl({URL("/__quarnel_app_asset/notes/{cap}/index.html", pageInstance)}).status, 403);

  // An engine that cannot be made: 500 with its text.
  TempDir fresh;
  AppOptions options;
  // Creating the app still succeeds with this factory. The failure appears when a request needs
  // the engine, and its text becomes the body of the 500.
  options.engine_factory = [](std::string, EventSink*) -> Result<std::unique_ptr<engine::Engine>> {
    return Fail("engine exploded");
  };
  auto failing = NewApp("", {}, std::move(options));
  // The id is granted on this app too, so the request gets past the capability check and reaches
  // the engine; otherwise the answer would be 403.
  failing->grantAppAssetAccess(instance_, "notes");
  HeadlessShellOptions so;
  so.frontend_dir = frontend_.path();
  so.asset_middleware = failing->AppAssetMiddleware();
  auto shell = HeadlessShell::Start(so, failing->Bindings());
  ASSERT_TRUE(shell.has_value());
  CurlAnswer broken =
      Curl({"http://127.0.0.1:" + std::to_string((*shell)->port()) + appAssetLaunchPath("notes", "picture", instance_)});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "engine exploded\n");
  // A shell that names no route for opaque origins refuses "Origin: null" everywhere.
  EXPECT_EQ(Curl({"-H", "Origin: null", "http://127.0.0.1:" + std::to_string((*shell)->port()) +
                                            appAssetLaunchPath("notes", "picture", instance_)})
                .status,
            403);
  (*shell)->Close();
  failing->shutdown();
}

}  // namespace
}  // namespace quarnel::app
