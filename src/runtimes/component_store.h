// The managed component store: the layout under the managed runtime root, the state and
// health records of managed components, the install lock shared by every process of the
// user, the execution-components lock that keeps a swap from replacing files under running
// programs, the HTTPS download with its integrity check, guarded archive unpacking and the
// swap of a component folder. Also the managed video runtime's metadata file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "runtimes/runtime_root.h"

namespace quarnel::runtimes {

// ---- Layout under the root. Each yields "" when the root is "". ----

std::string ManagedNodeDir();                 // <root>/node
std::string ManagedNodeCurrentDir();          // <root>/node/current
std::string ManagedVideoDir();                // <root>/video
std::string ManagedVideoMetadataPath();       // <root>/video/metadata.json
std::string ManagedVideoNPMPrefixDir();       // <root>/video/npm
std::string ManagedVideoNodeModulesDir();     // <root>/video/npm/node_modules
std::string ManagedVideoBrowsersDir();        // <root>/video/playwright
std::string healthPath(std::string_view id);  // <root>/health/<id>.json
std::string componentInstallLockPath();       // <root>/.components.lock

// Files of the active Node distribution, as the stamp and the Node install use them.
std::string ManagedNodeExecutablePath();      // <root>/node/current/bin/node
std::string ManagedNPMCLIPath();              // .../lib/node_modules/npm/bin/npm-cli.js
std::string ManagedNPXCLIPath();              // .../lib/node_modules/npm/bin/npx-cli.js
std::string ManagedNodeReceiptPath();         // <root>/node/current/quarnel-component.json

// ---- Component state ----

inline constexpr const char* kComponentInstalled = "installed";
inline constexpr const char* kComponentMissing = "missing";
inline constexpr const char* kComponentRepairRequired = "repair_required";
inline constexpr const char* kComponentFilesChanged =
    "Component files changed; run a health check or repair";

// What the interface shows of one managed component ("node" or "npm" here).
struct ComponentState {
  std::string id;         // "id"
  std::string version;    // "version", omitted when empty
  std::string status;     // "status": "installed", "missing" or "repair_required"
  std::string message;    // "message", omitted when empty: why repair is required
  std::string checkedAt;  // "checkedAt", omitted when empty: RFC 3339
  bool operator==(const ComponentState&) const = default;
};
void to_json(ordered_json& j, const ComponentState& s);
void from_json(const ordered_json& j, ComponentState& s);
void to_json(json& j, const ComponentState& s);
void from_json(const json& j, ComponentState& s);

// ---- Health records ----

// The outcome of the last check or install of one component, <root>/health/<id>.json.
struct componentHealth {
  std::string stamp;      // "stamp"
  std::string error;      // "error", omitted when empty (the check passed)
  std::string checkedAt;  // "checkedAt": RFC 3339, local time, seconds
  std::string version;    // "version", omitted when empty
};

// The files whose sizes and times make up a component's stamp (the four files of the
// active Node distribution for every id of this platform).
std::vector<std::string> componentStampFiles(std::string_view id);
// "<path>:<size>:<mtime ns>;" per file in list order, "<path>:missing;" for a file that
// cannot be examined (links followed).
std::string componentStamp(std::string_view id);

// Records the check's outcome (an error, or success) with the current stamp and time and,
// when not empty, the version seen. Never reports a failure.
void recordComponentHealth(std::string_view id, const Status& check, std::string_view version = {});
// Overlays the recorded health on a state: same stamp -> checkedAt (and an empty version)
// from the record, and a recorded error makes it "repair_required" with that error; a
// changed stamp turns "installed" into "repair_required" with kComponentFilesChanged.
ComponentState withComponentHealth(ComponentState state);

// ---- Install lock: an advisory whole-file lock on <root>/.components.lock ----

// Holds the install lock until Release or destruction (unlocks and closes the file).
class ComponentInstallLock {
 public:
  ComponentInstallLock() = default;
  explicit ComponentInstallLock(int fd) : fd_(fd) {}
  ~ComponentInstallLock() { Release(); }
  ComponentInstallLock(ComponentInstallLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ComponentInstallLock& operator=(ComponentInstallLock&& o) noexcept;
  ComponentInstallLock(const ComponentInstallLock&) = delete;
  ComponentInstallLock& operator=(const ComponentInstallLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Unlocks and closes; later calls do nothing. The lock file stays.
  void Release();

 private:
  int fd_ = -1;
};

// Takes the install lock, trying every 100 ms until the token ends (then its error).
Result<ComponentInstallLock> lockComponentInstall(const CancelToken& cancel);
// One non-blocking exclusive flock attempt: true when taken, false when another holder has it.
Result<bool> tryComponentFileLock(int fd);
void unlockComponentFile(int fd);

// ---- Execution-components lock (one per process) ----

inline constexpr const char* kExecutionComponentsInUse =
    "execution components are in use; close the running tasks and retry";

// A shared or exclusive hold on the execution-components lock. Release may be called any
// number of times; only the first releases. Destruction releases.
class ExecutionComponentsHold {
 public:
  ExecutionComponentsHold() = default;
  ~ExecutionComponentsHold() { Release(); }
  ExecutionComponentsHold(ExecutionComponentsHold&& o) noexcept : kind_(o.kind_) { o.kind_ = Kind::kNone; }
  ExecutionComponentsHold& operator=(ExecutionComponentsHold&& o) noexcept;
  ExecutionComponentsHold(const ExecutionComponentsHold&) = delete;
  ExecutionComponentsHold& operator=(const ExecutionComponentsHold&) = delete;

  bool held() const { return kind_ != Kind::kNone; }
  void Release();

 private:
  enum class Kind { kNone, kShared, kExclusive };
  explicit ExecutionComponentsHold(Kind k) : kind_(k) {}
  friend ExecutionComponentsHold AcquireExecutionComponents();
  friend Result<ExecutionComponentsHold> TryExclusiveExecutionComponents();
  Kind kind_ = Kind::kNone;
};

// Takes a shared hold for a task that runs a program out of the managed runtimes; waits
// only while a swap holds the exclusive side.
ExecutionComponentsHold AcquireExecutionComponents();
// One non-blocking attempt at the exclusive side, made just before a swap of component
// files; fails with kExecutionComponentsInUse while any shared hold is open.
Result<ExecutionComponentsHold> TryExclusiveExecutionComponents();

// ---- Download and integrity ----

inline constexpr const char* kComponentUserAgent = "Quarnel-Canvas-Runtime/1.0";
inline constexpr std::uint64_t kMaxComponentDownloadBytes = 268435456;  // 256 MiB

// The HTTP client of a download: transport settings (time-outs, trusted CA file) are taken
// from `transport` (its method, URL, headers, body and redirect fields are ignored), and
// `checkRedirect`, when set, is the client's own redirect rule, asked after the component
// rules with the next URL and the number of requests made so far.
struct ComponentHttpClient {
  net::ClientRequest transport;
  std::function<Status(const std::string& nextURL, int requestsMade)> checkRedirect;
};
// The process's default client: no whole-transfer time-out (the cancellation token bounds
// it), a 30 s connect time-out, the system's trusted CAs.
ComponentHttpClient DefaultComponentHttpClient();

// Downloads an HTTPS URL to `destination` (0600, folder 0700) and checks its integrity;
// redirects are followed one hop at a time (HTTPS only, at most nine), the body is capped
// at `maxBytes` (256 MiB unless the caller knows the piece's declared size), and a failed
// download or check deletes the file.
Status DownloadComponent(const CancelToken& cancel, const ComponentHttpClient& client,
                         std::string_view url, std::string_view integrity,
                         const std::string& destination,
                         std::uint64_t maxBytes = kMaxComponentDownloadBytes);

// Checks a file against "sha256-<hex>" or "sha512-<padded base64>".
Status verifyFile(const std::string& file, std::string_view integrity);

// ---- Unpacking and swap ----

inline constexpr std::uint64_t kMaxComponentArchiveEntries = 100000;
inline constexpr std::uint64_t kMaxComponentArchiveBytes = 1073741824;  // 1 GiB declared

// Says whether to unpack an entry, given its cleaned name.
using ComponentEntryFilter = std::function<bool(std::string_view name)>;

// Unpacks a "zip" or "tgz" archive into `destination` under the entry rules (clean relative
// names, links that stay inside, no links traversed, no duplicates, no hard links or special
// files, at most 100,000 entries and 1 GiB declared). A failure leaves what was unpacked.
Status ExtractComponent(const std::string& archive, const std::string& destination,
                        std::string_view kind, const ComponentEntryFilter& filter = {});

// Replaces `target` with `newDir`: the old folder is moved aside to
// "<target>.previous-<ns>", the new one renamed in, the backup removed; a failed second
// rename puts the old folder back.
Status replaceComponentDirectory(const std::string& newDir, const std::string& target);

// ---- Managed video runtime metadata: <root>/video/metadata.json ----

struct ManagedVideoMetadata {
  std::string ffmpegPath;      // "ffmpegPath"
  std::string chromiumPath;    // "chromiumPath"
  std::string packageDir;      // "packageDir"
  std::string nodeModulesDir;  // "nodeModulesDir"
  std::string browsersPath;    // "browsersPath"
  std::string updatedAt;       // "updatedAt"
  bool operator==(const ManagedVideoMetadata&) const = default;
};

// The decoded record; with an empty root the "does not exist" error; a read or decode
// failure as it comes.
Result<ManagedVideoMetadata> LoadManagedVideoMetadata();
// Writes the record (keys omitted when empty, two-space indent, 0644, in place); with an
// empty root the "invalid argument" error.
Status SaveManagedVideoMetadata(std::string_view ffmpegPath, std::string_view chromiumPath,
                                std::string_view packageDir, std::string_view nodeModulesDir,
                                std::string_view browsersPath, std::string_view updatedAt);

}  // namespace quarnel::runtimes
