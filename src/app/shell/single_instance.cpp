#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/core.h>

#include "app/shell/runtime_folder.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace quarnel::app {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The largest message a later copy may send; its arguments never come near it.
constexpr size_t kMaxMessageBytes = 1 << 20;
// How long the listener waits for one message before giving up on its sender.
constexpr auto kReadTimeout = 2s;
// How long a later copy keeps trying: the first copy takes the lock a moment before it
// listens, and may be ending just as we start.
constexpr auto kForwardRetryFor = 2s;
constexpr auto kForwardRetryStep = 50ms;

// The socket's address. A path too long for a socket address is reached through the
// folder's descriptor instead.
sockaddr_un socketAddress(const std::string& dir, int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path::Join({dir, kSocketName});
  if (p.size() >= sizeof(addr.sun_path)) p = fmt::format("/proc/self/fd/{}/{}", dir_fd, kSocketName);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

std::string currentDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Hands one message to the copy listening at addr.
Status forwardTo(const sockaddr_un& addr, std::string_view msg) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::System("socket", errno));
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::System("connect", addr.sun_path, err));
  }
  while (!msg.empty()) {
    ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EPIPE;
      ::close(fd);
      return Fail(Error::System("send", addr.sun_path, err));
    }
    msg.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return Ok();
}

// Reads {"args": [text...], "cwd": text}; cwd may be absent.
Result<std::pair<std::vector<std::string>, std::string>> parseMessage(std::string_view text) {
  Result<json> v = ParseJSON(text);
  if (!v) return Fail(v.error());
  auto args = v->is_object() ? v->find("args") : v->end();
  if (!v->is_object() || args == v->end() || !args->is_array()) {
    return Fail("message has no argument list");
  }
  std::vector<std::string> out;
  for (const auto& a : *args) {
    if (!a.is_string()) return Fail("message has an argument that is not a text");
    out.push_back(a.get<std::string>());
  }
  std::string cwd;
  if (auto c = v->find("cwd"); c != v->end()) {
    if (!c->is_string()) return Fail("message has a working directory that is not a text");
    cwd = c->get<std::string>();
  }
  return std::pair{std::move(out), std::move(cwd)};
}

}  // namespace

std::string SingleInstanceLock::DefaultDir(const std::string& fallback_base) { return runtimeFolder(fallback_base); }

Result<std::unique_ptr<SingleInstanceLock>> SingleInstanceLock::AcquireOrForward(
    const std::string& dir, const std::vector<std::string>& args, SecondInstanceFn on_second) {
  // The object owns every descriptor from the start, so each early return closes them.
  std::unique_ptr<SingleInstanceLock> lock(new SingleInstanceLock());
  // Whoever can write in the folder could send this program launch and import requests or
  // take the lock from it: it must be the user's alone.
  Result<int> dir_fd = openRuntimeFolder(dir);
  if (!dir_fd) return Fail(dir_fd.error());
  lock->dir_fd_ = *dir_fd;

  lock->lock_fd_ = ::openat(lock->dir_fd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock->lock_fd_ < 0) return Fail(Error::System("open", path::Join({dir, kLockName}), errno));
  const sockaddr_un addr = socketAddress(dir, lock->dir_fd_);

  std::string msg;  // made when first needed
  Error last;
  const auto deadline = SteadyClock::now() + kForwardRetryFor;
  for (;;) {
    if (::flock(lock->lock_fd_, LOCK_EX | LOCK_NB) == 0) break;  // we are the first copy
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(Error::System("flock", path::Join({dir, kLockName}), errno));

    if (msg.empty()) {
      msg = EncodeJSON(json{{"args", args}, {"cwd", currentDir()}}, -1);
      if (msg.size() > kMaxMessageBytes) {
        return Fail("the arguments are too long to hand to the running copy");
      }
    }
    Status sent = forwardTo(addr, msg);
    if (sent) return std::unique_ptr<SingleInstanceLock>();  // forwarded
    last = sent.error();
    if (SteadyClock::now() >= deadline) {
      return Fail(Error::Wrap("another copy holds the single-instance lock but cannot be reached: ",
                              std::move(last)));
    }
    std::this_thread::sleep_for(kForwardRetryStep);
  }

  // First copy. A socket left by a copy that died is stale now that we hold the lock.
  if (::unlinkat(lock->dir_fd_, kSocketName, 0) != 0 && errno != ENOENT) {
    return Fail(Error::System("remove", addr.sun_path, errno));
  }
  lock->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lock->listen_fd_ < 0) return Fail(Error::System("socket", errno));
  if (::bind(lock->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error::System("bind", addr.sun_path, errno));
  }
  if (::listen(lock->listen_fd_, 16) != 0) return Fail(Error::System("listen", addr.sun_path, errno));
  lock->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lock->wake_fd_ < 0) return Fail(Error::System("eventfd", errno));

  lock->on_second_ = on_second ? std::move(on_second)
                               : SecondInstanceFn([](std::vector<std::string>, std::string) {});
  try {
    lock->listener_ = std::thread([l = lock.get()] { l->Listen(); });
  } catch (const std::system_error& e) {
    return Fail(fmt::format("single-instance listener: {}", e.what()));
  }
  return lock;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (listener_.joinable()) {
    const uint64_t one = 1;
    // The eventfd stays readable, so every wait of the listener ends at once.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    // Removed while the lock is still held, so a new first copy's socket is never hit.
    ::unlinkat(dir_fd_, kSocketName, 0);
  }
  for (int fd : {wake_fd_, lock_fd_, dir_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SingleInstanceLock::Listen() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error(fmt::format("single-instance listener stopped: {}", std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      log::Error("single-instance listener stopped: socket failed");
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or similar: back off instead of spinning, still stoppable.
      log::Warn(fmt::format("single-instance accept: {}", std::strerror(errno)));
      pollfd wake{wake_fd_, POLLIN, 0};
      if (::poll(&wake, 1, 200) > 0) return;
      continue;
    }
    HandleConnection(conn);
    ::close(conn);
  }
}

void SingleInstanceLock::HandleConnection(int conn) {
  // Only this user's own copies may hand over launch and import requests; anyone else is
  // turned away before a byte is read.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    log::Warn(fmt::format("single-instance peer unknown: {}", std::strerror(errno)));
    return;
  }
  if (cred.uid != ::getuid()) {
    log::Warn(fmt::format("single-instance message from uid {} refused", cred.uid));
    return;
  }

  std::string buf;
  char chunk[64 * 1024];
  const auto deadline = SteadyClock::now() + kReadTimeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      log::Warn("single-instance message not received in time");
      return;
    }
    pollfd fds[2] = {{conn, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[1].revents != 0) return;  // stopping
    ssize_t r = ::read(conn, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      log::Warn(fmt::format("single-instance message: {}", std::strerror(errno)));
      return;
    }
    if (r == 0) break;  // the sender has said everything
    if (buf.size() + static_cast<size_t>(r) > kMaxMessageBytes) {
      log::Warn("single-instance message too large, ignored");
      return;
    }
    buf.append(chunk, static_cast<size_t>(r));
  }

  auto msg = parseMessage(buf);
  if (!msg) {
    log::Warn(fmt::format("single-instance message ignored: {}", msg.error().message()));
    return;
  }
  try {
    on_second_(std::move(msg->first), std::move(msg->second));
  } catch (const std::exception& e) {
    log::Error(fmt::format("second-instance handler failed: {}", e.what()));
  } catch (...) {
    log::Error("second-instance handler failed");
  }
}

}  // namespace quarnel::app
