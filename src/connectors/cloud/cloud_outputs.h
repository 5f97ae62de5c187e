// Saving one product of a cloud request job's stored answer as a new Canvas file: a download
// URL, base64 or hexadecimal text, plain text, a JSON value or the whole body. The save runs
// as a job on the queue of the service that answered; the manager's starter
// (canvasConnectorManager::startCloudSaveOutput) lives in cloud_outputs.cpp.
//
// A product is checked against the target's extension before it is written, written once to
// a temporary file beside the target and published by a hard link that never replaces an
// existing file. Downloads go only to HTTPS hosts on the public network (or to the service's
// own host), never with the service's token.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "connectors/compute/comfyui_network.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

// The arguments of save_output, in the order their request hash encodes them.
struct cloudSaveOutputInput {
  std::string SourceJobID;     // "sourceJobId": the program's own request job
  std::string Pointer;         // "pointer": JSON Pointer into the body; empty: the whole body
  std::string Encoding;        // "encoding": binary, json, text, base64, hex or url
  std::string Path;            // "path": Canvas-relative target with extension
  std::string IdempotencyKey;  // "idempotencyKey"
};

// Decodes the save_output tool's arguments (absent keys stay empty).
Result<cloudSaveOutputInput> cloudSaveOutputInputFromJSON(std::string_view arguments);

// The largest product one save holds in memory and writes: 512 MiB.
inline constexpr int64_t kCloudMaxOutputBytes = 536870912;
// The whole exchange of one product download.
inline constexpr std::chrono::milliseconds kCloudDownloadTimeout{300000};

// The request hash of a save: lower-case hexadecimal SHA-256 of the compact JSON of the
// arguments as passed, keys in the record's order.
std::string cloudSaveRequestHash(const cloudSaveOutputInput& input);

// What a download may be given besides its URL (the manager fills it; tests lower the bound).
struct cloudDownloadOptions {
  std::chrono::milliseconds timeout = kCloudDownloadTimeout;
  int64_t maxBytes = kCloudMaxOutputBytes;
  std::string caFile;              // certificate authorities in place of the system's (tests)
  canvasComputeResolver resolver;  // empty: the system resolver
};

// Downloads one product file named by a service's answer. The URL needs a host and neither
// user information nor a fragment ("返回的下载 URL 无效"); it must be HTTPS, or plain HTTP to
// exactly the host and port the source request (source.CloudRequestURL) reached over plain
// HTTP ("产物下载须使用 HTTPS"). Unless host and port are the source request's, every address
// of the host must be public (no loopback, private, link-local, unspecified, shared or
// multicast address): "产物下载地址指向本机或内网，仅允许服务自身主机", refused before any
// connection. The connection goes only to the addresses looked up here, without a proxy; no
// header of the service is sent and no redirect is followed. A status other than 200 fails
// with "产物下载 HTTP <status>；临时 URL 可能已过期，请重新查询远端任务", a declared length
// above the bound with "产物超过 512 MB" before any body byte, a longer body or a broken read
// with "产物下载中断或超过 512 MB", any other transport failure or the time-out with
// "产物下载失败，未重复提交生成请求". An ended token gives its own error.
Result<std::string> cloudDownloadOutput(const CancelToken& cancel, std::string_view url,
                                        const canvasConnectorJobMetadata& source,
                                        const cloudDownloadOptions& options = {});

// Judges whether the bytes are what the Canvas-relative path's extension claims and describes
// them: path, size, kind, media type, SHA-256 and, for images, width and height. Empty or
// larger than maxBytes: "产物为空或超过 512 MB"; content not matching a known extension:
// "返回文件类型与目标扩展名不符或文件内容无效"; any other extension, or none:
// "不支持此产物扩展名；请使用图片、音视频、3D、ZIP、JSON 或文本格式".
Result<CanvasConnectorJobOutput> cloudOutputInfo(std::string_view relativePath, std::string_view bytes,
                                                 int64_t maxBytes = kCloudMaxOutputBytes);

// Writes the bytes to a new file of the call's project (folders made 0755, the file 0644)
// and returns its one output record. The token is tested once more just before the final
// link; an existing target (identical content included) or a failed link gives
// "目标文件已存在或无法保存，请使用新的 Canvas 相对路径". The temporary file goes on every path.
Result<std::vector<CanvasConnectorJobOutput>> cloudWriteOutput(const CancelToken& cancel, std::string_view targetPath,
                                                               std::string_view bytes,
                                                               const CanvasConnectorToolCallContext& project,
                                                               int64_t maxBytes = kCloudMaxOutputBytes);

}  // namespace quarnel::connectors
