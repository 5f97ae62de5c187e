// The file operations behind the video connector's project tools: where a project lies in
// the Canvas, a new project's starter files (never written over anything), the listing of a
// project with digests, batches of writes, deletes and moves under digest preconditions with
// roll back, and the import of Canvas files and speech media packages into the project. Also
// the writers that publish a new file without ever replacing one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

inline constexpr const char* kRemotionConnectorID = "remotion";
inline constexpr const char* kRemotionDefaultProjectDirectory = "video/remotion";
inline constexpr size_t kRemotionApplyMaxOperations = 200;
inline constexpr uint64_t kRemotionApplyMaxContentBytes = 16ull << 20;
inline constexpr size_t kRemotionInspectMaxFiles = 2000;
inline constexpr uint64_t kRemotionInspectMaxHashBytes = 16ull << 20;
inline constexpr uint64_t kRemotionAssetMaxBytes = 4ull << 30;

// A Remotion project: its Canvas-relative path and its absolute folder (which need not exist).
struct canvasRemotionWorkspace {
  std::string relativePath;
  std::string absolutePath;
};
// The trimmed requested folder ("video/remotion" when empty) resolved in the call's project;
// the project root itself is refused.
Result<canvasRemotionWorkspace> remotionWorkspace(const CanvasConnectorToolCallContext& project,
                                                  std::string_view requested);

// The seven starter files: project-relative path and text, in byte order of paths.
const std::vector<std::pair<std::string, std::string>>& remotionStarterFiles();

// {ok, projectDirectory, entryPoint, files}; PROJECT_ALREADY_EXISTS when any starter path is
// taken (nothing written).
Result<ordered_json> remotionProjectInit(const CanvasConnectorToolCallContext& project, std::string_view directory);
// {ok, projectDirectory, files: [{path, size, sha256}]}, node_modules, .git and output skipped.
Result<ordered_json> remotionProjectInspect(const CanvasConnectorToolCallContext& project, std::string_view directory);

struct canvasRemotionProjectOperation {
  std::string Op;
  std::string Path;
  std::string Destination;
  std::string Content;
  std::string ExpectedSHA256;
};
// Decodes one element of `operations` ({op, path, destination, content, expectedSha256}).
Result<canvasRemotionProjectOperation> canvasRemotionProjectOperationFromJSON(const json& value);
// Validates the whole batch, then applies it, rolling every change back on a failure;
// {ok, projectDirectory, applied}.
Result<ordered_json> remotionProjectApply(const CanvasConnectorToolCallContext& project, std::string_view directory,
                                          const std::vector<canvasRemotionProjectOperation>& operations);
// Copies a Canvas file (or a "quarnel.media.v1" package: its audio, its captions, then the
// manifest) into the project; {ok, kind, projectDirectory, imported: [{source, path, publicPath}]}.
Result<ordered_json> remotionAssetImport(const CanvasConnectorToolCallContext& project, std::string_view directory,
                                         std::string_view sourcePath, std::string_view destinationDirectory);

// Gives a finished temporary file the name `target` by a hard link, never replacing what is
// there (HASH_PRECONDITION_REQUIRED "目标文件已存在，拒绝无哈希覆盖"), then removes the temporary name.
Status commitCanvasConnectorNewFile(const std::string& tempPath, const std::string& target);
// Creates the file with the bytes only when nothing is at the path.
Status writeCanvasConnectorNewFile(const std::string& path, std::string_view bytes, unsigned mode);
// Copies a file of at most 4 GiB ("资产超过 4 GiB") to a target that must not exist.
Status copyCanvasConnectorFile(const std::string& source, const std::string& target);

}  // namespace quarnel::connectors
