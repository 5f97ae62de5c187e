// Installed apps' files as the interface reaches them: the asset route's paths and checks,
// reading a file confined to its app folder, MIME types and data URLs of assets, launch
// instance ids, file URLs, and the small file and image-data helpers of the desktop
// operations. Pure functions; the route itself is the application object's
// (asset_route.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace quarnel::app {

// The route below the shell's own server: prefix, app id, "/", capability, "/", asset path.
// The capability is a path segment, so that a page's relative references keep it.
inline constexpr std::string_view kAppAssetRoutePrefix = "/__quarnel_app_asset/";
// Every answer of the route: whatever it serves runs in an opaque origin of its own, never
// the interface's, also when opened at the top level.
inline constexpr const char* kAppAssetContentSecurityPolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";
// The failure of a reference that leads out of its app folder.
inline constexpr const char* kAssetEscapesAppDir = "asset path escapes app dir";
// The largest file read whole into a data URL: base64 makes it a third larger, in memory.
inline constexpr int64_t kDataURLFileLimit = int64_t(512) << 20;
// "文件过大，无法读取为 data URL: <name>", refused before the file is read.
std::string dataURLTooLarge(std::string_view name);

// Cleans an asset path: trimmed, cut at the first "?" or "#", one leading "./" then one "/"
// removed, URL-path-unescaped (an invalid escape is that error), "\" turned into "/" and
// cleaned. Fails with "资源路径不能为空" when blank and "资源路径非法" when nothing or only a
// way up is left.
Result<std::string> cleanAppAssetPath(std::string_view p);

// The app folder (safeJoin of the apps directory and the trimmed id: "路径越界" when it
// leaves) and the cleaned asset path. Fails with the cleaning error first, then
// "appId 不能为空". Whether the folder exists is not tested.
struct resolvedAppAsset {
  std::string appDir;
  std::string assetPath;
};
Result<resolvedAppAsset> resolveAppAssetIn(std::string_view appsDir, std::string_view appId,
                                           std::string_view assetPath);

// Opens a file of the app folder for reading: the reference is trimmed, cut at "?" or "#",
// stripped of one "./" and one "/" and URL-path-unescaped; its path must stay inside the
// absolute app folder as text, and the file is then opened below the folder so that no link
// leads out ("asset path escapes app dir" either way). Non-blocking, regular files only.
Result<UniqueFD> openAppAsset(std::string_view appDir, std::string_view ref);
// The whole file so opened.
Result<std::string> readAppAsset(std::string_view appDir, std::string_view ref);
// The rest of a file opened by openAppAsset; `name` goes into a read error.
Result<std::string> readOpenedAppAsset(int fd, std::string_view name);

// "/__quarnel_app_asset/<id>/<capability>/": the app's route folder under a capability, the id
// and the capability escaped as URL path segments.
std::string appAssetLaunchBase(std::string_view appId, std::string_view capability);
// The base and the asset path split at "/", empty segments dropped, each escaped as a URL
// path segment: the address a launch's frame loads.
std::string appAssetLaunchPath(std::string_view appId, std::string_view assetPath, std::string_view capability);

// An address of the route, split: app id, capability and asset path, each unescaped. Fails
// with "404 page not found" when a part is missing and "bad app id", "bad capability" or
// "bad asset path" when its escape is invalid.
struct appAssetAddress {
  std::string appId;
  std::string capability;
  std::string assetPath;
};
Result<appAssetAddress> parseAppAssetAddress(std::string_view path);

// The type by the last element's lower-case extension (the built-in table, then the media
// types of apps: mp3, mp4, m4v, mov, wav, webm, svg), else sniffed from the first 512 bytes.
std::string mimeTypeForAsset(std::string_view name, std::string_view content);
// "data:<mimeTypeForAsset>;base64,<standard base64>".
std::string dataURLForAsset(std::string_view name, std::string_view content);

// "app-instance-" and 32 lower-case hexadecimal digits from the kernel's random source; fails
// when that fails (the id guards the launch's asset addresses).
Result<std::string> newLaunchInstanceID(std::string_view appId);

// "file://" and the absolute path (kept as given when it cannot be made absolute) escaped
// as a URL path: "/a b/c" gives "file:///a%20b/c"; a quote, "<" and ">" are escaped too.
std::string fileURL(std::string_view p);

// Copies a file: the target's folders made (0755), the target written with mode 0644.
Status copyFileLocal(const std::string& src, const std::string& dst);

// The bytes of a base64 image data URL ("data:image/...;base64,...").
Result<std::string> decodeImageDataURL(std::string_view value);

}  // namespace quarnel::app
