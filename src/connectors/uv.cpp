/*
 * Finds executables for the connectors and installs a pinned uv release under the manager's root
 * folder when it is needed. A lookup prefers the managed copy for uv and uvx, then tries PATH and
 * a few usual folders. An install picks the platform's asset, downloads it into memory, compares
 * its SHA-256, unpacks it into a temporary folder and renames that to the version's folder, so a
 * lookup running alongside does not meet a half-written program. installMu_ lets one install run
 * at a time per manager.
 */
#include "connectors/uv.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/net/redirects.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/version.h"
#include "connectors/connector_eligibility.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {

namespace {

// Serves both as the filter for archive members and as the list of programs an archive must
// contain, so a name added here becomes required on each platform.
constexpr const char* kUVNames[] = {"uv", "uvx"};

// The platform's "file does not exist" failure for a name that was looked for.
Error uvNotFound(std::string_view name) { return Error::System("stat", name, ENOENT); }

// Gives keys such as "linux/amd64", the form used by the asset table.
std::string assetKey(const canvasConnectorPlatformFacts& facts) {
  return facts.os + "/" + facts.arch;
}

// Writes one archive member to dir/name (create, truncate, 0755), copying at most the limit
// and one byte from `read`, which returns the bytes read, 0 at the end, or -1 on failure
// (its text in `readError`).
Status writeMember(const std::string& dir, const std::string& name,
                   const std::function<int64_t(char*, size_t, std::string&)>& read) {
  const std::string target = path::Join({dir, name});
  // O_NOFOLLOW makes the open fail if the name is already a symbolic link, so the write cannot
  // land elsewhere. O_CLOEXEC keeps the descriptor out of processes started meanwhile.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Fail(Error::System("open", target, errno));
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  Status result;
  for (;;) {
    std::string readError;
    const int64_t n = read(buf.data(), buf.size(), readError);
    if (n < 0) {
      result = Fail(readError);
      break;
    }
    if (n == 0) break;
    total += n;
    // Tested before the write, so the chunk that crosses the limit is not stored. The download has
    // its own limit, but a small archive can unpack to far more.
    if (total > kCanvasConnectorUVMaxBytes) {
      result = Fail(fmt::format("uv 安装包中的 {} 超过 64 MiB", name));
      break;
    }
    // write may take fewer bytes than offered, so the rest is offered again from off.
    for (int64_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = Fail(Error::System("write", target, errno));
        break;
      }
      off += w;
    }
    // The break above leaves only the inner loop; this one ends the copy.
    if (!result) break;
  }
  // A delayed write error can first show at close, so it counts as a failure, but it does not
  // replace an earlier one.
  if (::close(fd) != 0 && result) result = Fail(Error::System("close", target, errno));
  if (!result) return result;
  // The mode passed to open is reduced by the umask and ignored for an existing file; chmod sets
  // exactly 0755.
  if (::chmod(target.c_str(), 0755) != 0) return Fail(Error::System("chmod", target, errno));
  return {};
}

bool wantedName(const std::string& base) {
  for (const char* n : kUVNames) {
    if (base == n) return true;
  }
  return false;
}

// Unpacks the wanted programs from a gzipped tar held in memory. A name enters `found` only after
// its file is completely written, which the completeness check in extractCanvasConnectorUV relies
// on.
Status extractTarGz(std::string_view archive, const std::string& targetDir, std::set<std::string>& found) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto archiveError = [&](std::string_view fallback) {
    const char* msg = archive_error_string(a.get());
    return Error(msg ? std::string(msg) : std::string(fallback));
  };
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return Fail(archiveError("gzip: invalid header"));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means the header is usable despite a complaint, so the entry is still handled.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(archiveError("tar: broken archive"));
    // Regular files only. A hard link is shown as a regular file with its link target set:
    // it carries no data of its own, so it is passed over like a symbolic link.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* pathname = archive_entry_pathname(entry);
    // Only the last path element is used: "uv-x86_64-unknown-linux-gnu/uv" becomes targetDir/uv.
    // Folders or ".." in a member's path therefore have no say in where the file goes.
    const std::string base = path::Base(pathname ? pathname : "");
    if (!wantedName(base)) continue;
    auto st = writeMember(targetDir, base, [&](char* buf, size_t size, std::string& err) -> int64_t {
      // libarchive reports failures as negative codes of several values; writeMember tests only
      // for below zero, so they pass through unchanged.
      const la_ssize_t n = archive_read_data(a.get(), buf, size);
      if (n < 0) err = archiveError("tar: read failed").text();
      return n;
    });
    if (!st) return st;
    found.insert(base);
  }
  return {};
}

Status extractZip(std::string_view archive, const std::string& targetDir, std::set<std::string>& found) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer. It reads straight from the caller's bytes, which
  // must outlive the opened archive.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src) {
    Error e(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return Fail(std::move(e));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    Error e(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    // A failed open leaves the source with the caller, who must free it; after a successful open
    // it belongs to the archive.
    zip_source_free(src);
    return Fail(std::move(e));
  }
  zip_error_fini(&zerr);
  // zip_discard closes without writing anything back, which suits an archive that is only read.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, zip_discard);
  const zip_int64_t entries = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw) return Fail(std::string(zip_strerror(za)));
    std::string name = raw;
    // A trailing slash marks a folder entry, which has no data to unpack.
    if (name.empty() || name.back() == '/') continue;
    const std::string base = path::Base(name);
    if (!wantedName(base)) continue;
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf) return Fail(std::string(zip_strerror(za)));
    // Declared inside the loop so that each member is closed before the next is opened and before
    // the guard discards the archive.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zf, zip_fclose);
    auto st = writeMember(targetDir, base, [&](char* buf, size_t size, std::string& err) -> int64_t {
      const zip_int64_t n = zip_fread(file.get(), buf, size);
      if (n < 0) err = zip_file_strerror(file.get());
      return n;
    });
    if (!st) return st;
    found.insert(base);
  }
  return {};
}

// Removes a folder with all it holds; a missing folder is fine.
void removeAllQuietly(const std::string& dir) {
  // The error code form does not throw on a file system error; the function is called from a
  // destructor, where an exception would end the program.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// Keyed as assetKey writes it. The digest is that of the downloaded archive, not of the programs
// in it, and the last field picks the extractor. The digests belong to kCanvasConnectorUVVersion:
// change one without the other and the install fails its checksum.
const std::map<std::string, canvasConnectorUVAsset>& canvasConnectorUVAssets() {
  static const std::map<std::string, canvasConnectorUVAsset> table = {
      {"darwin/arm64",
       {"uv-aarch64-apple-darwin.tar.gz", "51c6170e8e3a01cef9f33b94f582b7b81ac65046f55d40afb35f9cff5a68c179", "tar.gz"}},
      {"darwin/amd64",
       {"uv-x86_64-apple-darwin.tar.gz", "5296d5aa2b9143360405eea866f8ef4d5dc8986b164eb0dc35e8f876a9304d30", "tar.gz"}},
      {"windows/arm64",
       {"uv-aarch64-pc-windows-msvc.zip", "ee985c51c0c9c1f82267a5d80f959b34a7ff888c109182bd3b2b35c4661bbcde", "zip"}},
      {"windows/amd64",
       {"uv-x86_64-pc-windows-msvc.zip", "f65744f94072152b1f86ba2aace4d01f1124d9a8ecb235805039e3718c36cac2", "zip"}},
      {"linux/arm64",
       {"uv-aarch64-unknown-linux-gnu.tar.gz", "9ff6b9d4665edcdd3a88dcc73cd1eb641754deb927f14e8c62ebfde6bf4f5f5e",
        "tar.gz"}},
      {"linux/amd64",
       {"uv-x86_64-unknown-linux-gnu.tar.gz", "173d95a0c32d18c896c46ba6fafbf3cf9c14ab74b033f81b76c883ef492a976b",
        "tar.gz"}},
  };
  return table;
}

// Takes the table as an argument so that the manager can pass the assets of uvSource_ in place of
// the built-in ones.
Result<canvasConnectorUVAsset> canvasConnectorUVAssetFor(
    std::string_view platformKey, const std::map<std::string, canvasConnectorUVAsset>& table) {
  auto it = table.find(std::string(platformKey));
  if (it == table.end()) return Fail(fmt::format("当前平台暂不支持自动安装 uv: {}", platformKey));
  return it->second;
}

Result<canvasConnectorUVAsset> currentCanvasConnectorUVAsset() {
  return canvasConnectorUVAssetFor(assetKey(currentCanvasConnectorPlatform()), canvasConnectorUVAssets());
}

// stat follows symbolic links, so a link counts as its target and a dangling one as missing. Any
// one of the three execute bits is enough: 0755 passes, while 0644 & 0111 is 0 and fails. Whether
// the current user holds that bit is not tested.
bool canvasConnectorExecutableAvailable(std::string_view path) {
  const std::string p = TrimSpace(path);
  if (p.empty()) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

// PATH comes first, then the per-user folders, then /usr/local/bin, so tools there are found even
// when PATH leaves them out. The order is the search order, and a repeated folder keeps its first
// place.
std::vector<std::string> canvasConnectorExecutableSearchDirs() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("PATH")) {
    for (auto& entry : Split(env, ":")) candidates.push_back(std::move(entry));
  }
  if (auto home = UserHomeDir(); home && !TrimSpace(*home).empty()) {
    for (const char* sub : {".local/bin", ".cargo/bin", "go/bin"}) {
      candidates.push_back(path::Join({*home, sub}));
    }
  }
  candidates.push_back("/usr/local/bin");

  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    const std::string trimmed = TrimSpace(c);
    if (trimmed.empty()) continue;
    std::string dir = path::Clean(trimmed);
    // Cleaning comes before the duplicate test, so "/usr/bin/" and "/usr/bin" count once. Dropping
    // "." keeps the working folder out of the search.
    if (dir == "." || !seen.insert(dir).second) continue;
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

// Builds a PATH value for a child process with the executable's own folder in front, so its
// sibling programs win. "/opt/py/bin/python" gives "/opt/py/bin:" and then the search folders; a
// bare "python" has the folder "." and adds nothing.
std::string canvasConnectorCommandPath(std::string_view executable) {
  std::vector<std::string> parts;
  const std::string exe = TrimSpace(executable);
  std::string own;
  if (!exe.empty()) {
    own = path::Clean(path::Dir(exe));
    if (own == ".") own.clear();
  }
  if (!own.empty()) parts.push_back(own);
  for (auto& dir : canvasConnectorExecutableSearchDirs()) {
    // Skips the folder already placed in front.
    if (dir != own) parts.push_back(std::move(dir));
  }
  return JoinStrings(parts, ":");
}

// Reduces a path or name to a comparable form: " /opt/bin/UV.EXE " becomes "uv". Lowering the case
// first lets one suffix test cover both spellings.
std::string canvasConnectorExecutableBaseName(std::string_view name) {
  std::string base = ToLower(path::Base(TrimSpace(name)));
  if (HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  return base;
}

// On failure, files already written stay in targetDir; ensureManagedUVExecutable passes a
// temporary folder and removes it.
Status extractCanvasConnectorUV(std::string_view archive, std::string_view format, const std::string& targetDir) {
  std::set<std::string> found;
  if (format == "tar.gz") {
    if (auto st = extractTarGz(archive, targetDir, found); !st) return st;
  } else if (format == "zip") {
    if (auto st = extractZip(archive, targetDir, found); !st) return st;
  } else {
    return Fail("不支持的 uv 安装包格式");
  }
  for (const char* n : kUVNames) {
    if (!found.contains(n)) return Fail(fmt::format("uv 安装包缺少 {}", n));
  }
  return {};
}

// --- The manager's part -------------------------------------------------------------------

std::string canvasConnectorManager::managedUVExecutable(std::string_view name) const {
  // The version is part of the path, so raising it makes the old copy invisible and leads to a
  // fresh install. The layout must agree with finalDir in ensureManagedUVExecutable.
  return path::Join({rootDir_, "runtime", "uv", kCanvasConnectorUVVersion, TrimSpace(name)});
}

Result<std::string> canvasConnectorManager::resolveExecutable(std::string_view rawName) const {
  const std::string name = TrimSpace(rawName);
  if (name.empty()) return Fail("可执行文件名不能为空");
  // A path is taken as it is (relative to the working folder) and never searched for.
  if (name.find('/') != std::string::npos) {
    if (canvasConnectorExecutableAvailable(name)) return path::Clean(name);
    return Fail(uvNotFound(name));
  }
  // The managed uv wins over any other copy.
  if (const std::string base = canvasConnectorExecutableBaseName(name); base == "uv" || base == "uvx") {
    // The reduced name is used here, so "UV" or "uv.exe" also leads to the managed "uv". When that
    // is not installed, the search goes on with the name as given.
    const std::string managed = managedUVExecutable(base);
    if (canvasConnectorExecutableAvailable(managed)) return managed;
  }
  if (auto found = LookPath(name); found && canvasConnectorExecutableAvailable(*found)) return *found;
  for (const auto& dir : canvasConnectorExecutableSearchDirs()) {
    const std::string candidate = path::Join({dir, name});
    if (canvasConnectorExecutableAvailable(candidate)) return candidate;
  }
  return Fail(uvNotFound(name));
}

// Accepts any uv that resolveExecutable finds and installs one only if there is none;
// ensureManagedUVExecutable insists on the pinned copy. A path in rawName is cut down to its last
// element, so its folder plays no part.
Result<std::string> canvasConnectorManager::ensureUVExecutable(const CancelToken& cancel, std::string_view rawName) {
  const std::string name = canvasConnectorExecutableBaseName(rawName);
  if (name != "uv" && name != "uvx") return Fail(fmt::format("不支持的 uv 可执行文件: {}", TrimSpace(rawName)));
  if (auto found = resolveExecutable(name)) return found;
  return ensureManagedUVExecutable(cancel, name);
}

Result<std::string> canvasConnectorManager::ensureManagedUVExecutable(const CancelToken& callerCancel,
                                                                      std::string_view rawName) {
  const std::string name = canvasConnectorExecutableBaseName(rawName);
  if (name != "uv" && name != "uvx") return Fail(fmt::format("不支持的 uv 可执行文件: {}", TrimSpace(rawName)));
  const std::string managed = managedUVExecutable(name);
  if (canvasConnectorExecutableAvailable(managed)) return managed;

  // Held to the end: a second caller waits for the first and then finds its copy.
  std::lock_guard install(installMu_);
  // Asked again because another caller may have finished the install while this one waited for the
  // lock.
  if (canvasConnectorExecutableAvailable(managed)) return managed;

  auto asset = canvasConnectorUVAssetFor(assetKey(platform_),
                                         uvSource_.assets.empty() ? canvasConnectorUVAssets() : uvSource_.assets);
  if (!asset) return Fail(asset.error());

  std::string base = uvSource_.downloadBase.empty() ? kCanvasConnectorUVDefaultDownloadBase : uvSource_.downloadBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::ClientRequest request;
  request.url = fmt::format("{}/astral-sh/uv/releases/download/{}/{}", base, kCanvasConnectorUVVersion, asset->Name);
  request.headers.Set("Accept", "application/octet-stream");
  request.headers.Set("User-Agent", fmt::format("Quarnel/{} Connector-Installer", EngineVersion()));
  request.timeout = kConnectorDownloadTimeout;
  request.ca_file = uvSource_.caFile;
  // This one deadline spans the whole redirect chain, and the caller's own cancellation still
  // applies.
  const CancelToken cancel = callerCancel.WithTimeout(kConnectorDownloadTimeout);

  // HTTPS only, at every hop; the digest guards the bytes, the scheme guards who learns of
  // the download.
  auto httpsOnly = [](const std::string& url) -> Status {
    if (!HasPrefix(ToLower(url), "https://")) {
      return Fail(fmt::format("refusing non-HTTPS address {}", quote(url)));
    }
    return {};
  };
  // The redirect check sees only the following addresses, so the first one is tested here.
  if (auto st = httpsOnly(request.url); !st) return Fail(Error::Wrap("下载 uv 失败: ", st.error()));
  auto check = [&](const std::string& next, int requestsMade) -> Status {
    if (requestsMade > kCanvasConnectorUVMaxRedirects) {
      return Fail(fmt::format("stopped after {} redirects", kCanvasConnectorUVMaxRedirects));
    }
    return httpsOnly(next);
  };

  // Stays 0 until an answer arrives, so a failure after a 200 is reported as a broken read and an
  // earlier one as a failed download.
  int status = 0;
  bool tooLarge = false;
  std::string archive;
  auto onHead = [&](const net::ClientResponse& head) {
    status = head.status;
    return status == 200;  // other answers are not read
  };
  auto onChunk = [&](std::string_view chunk) {
    // At most the limit and one byte are kept; the byte past it is enough to refuse.
    const size_t room = static_cast<size_t>(kCanvasConnectorUVMaxBytes) + 1 - archive.size();
    archive.append(chunk.substr(0, std::min(room, chunk.size())));
    if (archive.size() > static_cast<size_t>(kCanvasConnectorUVMaxBytes)) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  if (uvSource_.onDownload) uvSource_.onDownload();
  auto chain = net::RequestFollowingRedirects(cancel, request, check, onHead, onChunk);
  if (!chain) {
    if (status == 200) return Fail(Error::Wrap("读取 uv 安装包失败: ", chain.error()));
    return Fail(Error::Wrap("下载 uv 失败: ", chain.error()));
  }
  if (status != 200) return Fail(fmt::format("下载 uv 失败: HTTP {}", status));
  if (tooLarge) return Fail("uv 安装包超过 64 MiB");
  // Compared before unpacking, so the archive libraries are given only the expected bytes. Upper
  // and lower case hex digits count as equal.
  if (!EqualFold(SHA256Hex(archive), TrimSpace(asset->SHA256))) return Fail("uv 安装包校验失败");

  // Nothing was written before this point.
  const std::string parent = path::Join({rootDir_, "runtime", "uv"});
  if (auto st = MkdirAll(parent, 0700); !st) return Fail(st.error());
  // Placed beside the final folder because rename works only within one file system. mkdtemp
  // replaces the X's in this string.
  std::string temp = path::Join({parent, ".installing-XXXXXX"});
  if (::mkdtemp(temp.data()) == nullptr) return Fail(Error::System("mkdtemp", temp, errno));
  // Removes the temporary folder on each return from here on. After a successful rename that path
  // no longer exists and nothing is removed.
  struct TempGuard {
    std::string dir;
    ~TempGuard() { removeAllQuietly(dir); }
  } guard{temp};

  if (auto st = extractCanvasConnectorUV(archive, asset->Format, temp); !st) return Fail(st.error());
  // Checked while the existing version folder is still in place, so an unusable archive does not
  // cost what is there.
  for (const char* n : kUVNames) {
    if (!canvasConnectorExecutableAvailable(path::Join({temp, n}))) return Fail("uv 安装包缺少 uv 或 uvx");
  }
  const std::string finalDir = path::Join({parent, kCanvasConnectorUVVersion});
  std::error_code ec;
  // rename cannot replace a folder that has content, so the old one goes first. This point is
  // reached only when the managed program was found unusable under the lock.
  std::filesystem::remove_all(finalDir, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", finalDir, ec.message()));
  if (::rename(temp.c_str(), finalDir.c_str()) != 0) return Fail(Error::System("rename", temp, errno));
  if (canvasConnectorExecutableAvailable(managed)) return managed;
  return Fail(fmt::format("uv 安装完成但缺少 {}", name));
}

}  // namespace quarnel::connectors
