#include "packages/container/payload_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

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
#include "packages/container/writer.h"
#include "packages/manifest/validate.h"

namespace quarnel::packages {

namespace {

// The data of one project file, opened when libzip starts reading it and read through the
// cancellable reader.
struct FileSource {
  const CancelToken& token;
  std::string path;
  struct stat info;
  std::unique_ptr<Error>& failure;  // the first failure of any source, kept for the caller
  UniqueFD fd;
  zip_error_t error;
};

zip_int64_t fileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(userdata);
  auto fail = [&](Error e) -> zip_int64_t {
    if (!s->failure) s->failure = std::make_unique<Error>(std::move(e));
    zip_error_set(&s->error, ZIP_ER_READ, 0);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      s->fd.reset(::open(s->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!s->fd.ok()) return fail(Error::System("open", s->path, errno));
      return 0;
    }
    case ZIP_SOURCE_READ: {
      QNAppContextReader reader(s->token, s->fd.get(), s->path);
      auto n = reader.Read(static_cast<char*>(data), static_cast<size_t>(len));
      if (!n) return fail(n.error());
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      s->fd.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->info.st_size);
      st->mtime = s->info.st_mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class ArchiveWriter {
 public:
  ArchiveWriter(const CancelToken& token, std::string projectDir, std::string manifestBytes)
      : token_(token), root_(std::move(projectDir)), manifestBytes_(std::move(manifestBytes)) {}
  ~ArchiveWriter() {
    if (zip_ != nullptr) zip_discard(zip_);
  }

  Status Open(const std::string& path) {
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (zip_ == nullptr) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      Error e(std::string("zip: ") + zip_error_strerror(&ze));
      zip_error_fini(&ze);
      return Fail(std::move(e));
    }
    return Ok();
  }

  // Walks the folder `rel` ("" for the project itself), its entries in lexical order.
  Status Walk(const std::string& rel) {
    if (token_.Done()) return Fail(token_.Err());
    const std::string dirPath = rel.empty() ? root_ : path::Join({root_, rel});
    DIR* d = ::opendir(dirPath.c_str());
    if (d == nullptr) return Fail(Error::System("open", dirPath, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return Fail(Error::System("readdirent", dirPath, readErr));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (token_.Done()) return Fail(token_.Err());
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      const std::string childPath = path::Join({root_, childRel});
      struct stat st{};
      if (::lstat(childPath.c_str(), &st) != 0) return Fail(Error::System("lstat", childPath, errno));
      if (childRel == "qnapp.build.json") continue;
      if (shouldSkipQNAppProjectPath(childRel)) continue;  // a folder with everything below it
      if (S_ISLNK(st.st_mode)) return Fail(Error(fmt::format("不支持将符号链接打包进应用: {}", childRel)));
      if (S_ISDIR(st.st_mode)) {
        if (auto s = addDirectory(childRel, st); !s) return s;
        if (auto s = Walk(childRel); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("不支持将特殊文件打包进应用: {}", childRel)));
      if (auto s = addFile(childRel, childPath, st); !s) return s;
    }
    return Ok();
  }

  // Writes the archive out; the first failure of a file's data wins over libzip's own.
  Status Close() {
    zip_t* z = zip_;
    zip_ = nullptr;
    if (zip_close(z) != 0) {
      Error e = failure_ ? *failure_ : Error(std::string("zip: ") + zip_strerror(z));
      zip_discard(z);
      return Fail(std::move(e));
    }
    if (failure_) return Fail(*failure_);
    return Ok();
  }

 private:
  Status zipFailure() { return Fail(Error(std::string("zip: ") + zip_strerror(zip_))); }

  Status setAttributes(zip_int64_t index, const struct stat& st, bool deflate) {
    const uint32_t mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 07777));
    if (zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        zip_file_set_mtime(zip_, static_cast<zip_uint64_t>(index), st.st_mtime, 0) != 0 ||
        zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 0) != 0) {
      return zipFailure();
    }
    return Ok();
  }

  Status addDirectory(const std::string& rel, const struct stat& st) {
    zip_int64_t index = zip_dir_add(zip_, rel.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return zipFailure();
    return setAttributes(index, st, false);
  }

  Status addFile(const std::string& rel, const std::string& full, const struct stat& st) {
    zip_source_t* src = nullptr;
    if (rel == "app.json") {
      src = zip_source_buffer(zip_, manifestBytes_.data(), manifestBytes_.size(), 0);
    } else {
      auto* fs = new FileSource{token_, full, st, failure_, UniqueFD(), {}};
      zip_error_init(&fs->error);
      zip_error_t err;
      zip_error_init(&err);
      src = zip_source_function_create(fileSourceCallback, fs, &err);
      zip_error_fini(&err);
      if (src == nullptr) {
        zip_error_fini(&fs->error);
        delete fs;
      }
    }
    if (src == nullptr) return zipFailure();
    zip_int64_t index = zip_file_add(zip_, rel.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      return zipFailure();
    }
    return setAttributes(index, st, true);
  }

  const CancelToken& token_;
  const std::string root_;
  const std::string manifestBytes_;  // the archived app.json; libzip reads it at Close
  zip_t* zip_ = nullptr;
  std::unique_ptr<Error> failure_;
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
