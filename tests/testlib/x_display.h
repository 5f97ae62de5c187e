// A private virtual X server (Xvfb) for tests that need a graphical session, such as the
// clipboard: it picks a free display number itself (-displayfd), listens on no TCP port, and
// is stopped when the object goes. DISPLAY names it and WAYLAND_DISPLAY is unset meanwhile.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/process.h"
#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

class XDisplay {
 public:
  // "" when Xvfb runs, else why it could not start. screen is Xvfb's "WxHxD".
  std::string Start(const std::string& screen = "320x240x24") {
    if (!LookPath("Xvfb")) return "Xvfb is not installed (Debian xvfb)";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    proc::SpawnOptions o;
    o.path = "Xvfb";
    o.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
    o.stdout_mode = proc::Stdio::kNull;
    o.stderr_mode = proc::Stdio::kNull;
    o.extra_fds = {fds[1]};
    auto child = proc::Spawn(o);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      return "Xvfb did not start: " + child.error().text();
    }
    child_ = std::make_unique<proc::Child>(std::move(*child));
    // The server writes its display number once it accepts connections; a closed pipe
    // without it means it gave up.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return "Xvfb reported no display";
    display_ = ":" + number;
    env_display_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
    env_wayland_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt);
    return "";
  }

  ~XDisplay() {
    env_display_.reset();
    env_wayland_.reset();
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      (void)child_->Wait();
    }
  }

  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<proc::Child> child_;
  std::string display_;
  std::unique_ptr<ScopedEnv> env_display_;
  std::unique_ptr<ScopedEnv> env_wayland_;
};

}  // namespace quarnel::testing
