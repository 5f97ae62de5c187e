/*
 * Builds the payload ZIP from a project folder. createPayloadZipContext settles the manifest
 * first, then has an ArchiveWriter walk the tree into a file in a new temporary folder, and
 * digests that file once it is closed. The folder passes to the caller only after the digest has
 * succeeded, so earlier failures delete it.
 */
#include "packages/container/payload_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/package_files.h"
#include "packages/container/zip_writer.h"
#include "packages/manifest/validate.h"

namespace quarnel::packages {

namespace {

// Call Open, then Walk(""), then Close. The token is held by reference and must outlive the
// writer.
class ArchiveWriter {
 public:
  ArchiveWriter(const CancelToken& token, std::string projectDir, std::string manifestBytes)
      : token_(token), root_(std::move(projectDir)), manifestBytes_(std::move(manifestBytes)), zip_(token) {}

  Status Open(const std::string& path) { return zip_.Open(path); }

  // Walks the folder `rel` ("" for the project itself), its entries in lexical order.
  Status Walk(const std::string& rel) {
    if (token_.Done()) return Fail(token_.Err());
    const std::string dirPath = rel.empty() ? root_ : path::Join({root_, rel});
    DIR* d = ::opendir(dirPath.c_str());
    if (d == nullptr) return Fail(Error::System("open", dirPath, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared first and saved before closedir can overwrite it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return Fail(Error::System("readdirent", dirPath, readErr));
    // readdir gives no fixed order, so sorting makes the entry order repeatable. Names compare
    // bytewise: "B.txt" comes before "a.txt".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (token_.Done()) return Fail(token_.Err());
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      const std::string childPath = path::Join({root_, childRel});
      // lstat describes a link itself; stat would follow it and hide it from the symlink check
      // below.
      struct stat st{};
      if (::lstat(childPath.c_str(), &st) != 0) return Fail(Error::System("lstat", childPath, errno));
      // Compared with the path relative to the project, so "sub/qnapp.build.json" is not caught
      // here. Both skips come before the type checks, so a skipped symlink is no error.
      if (childRel == "qnapp.build.json") continue;
      if (shouldSkipQNAppProjectPath(childRel)) continue;  // a folder with everything below it
      if (S_ISLNK(st.st_mode)) return Fail(Error(fmt::format("不支持将符号链接打包进应用: {}", childRel)));
      if (S_ISDIR(st.st_mode)) {
        // The folder's own entry precedes those of its contents.
        if (auto s = zip_.AddDirectory(childRel, st); !s) return s;
        if (auto s = Walk(childRel); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("不支持将特殊文件打包进应用: {}", childRel)));
      // Only the top-level manifest takes the prepared bytes, which may carry the overridden
      // version; an app.json deeper down is packed as an ordinary file.
      if (childRel == "app.json") {
        if (auto s = zip_.AddBuffer(childRel, manifestBytes_, st); !s) return s;
      } else if (auto s = zip_.AddFile(childRel, childPath, st); !s) {
        return s;
      }
    }
    return Ok();
  }

  Status Close() { return zip_.Close(); }

 private:
  const CancelToken& token_;
  const std::string root_;
  const std::string manifestBytes_;  // the archived app.json; libzip reads it at Close
  // Declared last and so destroyed first, while the manifest buffer it refers to still exists.
  ZipFileWriter zip_;
};

}  // namespace

Result<PayloadArchive> createPayloadZipContext(const CancelToken& token, const std::string& projectDir,
                                               std::string_view versionOverride) {
  auto text = ReadFile(path::Join({projectDir, "app.json"}));
  if (!text) return Fail(Error::Wrap("读取 app.json 失败: ", text.error()));
  auto manifest = ParseManifest(*text);
  if (!manifest) return Fail(manifest.error());
  std::string manifestBytes = std::move(*text);
  const std::string version = TrimSpace(versionOverride);
  // Re-encoding could change the formatting, so a blank or equal override keeps the file's bytes.
  // With version "1.2.0", an override of " 1.2.0 " changes nothing.
  if (!version.empty() && version != manifest->version) {
    manifest->version = version;
    auto bytes = marshalManifestBytes(*manifest);
    if (!bytes) return Fail(bytes.error());
    manifestBytes = std::move(*bytes);
  }

  auto dir = TempDir::Make("quarnel-qnapp-pack-");
  if (!dir) return Fail(dir.error());
  PayloadArchive out;
  out.path = path::Join({dir->path(), manifest->appId + ".payload.zip"});
  {
    ArchiveWriter writer(token, projectDir, std::move(manifestBytes));
    if (auto st = writer.Open(out.path); !st) return Fail(st.error());
    Status walked = writer.Walk("");
    if (!walked) return Fail(walked.error());
    // The archive must be closed before it is digested, because libzip writes it out at that
    // point.
    if (auto st = writer.Close(); !st) return Fail(st.error());
  }
  auto digest = fileSHA256Hex(out.path);
  if (!digest) return Fail(digest.error());
  out.dir = std::move(*dir);
  out.sha256 = digest->hex;
  out.size = static_cast<uint64_t>(digest->size);
  out.manifest = std::move(*manifest);
  return out;
}

}  // namespace quarnel::packages
