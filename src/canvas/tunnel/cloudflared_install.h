// The managed copy of cloudflared under the Canvas root: downloading the release asset
// described by the settings, checking it against its pinned SHA-256, unpacking it into a
// staging file next to the target, and putting it in place with a backup so that a failed
// replacement leaves the previous copy working. Also the snapshot and restore of a small
// file (the tunnel token) that the reinstall rolls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace quarnel::mcp {

inline constexpr const char* kCanvasCloudflareUserAgent = "Quarnel-Canvas/1.0";
inline constexpr const char* kCanvasCloudflareInvalidExecutable = "下载的 cloudflared 可执行文件无效";
inline constexpr const char* kCanvasCloudflareUnverifiable = "无法验证下载的 cloudflared 可执行文件";
inline constexpr const char* kCanvasCloudflareNoExecutableInArchive = "下载包中没有找到 cloudflared 可执行文件";
inline constexpr const char* kCanvasCloudflareNoPin =
    "未配置 cloudflared 下载文件的 SHA-256 校验值，无法安装 cloudflared";
inline constexpr const char* kCanvasCloudflareBadPin = "cloudflared 下载文件的 SHA-256 校验值无效";
inline constexpr std::string_view kCanvasCloudflareNoPinCode = "CLOUDFLARED_CHECKSUM_MISSING";
inline constexpr std::string_view kCanvasCloudflareBadPinCode = "CLOUDFLARED_CHECKSUM_INVALID";
// Time allowed for the whole download.
inline constexpr std::chrono::seconds kCanvasCloudflareDownloadTimeout{600};
// Largest download and largest unpacked executable accepted.
inline constexpr std::uint64_t kCanvasCloudflareMaxDownloadBytes = 256ull << 20;

// The release asset of this platform. The digest is configured beside the URL and never
// fetched from where the asset comes from: an asset that does not match it is never run.
struct CanvasCloudflareDownloadSpec {
  std::string url;         // where the asset is downloaded from (redirects are followed)
  std::string format;      // "binary" (a bare executable) or "tgz"
  std::string executable;  // the executable's name, "cloudflared"
  std::string sha256;      // SHA-256 of the downloaded asset, hexadecimal; "" = not configured
  std::uint64_t maxBytes = kCanvasCloudflareMaxDownloadBytes;
};

// The built-in description of this platform: on Linux x86-64 the plain executable
// "cloudflared-linux-amd64" of the latest release, with no digest configured, so that
// installing is refused until one is. The environment variables QUARNEL_CLOUDFLARED_URL,
// QUARNEL_CLOUDFLARED_SHA256 and QUARNEL_CLOUDFLARED_FORMAT replace the URL, the digest and
// the format.
CanvasCloudflareDownloadSpec defaultCanvasCloudflareDownloadSpec();
// The description in force (the defaults until replaced); an error on a platform without
// one.
Result<CanvasCloudflareDownloadSpec> canvasCloudflareDownloadSpecForCurrentPlatform();
// Replaces the description process-wide (configuration, tests).
void setCanvasCloudflareDownloadSpec(CanvasCloudflareDownloadSpec spec);
// Goes back to the built-in description.
void resetCanvasCloudflareDownloadSpec();

// Downloads the URL to `destination` (created 0666 before the umask, or truncated) with the
// User-Agent "Quarnel-Canvas/1.0", following redirects, bounded by the token and by
// `maxBytes`. A status outside 2xx fails with "下载 cloudflared 失败：<code> <reason>"; a
// failed download leaves no file.
Status downloadCanvasCloudflareAsset(const CancelToken& cancel, std::string_view url, const std::string& destination,
                                     std::uint64_t maxBytes = kCanvasCloudflareMaxDownloadBytes);

// Copies the first entry of a gzip-compressed tar that is not a directory, whatever its
// name, to `destination` (created 0666 before the umask, or truncated), at most `maxBytes`.
Status extractCanvasCloudflareTGZ(const std::string& archive, const std::string& destination,
                                  std::uint64_t maxBytes = kCanvasCloudflareMaxDownloadBytes);

// Downloads, verifies and unpacks a new executable into a staging file
// D/".cloudflared-stage-*" (mode 0755) and checks that it prints a version. The working
// folder R/tmp/cloudflared-* is removed on every way out; the staging file is removed on
// failure and otherwise left for the caller to move or delete.
Result<std::string> stageManagedCloudflared(std::string_view root);

struct CanvasCloudflareReplacement {
  std::string managedPath;
  std::string backupPath;
  bool hadBackup = false;
};

// Moves an existing managed executable aside to D/".cloudflared-backup-binary-*" and the
// staging file into its place (both with retry). When the second move fails the backup is
// put back and the first failure returned.
Result<CanvasCloudflareReplacement> replaceManagedCloudflared(std::string_view root, const std::string& staged);

// rename(2) up to 20 times, 50 ms apart; the last failure when none succeeded.
Status renameCanvasCloudflareWithRetry(const std::string& from, const std::string& to);
// The rename used by renameCanvasCloudflareWithRetry (tests count or fail attempts);
// nullptr goes back to rename(2).
using CanvasCloudflareRenameFunc = std::function<Status(const std::string& from, const std::string& to)>;
void setCanvasCloudflareRenameFunc(CanvasCloudflareRenameFunc fn);

// Deletes the managed executable (a missing one is fine) and, when a backup was made, moves
// it back with retry.
Status rollbackManagedCloudflared(const std::string& managedPath, const std::string& backupPath, bool hadBackup);
// Deletes the backup of a successful replacement (a failure is ignored).
void finishManagedCloudflaredReplacement(const CanvasCloudflareReplacement& replacement);

// Stage, replace and remove the backup; a failed replacement deletes the staging file.
// Takes the install lock for the whole run.
Status installManagedCloudflared(std::string_view root);

// Serialises installs of the managed copy within the program: held by
// installManagedCloudflared and by the reinstall from staging to its last rollback.
std::unique_lock<std::mutex> lockCanvasCloudflareInstall();

// A small file as it was: content and permission bits, or that it did not exist.
struct CanvasCloudflareFileSnapshot {
  std::string path;
  std::string content;
  unsigned mode = 0;  // the lowest nine permission bits
  bool existed = false;
};

// A missing file gives a snapshot that says so; a directory fails with "<path> 不是文件".
Result<CanvasCloudflareFileSnapshot> snapshotCanvasCloudflareFile(const std::string& path);
// Writes the content back (folder 0755; a file that must be created gets the saved bits, or
// 0600 when they are 0), or deletes the file when it did not exist.
Status restoreCanvasCloudflareFile(const CanvasCloudflareFileSnapshot& snapshot);

}  // namespace quarnel::mcp
