// The desktop program with its window, on a private virtual X server: the window appears
// under its title, its page calls operations and receives events over the same loopback
// binding as the headless program, a title set through the binding reaches the window, GTK's
// file chooser answers an operation's dialog (a pick, then a cancel), and the window's close button (the window manager's delete request) ends the program in order
// with exit status 0. A screenshot of the window is kept under test-artifacts/window.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/image.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "app/support/session_bus.h"
#include "testlib/test_support.h"
#include "testlib/x_display.h"
#include "x_window_tools.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

std::string binaryDir() {
  const char* dir = std::getenv("QUARNEL_TEST_BINARY_DIR");
  return dir != nullptr ? dir : "..";
}

std::string windowUnavailable() {
#if !defined(QUARNEL_TEST_PROGRAM_HAS_WINDOW) || !defined(QUARNEL_TEST_HAVE_X11)
  return "the program was built without its window (Debian libwebkit2gtk-4.1-dev, libgtk-3-dev, libx11-dev)";
#else
  if (!LookPath("xdotool")) return "xdotool is not installed (Debian xdotool)";
  if (!LookPath("dbus-daemon")) return "dbus-daemon is not installed (Debian dbus-daemon)";
  if (!quarnel::testing::RunShell(std::string(kDebianPython) + " -c \"import gi; gi.require_version('Atspi', '2.0')\"").ok()) {
    return "python3-gi with gir1.2-atspi-2.0 is not installed";
  }
  return "";
#endif
}

#ifdef QUARNEL_TEST_HAVE_X11

// One call of a bound operation with the secret of the printed address.
Result<json> callOperation(const std::string& url, const std::string& op, const json& args = json::array(),
                           std::chrono::milliseconds timeout = 30s) {
  size_t at = url.find("/?token=");
  net::ClientRequest req;
  req.timeout = timeout;
  req.method = "POST";
  req.url = url.substr(0, at) + "/bind/" + op;
  req.body = args.dump();
  req.headers.Set("X-Quarnel-Token", url.substr(at + 8));
  auto res = net::DoRequest(req);
  if (!res) return Fail(res.error());
  auto body = ParseJSON(res->body);
  if (!body) return Fail(body.error());
  if (res->status != 200) return Fail(body->dump());
  return (*body)["result"];
}

// The windows whose name matches the pattern, by xdotool.
std::vector<unsigned long> windowsNamed(const std::string& display, const std::string& pattern) {
  auto r = quarnel::testing::RunShell("LANG=C.UTF-8 DISPLAY=" + display + " xdotool search --name '" + pattern + "'" +
                                      " 2>/dev/null");
  std::vector<unsigned long> ids;
  for (const std::string& line : Split(r.output, "\n")) {
    if (!TrimSpace(line).empty()) ids.push_back(std::stoul(TrimSpace(line)));
  }
  return ids;
}

// Waits (generously) for cond, polling.
template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

#endif

TEST(DesktopWindow, OpensShowsThePageAndClosesInOrder) {
  REQUIRE_COMPONENT(windowUnavailable());
#ifdef QUARNEL_TEST_HAVE_X11
  quarnel::testing::XDisplay x;
  const std::string why = x.Start("1280x860x24");
  REQUIRE_COMPONENT(why);

  // A session bus of the test's own: GTK publishes the window and its dialogs on the
  // accessibility bus it leads to, where the test reads what the file chooser's entry holds.
  auto bus = PrivateSessionBus::Start(false);
  ASSERT_TRUE(bus.has_value()) << bus.error().text();

  TempDir tmp;
  const std::string home = tmp.Sub("home");
  WriteFileOrDie(tmp.Sub("home/.quar-nel/canvas/state.json"), R"({"schemaVersion":2,"config":{"enabled":false}})");
  proc::SpawnOptions so;
  so.path = binaryDir() + "/src/app/quarnel";
  so.argv = {so.path};
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "QUARNEL_LOCALE=zh-CN", "QUARNEL_SKIP_DESKTOP_REGISTRATION=1", "DISPLAY=" + x.display(),
                                  // A desktop session's UTF-8 locale: GTK's dialogs take their
                                  // titles and file names in it.
                                  "LANG=C.UTF-8", "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address()};
  // The sandbox of the web processes needs a runtime folder of the user's own.
  ASSERT_TRUE(MkdirAll(tmp.Sub("run"), 0700).has_value());
  env.push_back("XDG_RUNTIME_DIR=" + tmp.Sub("run"));
  so.env = env;
  so.stderr_mode = proc::Stdio::kNull;
  auto program = proc::Spawn(so);
  ASSERT_TRUE(program.has_value()) << program.error().text();
  std::string url;
  char c;
  while (::read(program->stdout_fd(), &c, 1) == 1 && c != '\n') url.push_back(c);
  ASSERT_TRUE(HasPrefix(url, "http://127.0.0.1:")) << url;

  // The page in the window has called its first operations and holds its event stream.
  json status;
  ASSERT_TRUE(waitFor([&] {
    auto s = callOperation(url, "WindowStatus");
    if (!s) return false;
    status = *s;
    return status.value("pageLoaded", false) && status.value("eventStreams", 0) >= 1;
  })) << status.dump();
  EXPECT_EQ(status.value("windowed", false), true);
  EXPECT_EQ(status.value("visible", false), true);
  EXPECT_EQ(status.value("title", ""), "Quarnel");
  // The address the window shows keeps no secret.
  EXPECT_EQ(status.value("pageURI", ""), url.substr(0, url.find("?token=")));
  ASSERT_TRUE(waitFor([&] { return !windowsNamed(x.display(), "^Quarnel$").empty(); }));

  // A title set through the binding is the window's.
  ASSERT_TRUE(callOperation(url, "WindowSetTitle", json::array({"Quarnel window test"})).has_value());
  ASSERT_TRUE(waitFor([&] { return !windowsNamed(x.display(), "^Quarnel window test$").empty(); }));

  // An operation's event reaches the page's stream.
  const uint64_t before = status.value("eventsDelivered", uint64_t(0));
  auto created = callOperation(url, "CanvasCreateWebProject", json::array({"html", "zh-CN"}));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ASSERT_TRUE(waitFor([&] {
    auto s = callOperation(url, "WindowStatus");
    return s && s->value("eventsDelivered", uint64_t(0)) > before;
  }));

  // The engine runs: its agent endpoint is announced.
  const std::string endpoint = home + "/.quar-nel/agent/endpoint.json";
  ASSERT_TRUE(waitFor([&] { return fileExists(endpoint); })) << endpoint;

  // GTK's own file chooser: a path typed into its location entry is picked and staged; Escape
  // cancels. The keys go through the X server's test extension to the focused dialog (keys sent
  // to a window directly are synthetic events, which GTK ignores).
  WriteFileOrDie(home + "/pics/photo.png", "\x89PNG\r\n\x1a\n");
  for (const bool pick : {true, false}) {
    auto staged = std::async(std::launch::async, [&] {
      return callOperation(url, "FilesStageDialog", json::array({"com.example.viewer"}), 180s);
    });
    const std::string xdo = "DISPLAY=" + x.display() + " xdotool ";
    // The dialog's name may first stand on a window that is not mapped yet (or is gone again
    // while GTK builds the chooser): focus whichever named window takes it.
    std::string lastFocusOutput;
    ASSERT_TRUE(waitFor([&] {
      for (unsigned long id : windowsNamed(x.display(), "^选择输入图片$")) {
        auto focused = quarnel::testing::RunShell("DISPLAY=" + x.display() + " timeout 10 xdotool windowfocus --sync " + std::to_string(id),
                                                  quarnel::testing::ShellErrors::kCombine);
        if (focused.ok()) return true;
        lastFocusOutput = focused.output;
      }
      return false;
    })) << lastFocusOutput;
    // The chooser, read through the accessibility bus, tells where keys land: its location
    // entry is opened (Ctrl+L) until it holds the focus, and the path is typed until the entry
    // holds all of it, before Return picks it. Keys sent while GTK still builds the dialog
    // reach no widget, so each is sent again until the dialog shows its effect.
    const std::string entry = std::string(kDebianPython) + " '" + quarnel::testing::TestSourceDir() +
                              "/tests/app/shell/chooser_entry.py' ";
    const std::string readEntry = "DBUS_SESSION_BUS_ADDRESS='" + (*bus)->address() + "' DISPLAY=" + x.display() + " " + entry;
    if (pick) {
      std::string seen;
      bool focused = false;
      for (int attempt = 0; attempt < 12 && !focused; ++attempt) {
        ASSERT_TRUE(quarnel::testing::RunShell(xdo + "key ctrl+l").ok());
        auto r = quarnel::testing::RunShell(readEntry + "focused '选择输入图片' 10", quarnel::testing::ShellErrors::kCombine);
        focused = r.ok();
        seen = r.output;
      }
      ASSERT_TRUE(focused) << seen;
      // The path is typed from the program's home ("~" is its HOME): the entry lists and
      // completes every folder on the way, and on the way through the machine's shared /tmp
      // (thousands of entries on a busy machine) GTK spends minutes before it reads the
      // next key.
      const std::string path = "~/pics/photo.png";
      bool holds = false;
      for (int attempt = 0; attempt < 6 && !holds; ++attempt) {
        ASSERT_TRUE(quarnel::testing::RunShell(xdo + "key ctrl+a").ok());
        ASSERT_TRUE(quarnel::testing::RunShell(xdo + "type --delay 20 '" + path + "'").ok());
        auto r = quarnel::testing::RunShell(readEntry + "holds '选择输入图片' '" + path + "' 20", quarnel::testing::ShellErrors::kCombine);
        holds = r.ok();
        seen = r.output;
      }
      ASSERT_TRUE(holds) << seen;
      // Return until the dialog has answered. A Return that meets the entry's completion list
      // (GTK opens it once it has read the folder, which on a busy machine may be just then)
      // picks the completion and leaves the dialog open with the same path, as a user who
      // pressed Enter once would see: it is pressed again only while the dialog still holds
      // the whole path.
      for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(quarnel::testing::RunShell(xdo + "key Return").ok());
        if (staged.wait_for(10s) == std::future_status::ready) break;
        auto r = quarnel::testing::RunShell(readEntry + "holds '选择输入图片' '" + path + "' 5", quarnel::testing::ShellErrors::kCombine);
        if (!r.ok()) break;  // the dialog has gone or shows something else: wait for its answer
      }
    } else {
      // Escape until the dialog has answered.
      for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(quarnel::testing::RunShell(xdo + "key Escape").ok());
        if (staged.wait_for(10s) == std::future_status::ready) break;
      }
    }
    auto answer = staged.get();
    if (pick) {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      EXPECT_EQ(answer->value("name", ""), "photo.png");
      EXPECT_TRUE(fileExists(answer->value("path", ""))) << answer->dump();
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_NE(answer.error().text().find("已取消选择"), std::string::npos) << answer.error().text();
    }
  }

  const std::string shot = binaryDir() + "/test-artifacts/window/window.png";
  EXPECT_EQ(quarnel::testing::screenshotPNG(x.display(), shot), "");

  // The close button: the window manager's delete request to the window that takes it.
  bool sent = false;
  for (unsigned long w : windowsNamed(x.display(), "^Quarnel window test$")) {
    sent = quarnel::testing::sendWindowDeleteRequest(x.display(), w) || sent;
  }
  ASSERT_TRUE(sent);
  auto exit = program->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success()) << exit->String();
  // Shut down in order: the engine withdrew its endpoint.
  EXPECT_FALSE(fileExists(endpoint));
#endif
}

}  // namespace
}  // namespace quarnel::app
