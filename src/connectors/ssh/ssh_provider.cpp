#include "connectors/ssh/ssh_provider.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/connector_error.h"
#include "connectors/connector_results.h"
#include "connectors/ssh_scopes.h"

namespace quarnel::connectors {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// TCP keep-alive probes on an idle connection, so that a dead peer is noticed.
constexpr int kKeepAliveSeconds = 30;
// libssh's own wait between calls, when no call bounds it.
constexpr auto kIdleLibsshTimeout = 30s;
// The longest single wait of the command loop, so that timer and context are seen promptly.
constexpr int kCommandPollMillis = 50;
// The most command channels kept while their late opening answer is awaited.
constexpr size_t kMaxOpeningChannels = 16;
// libssh counts its time-out in whole milliseconds from a little later than we compute it, so
// it could end just before the call's deadline: its waits run this much past the deadline,
// making "the wait ran out" and "the deadline passed" the same event.
constexpr auto kLibsshDeadlineMargin = 50ms;

std::string libsshError(ssh_session session) {
  const char* text = session ? ssh_get_error(session) : nullptr;
  std::string out = text ? TrimSpace(text) : "";
  return out.empty() ? "connection lost" : out;
}

// The earlier of the context's deadline and `bound` from now.
SteadyClock::time_point earliest(const CancelToken& cancel, SteadyClock::duration bound) {
  auto until = SteadyClock::now() + bound;
  if (cancel.deadline() && *cancel.deadline() < until) until = *cancel.deadline();
  return until;
}

// Opens a TCP connection to one of the host's addresses; ends at `until` or with the context.
Result<int> dialTCP(const CancelToken& cancel, const std::string& host, int port, const std::string& address,
                    SteadyClock::time_point until) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Fail(Error(fmt::format("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc))).MarkNetwork());
  }
  Error last(fmt::format("dial tcp {}: no address", address));
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::System("dial tcp " + address + ": socket", errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    while (err == EINPROGRESS) {
      if (cancel.Done()) {
        err = -1;
        last = cancel.Err();
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0) {
        err = -1;
        last = Error(fmt::format("dial tcp {}: i/o timeout", address));
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (n < 0 && errno != EINTR) {
        err = errno;
      } else if (n > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        err = soerr;
      }
    }
    if (err == 0) {
      freeaddrinfo(list);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      int secs = kKeepAliveSeconds;
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (err > 0) last = Error::System("dial tcp " + address + ": connect", err);
    close(fd);
    if (err < 0) break;
  }
  freeaddrinfo(list);
  return Fail(std::move(last).MarkNetwork());
}

// Go-style plain decimal text of a JSON number: 8080, 1.5, never an exponent.
std::string numberText(const json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return v.dump();
  return std::string(buf, end);
}

bool validEnvironmentName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

// ---- output capture, authentication, command line, integers ----

size_t canvasSSHOutputBuffer::Write(const char* data, size_t n) {
  const int64_t take = std::min<int64_t>(static_cast<int64_t>(n), remaining_);
  if (take > 0) {
    buffer_.append(data, static_cast<size_t>(take));
    remaining_ -= take;
  }
  if (static_cast<int64_t>(n) > take) truncated_ = true;
  return n;
}

canvasSSHAuth::canvasSSHAuth(canvasSSHAuth&& o) noexcept
    : mode(std::move(o.mode)), password(std::move(o.password)), key(o.key) {
  o.key = nullptr;
}
canvasSSHAuth& canvasSSHAuth::operator=(canvasSSHAuth&& o) noexcept {
  if (this != &o) {
    if (key) ssh_key_free(key);
    mode = std::move(o.mode);
    password = std::move(o.password);
    key = o.key;
    o.key = nullptr;
  }
  return *this;
}
canvasSSHAuth::~canvasSSHAuth() {
  if (key) ssh_key_free(key);
}

Result<canvasSSHAuth> canvasSSHAuthMethod(std::string_view authMode, std::string_view password,
                                          std::string_view privateKey, std::string_view passphrase) {
  const std::string mode = ToLower(TrimSpace(authMode));
  canvasSSHAuth auth;
  auth.mode = mode;
  if (mode == "password") {
    auth.password = std::string(password);
    return auth;
  }
  if (mode != "private_key") return Fail("SSH 认证方式无效");
  const std::string text(privateKey);
  // Never NULL: libssh would ask OpenSSL for a passphrase on the terminal. An empty text
  // parses keys without one and refuses encrypted ones.
  const std::string phrase(passphrase);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), phrase.c_str(), nullptr, nullptr, &key) != SSH_OK || !key) {
    // libssh gives a failed import no text of its own.
    Error cause(phrase.empty() ? "the text is not an OpenSSH or PEM private key, or the key needs a passphrase"
                               : "the text is not an OpenSSH or PEM private key, or the passphrase is wrong");
    return Fail(Error::Wrap("SSH 私钥解析失败: ", std::move(cause)));
  }
  auth.key = key;
  return auth;
}

std::string canvasSSHQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string canvasSSHBuildCommand(std::string_view command, std::string_view workingDirectory,
                                  const std::map<std::string, std::string>& environment) {
  std::vector<std::string> parts;
  if (!workingDirectory.empty()) parts.push_back("cd " + canvasSSHQuote(workingDirectory));
  if (!environment.empty()) {
    std::string exports = "export";
    for (const auto& [name, value] : environment) exports += " " + name + "=" + canvasSSHQuote(value);
    parts.push_back(std::move(exports));
  }
  parts.emplace_back(command);
  return JoinStrings(parts, " && ");
}

int64_t canvasSSHInt(const json& arguments, std::string_view key, int64_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(std::string(key));
  if (it == arguments.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return fallback;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    int64_t v = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    if (!s.empty() && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v, 10);
    if (ec == std::errc() && p == e && b != e) return v;
    return fallback;
  }
  return fallback;
}

std::chrono::seconds canvasSSHExecTimeout(const json& arguments) {
  int64_t seconds = canvasSSHInt(arguments, "timeoutSeconds", 30);
  if (seconds <= 0 || seconds > 120) seconds = 120;
  return std::chrono::seconds(seconds);
}

std::string canvasSSHFingerprint(std::string_view sha256Digest) {
  std::string b64 = Base64Encode(sha256Digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string canvasSSHValidText(const std::string& bytes) {
  if (ValidUTF8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto r = DecodeRune(rest);
    if (r.size == 0) break;
    if (r.rune == 0xFFFD && r.size == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  return out;
}

// ---- watchdog ----

// Shuts the TCP socket down when a call is still inside libssh a grace period after its
// deadline (or after its context was cancelled): libssh's time-out does not bound every wait
// (an unanswered SFTP request retries forever). shutdown(), never close(): the descriptor
// stays ours and is not reused while libssh still holds its copy. Disarmed between calls, so
// an idle session is never cut.
class canvasSSHProvider::Watchdog {
 public:
  Watchdog(int fd, std::chrono::milliseconds grace, std::atomic<bool>* cut)
      : fd_(fd), grace_(grace), cut_(cut), thread_([this](std::stop_token st) { run(st); }) {}
  ~Watchdog() {
    thread_.request_stop();
    cv_.notify_all();
  }

  void Arm(const CancelToken& cancel) {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
    armedAt_ = SteadyClock::now();
    armed_ = true;
    ++generation_;
    cv_.notify_all();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
    ++generation_;
    cv_.notify_all();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    std::optional<SteadyClock::time_point> cancelledAt;
    uint64_t seen = 0;
    while (!st.stop_requested()) {
      if (!armed_) {
        cancelledAt.reset();
        cv_.wait(lock, st, [&] { return armed_; });
        continue;
      }
      if (seen != generation_) {
        seen = generation_;
        cancelledAt.reset();
      }
      const auto now = SteadyClock::now();
      std::optional<SteadyClock::time_point> cutAt;
      // A call that began after its deadline (it waited for the call lock) still gets the
      // grace period inside libssh: only a call stuck there is cut.
      if (cancel_.deadline()) cutAt = std::max(*cancel_.deadline(), armedAt_) + grace_;
      if (cancel_.Stopped()) {
        if (!cancelledAt) cancelledAt = now;
        auto c = *cancelledAt + grace_;
        if (!cutAt || c < *cutAt) cutAt = c;
      }
      if (cutAt && now >= *cutAt) {
        if (!cut_->exchange(true)) shutdown(fd_, SHUT_RDWR);
        armed_ = false;
        continue;
      }
      // Cancellation has no wake-up of its own here: look again at least every 100 ms.
      auto wake = now + 100ms;
      if (cutAt && *cutAt < wake) wake = *cutAt;
      const uint64_t gen = generation_;
      cv_.wait_until(lock, st, wake, [&] { return generation_ != gen; });
    }
  }

  int fd_;
  std::chrono::milliseconds grace_;
  std::atomic<bool>* cut_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  CancelToken cancel_;
  SteadyClock::time_point armedAt_{};
  bool armed_ = false;
  uint64_t generation_ = 0;
  std::jthread thread_;
};

// ---- opening ----

Result<std::shared_ptr<canvasSSHProvider>> newCanvasSSHProviderWithOptions(
    const canvasConnectorCallContext& ctx, const canvasConnectorPersistedInstance& instance,
    const canvasSSHCredential& credential, const canvasSSHProviderOptions& options) {
  if (auto st = validateCanvasSSHInstance(instance); !st) return Fail(st.error());
  if (auto st = validateCanvasSSHCredential(credential.AuthMode, credential.Password, credential.PrivateKey,
                                            credential.PrivateKeyPassphrase);
      !st) {
    return Fail(st.error());
  }
  std::shared_ptr<canvasSSHProvider> p(new canvasSSHProvider());
  p->options_ = options;
  p->instance_ = instance;
  p->accessLevel_ = normalizeCanvasSSHAccessLevel(instance.AccessLevel);
  if (p->accessLevel_ != "full_server_access") {
    auto scopes = normalizeCanvasSSHScopes(instance.AllowedPaths, instance.AllowedApps, instance.AllowedServices);
    if (!scopes) return Fail(scopes.error());
    p->allowedPaths_ = std::move(scopes->paths);
    p->allowedApps_ = std::move(scopes->apps);
    p->allowedServices_ = std::move(scopes->services);
  }
  auto auth = canvasSSHAuthMethod(credential.AuthMode, credential.Password, credential.PrivateKey,
                                  credential.PrivateKeyPassphrase);
  if (!auth) return Fail(auth.error());

  p->host_ = instance.Host;
  p->port_ = static_cast<int>(instance.Port);
  p->username_ = instance.Username;
  p->instanceID_ = firstNonEmptyString({instance.InstanceID, "ssh"});
  const std::string dialHost = TrimSpace(instance.Host);
  const std::string address = instance.Host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", instance.Host, instance.Port)
                                  : fmt::format("{}:{}", instance.Host, instance.Port);

  // The context bounds the TCP connect; the opening as a whole has its own bound.
  const auto openDeadline = SteadyClock::now() + options.openTimeout;
  auto fd = dialTCP(ctx.cancel, dialHost, p->port_, address, earliest(ctx.cancel, options.openTimeout));
  if (!fd) return Fail(Error::Wrap("SSH TCP 连接失败: ", fd.error()));
  p->connection_ = *fd;

  auto fail = [&](std::string_view prefix, Error cause) -> std::unexpected<Error> {
    p->releaseLocked();
    return Fail(Error::Wrap(prefix, std::move(cause)));
  };

  // libssh gets its own descriptor of the socket and closes it; ours stays for the
  // watchdog's shutdown and is closed last.
  int libsshFD = fcntl(p->connection_, F_DUPFD_CLOEXEC, 0);
  if (libsshFD < 0) return fail("SSH 握手或认证失败: ", Error::System("dup", errno));
  p->client_ = ssh_new();
  if (!p->client_) {
    close(libsshFD);
    return fail("SSH 握手或认证失败: ", Error("cannot create an SSH session"));
  }
  ssh_session s = p->client_;
  socket_t sock = libsshFD;
  int off = 0;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  // Nothing of the user's or the machine's OpenSSH set-up takes part: no configuration
  // files, no known-hosts files, no agent and no default identities.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_USER, p->username_.c_str());
  (void)ssh_options_set(s, SSH_OPTIONS_HOST, dialHost.c_str());

  p->watchdog_ = std::make_unique<canvasSSHProvider::Watchdog>(p->connection_, options.watchdogGrace, &p->cut_);
  CancelToken openCancel(std::stop_token(), openDeadline);
  p->watchdog_->Arm(openCancel);
  struct Disarm {
    canvasSSHProvider* p;
    ~Disarm() {
      if (p->watchdog_) p->watchdog_->Disarm();
    }
  } disarm{p.get()};
  p->setLibsshTimeout(openDeadline - SteadyClock::now());

  auto openError = [&]() -> Error {
    if (SteadyClock::now() >= openDeadline) {
      return Error(fmt::format("the SSH opening did not finish within {}", FormatGoDuration(options.openTimeout)))
          .WithCause(Error(kContextDeadlineExceeded));
    }
    return Error(libsshError(s)).MarkNetwork();
  };

  if (ssh_connect(s) != SSH_OK) return fail("SSH 握手或认证失败: ", openError());

  // The key exchange is over and nothing was authenticated yet: check the host key.
  ssh_key serverKey = nullptr;
  if (ssh_get_server_publickey(s, &serverKey) != SSH_OK || !serverKey) {
    return fail("SSH 握手或认证失败: ", Error("the server presented no host key"));
  }
  unsigned char* hash = nullptr;
  size_t hashLen = 0;
  int hrc = ssh_get_publickey_hash(serverKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen);
  ssh_key_free(serverKey);
  if (hrc != 0 || !hash) return fail("SSH 握手或认证失败: ", Error("cannot hash the server's host key"));
  p->fingerprint_ = canvasSSHFingerprint(std::string_view(reinterpret_cast<const char*>(hash), hashLen));
  ssh_clean_pubkey_hash(&hash);
  const std::string trusted = TrimSpace(instance.TrustedFingerprint);
  if (trusted.empty()) return fail("SSH 握手或认证失败: ", canvasSSHHostKeyTrustError(p->fingerprint_));
  if (trusted != p->fingerprint_) {
    return fail("SSH 握手或认证失败: ", canvasSSHHostKeyMismatchError(trusted, p->fingerprint_));
  }
  if (const char* banner = ssh_get_serverbanner(s)) p->serverVersion_ = banner;

  int arc = auth->mode == "password" ? ssh_userauth_password(s, nullptr, auth->password.c_str())
                                     : ssh_userauth_publickey(s, nullptr, auth->key);
  if (arc != SSH_AUTH_SUCCESS) {
    if (arc == SSH_AUTH_ERROR || SteadyClock::now() >= openDeadline) return fail("SSH 握手或认证失败: ", openError());
    std::string why = arc == SSH_AUTH_PARTIAL ? "the server asks for a further authentication method"
                                              : "unable to authenticate";
    const std::string detail = TrimSpace(ssh_get_error(s) ? ssh_get_error(s) : "");
    if (!detail.empty()) why += ": " + detail;
    return fail("SSH 握手或认证失败: ", Error(why));
  }

  p->sftp_ = sftp_new(s);
  if (!p->sftp_) return fail("SFTP 子系统不可用: ", openError());
  if (sftp_init(p->sftp_) != SSH_OK) {
    Error cause = SteadyClock::now() >= openDeadline ? openError() : Error(p->sftpErrorText());
    return fail("SFTP 子系统不可用: ", std::move(cause));
  }
  if (p->cut_.load()) return fail("SFTP 子系统不可用: ", openError());
  p->setLibsshTimeout(kIdleLibsshTimeout);
  return p;
}

Result<std::shared_ptr<canvasSSHSession>> newCanvasSSHProvider(const canvasConnectorCallContext& ctx,
                                                               const canvasConnectorPersistedInstance& instance,
                                                               const canvasSSHCredential& credential) {
  auto p = newCanvasSSHProviderWithOptions(ctx, instance, credential, canvasSSHProviderOptions{});
  if (!p) return Fail(p.error());
  return std::shared_ptr<canvasSSHSession>(std::move(*p));
}

// ---- lifecycle ----

canvasSSHProvider::~canvasSSHProvider() { (void)Close(); }

void canvasSSHProvider::setLibsshTimeout(SteadyClock::duration left) {
  if (!client_) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  if (us < 1000) us = 1000;
  long sec = static_cast<long>(us / 1000000);
  long usec = static_cast<long>(us % 1000000);
  ssh_options_set(client_, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(client_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

void canvasSSHProvider::releaseLocked() {
  watchdog_.reset();
  // ssh_free frees every channel of the session, these included.
  openingChannels_.clear();
  if (sftp_) {
    sftp_free(sftp_);
    sftp_ = nullptr;
  }
  if (client_) {
    ssh_disconnect(client_);
    ssh_free(client_);
    client_ = nullptr;
  }
  if (connection_ >= 0) {
    close(connection_);
    connection_ = -1;
  }
}

Status canvasSSHProvider::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  // libssh's close calls report nothing; a session the watchdog cut is closed the same way.
  if (client_) setLibsshTimeout(1s);
  releaseLocked();
  return Ok();
}

canvasConnectorCallContext canvasSSHProvider::withCallDeadline(const canvasConnectorCallContext& ctx) const {
  if (ctx.cancel.deadline()) return ctx;
  canvasConnectorCallContext bounded = ctx;
  bounded.cancel = ctx.cancel.WithTimeout(options_.callTimeout);
  return bounded;
}

Status canvasSSHProvider::Call(const canvasConnectorCallContext& given, const std::function<Status()>& body) {
  // Every call has a deadline, so the watchdog always watches it: libssh's own time-out does
  // not bound every wait (an unanswered SFTP request waits for ever).
  const canvasConnectorCallContext ctx = withCallDeadline(given);
  std::lock_guard lock(mu_);
  if (closed_ || !client_) return Fail("SSH Connector 当前未连接");
  // A call that waited for the lock past its own end never touches the connection.
  if (ctx.cancel.Done()) return Fail(ctx.cancel.Err());
  setLibsshTimeout(*ctx.cancel.deadline() - SteadyClock::now() + kLibsshDeadlineMargin);
  watchdog_->Arm(ctx.cancel);
  Status st = body();
  // The server answers in order: an opening that ran out earlier has its answer in by now
  // whenever this call got one of its own.
  if (!openingChannels_.empty()) settleOpeningChannels();
  watchdog_->Disarm();
  setLibsshTimeout(kIdleLibsshTimeout);
  return st;
}

Result<std::string> canvasSSHProvider::RealPath(const canvasConnectorCallContext& ctx, std::string_view path) {
  std::string out;
  Status st = Call(ctx, [&]() -> Status {
    char* real = sftp_canonicalize_path(sftp_, std::string(path).c_str());
    if (!real) return Fail(sftpErrorText());
    out = real;
    ssh_string_free_char(real);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

void canvasSSHProvider::settleOpeningChannels() {
  // Only a look at what has arrived: the call's own time is spent, and a wait here would
  // run past the call's deadline.
  setLibsshTimeout(std::chrono::milliseconds(1));
  for (auto it = openingChannels_.begin(); it != openingChannels_.end();) {
    ssh_channel ch = *it;
    // Opening again only takes in the pending answer; it sends nothing.
    const int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN && !transportBroken()) {
      ++it;  // still unanswered: looked at again by the next call
      continue;
    }
    if (rc == SSH_OK) ssh_channel_close(ch);
    ssh_channel_free(ch);
    it = openingChannels_.erase(it);
  }
}

bool canvasSSHProvider::transportBroken() const {
  return cut_.load() || !client_ || !ssh_is_connected(client_) || (ssh_get_status(client_) & SSH_CLOSED_ERROR) != 0;
}

std::string canvasSSHProvider::sftpErrorText() const {
  std::string base = libsshError(client_);
  if (!sftp_ || transportBroken()) return base;
  switch (sftp_get_error(sftp_)) {
    case SSH_FX_OK:
      return base;
    case SSH_FX_EOF:
      return "sftp: end of file";
    case SSH_FX_NO_SUCH_FILE:
      return "sftp: no such file";
    case SSH_FX_PERMISSION_DENIED:
      return "sftp: permission denied";
    case SSH_FX_FAILURE:
      return "sftp: failure";
    case SSH_FX_BAD_MESSAGE:
      return "sftp: bad message";
    case SSH_FX_NO_CONNECTION:
      return "sftp: no connection";
    case SSH_FX_CONNECTION_LOST:
      return "sftp: connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "sftp: operation unsupported";
    default:
      return "sftp: " + base;
  }
}

// ---- tools ----

Result<mcp::ToolResult> canvasSSHProvider::connectionTest(const canvasConnectorCallContext& ctx) {
  // libssh sends the want-reply keepalive request and returns alike whether the answer came
  // or its wait ran out: only an answer before the call's deadline on a live transport
  // counts as healthy.
  int rc = ssh_send_keepalive(client_);
  const bool late = ctx.cancel.deadline() && SteadyClock::now() >= *ctx.cancel.deadline();
  if (ctx.cancel.Done() || late) {
    Error cause = ctx.cancel.Err();
    if (cause.empty()) cause = Error(kContextDeadlineExceeded);
    return Fail(Error::Wrap("SSH 会话健康检查失败: ", std::move(cause)));
  }
  if (rc != SSH_OK || !ssh_is_connected(client_) || cut_.load()) {
    return Fail(Error::Wrap("SSH 会话健康检查失败: ", Error(libsshError(client_)).MarkNetwork()));
  }
  return canvasSSHResult(json{{"ok", true},
                              {"host", host_},
                              {"port", port_},
                              {"username", username_},
                              {"fingerprint", fingerprint_}});
}

namespace {

void addTruncation(json& map, const canvasSSHCommandResult& r) {
  if (r.stdoutTruncated) map["stdoutTruncated"] = true;
  if (r.stderrTruncated) map["stderrTruncated"] = true;
}

constexpr const char* kServerInfoScript =
    "printf 'hostname='; hostname; printf 'os='; uname -srm; printf 'uptime='; uptime; printf 'memory='; "
    "(free -h 2>/dev/null | sed -n '2p' || vm_stat 2>/dev/null | head -n 5); printf 'disk='; df -h . | tail -n 1";

}  // namespace

Result<mcp::ToolResult> canvasSSHProvider::serverInfo(const canvasConnectorCallContext& ctx) {
  auto r = runCommand(ctx, kServerInfoScript, 30s);
  if (!r.status) return Fail(r.status.error());
  json map{{"host", host_},
           {"port", port_},
           {"username", username_},
           {"fingerprint", fingerprint_},
           {"serverVersion", serverVersion_},
           {"summary", r.stdoutText},
           {"stderr", r.stderrText},
           {"exitCode", r.exitCode}};
  addTruncation(map, r);
  return canvasSSHResult(map);
}

Result<mcp::ToolResult> canvasSSHProvider::exec(const canvasConnectorCallContext& ctx, const json& arguments) {
  if (accessLevel_ != "full_server_access") {
    return Fail(newCanvasConnectorAccessLevelError(instanceID_, "server.exec", accessLevel_));
  }
  auto text = [&](const char* key) -> std::string {
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
  };
  const std::string command = text("command");
  if (command.empty()) return Fail("command 不能为空");
  const std::string workingDirectory = text("workingDirectory");
  std::map<std::string, std::string> environment;
  if (auto env = arguments.find("environment"); env != arguments.end() && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (!validEnvironmentName(it.key())) return Fail("环境变量名称无效: " + it.key());
      const json& v = it.value();
      if (v.is_string()) {
        environment[it.key()] = v.get<std::string>();
      } else if (v.is_number()) {
        environment[it.key()] = numberText(v);
      } else if (v.is_boolean()) {
        environment[it.key()] = v.get<bool>() ? "true" : "false";
      } else {
        environment[it.key()] = v.dump();
      }
    }
  }
  const std::string line = canvasSSHBuildCommand(command, workingDirectory, environment);
  auto r = runCommand(ctx, line, canvasSSHExecTimeout(arguments));
  if (!r.status) return Fail(r.status.error());
  json map{{"stdout", r.stdoutText}, {"stderr", r.stderrText}, {"exitCode", r.exitCode}};
  addTruncation(map, r);
  return canvasSSHResult(map);
}

canvasSSHCommandResult canvasSSHProvider::runCommand(const canvasConnectorCallContext& ctx, std::string_view command,
                                                     std::chrono::nanoseconds timeout) {
  canvasSSHCommandResult result;
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = 30s;
  const auto timerEnd = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  const auto callDeadline = ctx.cancel.deadline();
  auto restoreTimeout = [&] {
    setLibsshTimeout(callDeadline ? *callDeadline - SteadyClock::now() + kLibsshDeadlineMargin
                                  : SteadyClock::duration(kIdleLibsshTimeout));
  };
  // The channel's requests wait no longer than the timer or the call allows.
  setLibsshTimeout(std::min(timerEnd, callDeadline.value_or(timerEnd)) - SteadyClock::now() + kLibsshDeadlineMargin);

  ssh_channel ch = ssh_channel_new(client_);
  auto contextError = [&]() -> std::optional<Error> {
    if (ctx.cancel.Done()) return ctx.cancel.Err();
    if (SteadyClock::now() >= timerEnd) return Error(fmt::format("SSH 命令执行超过 {}", FormatGoDuration(timeout)));
    return std::nullopt;
  };
  const int opened = ch ? ssh_channel_open_session(ch) : SSH_ERROR;
  if (opened != SSH_OK) {
    Error cause = contextError().value_or(Error(libsshError(client_)).MarkNetwork());
    if (opened == SSH_AGAIN && !transportBroken()) {
      // The wait ran out before the server answered the opening. Freeing the channel now
      // would drop the server's late confirmation, leaving the channel open on the server
      // (and counted against its sessions per connection) until the session ends: keep it
      // until the answer comes, then close it. A server that answers none of them gets at
      // most a bounded number kept; the oldest is freed to make room.
      if (openingChannels_.size() >= kMaxOpeningChannels) {
        ssh_channel_free(openingChannels_.front());
        openingChannels_.erase(openingChannels_.begin());
      }
      openingChannels_.push_back(ch);
    } else if (ch) {
      ssh_channel_free(ch);
    }
    restoreTimeout();
    result.status = Fail(Error::Wrap("创建 SSH 命令会话失败: ", std::move(cause)));
    return result;
  }
  const std::string line(command);
  if (ssh_channel_request_exec(ch, line.c_str()) != SSH_OK) {
    Error cause = contextError().value_or(Error(libsshError(client_)).MarkNetwork());
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    restoreTimeout();
    result.status = Fail(Error::Wrap("启动 SSH 命令失败: ", std::move(cause)));
    return result;
  }

  canvasSSHOutputBuffer out;
  canvasSSHOutputBuffer err;
  std::vector<char> buf(64 * 1024);
  std::optional<Error> stopped;  // the timer or the context ended the command
  std::optional<Error> broken;   // the transport failed
  auto checkStop = [&]() -> bool {
    if (SteadyClock::now() >= timerEnd) {
      stopped = Error(fmt::format("SSH 命令执行超过 {}", FormatGoDuration(timeout)));
      return true;
    }
    if (auto e = contextError()) {
      stopped = std::move(*e);
      return true;
    }
    return false;
  };

  // Both streams until end of file. The wait is a short read of standard output (it also
  // moves libssh's traffic along); whatever is buffered on either stream is then drained
  // without waiting, so that standard error never waits behind an idle standard output. The
  // timer and the context are looked at between waits.
  auto drain = [&](int isStderr, canvasSSHOutputBuffer& into) -> int {
    int total = 0;
    while (true) {
      int k = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), isStderr);
      if (k == SSH_ERROR) return SSH_ERROR;
      if (k <= 0) return total;
      into.Write(buf.data(), static_cast<size_t>(k));
      total += k;
    }
  };
  while (!checkStop()) {
    int n = ssh_channel_read_timeout(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0, kCommandPollMillis);
    if (n == SSH_ERROR) {
      broken = Error(libsshError(client_)).MarkNetwork();
      break;
    }
    if (n > 0) out.Write(buf.data(), static_cast<size_t>(n));
    int m = drain(1, err);
    int o = m == SSH_ERROR ? SSH_ERROR : drain(0, out);
    if (m == SSH_ERROR || o == SSH_ERROR) {
      broken = Error(libsshError(client_)).MarkNetwork();
      break;
    }
    if (n <= 0 && m <= 0 && o <= 0 && ssh_channel_is_eof(ch) && ssh_channel_poll(ch, 0) == SSH_EOF &&
        ssh_channel_poll(ch, 1) == SSH_EOF) {
      break;
    }
  }

  int status = -1;
  if (!stopped && !broken) {
    // The exit status follows the end of file; wait for it in short steps too.
    long sec = 0;
    long usec = kCommandPollMillis * 1000L;
    ssh_options_set(client_, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(client_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    while (!checkStop()) {
      status = ssh_channel_get_exit_status(ch);
      if (status != -1) break;
      if (ssh_channel_is_closed(ch) || !ssh_is_connected(client_) || cut_.load()) break;
    }
  }

  result.stdoutText = canvasSSHValidText(out.Text());
  result.stderrText = canvasSSHValidText(err.Text());
  result.stdoutTruncated = out.Truncated();
  result.stderrTruncated = err.Truncated();
  restoreTimeout();
  if (stopped) {
    // Ask the server to end the command as well (best effort; OpenSSH refuses it on root
    // logins), then close the channel.
    ssh_channel_request_send_signal(ch, "TERM");
    result.exitCode = -1;
    result.status = Fail(std::move(*stopped));
  } else if (broken) {
    result.exitCode = -1;
    result.status = Fail(Error::Wrap("SSH 命令执行失败: ", std::move(*broken)));
  } else if (status == -1) {
    result.exitCode = -1;
    Error cause = !ssh_is_connected(client_) || cut_.load()
                      ? Error(libsshError(client_)).MarkNetwork()
                      : Error("the remote command exited without exit status");
    result.status = Fail(Error::Wrap("SSH 命令执行失败: ", std::move(cause)));
  } else {
    result.exitCode = status;
  }
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  return result;
}

Error canvasSSHProvider::scopeError(std::string_view code, std::string_view message) const {
  return newCanvasConnectorError(code, message, firstNonEmptyString({instanceID_, "ssh"}), true);
}

}  // namespace quarnel::connectors
