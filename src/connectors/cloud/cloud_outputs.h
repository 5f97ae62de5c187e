// Saving one product of a cloud request job's stored answer as a new Canvas file: a download
// URL, base64 or hexadecimal text, plain text, a JSON value or the whole body. The save runs
// as a job on the queue of the service that answered; the manager's starter
// (canvasConnectorManager::startCloudSaveOutput) lives in cloud_outputs.cpp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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

}  // namespace quarnel::connectors
