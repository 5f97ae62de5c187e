// Installing the speech connector's managed runtime from a recipe: a JSON record that pins
// the source archive, every file of the model snapshot and the Python dependency list by
// digest. The program carries no recipe of its own (the pins of a real one are made where
// the hosts can be reached); the user points QUARNEL_TTS_RUNTIME_RECIPE at one, and without
// it the installer refuses before anything is written. Everything is assembled in an
// ".installing-" folder beside the runtime and moved into place by one rename at the end,
// so a failed or cancelled install leaves an earlier runtime as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

// The variable naming the recipe file.
inline constexpr const char* kTTSRuntimeRecipeEnv = "QUARNEL_TTS_RUNTIME_RECIPE";
// What the connector list says of the speech connector's Install when no recipe is named.
inline constexpr const char* kTTSInstallUnavailableNoRecipe = "runtime-recipe-missing";

// One downloaded piece: where from, its exact size and its SHA-256 (64 hexadecimal digits).
struct canvasTTSRuntimeDownload {
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
};
// One file of the model snapshot: a clean relative path inside "model".
struct canvasTTSRuntimeModelFile {
  std::string Path;
  canvasTTSRuntimeDownload Download;
};

// The recipe: {runtimeVersion, repositoryCommit, modelRevision, source {url, size, sha256},
// model {files [{path, url, size, sha256}]}, requirementsLock, indexUrl}.
struct canvasTTSRuntimeRecipe {
  std::string RuntimeVersion;
  std::string RepositoryCommit;
  std::string ModelRevision;
  // A tar.gz of the checkout at the pinned commit, with third_party/Matcha-TTS, under one
  // top folder.
  canvasTTSRuntimeDownload Source;
  // The model snapshot's files, "cosyvoice3.yaml" among them.
  std::vector<canvasTTSRuntimeModelFile> ModelFiles;
  // The text of requirements.lock: every requirement pinned with --hash=sha256:.
  std::string RequirementsLock;
  // The package index pip installs from: https, or http to a loopback host.
  std::string IndexURL;
};

// Decodes and checks a recipe: a pin that differs from the program's fails with
// "TTS 运行环境配方与内置版本不一致"; every other fault with "TTS 运行环境配方无效: " and the
// reason.
Result<canvasTTSRuntimeRecipe> parseCanvasTTSRuntimeRecipe(const json& value);

// The recipe file to use: the path set for tests when set, else QUARNEL_TTS_RUNTIME_RECIPE
// trimmed ("" when neither).
std::string ttsRuntimeRecipePath();
// Tests: a process-wide recipe path in place of the variable (none: the variable again).
void setTTSRuntimeRecipePathForTest(std::optional<std::string> path);

struct ttsRuntimeInstallOptions {
  std::string connectorsDir;  // the connector manager's folder
  std::string caFile;         // certificate authorities for the downloads; "": the system's
};

// The installer of driver "cosyvoice3". Without a recipe fails at once with
// "TTS Connector 暂不支持 <os>/<arch>"; else downloads, unpacks and installs as the recipe
// says, logging each step and every line of the commands it runs, and leaves a runtime that
// passes the integrity test.
Status installTTSRuntime(const CancelToken& cancel, const std::function<void(std::string)>& log,
                         const ttsRuntimeInstallOptions& options);

}  // namespace quarnel::connectors
