// The store of generated media: files under <base>/ai_bridge/generated/<appId>/<kind>/, written
// from bytes or downloaded from the provider, of the kinds each output label accepts. Apps
// receive the files' absolute paths, never the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai_bridge/bridge_records.h"
#include "base/cancel.h"
#include "base/error.h"

namespace quarnel::ai_bridge {

// The app id of the trial generations.
inline constexpr std::string_view kSmokeTestAppID = "quarnel-smoke-test";

// Per-caller limits.
inline constexpr int64_t kImageByteLimit = int64_t{64} << 20;
inline constexpr int64_t kModel3DByteLimit = int64_t{512} << 20;
inline constexpr int64_t kVideoByteLimit = int64_t{1} << 30;

// "image", "video" or "model3d" against an extension and a media type (both trimmed and
// lower-cased first); anything not accepted fails "生成文件格式不受支持：<ext> (<type>)".
Status validateGeneratedOutput(std::string_view label, std::string_view extension, std::string_view mediaType);
// The extension of a known media type, else the fallback unchanged.
std::string extensionForMIME(std::string_view mediaType, std::string_view fallback);

struct DecodedDataURL {
  std::string bytes;
  std::string mediaType;
};
// "data:<type>[;...],<base64>"; a blank type is sniffed from the bytes.
Result<DecodedDataURL> decodeDataURL(std::string_view text);

// The first 16 bytes of SHA-256 over the parts joined by NUL, as 32 lower-case hex digits.
std::string deterministicGeneratedName(const std::vector<std::string>& parts);
// The path of a URL, "" when it does not parse.
std::string urlPath(std::string_view url);
// The lower-cased extension (with its dot) of the last path element, "" when none.
std::string urlPathExtension(std::string_view path);

// The sniffed type of the file's first 512 bytes; the header's type (without parameters) when
// sniffing gives nothing or "application/octet-stream".
Result<std::string> detectFileMIME(const std::string& path, std::string_view contentType);
// The expected extension, else the type's, else the URL path's, else the label's default.
std::string normalizedGeneratedExtension(std::string_view expected, std::string_view mediaType,
                                         std::string_view urlPath, std::string_view label);

struct GeneratedStore {
  std::string aiBridgeDir;  // <base>/ai_bridge, absolute
};

// Writes bytes as <kind>-<32 hex><ext> (".bin" without an extension; kind "outputs" when blank).
Result<std::string> writeGeneratedFile(const GeneratedStore& store, std::string_view appId, std::string_view kind,
                                       std::string_view extension, std::string_view bytes);

// A non-empty regular file under <base>/ai_bridge/generated (any app's folder), as an absolute
// path; "" for anything else.
std::string acceptManagedGeneratedPath(const GeneratedStore& store, std::string_view path);

struct DownloadRequest {
  const AIInvocation* invocation = nullptr;
  std::string expectedExtension;
  int64_t limit = 0;
  std::string label;
};

struct DownloadedOutput {
  std::string path;
  int64_t size = 0;
  std::string mediaType;
};

// Fetches a result URL into the store under a name fixed by the seed and the URL. The bearer
// key goes only to the provider's origin; a host on a non-public address is refused unless the
// provider's own base URL is on one. A non-empty file of that name already there is answered
// without a request.
Result<DownloadedOutput> downloadGeneratedOutput(const GeneratedStore& store, const CancelToken& cancel,
                                                 std::string_view kind, std::string_view seed, std::string_view url,
                                                 const DownloadRequest& request);

}  // namespace quarnel::ai_bridge
