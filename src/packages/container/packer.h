// Packing a project folder into a signed .qnapp file: the optional source-protection build,
// the payload archive (checked against the import limits), scrambling or encryption, the
// signed header and meta, and a write that replaces the output only with a container that
// was read back and verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/secret_bytes.h"
#include "packages/build/build_records.h"

namespace quarnel::packages {

struct QNAppPackRequest {
  std::string sourceDir;
  std::string outputPath;
  SecretBytes privateKey;  // 64 bytes: seed then public key; wiped when the request goes
  std::string signingKeyId;
  std::string publisher;
  std::chrono::system_clock::time_point createdAt{};  // the zero time means now
  std::string versionOverride;
  std::string importPassword;  // empty: scrambled payload
  QNAppBuildOptions buildOptions;
  ~QNAppPackRequest() { WipeBytes(importPassword); }
  QNAppPackRequest() = default;
  QNAppPackRequest(QNAppPackRequest&&) = default;
  QNAppPackRequest& operator=(QNAppPackRequest&&) = default;
};

struct QNAppPackResult {
  std::string appId;
  std::string name;
  std::string version;
  std::string outputPath;
  std::string payloadSha256;  // of the archive, before scrambling or encryption
  std::string packageSha256;
  std::string signingKeyId;
  int64_t packageBytes = 0;
  std::map<std::string, int64_t> stageDurations;  // milliseconds
  bool encrypted = false;
  QNAppPackMode mode;
  std::optional<QNAppBuildInfo> build;
  int64_t packagedFiles = 0;
  int64_t packagedBytes = 0;
};

// Packs, signs, writes, re-reads and verifies, then renames over the output. Progress:
// "package", "encrypt" (with a password), "sign", "write", "verify". Runs under the build
// options' context with a 30-minute deadline; a done context ends it with the context's
// error. On every exit the temporary container, the payload folder and the build folder are
// removed, in that order; a failed pack leaves the output path untouched.
Result<QNAppPackResult> PackQNApp(QNAppPackRequest request);

}  // namespace quarnel::packages
