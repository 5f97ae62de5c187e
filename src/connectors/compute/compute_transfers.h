// Files between the Canvas and a ComfyUI server: uploads of input files (checked by kind and
// size, streamed), downloads of outputs (free space, size, declared and sniffed type, image
// header, SHA-256 on the way) and publishing a finished file without replacing another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "connectors/compute/comfyui_client.h"
#include "connectors/connector_jobs.h"

namespace quarnel::connectors {

// The server input path ("subfolder/name") of an uploaded image (PNG, JPEG, GIF, BMP, TIFF,
// WebP; at most 256 MiB).
Result<std::string> uploadImage(const canvasComfyUIClient& client, const CancelToken& cancel, const std::string& path,
                                std::string_view jobID);
// The same for audio the output type table accepts (at most 2 GiB).
Result<std::string> uploadAudio(const canvasComfyUIClient& client, const CancelToken& cancel, const std::string& path,
                                std::string_view jobID);
// Any file, streamed as the "image" part of a POST "/upload/image" form named
// "quarnel-<job><ext>" with type=input and subfolder=quarnel/<job>; more than `limit` bytes
// fails with `tooLargeMessage`.
Result<std::string> uploadInputFile(const canvasComfyUIClient& client, const CancelToken& cancel,
                                    const std::string& path, std::string_view jobID, int64_t limit,
                                    std::string_view tooLargeMessage);

// Fetches one output through "/view" into `filename` (one safe element) of the folder open at
// `dirfd` (shown as `absDir`, `relDir` in the project) and describes it; the file is written
// and published through that handle only; on any failure nothing is left at the target.
Result<CanvasConnectorJobOutput> downloadOutput(const canvasComfyUIClient& client, const CancelToken& cancel,
                                                std::string_view relDir, const std::string& absDir, int dirfd,
                                                const std::string& filename, std::string_view subfolder,
                                                std::string_view folderType, std::string_view kind);

// Whether content fits an output kind ("image", "video", "audio", "model3d", "file") and its
// MIME type: the sniffed type, the lower-cased extension with its dot and the first bytes.
std::pair<std::string, bool> canvasComputeOutputType(std::string_view kind, std::string_view sniffed,
                                                     std::string_view ext, std::string_view head);

// Bytes an unprivileged process may still use on the volume holding the path (statvfs).
Result<int64_t> canvasComputeAvailableDiskBytes(const std::string& path);

// Hard-links the temporary file to the target name. An existing target with the expected
// SHA-256 counts as published; another regular file fails with "产物目标文件已存在且内容不同",
// anything else at the name with "产物目标不是普通文件". Never replaces the target.
Status publishComputeFile(const std::string& tempPath, const std::string& target, std::string_view expectedSHA256);
// The same between two names of the folder open at `dirfd` (shown as `shownDir`): the link,
// the look at an existing target and its digest all act on that handle.
Status publishComputeFileAt(int dirfd, const std::string& shownDir, const std::string& tempName,
                            const std::string& targetName, std::string_view expectedSHA256);

// The free space a download needs: its length plus the reserve, or the reserve alone when
// the length is unknown or below 1.
int64_t canvasComputeDownloadNeed(int64_t contentLength, int64_t reserve);

// The size bound of an output kind.
int64_t canvasComputeOutputLimit(std::string_view kind);

}  // namespace quarnel::connectors
