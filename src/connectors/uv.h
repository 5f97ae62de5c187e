// Executable lookup for connector child processes and the managed uv.
//
// Connectors of the stdio transport run as child processes, and the built-in Blender entry
// starts through uvx. Executables are looked for in more places than the process's PATH
// (the user's per-user bin folders and /usr/local/bin), and children get a PATH built the
// same way. When uv or uvx is nowhere to be found, one pinned uv release is downloaded over
// HTTPS, held in memory, checked against its pinned SHA-256 before anything is written, and
// unpacked into runtime/uv/<version> below the connectors folder. The manager's methods
// (managedUVExecutable, resolveExecutable, ensureUVExecutable, ensureManagedUVExecutable)
// are declared in connector_manager.h and implemented in uv.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::connectors {

// The pinned uv release.
inline constexpr const char* kCanvasConnectorUVVersion = "0.12.10";
// Where release downloads come from unless the manager is told otherwise; the asset's path
// below it is "/astral-sh/uv/releases/download/<version>/<asset name>".
inline constexpr const char* kCanvasConnectorUVDefaultDownloadBase = "https://github.com";
// The archive may be at most this large, and so may each executable taken from it.
inline constexpr int64_t kCanvasConnectorUVMaxBytes = int64_t{64} << 20;
// Redirects a download may follow (the release host answers with a CDN address).
inline constexpr int kCanvasConnectorUVMaxRedirects = 10;

// One release asset: file name, lower-case hexadecimal SHA-256 of the whole archive, and
// format ("tar.gz" or "zip").
struct canvasConnectorUVAsset {
  std::string Name;
  std::string SHA256;
  std::string Format;
};

// The pinned assets of the uv release by "<os>/<arch>" ("linux/amd64", ...).
const std::map<std::string, canvasConnectorUVAsset>& canvasConnectorUVAssets();

// Where the manager downloads the managed uv from. Empty fields take the defaults: the
// release host, the pinned asset table and the system's certificate authorities. Tests point
// it at a loopback HTTPS server with their own CA and asset table.
struct canvasConnectorUVSource {
  std::string downloadBase;
  std::map<std::string, canvasConnectorUVAsset> assets;
  std::string caFile;
  // Called once per download request made, before it is sent (tests count downloads).
  std::function<void()> onDownload;
};

// The asset row of this platform (the platform facts' os and arch); none gives
// "当前平台暂不支持自动安装 uv: <os>/<arch>".
Result<canvasConnectorUVAsset> currentCanvasConnectorUVAsset();
// The row of the platform key in the table.
Result<canvasConnectorUVAsset> canvasConnectorUVAssetFor(
    std::string_view platformKey, const std::map<std::string, canvasConnectorUVAsset>& table);

// Whether the trimmed path names an existing file (symbolic links followed) that is not a
// folder and has an execute bit for owner, group or others.
bool canvasConnectorExecutableAvailable(std::string_view path);

// The folders searched for connector executables, computed afresh on each call: every PATH
// entry, then the home folder's .local/bin, .cargo/bin and go/bin when the home is known,
// then /usr/local/bin. Entries are trimmed and cleaned; empty entries and "." are dropped,
// and a repeated folder keeps its first place.
std::vector<std::string> canvasConnectorExecutableSearchDirs();

// A PATH value for a child running `executable`: the executable's folder first, then the
// search folders (without a second copy of that folder), joined with ":".
std::string canvasConnectorCommandPath(std::string_view executable);

// The base name of an executable name lower-cased and without a trailing ".exe" ("UVX.EXE"
// gives "uvx").
std::string canvasConnectorExecutableBaseName(std::string_view name);

// Unpacks uv and uvx from an archive held in memory into `targetDir`, flat and mode 0755,
// whatever folders their entries lie in. "tar.gz" visits regular files only (symbolic and
// hard links are passed over); "zip" visits every entry that is not a folder. A later entry
// of the same base name overwrites an earlier one. Errors: "不支持的 uv 安装包格式",
// "uv 安装包中的 <name> 超过 64 MiB", "uv 安装包缺少 <name>", and the archive readers' own.
Status extractCanvasConnectorUV(std::string_view archive, std::string_view format,
                                const std::string& targetDir);

}  // namespace quarnel::connectors
