// File records of the bridge and the rules around them: the record and its JSON form, the
// send task and the download item, name cleaning and unique names in the receive folder,
// type classes, the accept-type test of a session, and the identity of a file on disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::phone_bridge {

inline constexpr std::string_view kPhoneBridgeFileURIPrefix = "quarnel://phone-bridge/files/";
// Largest content read whole into memory: base64 data, ReadFile, one legacy upload part.
inline constexpr int64_t kPhoneBridgeWholeFileLimit = 209715200;
// Largest body of the legacy multipart upload.
inline constexpr int64_t kPhoneBridgeLegacyUploadLimit = 419430400;
// Content of the multipart upload held in memory; the rest goes to temporary files.
inline constexpr size_t kPhoneBridgeUploadMemoryBytes = 8388608;
// The receive folder's staging folder and the names of the upload's temporary files.
inline constexpr std::string_view kPhoneBridgeStagingDirName = ".quarnel-transfers";
inline constexpr std::string_view kPhoneBridgeUploadTempPrefix = "quarnel-upload-";
// Files received whole (uploads, texts, links) are written in the receive folder under a name
// of this prefix and renamed to their own name once complete; cleaned names never begin with
// a dot, so no received file can take such a name. A kill leaves at most such a file, which
// the bridge removes at its next start once it is old enough not to be another writer's.
inline constexpr std::string_view kPhoneBridgeReceiveTempPrefix = ".quarnel-upload-";
inline constexpr std::chrono::seconds kPhoneBridgeReceiveTempAge{600};

// Reads a stream of content: up to n bytes into buf, 0 at the end.
using PhoneBridgeReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

struct PhoneBridgeFile {
  std::string id;
  std::string name;
  std::string type;
  std::string mimeType;
  int64_t size = 0;
  std::string source;
  std::string sourceType;
  std::string targetAppId;
  std::string uri;
  std::string realPath;
  std::string createdAt;
  bool sentToPhone = false;
  bool sentToApp = false;
  std::string previewDataURL;
  bool externalSource = false;
  int64_t sourceModifiedNS = 0;
  std::string sourceIdentity;
  std::string sha256;

  // Keys in the record's order; the optional ones left out when empty.
  ordered_json toJSON() const;
  // Reads the keys present (wrong types are taken as absent).
  static PhoneBridgeFile fromJSON(const json& j);
};

struct PhoneBridgeSendTask {
  std::string taskId;
  std::string sessionId;
  std::vector<std::string> fileIds;
  std::string status;  // "pending", then "downloaded"
  std::string createdBy;
  std::string createdAt;
  std::string expiresAt;
  std::string downloadedAt;

  ordered_json toJSON() const;
};

struct phoneBridgeDownloadItem {
  std::string fileId;
  std::string name;
  std::string mimeType;
  int64_t size = 0;
  std::string downloadUrl;
  std::string previewUrl;
  std::string createdAt;
  std::string type;
  bool historyCleared = false;

  ordered_json toJSON() const;
};

// A coded failure carrying an HTTP status ("FILE_TOO_LARGE_USE_PATH", 413). As an Error it
// keeps the code and the message, and the status travels with it through wrapping.
struct phoneTransferError {
  std::string code;
  std::string message;
  int status = 500;
  Error toError() const;
};
// The coded error anywhere in the chain, with its status; none for other errors.
std::optional<phoneTransferError> asPhoneTransferError(const Error& err);
// The status a coded error carries (413 for the size codes made without one), else 0.
int phoneBridgeErrorStatus(const Error& err);

// Drops the invisible format characters first (the bidirectional controls U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069 and U+061C, U+FEFF, zero-width space, the invisible operators
// and the deprecated format controls; not the joiners), then trims, maps "/\:*|" to "-", drops "?\"<>", turns line breaks into spaces, collapses
// white space and strips leading and trailing dots and spaces; a NUL is dropped too. May
// give "".
std::string sanitizePhoneBridgeFileName(std::string_view name);

// The first free path for `name` in `folder`: the name, then "<stem>-2<ext>" up to 5000
// ("无法生成唯一文件名" after). A name with anything at it, a dangling link included, is
// taken.
Result<std::string> uniquePhoneBridgeFilePath(const std::string& folder, const std::string& name);

// "image", "video", "audio", "doc", "archive" or "other".
std::string classifyPhoneBridgeFile(std::string_view name, std::string_view mimeType);

// Whether a session with these accept types takes a file of this MIME type and name.
bool phoneBridgeAcceptsUpload(std::string_view mimeType, std::string_view name,
                              const std::vector<std::string>& acceptTypes);

// "<dev>:<ino>" in decimal.
std::string phoneBridgeSourceIdentity(dev_t dev, ino_t ino);

// The record time form: UTC, nanoseconds with trailing zeros dropped, "Z".
std::string phoneBridgeRecordTime(SystemTime t);

}  // namespace quarnel::phone_bridge
