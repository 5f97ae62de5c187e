// The desktop program's entry: the Windows maintenance switch, files and URLs opened with
// the program, the start-up options, one application object, one running copy per user,
// and the shell until the program is asked to quit. A start by an update takes over the
// interface's address from the program it replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#ifdef QUARNEL_HAVE_WINDOW
#include "app/shell/gtk_shell.h"
#endif
#include "app/launch/assets.h"
#include "app/launch/launch_intents.h"
#include "app/launch/open_arguments.h"
#include "app/shell/interface_handover.h"
#include "app/shell/runtime_folder.h"
#include "app/shell/single_instance.h"
#include "app/system/desktop_entries.h"
#include "base/process.h"
#include "base/log.h"
#include "base/net/parallel_get.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "runtimes/windows_maintenance.h"

#ifndef QUARNEL_FRONTEND_DIR
#define QUARNEL_FRONTEND_DIR "frontend"
#endif
#ifndef QUARNEL_VENDOR_DIR
#define QUARNEL_VENDOR_DIR "third_party/web"
#endif
// The Ed25519 public key (base64) update packages must be signed with; empty: no self-update.
#ifndef QUARNEL_UPDATE_PUBLIC_KEY
#define QUARNEL_UPDATE_PUBLIC_KEY ""
#endif

namespace {

using namespace quarnel;
using namespace quarnel::app;

// The write end of the pipe that wakes the main thread to quit; written from the signal
// handler (async-signal-safe) and from the shell's Quit.
int g_quit_write_fd = -1;

void onQuitSignal(int) {
  int saved = errno;
  if (g_quit_write_fd >= 0) {
    char c = 'q';
    (void)!write(g_quit_write_fd, &c, 1);
  }
  errno = saved;
}

// A handler that does nothing: a write to a closed socket or pipe then fails with EPIPE
// instead of ending the program. Unlike an ignored signal, a handler is reset in the
// programs the back end starts, so they keep the ordinary SIGPIPE behaviour.
void onBrokenPipe(int) {}

// Installs the handlers of SIGTERM, SIGINT and SIGPIPE. Handlers (not blocked signals or
// ignored dispositions) are used because child processes inherit a blocked mask and
// ignored signals, but start with default handlers.
Status installSignalHandlers(int* quit_read_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::System("pipe", errno));
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return Fail(Error::System("fcntl", errno));
  g_quit_write_fd = fds[1];
  *quit_read_fd = fds[0];

  struct sigaction sa = {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    return Fail(Error::System("sigaction", errno));
  }
  struct sigaction pipe_sa = {};
  pipe_sa.sa_handler = onBrokenPipe;
  sigemptyset(&pipe_sa.sa_mask);
  pipe_sa.sa_flags = SA_RESTART;
  if (sigaction(SIGPIPE, &pipe_sa, nullptr) != 0) return Fail(Error::System("sigaction", errno));
  return Ok();
}

void waitForQuit(int quit_read_fd) {
  char c;
  for (;;) {
    ssize_t n = read(quit_read_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// The interface files: the QUARNEL_FRONTEND_DIR setting, else those of the self-contained
// install the program runs from (<root>/share/frontend), else the build's.
std::string frontendDir() {
  if (const char* env = std::getenv("QUARNEL_FRONTEND_DIR"); env != nullptr && !TrimSpace(env).empty()) {
    return TrimSpace(env);
  }
  char buf[4096];
  if (ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1); n > 0) {
    if (auto root = currentInstallRoot(std::string(buf, static_cast<size_t>(n)))) {
      const std::string installed = *root + "/share/frontend";
      struct stat st {};
      if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return installed;
    }
  }
  return QUARNEL_FRONTEND_DIR;
}

// The interface's renderers (the diagram and formula packages): the QUARNEL_VENDOR_DIR setting,
// else those of the self-contained install the program runs from (<root>/share/vendor), else
// the ones setup put beside the build's sources.
std::string vendorDir() {
  if (const char* env = std::getenv("QUARNEL_VENDOR_DIR"); env != nullptr && !TrimSpace(env).empty()) {
    return TrimSpace(env);
  }
  char buf[4096];
  if (ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1); n > 0) {
    if (auto root = currentInstallRoot(std::string(buf, static_cast<size_t>(n)))) return *root + "/share/vendor";
  }
  return QUARNEL_VENDOR_DIR;
}

// The interface's loopback port: QUARNEL_INTERFACE_PORT when it names one, else 0 (a free one).
int interfacePort() {
  const char* env = std::getenv("QUARNEL_INTERFACE_PORT");
  if (env == nullptr || TrimSpace(env).empty()) return 0;
  const std::string text = TrimSpace(env);
  if (text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
    const int port = std::stoi(text);
    if (port >= 1 && port <= 65535) return port;
  }
  fmt::print(stderr, "QUARNEL_INTERFACE_PORT is not a port (1 to 65535): a free port is used.\n");
  return 0;
}

// Below the interface address: where an AI client reaches the Canvas MCP server and where its
// bearer token is kept (the file, never the token itself: the console may be recorded). The
// address is printed only once the start-up attempt has run and the server listens.
void printCanvasMCPLines(App& app) {
  auto eng = app.requireEngine();
  if (!eng || !(*eng)->Canvas) return;
  canvas::CanvasService& canvas = *(*eng)->Canvas;
  const auto state = canvas.mcpServer().WaitMCPServerStartAttempt(std::chrono::seconds(30));
  if (!state.enabled) {
    fmt::print(stdout, "Canvas MCP server: off (switch it on in the interface's Canvas MCP settings)\n");
    return;
  }
  if (state.running) {
    fmt::print(stdout, "Canvas MCP server: {}\n", state.url);
  } else {
    fmt::print(stdout, "Canvas MCP server: not running ({})\n", state.reason);
  }
  fmt::print(stdout, "Canvas MCP bearer token: kept in {} (config.token)\n",
             path::Join({canvas.rootDir(), "state.json"}));
}

// A later copy's arguments, handled in the first copy: its start-up options, then the
// files and URLs it was asked to open.
void handleSecondInstance(App& app, const std::vector<std::string>& args) {
  OpenArguments split = splitOpenArguments(args);
  if (auto st = app.HandleSecondInstanceLaunch(split.options); !st) {
    fmt::print(stderr, "Second instance launch warning: {}\n", st.error().text());
    std::fflush(stderr);
  }
  for (const std::string& file : split.files) app.HandleFileOpen(file);
  for (const std::string& url : split.urls) app.HandleURLOpen(url);
}

int run([[maybe_unused]] int* argc, [[maybe_unused]] char*** argv, const std::vector<std::string>& args) {
#ifdef QUARNEL_HAVE_WINDOW
  prepareWindowingEnvironment();
#endif
  // From here on a termination request ends the program through the shutdown below.
  int quit_read_fd = -1;
  if (auto st = installSignalHandlers(&quit_read_fd); !st) {
    fmt::print(stderr, "Error: {}\n", st.error().text());
    return 1;
  }

  auto [handled, removal] = runtimes::HandleWindowsRuntimeMaintenance(std::stop_token{}, args);
  if (handled) {
    if (!removal) {
      fmt::print(stderr, "Windows runtime removal: {}\n", removal.error().text());
      return 1;
    }
    return 0;
  }

  OpenArguments split = splitOpenArguments(args);
  StartupOptions options;
  if (auto parsed = parseStartupOptions(split.options); parsed) {
    options = std::move(*parsed);
  } else {
    fmt::print(stderr, "Launch argument warning: {}\n", parsed.error().text());
    std::fflush(stderr);
  }

  auto base = engine::DefaultBaseDir();
  std::string lock_base = base ? *base : path::Join({userHomeDirOrTemp(), ".quar-nel"});
  const std::string runtime_dir = runtimeFolder(lock_base);

  AppOptions app_options;
  app_options.update_public_key = std::string(QUARNEL_UPDATE_PUBLIC_KEY);
  app_options.runtime_dir = runtime_dir;
  std::unique_ptr<App> app = NewApp(options.app_id, options.archives, std::move(app_options));

  App* app_ptr = app.get();
  auto lock = SingleInstanceLock::AcquireOrForward(
      SingleInstanceLock::DefaultDir(lock_base), args,
      [app_ptr](std::vector<std::string> later_args, std::string) { handleSecondInstance(*app_ptr, later_args); });
  if (!lock) {
    fmt::print(stderr, "Error: {}\n", lock.error().text());
    return 1;
  }
  if (*lock == nullptr) {
    fmt::print(stdout, "Quarnel is already running: the arguments were handed to the running copy.\n");
    const std::string address_file = path::Join({runtime_dir, kInterfaceAddressFile});
    if (::access(address_file.c_str(), F_OK) == 0) {
      fmt::print(stdout, "Its interface address is in {}.\n", address_file);
    }
    return 0;
  }

  // Started by an update: the port and secret of the program it replaced, so that the page
  // that started the update finds this program where it looks.
  std::optional<InterfaceHandover> handover;
  if (split.afterUpdate) {
    if (auto taken = takeInterfaceHandover(runtime_dir); !taken) {
      fmt::print(stderr, "Update handover warning: {}\n", taken.error().text());
    } else {
      handover = std::move(*taken);
    }
    if (handover && handover->headless) split.headless = true;
  }

  // The desktop entries of this build, so that quarnel:// links and "Open with" reach it.
  if (auto self = ProcessExecutable(::getpid()); self) {
    DesktopRegistration registration{*self, path::Join({path::Dir(*self), "quarnel-share"})};
    if (::access(registration.shareProgram.c_str(), X_OK) != 0) registration.shareProgram.clear();
    if (auto done = registerDesktopEntries(registration); !done) {
      fmt::print(stderr, "Desktop entry warning: {}\n", done.error().text());
    }
  }

  for (const std::string& file : split.files) app->HandleFileOpen(file);
  for (const std::string& url : split.urls) app->HandleURLOpen(url);

  HeadlessShellOptions shell_options;
  shell_options.frontend_dir = frontendDir();
  shell_options.vendor_dir = vendorDir();
  shell_options.port = interfacePort();
  shell_options.on_quit = [] { onQuitSignal(0); };
  shell_options.asset_middleware = app->AppAssetMiddleware();
  shell_options.secured_routes = {app->RemoteViewRoute()};
  shell_options.opaque_origin_prefix = std::string(kAppAssetRoutePrefix);
  shell_options.streamed_operations = app->StreamedBindings();
  // The handed-over address, or the usual one when it cannot be had again (another program
  // took the port meanwhile): the address file then tells where the interface went.
  auto withHandover = [&](HeadlessShellOptions o) {
    if (handover) {
      o.port = handover->port;
      o.token = handover->token;
    }
    return o;
  };
  // After a failed takeover the interface comes up on a free port with a new secret.
  auto handoverLost = [&](const Error& err) {
    fmt::print(stderr, "The interface could not take over port {} ({}): it listens on a new address.\n",
               handover->port, err.text());
    std::fflush(stderr);
    handover.reset();
    HeadlessShellOptions fresh = shell_options;
    fresh.port = 0;
    return fresh;
  };

#ifdef QUARNEL_HAVE_WINDOW
  // With a display and without --headless the interface opens in a window of its own.
  if (!split.headless) {
    if (initWindowing(argc, argv)) {
      GtkShellOptions window_options;
      window_options.server = withHandover(shell_options);
      auto window = GtkShell::Start(window_options, app->Bindings());
      if (!window && handover) {
        window_options.server = handoverLost(window.error());
        window = GtkShell::Start(window_options, app->Bindings());
      }
      if (!window) {
        fmt::print(stderr, "Error: {}\n", window.error().text());
        return 1;
      }
      fmt::print(stdout, "{}\n", (*window)->URL());
      std::fflush(stdout);
      app->startup(window->get());
      printCanvasMCPLines(*app);
      std::fflush(stdout);
      (*window)->Run(quit_read_fd);
      // Dialogs still open end first, so no operation stays blocked on them.
      (*window)->EndWindow(kDialogShellClosing);
      app->shutdown();
      (*window)->Close();
      lock->reset();
      return 0;
    }
    fmt::print(stderr, "No display could be opened: the interface is served without a window.\n");
    std::fflush(stderr);
  }
#endif

  // Without a window the interface is served for a browser to open.
  auto shell = HeadlessShell::Start(withHandover(shell_options), app->Bindings());
  if (!shell && handover) {
    shell = HeadlessShell::Start(handoverLost(shell.error()), app->Bindings());
  }
  if (!shell) {
    fmt::print(stderr, "Error: {}\n", shell.error().text());
    return 1;
  }
  const std::string url = (*shell)->URL();
  fmt::print(stdout, "{}\n", url);
  std::fflush(stdout);
  // Started by an update, nobody reads this program's output: the address goes to the
  // runtime folder as well.
  const bool address_file = split.afterUpdate;
  if (address_file) {
    if (auto written = writeInterfaceAddress(runtime_dir, url); !written) {
      fmt::print(stderr, "Interface address file warning: {}\n", written.error().text());
    }
  }

  app->startup(shell->get());
  printCanvasMCPLines(*app);
  std::fflush(stdout);
  waitForQuit(quit_read_fd);
  // Dialogs still waiting for the page end first, so no operation stays blocked on them.
  (*shell)->EndDialogs(kDialogShellClosing);
  app->shutdown();
  (*shell)->Close();
  if (address_file) removeInterfaceAddress(runtime_dir, url);
  lock->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Orphaned descendants of the programs the back end starts are adopted by this process
  // rather than by init, and reaped once they end, so that process-group checks are neither
  // blind to them while they run nor fooled by them as zombies.
  quarnel::proc::EnableSubreaper();
  // Looking for a peer on the local network keeps hundreds of probes in flight.
  (void)quarnel::net::RaiseDescriptorLimit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(&argc, &argv, args);
}
