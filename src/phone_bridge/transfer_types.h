// The records of resumable transfers: a transfer as the phone and the interface see it, the
// same with its storage fields as kept in "<id>.transfer.json", a batch as kept in
// "<id>.batch.json" and as shown, the coded errors of the transfer routes, and the small
// rules shared by every transfer operation (identifiers, times, the resume-token hash).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "phone_bridge/files.h"

namespace quarnel::phone_bridge {

// Chunk length of uploads; every committed count is 0, a multiple of it or the size.
inline constexpr int64_t kTransferChunkBytes = 8388608;
// Largest JSON body of a transfer route.
inline constexpr size_t kTransferJSONBodyLimit = 8388608;
inline constexpr size_t kTransferMaxBatchFiles = 10000;
// A batch lists its files and at most one bundle.
inline constexpr size_t kTransferMaxBatchTasks = 10001;

struct PhoneBridgeTransfer {
  std::string id;
  std::string batchId;
  std::string direction;  // "upload", "download" or "bundle"
  std::string name;
  std::string mimeType;
  int64_t size = 0;
  int64_t committedBytes = 0;
  std::string state;
  std::string fileId;
  int64_t lastModified = 0;
  std::string fingerprint;
  std::string sha256;
  std::string errorCode;
  std::string errorMessage;
  std::string createdAt;
  std::string updatedAt;
  std::string downloadUrl;  // never stored
  bool historyCleared = false;

  ordered_json toJSON() const;
};

// One transfer as stored: the public keys at the top level, then the storage fields.
struct phoneTransferDisk {
  PhoneBridgeTransfer t;
  std::string partPath;
  std::string finalPath;
  std::optional<PhoneBridgeFile> file;
  std::vector<std::pair<int64_t, int64_t>> ranges;

  ordered_json toJSON() const;
  // Fails on anything but an object and on a known key of the wrong type.
  static Result<phoneTransferDisk> fromJSON(const json& j);
};

struct phoneTransferBatchDisk {
  std::string id;
  std::string direction;
  std::string sessionId;
  std::string targetAppId;
  std::string senderName;
  std::string senderType;
  std::string requestId;
  std::string tokenHash;
  std::string manifestHash;
  std::string createdAt;
  std::vector<std::string> taskIds;

  ordered_json toJSON() const;
  static Result<phoneTransferBatchDisk> fromJSON(const json& j);
};

// A batch as shown, computed on demand.
struct PhoneBridgeTransferBatch {
  std::string id;
  std::string direction;
  std::string createdAt;
  std::string updatedAt;
  int fileCount = 0;
  int64_t size = 0;
  int64_t committedBytes = 0;
  int completedFiles = 0;
  std::string resumeToken;
  bool currentSession = false;

  ordered_json toJSON() const;
};

struct PhoneBridgeTransferBatchResult {
  PhoneBridgeTransferBatch batch;
  std::vector<PhoneBridgeTransfer> transfers;

  ordered_json toJSON() const;
};

// The body of the control and rebind routes and the desktop's control request.
struct PhoneBridgeTransferControlRequest {
  std::string transferId;
  std::string batchId;
  std::string action;  // "pause", "resume", "retry", "cancel" or "rebind"
  std::string resumeToken;

  // Null reads as an empty request; a known key of the wrong type fails.
  static Result<PhoneBridgeTransferControlRequest> fromJSON(const json& j);
};

// A listing's arguments as the desktop interface sends them.
struct PhoneBridgeGetTransfersRequest {
  std::string batchId;
  std::vector<std::string> transferIds;
  int64_t offset = 0;
  int64_t limit = 0;
  bool activeFirst = false;

  // Null reads as an empty request; a known key of the wrong type fails.
  static Result<PhoneBridgeGetTransfersRequest> fromJSON(const json& j);
};

// One page of a listing: the listed batches (newest first), the page of transfers, how many
// passed the filters, whether more follow, and how many finished ones are shown.
struct PhoneBridgeTransferPage {
  std::vector<PhoneBridgeTransferBatch> batches;
  std::vector<PhoneBridgeTransfer> transfers;
  int64_t total = 0;
  bool hasMore = false;
  int64_t completedCount = 0;

  ordered_json toJSON() const;
};

// The ids a clearing of the history took (ascending) and their count.
struct PhoneBridgeClearCompletedResult {
  std::vector<std::string> clearedIds;
  int64_t clearedCount = 0;

  ordered_json toJSON() const;
};

// One file the phone announces.
struct PhoneBridgeTransferFileInput {
  std::string name;
  int64_t size = 0;
  std::string mimeType;
  int64_t lastModified = 0;
  std::string fingerprint;

  ordered_json toJSON() const;
};

// The body of a batch creation (the phone's upload, the desktop's download).
struct PhoneBridgeCreateTransferBatchRequest {
  std::string sessionId;
  std::string requestId;
  std::string direction;
  std::vector<PhoneBridgeTransferFileInput> files;
  std::vector<std::string> fileIds;
  std::vector<std::string> sourcePaths;

  // Null reads as an empty request; a known key of the wrong type fails.
  static Result<PhoneBridgeCreateTransferBatchRequest> fromJSON(const json& j);
};

// The coded error of the transfer table, keeping its status.
Error transferError(std::string code, int status, std::string message);
// {"code", "error"} with the error's status, or "TRANSFER_IO_ERROR" and 500 with its text.
void writeTransferError(net::ResponseWriter& w, const Error& err);
// The code a failure records in a transfer: the coded error's, else "TRANSFER_IO_ERROR".
std::string transferErrorCode(const Error& err);

// 1 to 100 characters, each an ASCII letter, a digit, "-" or "_".
bool validTransferID(std::string_view id);
// Lower-case hexadecimal SHA-256 of the text.
std::string transferTokenHash(std::string_view text);
// The stored time form: UTC, up to nine fraction digits with trailing zeros dropped, "Z".
std::string transferNow(Clock& clock);
// The one order of stored transfer times: as instants (a text that does not parse counts
// as older than any that does), equal instants by their text. Comparing the texts as they
// stand would put "...:05Z" after "...:05.5Z".
bool transferTimeLess(std::string_view a, std::string_view b);
// Whether `s` is one of the listed words (a transfer's state or direction).
bool oneOf(std::string_view s, std::initializer_list<std::string_view> list);
// Whether the text is exactly 64 hexadecimal digits (either case), i.e. decodes to 32 bytes.
bool isSHA256Hex(std::string_view text);
// A download that failed only because its connection broke; it stays downloadable.
bool retryableDownloadFailure(const PhoneBridgeTransfer& t);

}  // namespace quarnel::phone_bridge
