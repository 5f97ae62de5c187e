// The pieces of the program's self-update that need no application object: the rules on
// platforms, package kinds and file names, the download of a package with its progress, its
// verification (SHA-256 and a detached Ed25519 signature over the version and the digest),
// and the script that swaps a self-contained install once the program has quit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::app {

inline constexpr const char* kClientUpdateNothingNew = "当前没有可安装的新版本";
inline constexpr const char* kClientUpdatePlatformMismatch = "更新包平台与当前系统不匹配";
inline constexpr const char* kClientUpdateUnsupportedEnvironment = "当前仅支持正式安装包环境自更新";
inline constexpr const char* kClientUpdateNoURL = "缺少更新下载地址";
inline constexpr const char* kClientUpdateKindRefused = "当前平台暂不支持这种更新包类型: {}";
inline constexpr const char* kClientUpdateDownloadFailed = "下载更新失败";
inline constexpr const char* kClientUpdateVerifyFailed = "更新包校验失败，请稍后重试";
inline constexpr const char* kClientUpdateBadContent = "更新包内容非法";
inline constexpr const char* kClientUpdateNoProgram = "没有找到 Quarnel 程序目录";

inline constexpr const char* kClientUpdateEvent = "client-update:progress";
inline constexpr const char* kClientUpdatePlatform = "linux";
// The marker file at the top of a self-contained install.
inline constexpr const char* kInstallMarkerFile = "quarnel-install.json";
inline constexpr const char* kApplyUpdateScriptName = "apply_update_linux.sh";
// How often the apply script looks for the program before it gives up (0.5 s apart).
inline constexpr int kApplyUpdateChecks = 240;

// Trimmed and lower-cased; the usual aliases of macOS and Windows become "macos" and "windows".
std::string normalizeClientUpdatePlatform(std::string_view platform);
// Kinds this platform applies: "", "tar.gz" and "tgz" (trimmed, any case) for "linux".
bool clientUpdatePackageSupported(std::string_view platform, std::string_view kind);
// The last path element of the trimmed suggestion ("Quarnel-update.pkg" for "." or "/");
// without one, "Quarnel-update.tar.gz".
std::string sanitizeUpdateFilename(std::string_view suggested, std::string_view kind);
// The first value that is not blank, trimmed; "" when all are.
std::string firstNonEmptyClientUpdate(std::initializer_list<std::string_view> values);
// The text a package's signature covers.
std::string clientUpdateSignedText(std::string_view version, std::string_view digestHex);

// One "client-update:progress" payload; empty and zero fields are left out.
struct ClientUpdateProgress {
  std::string status, message, version;
  int64_t downloadedBytes = 0;
  int64_t totalBytes = 0;
  double percent = 0;
};
json ToJSON(const ClientUpdateProgress& p);

// When a download reports: the first piece always, then once more than 120 ms have passed
// since the last report, or when a positive total has been reached.
class ClientUpdatePacer {
 public:
  explicit ClientUpdatePacer(SystemTime start) : last_(start - std::chrono::seconds(1)) {}
  bool due(SystemTime now, int64_t received, int64_t total);

 private:
  SystemTime last_;
};

// What one package download needs.
struct ClientUpdateDownload {
  std::string url;         // the record's downloadUrl
  std::string version;     // the record's latestVersion (signed, shown in events)
  std::string sha256;      // expected digest, hexadecimal in any case
  int64_t size = 0;        // expected size, for progress only
  std::string publicKey;   // base64 of the 32-byte Ed25519 key packages are signed with
  std::string target;      // the package file, in a private working folder
  Clock* clock = nullptr;  // pacing and the stall limit; null: the system clock
  std::stop_token stop;    // ends the transfer (the program's shutdown)
  std::chrono::seconds stallLimit{60};
  uint64_t maxBytes = uint64_t(1) << 30;
  std::function<void(const ClientUpdateProgress&)> progress;  // the paced "downloading" events
};

// Downloads the package into `target` and verifies it: the digest against `sha256`, then the
// signature fetched from url + ".sig" (base64 of 64 bytes, at most 4 KiB). Fails with
// normalizeRemoteURL's errors, "下载更新失败" (transport, no byte for stallLimit, more than
// maxBytes, a cut body), "下载更新失败（<status>）", or "更新包校验失败，请稍后重试".
Status downloadClientUpdatePackage(const ClientUpdateDownload& d);

// The folder holds the install marker {"format":1}.
bool isInstallRoot(const std::string& dir);

// Unpacks a verified package beside the install root into "<parent>/.quarnel-update-<random>"
// and returns that folder, which holds bin/quarnel and the install marker at its top (a
// package with one top folder is moved up). "更新包内容非法" with the unpacker's refusal as
// cause, or "没有找到 Quarnel 程序目录"; nothing is left behind on failure.
Result<std::string> unpackClientUpdate(const std::string& package, const std::string& installRoot);

// The apply script: bash, constant text; arguments pid, new root, install root, working
// folder, number of checks, and the interface handover file ("" for none), which it removes
// when it gives up. It starts the new program as "bin/quarnel --after-update".
std::string_view applyUpdateScript();

// Writes the script into the working folder (0700) and starts it with bash in a session of
// its own, standard streams on /dev/null, not waited for.
Status startApplyUpdateScript(const std::string& workDir, pid_t pid, const std::string& newRoot,
                              const std::string& installRoot, const std::string& handover = "",
                              int checks = kApplyUpdateChecks);

}  // namespace quarnel::app
