// quarnel-share: hands shared files to Quarnel. The ZIP archives among the arguments are copied
// into a new delivery of the share inbox; once it is committed, "去看看" (or --open) opens
// "quarnel://wechat-share?delivery=<id>", which brings up the running program (or the next
// start finds the delivery).
//
//   quarnel-share [--no-window] [--open] [--name NAME] ITEM...
//
// ITEM is a path, a local "file:" URL, or "-" for standard input (named by --name). With a
// display (and without --no-window) the panel is a small window; else it is drawn as status
// lines on standard error and a committed delivery prints its id on standard output. Exit status: 0 committed (and opened with --open), 1 failed, 130 cancelled by
// SIGINT or SIGTERM while staging (the delivery removed; while opening they are ignored and
// the delivery stays).
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/system_open.h"
#include "share/share_panel.h"
#ifdef QUARNEL_SHARE_HAVE_GTK
#include "share/panel_window.h"
#endif
#include "share/share_staging.h"

namespace {

using namespace quarnel;
using namespace quarnel::share;

struct Options {
  bool noWindow = false;
  bool open = false;
  std::optional<std::string> name;
  std::vector<std::string> items;
};

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
  Options o;
  bool onlyItems = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!onlyItems && a == "--") {
      onlyItems = true;
    } else if (!onlyItems && a == "--no-window") {
      o.noWindow = true;
    } else if (!onlyItems && a == "--open") {
      o.open = true;
    } else if (!onlyItems && (a == "--name" || a.rfind("--name=", 0) == 0)) {
      if (a == "--name") {
        if (i + 1 >= argc) {
          error = "--name needs a value";
          return std::nullopt;
        }
        o.name = argv[++i];
      } else {
        o.name = a.substr(7);
      }
    } else if (!onlyItems && a.size() > 1 && a[0] == '-' && a != "-") {
      error = "unknown option " + a;
      return std::nullopt;
    } else {
      o.items.push_back(a);
    }
  }
  return o;
}

// The panel's lines on standard error: one status text per line, each change once.
class StderrView {
 public:
  void draw(const PanelView& v) {
    if (v.status == last_) return;
    last_ = v.status;
    fmt::print(stderr, "{}\n", v.status);
    std::fflush(stderr);
  }

 private:
  std::string last_;
};

// Progress of the worker, handed to the main thread in order.
class Mailbox {
 public:
  void post(std::string status) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(status));
  }
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  // Takes the waiting lines; true once the worker has finished and nothing waits.
  bool take(std::vector<std::string>& out) {
    std::lock_guard lock(mu_);
    out.assign(lines_.begin(), lines_.end());
    lines_.clear();
    return done_ && out.empty();
  }

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = parseOptions(argc, argv, error);
  if (!options) {
    fmt::print(stderr, "quarnel-share: {}\nusage: quarnel-share [--no-window] [--open] [--name NAME] ITEM...\n", error);
    return 2;
  }

#ifdef QUARNEL_SHARE_HAVE_GTK
  if (!options->noWindow && panelWindowAvailable(&argc, &argv)) {
    return runPanelWindow(PanelWindowOptions{options->items, options->name});
  }
#endif

  // SIGINT and SIGTERM are taken by the main thread alone, between its looks at the worker.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SharePanel panel;
  StderrView view;
  view.draw(panel.view());

  auto root = shareInboxRoot();
  if (!root) {
    panel.failed(root.error().text());
    view.draw(panel.view());
    return 1;
  }
  StagingRun run(*root, shareItemsOfArguments(options->items, options->name), 0);
  if (auto st = run.prepare(); !st) {
    panel.failed(st.error().text());
    view.draw(panel.view());
    return 1;
  }

  Mailbox mailbox;
  std::thread worker([&] {
    run.stageAll([&](const std::string& status) { mailbox.post(status); });
    mailbox.finish();
  });
  bool interrupted = false;
  for (;;) {
    std::vector<std::string> lines;
    const bool done = mailbox.take(lines);
    for (const std::string& line : lines) {
      panel.staging(line);
      view.draw(panel.view());
    }
    if (done) break;
    struct timespec wait {0, 50'000'000};
    siginfo_t info;
    if (::sigtimedwait(&signals, &info, &wait) > 0 && !interrupted) {
      interrupted = true;
      run.cancel();
    }
  }
  worker.join();
  if (interrupted) {
    run.discard();
    panel.cancel();
    return 130;
  }

  auto committed = run.finish();
  if (!committed) {
    panel.failed(committed.error().text());
    view.draw(panel.view());
    return 1;
  }
  panel.ready();
  view.draw(panel.view());
  fmt::print("{}\n", *committed);
  std::fflush(stdout);
  if (!options->open) return 0;

  panel.beginOpen();
  view.draw(panel.view());
  // Signals stay blocked while opening: the delivery is kept whatever comes.
  const Status st = openURLWithDesktop("quarnel://wechat-share?delivery=" + *committed);
  if (!st) {
    panel.openFailed(st.error().text());
    view.draw(panel.view());
    return 1;
  }
  panel.opened();
  return 0;
}
