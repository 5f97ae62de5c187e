/*
 * Installs the tunnel client in steps that can be undone. Staging downloads the asset into a
 * temporary folder, compares its SHA-256 with the configured one and leaves an executable under a
 * hidden name beside the target. Replacement renames the current file to a backup and the staged
 * one into place; after that the backup is either deleted by the finish step or moved back by the
 * rollback. installManagedCloudflared runs stage, replace and finish under one install lock. The
 * download description and the rename function are process-wide settings, each with its own mutex,
 * and the last two functions save and restore a single file.
 */
#include "canvas/tunnel/cloudflared_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/tunnel/token.h"
#include "canvas/tunnel/cloudflared_binary.h"

namespace quarnel::mcp {

namespace {

// The pause follows every failed attempt, the last included, so giving up takes 20 × 50 ms, about
// one second, plus the attempts themselves.
constexpr int kRenameAttempts = 20;
constexpr auto kRenamePause = std::chrono::milliseconds(50);

std::mutex g_spec_mu;
std::optional<CanvasCloudflareDownloadSpec> g_spec;  // guarded by g_spec_mu; unset: the defaults

std::mutex g_rename_mu;
CanvasCloudflareRenameFunc g_rename;  // guarded by g_rename_mu; unset: rename(2)

// Held for a whole installation, not for single steps. It is not recursive: a thread that already
// has it from lockCanvasCloudflareInstall must not call installManagedCloudflared.
std::mutex g_install_mu;

// A variable holding only white space counts as unset, and a set value is returned trimmed.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || TrimSpace(v).empty()) return fallback;
  return TrimSpace(v);
}

// A SHA-256 is 32 bytes, hence exactly 64 hexadecimal digits; both letter cases pass.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// rename(2) replaces an existing target in one step but works only within one file system, which
// is why staged and backup files are kept in the managed folder.
Status systemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::System("rename " + from, to, errno));
  }
  return Ok();
}

// Removes a file; a missing one is fine.
Status removeFile(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", p, errno));
  return Ok();
}

struct statInfo {
  bool exists = false;
  bool dir = false;
  int64_t size = 0;
};

// A missing path is an answer (exists false), not an error. Other failures, such as a denied
// folder, are reported, so a caller does not take an unreadable path for an absent one.
Result<statInfo> statPath(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return statInfo{};
    return Fail(Error::System("stat", p, errno));
  }
  return statInfo{true, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
}

// Writes all of `data` to the descriptor.
Status writeAll(int fd, std::string_view data, const std::string& p) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", p, errno));
    }
    // write may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Overwrites what is at dst. On failure a partial dst stays behind, and the caller has to remove
// it.
Status copyToNewFile(const std::string& src, const std::string& dst, std::uint64_t maxBytes) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::System("open", src, errno));
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(in);
    return Fail(Error::System("open", dst, err));
  }
  std::string buf(1 << 16, '\0');
  std::uint64_t copied = 0;
  Status result;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(Error::System("read", src, errno));
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Tested before the write, so dst never grows beyond maxBytes; a file of exactly maxBytes
    // passes.
    if (copied > maxBytes) {
      result = Fail(fmt::format("cloudflared 可执行文件超过大小上限（{} 字节）", maxBytes));
      break;
    }
    if (auto st = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst); !st) {
      result = st;
      break;
    }
  }
  ::close(in);
  // close can report a write error that came late. It becomes the result only when nothing failed
  // earlier, so the first cause is kept.
  if (::close(out) != 0 && result) result = Fail(Error::System("close", dst, errno));
  return result;
}

// Reserves a unique name in `dir` beginning with `prefix`: the file is made and deleted
// again, and its name kept.
Result<std::string> reserveName(const std::string& dir, std::string_view prefix) {
  std::string name(prefix);
  name.append("XXXXXX");
  std::string tmpl = path::Join({dir, name});
  // mkstemp replaces the six X's inside tmpl itself, so tmpl holds the real name from here on.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::System("open", tmpl, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::System("close", tmpl, err));
  }
  if (auto st = removeFile(tmpl); !st) return Fail(st.error());
  return tmpl;
}

}  // namespace

// ---- Download description ----

CanvasCloudflareDownloadSpec defaultCanvasCloudflareDownloadSpec() {
  CanvasCloudflareDownloadSpec spec;
  spec.url = envOr("QUARNEL_CLOUDFLARED_URL",
                   "https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-linux-amd64");
  spec.format = envOr("QUARNEL_CLOUDFLARED_FORMAT", "binary");
  spec.executable = "cloudflared";
  // The default is empty, and staging refuses an empty digest: without this variable or a
  // description set by the program, the installation stops before any download.
  spec.sha256 = envOr("QUARNEL_CLOUDFLARED_SHA256", "");
  return spec;
}

Result<CanvasCloudflareDownloadSpec> canvasCloudflareDownloadSpecForCurrentPlatform() {
  {
    std::lock_guard lock(g_spec_mu);
    // A description that was set wins on every platform, even where the code below has no default.
    // It is copied out while the lock is held.
    if (g_spec) return *g_spec;
  }
#if defined(__linux__) && defined(__x86_64__)
  return defaultCanvasCloudflareDownloadSpec();
#else
  return Fail("当前平台没有可安装的 cloudflared 下载包");
#endif
}

void setCanvasCloudflareDownloadSpec(CanvasCloudflareDownloadSpec spec) {
  std::lock_guard lock(g_spec_mu);
  g_spec = std::move(spec);
}

void resetCanvasCloudflareDownloadSpec() {
  std::lock_guard lock(g_spec_mu);
  g_spec.reset();
}

// ---- Download and unpacking ----

Status downloadCanvasCloudflareAsset(const CancelToken& cancel, std::string_view url, const std::string& destination,
                                     std::uint64_t maxBytes) {
  if (cancel.Done()) return Fail(cancel.Err());
  net::ClientRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers.Set("User-Agent", kCanvasCloudflareUserAgent);
  req.follow_redirects = true;
  req.timeout = std::chrono::milliseconds(0);
  if (auto left = cancel.Remaining()) {
    // With no time left the call ends here; passing 0 on would look the same as a token that has
    // no deadline.
    if (left->count() == 0) return Fail(cancel.Err());
    req.timeout = *left;
  }
  req.stop = cancel.stop_token();

  int fd = -1;
  std::uint64_t written = 0;
  bool tooLarge = false;
  std::optional<Error> fileError;
  auto onHead = [&](const net::ClientResponse& head) {
    // The file is opened only after a 2xx status, so an error page neither creates nor truncates
    // it. Until then fd is -1 and onChunk takes no data.
    if (head.status < 200 || head.status > 299) return false;
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      fileError = Error::System("open", destination, errno);
      return false;
    }
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    if (fd < 0) return false;
    // The chunk is counted before it is written, so the one that crosses the limit is dropped
    // whole.
    written += chunk.size();
    if (written > maxBytes) {
      tooLarge = true;
      return false;
    }
    if (auto st = writeAll(fd, chunk, destination); !st) {
      fileError = st.error();
      return false;
    }
    return true;
  };
  auto resp = net::DoStreamingRequest(req, onHead, onChunk);

  Status result;
  if (!resp) {
    // When the token has ended, its error is reported in place of the transport error that the
    // stop may have caused.
    result = Fail(cancel.Done() ? cancel.Err() : resp.error());
  } else if (resp->status < 200 || resp->status > 299) {
    const std::string reason = resp->reason.empty() ? net::StatusText(resp->status) : resp->reason;
    result = Fail(fmt::format("下载 cloudflared 失败：{}", TrimSpace(fmt::format("{} {}", resp->status, reason))));
  } else if (fileError) {
    result = Fail(*fileError);
  } else if (tooLarge) {
    // The callbacks can only answer false, so these flags tell which reason stopped the transfer.
    // The last branch also fails a download that finished but whose token has ended by now.
    result = Fail(fmt::format("下载的 cloudflared 超过大小上限（{} 字节）", maxBytes));
  } else if (cancel.Done()) {
    result = Fail(cancel.Err());
  }
  if (fd >= 0 && ::close(fd) != 0 && result) result = Fail(Error::System("close", destination, errno));
  // Any failure removes the destination, so a caller never finds a partial download there.
  if (!result) ::unlink(destination.c_str());
  return result;
}

// Unpacks the first entry that is not a directory, whatever its name, and returns without looking
// at later ones. An archive with only directories, or with nothing, ends in the no-executable
// error. As with copyToNewFile, a failure can leave a partial destination for the caller to
// remove.
Status extractCanvasCloudflareTGZ(const std::string& archive, const std::string& destination, std::uint64_t maxBytes) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("cannot start the archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Fail(fmt::format("gzip: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "invalid header"));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Fail(kCanvasCloudflareNoExecutableInArchive);
    // A warning still comes with a usable header, so only harder errors end the reading.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* msg = archive_error_string(a.get());
      return Fail(fmt::format("tar: {}", msg ? msg : "read error"));
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;

    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return Fail(Error::System("open", destination, errno));
    Status result;
    std::uint64_t copied = 0;
    std::string buf(1 << 16, '\0');
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) {
        const char* msg = archive_error_string(a.get());
        result = Fail(fmt::format("tar: {}", msg ? msg : "read error"));
        break;
      }
      if (n == 0) break;
      // These are unpacked bytes, so a small archive that expands hugely is stopped at maxBytes.
      copied += static_cast<std::uint64_t>(n);
      if (copied > maxBytes) {
        result = Fail(fmt::format("cloudflared 可执行文件超过大小上限（{} 字节）", maxBytes));
        break;
      }
      if (auto st = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), destination); !st) {
        result = st;
        break;
      }
    }
    if (::close(out) != 0 && result) result = Fail(Error::System("close", destination, errno));
    return result;
  }
}

// ---- Staging ----

Result<std::string> stageManagedCloudflared(std::string_view root) {
  // 1. The description, with its digest: nothing is downloaded that cannot be verified.
  auto spec = canvasCloudflareDownloadSpecForCurrentPlatform();
  if (!spec) return Fail(spec.error());
  const std::string pin = ToLower(TrimSpace(spec->sha256));
  // With codes, so that the interface can name the setting that supplies the digest.
  if (pin.empty()) return Fail(Error(std::string(kCanvasCloudflareNoPinCode), kCanvasCloudflareNoPin));
  if (!isHexDigest(pin)) return Fail(Error(std::string(kCanvasCloudflareBadPinCode), kCanvasCloudflareBadPin));
  // Checked before the download, so an unknown format costs no transfer.
  if (spec->format != "tgz" && spec->format != "binary") {
    return Fail(fmt::format("未知的 cloudflared 安装格式：{}", spec->format));
  }
  const std::string dir = canvasCloudflareManagedDir(root);
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());

  // 2. The working folder, removed with its content on every way out.
  auto workName = randomID("cloudflared");
  if (!workName) return Fail(workName.error());
  // The random last part gives each staging its own folder, so the cleanup below deletes nothing
  // of another one.
  const std::string work = path::Join({root, "tmp", *workName});
  if (auto st = MkdirAll(work, 0755); !st) return Fail(st.error());
  struct workCleanup {
    std::string dir;
    ~workCleanup() {
      // The error_code form of remove_all reports failures without throwing file system errors,
      // which matters in a destructor. A failed removal is ignored.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{work};

  // 3. The download, then its digest against the configured one before anything reads it.
  std::string assetName = path::Base(spec->url.substr(0, spec->url.find_first_of("?#")));
  // For "/get/tool.tgz?x=1" the name is "tool.tgz". Names that denote a folder are replaced, since
  // ".." would lead out of the working folder.
  if (assetName.empty() || assetName == "/" || assetName == "." || assetName == "..") assetName = "cloudflared-download";
  const std::string asset = path::Join({work, assetName});
  // The stop token is empty, so only the time-out can end this download early.
  const CancelToken cancel = CancelToken::WithTimeout(std::stop_token(), kCanvasCloudflareDownloadTimeout);
  if (auto st = downloadCanvasCloudflareAsset(cancel, spec->url, asset, spec->maxBytes); !st) return Fail(st.error());
  auto digest = fileSHA256(asset);
  if (!digest) return Fail(digest.error());
  // At this point nothing exists in the managed folder yet, and the working folder cleans itself
  // up, so a plain return is enough.
  if (!EqualFold(*digest, pin)) return Fail(kCanvasCloudflareUnverifiable);

  // 4. A staging name next to the target, so that the final move is a rename.
  auto staged = reserveName(dir, ".cloudflared-stage-");
  if (!staged) return Fail(staged.error());
  // The staged file lies outside the working folder, so its cleanup does not cover it. Every
  // failure from here on must return through this lambda, or the file stays in the managed folder.
  auto fail = [&staged](Error err) -> Result<std::string> {
    ::unlink(staged->c_str());
    return Fail(std::move(err));
  };

  // 5. and 6.
  Status produced = spec->format == "tgz" ? extractCanvasCloudflareTGZ(asset, *staged, spec->maxBytes)
                                          : copyToNewFile(asset, *staged, spec->maxBytes);
  if (!produced) return fail(produced.error());
  // The staged file was created with mode 0666 less the umask, without execute permission. This
  // must come before the version check, which tries to run it.
  if (::chmod(staged->c_str(), 0755) != 0) return fail(Error::System("chmod", *staged, errno));

  // 7.
  auto info = statPath(*staged);
  if (!info) return fail(info.error());
  if (!info->exists || info->dir || info->size <= 0) return fail(Error(kCanvasCloudflareInvalidExecutable));

  // 8. The asset matched its digest above. 9. It must name its version.
  if (canvasCloudflareVersion(*staged).empty()) return fail(Error(kCanvasCloudflareUnverifiable));
  // The caller now owns this file and must either rename it into place or delete it.
  return *staged;
}

// ---- Replacement ----

void setCanvasCloudflareRenameFunc(CanvasCloudflareRenameFunc fn) {
  std::lock_guard lock(g_rename_mu);
  g_rename = std::move(fn);
}

Status renameCanvasCloudflareWithRetry(const std::string& from, const std::string& to) {
  CanvasCloudflareRenameFunc fn;
  {
    std::lock_guard lock(g_rename_mu);
    // Copied so that the calls and pauses below run without the lock; a rename function may then
    // even call the setter.
    fn = g_rename;
  }
  Status last;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    last = fn ? fn(from, to) : systemRename(from, to);
    // Success ends the loop at once. Every error is retried, even a lasting one such as a missing
    // source, and the last one is returned.
    if (last) return last;
    std::this_thread::sleep_for(kRenamePause);
  }
  return last;
}

Result<CanvasCloudflareReplacement> replaceManagedCloudflared(std::string_view root, const std::string& staged) {
  CanvasCloudflareReplacement r;
  r.managedPath = canvasCloudflareManagedPath(root);
  auto info = statPath(r.managedPath);
  if (!info) return Fail(info.error());
  // A directory at the managed path gets no backup; rename(2) refuses to put a file over it, so
  // the call then fails.
  if (info->exists && !info->dir) {
    auto suffix = randomID("binary");
    if (!suffix) return Fail(suffix.error());
    r.backupPath = path::Join({canvasCloudflareManagedDir(root), ".cloudflared-backup-" + *suffix});
    if (auto st = renameCanvasCloudflareWithRetry(r.managedPath, r.backupPath); !st) return Fail(st.error());
    r.hadBackup = true;
  }
  // After a backup the managed path is briefly empty. If this rename fails, the old file is moved
  // back as far as possible and the first error is returned; the staged file is left to the
  // caller.
  if (auto st = renameCanvasCloudflareWithRetry(staged, r.managedPath); !st) {
    if (r.hadBackup) (void)renameCanvasCloudflareWithRetry(r.backupPath, r.managedPath);
    return Fail(st.error());
  }
  return r;
}

// Undoes a successful replacement. The new file goes first, and if it cannot be removed the backup
// stays untouched. With no backup the managed path ends up empty, as it was before.
Status rollbackManagedCloudflared(const std::string& managedPath, const std::string& backupPath, bool hadBackup) {
  if (auto st = removeFile(managedPath); !st) return st;
  if (hadBackup) return renameCanvasCloudflareWithRetry(backupPath, managedPath);
  return Ok();
}

// Call it only once the new executable is accepted, because afterwards there is nothing left to
// roll back to. A backup that cannot be deleted is left in place without an error.
void finishManagedCloudflaredReplacement(const CanvasCloudflareReplacement& replacement) {
  if (replacement.hadBackup && !replacement.backupPath.empty()) (void)removeFile(replacement.backupPath);
}

std::unique_lock<std::mutex> lockCanvasCloudflareInstall() { return std::unique_lock<std::mutex>(g_install_mu); }

Status installManagedCloudflared(std::string_view root) {
  // Kept in a named variable so that it lasts until the return; a bare call would release it at
  // once.
  auto lock = lockCanvasCloudflareInstall();
  auto staged = stageManagedCloudflared(root);
  if (!staged) return Fail(staged.error());
  auto replaced = replaceManagedCloudflared(root, *staged);
  if (!replaced) {
    ::unlink(staged->c_str());
    return Fail(replaced.error());
  }
  finishManagedCloudflaredReplacement(*replaced);
  return Ok();
}

// ---- File snapshot ----

Result<CanvasCloudflareFileSnapshot> snapshotCanvasCloudflareFile(const std::string& p) {
  CanvasCloudflareFileSnapshot snap;
  snap.path = p;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // existed is still false here, which makes a later restore delete the file instead of writing
    // it.
    if (errno == ENOENT) return snap;
    return Fail(Error::System("stat", p, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("{} 不是文件", p));
  auto data = ReadFile(p);
  if (!data) return Fail(data.error());
  snap.content = std::move(*data);
  // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
  snap.mode = st.st_mode & 0777;
  snap.existed = true;
  return snap;
}

Status restoreCanvasCloudflareFile(const CanvasCloudflareFileSnapshot& snapshot) {
  if (!snapshot.existed) return removeFile(snapshot.path);
  if (auto st = MkdirAll(path::Dir(snapshot.path), 0755); !st) return st;
  // A file saved with no permission bits at all comes back as 0600.
  const unsigned mode = snapshot.mode != 0 ? snapshot.mode : 0600;
  // Written whole through a fresh file, so a reader never sees half a token.
  if (auto st = WriteFileAtomic(snapshot.path, snapshot.content, mode); !st) return st;
  // Sets the exact bits, since a mode given when a file is created can be reduced by the umask.
  if (::chmod(snapshot.path.c_str(), mode) != 0) return Fail(Error::System("chmod", snapshot.path, errno));
  return Ok();
}

}  // namespace quarnel::mcp
