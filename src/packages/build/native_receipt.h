// What ties a compiled release tree to the project it was built from: the source fingerprint
// (one digest over the project's packable files) and the receipt qnapp.native.json at the
// tree's root (app, version, platform, fingerprint and a digest for every file of the tree).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "packages/json_record.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

inline constexpr const char* kQNAppNativeReceiptFile = "qnapp.native.json";

// qnapp.native.json.
struct qnappNativeReceipt {
  int64_t schemaVersion = 0;  // 1
  std::string appId;
  std::string version;
  std::string sourceSha256;
  PlatformSpec platform;
  std::optional<WebRuntimeSpec> web;    // the tree's runtime.web as its app.json holds it
  std::map<std::string, std::string> files;  // "/"-separated path to the file's digest
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("schemaVersion", s.schemaVersion, kAlways);
    v("appId", s.appId, kAlways);
    v("version", s.version, kAlways);
    v("sourceSha256", s.sourceSha256, kAlways);
    v("platform", s.platform, kAlways);
    v("web", s.web, kAlways);
    v("files", s.files, kNonNull);
  }
};

// The lower-case hex SHA-256 over the project's files that packages carry, plus its
// qnapp.build.json, leaving out ".qnbuild" files and the root qnapp.native.json: for each
// file in byte order of its normalised path, "<path>\0<file digest>\n". Links are never
// followed; a link or special file that is not left out fails with "源码指纹不支持符号链接或
// 特殊文件: <path>" (a FIFO is never opened for reading). Walk and read failures unchanged.
Result<std::string> qnappSourceFingerprint(const std::string& projectDir);

// The lower-case hex SHA-256 of the file's bytes, streamed.
Result<std::string> qnappFileDigest(const std::string& path);

// The digest of every file of a release tree by its path from the root, except the root's
// qnapp.native.json; hidden files count. Anything else that is not a regular file fails with
// "平台产物只能包含普通文件: <path>".
Result<std::map<std::string, std::string>> nativeReleaseHashes(const std::string& treeRoot);

// Writes <treeRoot>/qnapp.native.json for the tree as it is now: indented by two spaces with
// one final line feed, mode 0644, through a temporary file renamed over any earlier one.
// The manifest must declare runtime.web.
Status writeQNAppNativeReceipt(const std::string& treeRoot, std::string_view sourceSha256, std::string_view os,
                               std::string_view arch, const Manifest& manifest);

}  // namespace quarnel::packages
