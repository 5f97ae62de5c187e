// Staged files: the record of one file handed to the host before a job or a feature uses
// it, and the request that stages one, with their JSON forms.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace quarnel::job_model {

// One staged file, returned to callers and stored in the ledger as JSON with the keys in
// this order.
struct StagedFile {
  std::string id;         // "id": "file-" and 32 lower-case hexadecimal digits
  std::string appId;      // "appId": the owning app, untrimmed
  std::string name;       // "name": the last path element of the file name
  std::string path;       // "path": absolute path of the staged copy
  int64_t size = 0;       // "size": bytes of the staged copy, from the file system
  std::string mime;       // "mime", omitted when empty
  std::string sha256;     // "sha256", omitted when empty: 64 lower-case hex digits
  std::string createdAt;  // "createdAt": local RFC 3339 time of staging
  bool operator==(const StagedFile&) const = default;
};
void to_json(ordered_json& j, const StagedFile& f);
void to_json(json& j, const StagedFile& f);
void from_json(const json& j, StagedFile& f);

// The argument of Stage, as the interface sends it.
struct StageFileRequest {
  std::string appId;       // "appId": required
  std::string name;        // "name": may be empty when sourcePath is given
  std::string dataBase64;  // "dataBase64": standard Base64, optionally as a data URL
  std::string sourcePath;  // "sourcePath": a file to copy; wins over dataBase64
  std::string mime;        // "mime": wins over every detection
};
void to_json(ordered_json& j, const StageFileRequest& r);
void from_json(const json& j, StageFileRequest& r);

// Purposes kept in the ledger's purpose column.
inline constexpr const char* kPurposeUserStaged = "user-staged";
inline constexpr const char* kPurposeNotificationSchedule = "notification-schedule";
inline constexpr const char* kPurposeTaskArtifact = "task-artifact";

}  // namespace quarnel::job_model
