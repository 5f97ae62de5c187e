// Packing a project folder into the payload's ZIP archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "packages/archive/temp_dir.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

struct PayloadArchive {
  TempDir dir;       // "quarnel-qnapp-pack-*", owned by the caller from here on
  std::string path;  // <appId>.payload.zip inside it
  std::string sha256;
  uint64_t size = 0;
  Manifest manifest;  // with the version override applied
};

// Reads and parses the project's app.json ("读取 app.json 失败: …"; the parser's errors
// unchanged), applies a version override that differs from the manifest's version (the
// archived app.json is then the re-encoded manifest; otherwise the file's bytes unchanged),
// and writes every file and folder below the project in lexical order, except the project's
// own qnapp.build.json and what the packaging policy leaves out (a left-out folder with all
// below it). Folders are stored as "<path>/" entries; files are deflated with their
// modification time and mode. A symbolic link fails with "不支持将符号链接打包进应用: <path>",
// any other file that is not a regular file with "不支持将特殊文件打包进应用: <path>". The
// token is checked at every step of the walk and before every read of file data; a done
// token ends the packing with its error. On failure nothing is left behind.
Result<PayloadArchive> createPayloadZipContext(const CancelToken& token, const std::string& projectDir,
                                               std::string_view versionOverride);

}  // namespace quarnel::packages
