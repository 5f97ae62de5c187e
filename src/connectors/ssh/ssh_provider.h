// The live SSH session of one SSH connector instance: one SSH connection over a TCP socket
// the program owns, with one SFTP channel on it, built on libssh. The host key is checked
// against the instance's trusted fingerprint right after the key exchange, before any
// credential is sent. Commands run on exec channels with bounded output capture; remote paths
// are resolved element by element over SFTP and authorised against the instance's allowed
// directories; the application tools run fixed command lines for allowed applications.
//
// A libssh session is not thread-safe: every operation on it runs under the provider's call
// lock (`mu`), which `Call` and `CallTool` take for the whole call. The operations marked
// "inside a call" expect that lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_credentials.h"
#include "connectors/connector_instance.h"
#include "connectors/ssh_connector.h"
#include "mcp/tool.h"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_key_struct;
struct sftp_session_struct;

namespace quarnel::connectors {

// Bytes each output stream of a command keeps (4 MiB); the rest is read and dropped.
inline constexpr int64_t kCanvasSSHOutputLimit = 4 * 1024 * 1024;
// The bound of the session opening (TCP connect, handshake, authentication, SFTP start).
inline constexpr std::chrono::seconds kCanvasSSHOpenTimeout{20};
// The deadline of a call whose context has none, counted from the start of the call.
inline constexpr std::chrono::seconds kCanvasSSHCallTimeout{30};

// One output stream of a command: keeps the first `remaining` bytes and accepts (and drops)
// everything after them, so that the remote side never stalls.
class canvasSSHOutputBuffer {
 public:
  explicit canvasSSHOutputBuffer(int64_t limit = kCanvasSSHOutputLimit) : remaining_(limit) {}
  // Always takes all n bytes.
  size_t Write(const char* data, size_t n);
  const std::string& Text() const { return buffer_; }
  bool Truncated() const { return truncated_; }

 private:
  std::string buffer_;
  int64_t remaining_;
  bool truncated_ = false;
};

// The parsed authentication of a session: a password, or one private key offered alone.
class canvasSSHAuth {
 public:
  canvasSSHAuth() = default;
  canvasSSHAuth(canvasSSHAuth&&) noexcept;
  canvasSSHAuth& operator=(canvasSSHAuth&&) noexcept;
  ~canvasSSHAuth();

  std::string mode;      // "password" or "private_key"
  std::string password;  // untrimmed
  ssh_key_struct* key = nullptr;
};

// The authentication method of the mode (trimmed, lower-cased): "password" with the
// password as given; "private_key" with the key text parsed (OpenSSH or PEM, with the
// passphrase when it is not empty; "SSH 私钥解析失败: %w"); another mode "SSH 认证方式无效".
Result<canvasSSHAuth> canvasSSHAuthMethod(std::string_view authMode, std::string_view password,
                                          std::string_view privateKey, std::string_view passphrase);

// "cd '<dir>' && export A='x' B='y' && <command>": the directory when not empty, the variables
// in ascending byte order of their names, each value single-quoted, the command unchanged.
std::string canvasSSHBuildCommand(std::string_view command, std::string_view workingDirectory,
                                  const std::map<std::string, std::string>& environment);

// Single quotes for a POSIX shell; every ' inside becomes '"'"'.
std::string canvasSSHQuote(std::string_view text);

// An integer argument: a JSON number truncated toward zero, a text holding a base-10 64-bit
// integer, else the default.
int64_t canvasSSHInt(const json& arguments, std::string_view key, int64_t fallback);

// The timer of "server.exec": timeoutSeconds (default 30); zero or less, or above 120, is 120.
std::chrono::seconds canvasSSHExecTimeout(const json& arguments);

// The OpenSSH SHA-256 form of a digest: "SHA256:" and its unpadded standard Base64.
std::string canvasSSHFingerprint(std::string_view sha256Digest);

// Bytes as JSON text: invalid UTF-8 (binary output, a cut inside a character) becomes U+FFFD,
// as the JSON writers do, so that no later encoder of a result trips over it.
std::string canvasSSHValidText(const std::string& bytes);

// `p` equals `base` or lies below it, compared at "/" boundaries.
bool canvasSSHPathWithin(std::string_view p, std::string_view base);

// What a command left behind.
struct canvasSSHCommandResult {
  std::string stdoutText;
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  int exitCode = -1;
  Status status = Ok();
};

// Limits of the remote file tools.
inline constexpr int64_t kCanvasSSHReadDefaultBytes = 1024 * 1024;
inline constexpr int64_t kCanvasSSHReadMaxBytes = 4 * 1024 * 1024;
inline constexpr int64_t kCanvasSSHWriteMaxBytes = 4 * 1024 * 1024;
inline constexpr int64_t kCanvasSSHTransferMaxBytes = 256LL * 1024 * 1024;
inline constexpr size_t kCanvasSSHTreeMaxEntries = 10000;
inline constexpr int kCanvasSSHTreeMaxDepth = 128;

// One entry of a tree walk: its remote path, its new path (empty without a destination) and
// its attributes read without following a final link.
struct canvasSSHFileEntry {
  std::string source;
  std::string target;
  std::string name;
  uint64_t size = 0;
  uint32_t mode = 0;  // Unix st_mode: type and permission bits
  int64_t modified = 0;  // seconds since the Unix epoch
  bool directory = false;
};

// The Unix-style text of a mode: the letters of the set type and special bits (d, L, D, p,
// S, u, g, c, t in this order, or a single -), then rwx for owner, group and others.
std::string canvasSSHModeText(uint32_t mode);

// Knobs of the session that tests shorten.
struct canvasSSHProviderOptions {
  std::chrono::milliseconds openTimeout = kCanvasSSHOpenTimeout;
  // The deadline of a call whose context has none.
  std::chrono::milliseconds callTimeout = kCanvasSSHCallTimeout;
  // How long after a call's deadline a call still inside libssh gets its socket shut down.
  std::chrono::milliseconds watchdogGrace{1000};
};

class canvasSSHProvider final : public canvasSSHSession {
 public:
  ~canvasSSHProvider() override;

  // One tool call under the call lock: the tool must be offered at the instance's level,
  // the connection is bounded by the context's deadline (30 s from the start when it has
  // none), the arguments are a JSON object (empty and null count as {}); then the handler.
  Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                        std::string_view arguments) override;
  // Waits for a running call; a second Close does nothing.
  Status Close() override;
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext& ctx) override;
  std::string Fingerprint() const override { return fingerprint_; }
  std::string ServerVersion() const override { return serverVersion_; }
  Result<std::string> RealPath(const canvasConnectorCallContext& ctx, std::string_view path) override;

  // Runs `body` as one call: takes the call lock, fails with "SSH Connector 当前未连接" once
  // closed, bounds libssh's waits by the context's deadline (the call time-out from now when
  // it has none, so that no call waits on a silent server for ever) and arms the watchdog.
  Status Call(const canvasConnectorCallContext& ctx, const std::function<Status()>& body);
  // The context with the call time-out from now as its deadline when it has none.
  canvasConnectorCallContext withCallDeadline(const canvasConnectorCallContext& ctx) const;

  // ---- inside a call ----
  Result<mcp::ToolResult> connectionTest(const canvasConnectorCallContext& ctx);
  Result<mcp::ToolResult> serverInfo(const canvasConnectorCallContext& ctx);
  Result<mcp::ToolResult> exec(const canvasConnectorCallContext& ctx, const json& arguments);
  canvasSSHCommandResult runCommand(const canvasConnectorCallContext& ctx, std::string_view command,
                                    std::chrono::nanoseconds timeout);
  // The remote file tools; each returns its result map as a tool result.
  Result<mcp::ToolResult> filesList(const json& arguments);
  Result<mcp::ToolResult> filesRead(const json& arguments);
  Result<mcp::ToolResult> filesWrite(const json& arguments);
  Result<mcp::ToolResult> filesUpload(const json& arguments);
  Result<mcp::ToolResult> filesDownload(const json& arguments);
  // "server.files.mkdir", "server.files.remove", "server.files.copy", "server.files.move".
  Result<mcp::ToolResult> filesManage(std::string_view toolName, const json& arguments);
  // The entries below `source` in pre-order, every one authorised (and its new path below
  // `target` when there is one), within the count, depth and (copy mode) type and size limits.
  Result<std::vector<canvasSSHFileEntry>> fileTree(const std::string& source, const std::string& target,
                                                   bool copyMode);
  // Streams one remote file into a new remote file (never over an existing one).
  Status copyRemoteFile(const std::string& source, const std::string& target);
  Result<std::string> resolveRemotePath(std::string_view path);
  Result<std::string> authorizedPath(std::string_view path);
  bool protectedDirectory(std::string_view resolved);
  Result<std::string> authorizedEntryPath(std::string_view path);
  Result<std::string> applicationCommand(std::string_view manager, std::string_view target, std::string_view action);
  Result<mcp::ToolResult> application(const canvasConnectorCallContext& ctx, std::string_view toolName,
                                      const json& arguments);
  // A connector error of the instance: recoverable, no cause.
  Error scopeError(std::string_view code, std::string_view message) const;

  const std::string& instanceID() const { return instanceID_; }
  const std::string& accessLevel() const { return accessLevel_; }
  // True once the watchdog has shut the socket down: the session stays broken.
  bool cut() const { return cut_.load(); }

 private:
  friend Result<std::shared_ptr<canvasSSHProvider>> newCanvasSSHProviderWithOptions(
      const canvasConnectorCallContext&, const canvasConnectorPersistedInstance&, const canvasSSHCredential&,
      const canvasSSHProviderOptions&);
  canvasSSHProvider() = default;

  class Watchdog;
  // Bounds libssh's own waits by `until` (the remaining time, at least 1 ms).
  void setLibsshTimeout(std::chrono::steady_clock::duration left);
  void releaseLocked();
  // Command channels whose opening ran out of time before the server answered: the server
  // may still open them, so they are kept until its answer comes and then closed (or freed
  // when it refused), instead of staying open on the server until the session ends. Looked
  // at without waiting at the end of every call.
  void settleOpeningChannels();
  std::vector<ssh_channel_struct*> openingChannels_;
  std::string sftpErrorText() const;
  // The SSH transport failed or was cut: the last SFTP status (libssh keeps it across later
  // requests) says nothing about the request that just failed.
  bool transportBroken() const;

  // Attributes read during one tree walk, so that authorising each entry costs no SFTP round
  // trip for path elements already seen (directory listings fill it too). Dropped when the
  // walk ends.
  struct WalkCache {
    std::map<std::string, std::optional<canvasSSHFileEntry>> entries;  // nullopt: does not exist
    std::map<std::string, std::string> links;
  };
  std::unique_ptr<WalkCache> walkCache_;
  // The entry's attributes without following a final link (through the walk cache while a
  // walk runs): nullopt when it does not exist; the SFTP failure otherwise.
  Result<std::optional<canvasSSHFileEntry>> lstatEntry(const std::string& path);
  // The target of a symbolic link (through the walk cache while a walk runs).
  Result<std::string> readLink(const std::string& path);

  std::mutex mu_;
  canvasSSHProviderOptions options_;
  canvasConnectorPersistedInstance instance_;
  std::string instanceID_;
  ssh_session_struct* client_ = nullptr;
  sftp_session_struct* sftp_ = nullptr;
  int connection_ = -1;  // our descriptor of the TCP socket (libssh has its own copy)
  std::string accessLevel_;
  std::vector<std::string> allowedPaths_;
  std::vector<std::string> allowedApps_;
  std::vector<std::string> allowedServices_;
  std::string host_;
  int port_ = 0;
  std::string username_;
  std::string fingerprint_;
  std::string serverVersion_;
  bool closed_ = false;
  std::atomic<bool> cut_{false};
  std::unique_ptr<Watchdog> watchdog_;
};

// Opens the session: validation, scopes, authentication method, TCP (bounded by the context
// and the opening bound), handshake with the host-key rule, authentication and SFTP.
Result<std::shared_ptr<canvasSSHProvider>> newCanvasSSHProviderWithOptions(
    const canvasConnectorCallContext& ctx, const canvasConnectorPersistedInstance& instance,
    const canvasSSHCredential& credential, const canvasSSHProviderOptions& options);

}  // namespace quarnel::connectors
