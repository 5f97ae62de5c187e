// The remote file tools of an SSH session over its SFTP channel: list, read, write, upload,
// download, and the tree operations mkdir, remove, copy and move.
//
// libssh sends every sftp_read as one request. OpenSSH's server answers a read with at most
// 255 KiB and drops the SFTP channel on a write message over 256 KiB, so reads loop until
// they have what they need and writes go out in pieces of 64 KiB, many in flight at once
// (sftpWritePipeline).
// Transfers and copies stream through one bounded buffer.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/connector_error.h"
#include "connectors/connector_results.h"
#include "connectors/ssh/sftp_write_pipeline.h"
#include "connectors/ssh/ssh_provider.h"

namespace quarnel::connectors {

namespace {

// The largest read request sent, and the streaming buffer.
constexpr size_t kReadChunk = 255 * 1024;
// One KiB larger than the largest read request, so a step that reads a remote file fills at most
// 255 KiB of it. A local read can fill it all, which then leaves as four write requests of 64 KiB.
constexpr size_t kStreamBuffer = 256 * 1024;

// A missing key and a value of another type both come back as an empty string, so callers cannot
// tell them apart and test for empty where the argument is required.
std::string stringArg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON boolean true counts: the string "true" or the number 1 leaves `append` and
// `recursive` off.
bool trueArg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Closes an SFTP file on every way out.
struct RemoteFile {
  sftp_file f = nullptr;
  RemoteFile() = default;
  explicit RemoteFile(sftp_file file) : f(file) {}
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  ~RemoteFile() { Close(); }
  // Writers call this themselves because the close can report a failure. Clearing `f` makes the
  // destructor's later call do nothing, so a handle is not closed twice.
  int Close() {
    int rc = SSH_OK;
    if (f) rc = sftp_close(f);
    f = nullptr;
    return rc;
  }
};

// Owns one attribute record allocated by libssh. Its `name` pointer dies with it, so entryOf
// copies the text into strings before the holder goes out of scope.
struct Attributes {
  sftp_attributes a = nullptr;
  explicit Attributes(sftp_attributes attrs) : a(attrs) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (a) sftp_attributes_free(a);
  }
};

// Closes a local descriptor on every way out.
struct LocalFile {
  int fd = -1;
  explicit LocalFile(int d) : fd(d) {}
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() { Close(); }
  // The descriptor is forgotten even when close fails: on Linux the number is already free by
  // then, and a second close could hit a file another thread has just opened.
  int Close() {
    int rc = 0;
    if (fd >= 0) rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

// The st_mode of attributes: the server's permissions with their type bits, or the type from
// the attribute record when the server left the type bits out.
uint32_t unixMode(sftp_attributes a) {
  uint32_t mode = (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? a->permissions : 0;
  // Permissions of 0755 without type bits on a directory record become 040755. A type outside the
  // three cases keeps zero type bits, so it counts as neither directory nor regular file and
  // fileTree refuses to copy it.
  if ((mode & S_IFMT) == 0) {
    switch (a->type) {
      case SSH_FILEXFER_TYPE_DIRECTORY:
        mode |= S_IFDIR;
        break;
      case SSH_FILEXFER_TYPE_SYMLINK:
        mode |= S_IFLNK;
        break;
      case SSH_FILEXFER_TYPE_REGULAR:
        mode |= S_IFREG;
        break;
      default:
        break;
    }
  }
  return mode;
}

canvasSSHFileEntry entryOf(sftp_attributes a, std::string source, std::string target) {
  canvasSSHFileEntry e;
  e.source = std::move(source);
  e.target = std::move(target);
  // Only a directory listing carries a name in the record; a stat of a single path leaves it null,
  // and the last part of the path stands in.
  e.name = a->name ? a->name : path::Base(e.source);
  e.size = a->size;
  e.mode = unixMode(a);
  // The 64-bit time is used when it is set; a zero there falls back to the older 32-bit field.
  // Both count seconds.
  e.modified = a->mtime64 != 0 ? static_cast<int64_t>(a->mtime64) : static_cast<int64_t>(a->mtime);
  e.directory = (e.mode & S_IFMT) == S_IFDIR;
  return e;
}

// Writes all of `data` to a descriptor.
Status writeAllLocal(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than offered, so the loop moves on by what was taken. An
    // interrupted call took nothing and is repeated with the same range.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Copies from `read` to `write` until end of input or `limit` bytes: Go's io.Copy of a
// limited reader. `read` answers the bytes read (0 at the end), `write` takes them all.
struct Copied {
  int64_t bytes = 0;
  std::optional<Error> error;
};
// `bytes` grows only after `write` succeeded, so on an error it counts the steps handed over in
// full. Callers pass their maximum plus one as the limit: a source of exactly the maximum ends
// normally, while a longer one stops at maximum + 1 and is recognised by its count.
Copied stream(const std::function<Result<size_t>(char*, size_t)>& read,
              const std::function<Status(const char*, size_t)>& write, int64_t limit) {
  Copied c;
  std::vector<char> buf(kStreamBuffer);
  while (c.bytes < limit) {
    // The last step is cut to what the limit still allows: with 10 bytes left, 10 are requested
    // although the buffer holds 256 KiB.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - c.bytes));
    auto n = read(buf.data(), want);
    if (!n) {
      c.error = n.error();
      return c;
    }
    if (*n == 0) return c;
    if (auto st = write(buf.data(), *n); !st) {
      c.error = st.error();
      return c;
    }
    c.bytes += static_cast<int64_t>(*n);
  }
  return c;
}

std::string sshFilesUnixNanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Writes a mode the way Go prints a FileMode, not as ls does: 040755 gives "drwxr-xr-x", 0100644
// gives "-rw-r--r--", and a sticky directory 041777 gives "dtrwxrwxrwx". The leading "-" appears
// only when no other letter was written, so the text is not always ten characters long.
std::string canvasSSHModeText(uint32_t mode) {
  std::string out;
  const uint32_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  // Walks from the owner's read bit (i = 0 tests 0400) down to the others' execute bit (i = 8
  // tests 1).
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

namespace {

// SFTP helpers of one provider; they run inside a call.
class Sftp {
 public:
  Sftp(sftp_session s, std::function<Error()> error) : s_(s), error_(std::move(error)) {}

  // The text comes from the session's latest error, so call this right after the failed request;
  // any request in between can replace it.
  Error err() const { return error_(); }

  // The entries of a directory, "." and ".." left out, in the server's order.
  Result<std::vector<canvasSSHFileEntry>> readDir(const std::string& dir) {
    sftp_dir d = sftp_opendir(s_, dir.c_str());
    if (!d) return Fail(err());
    std::vector<canvasSSHFileEntry> out;
    // A null answer means either the end of the listing or a failed request; sftp_dir_eof below
    // tells which. A listing that broke off is returned as an error, not as a shorter directory.
    while (sftp_attributes a = sftp_readdir(s_, d)) {
      Attributes held(a);
      const std::string name = a->name ? a->name : "";
      if (name == "." || name == "..") continue;
      out.push_back(entryOf(a, path::Join({dir, name}), ""));
    }
    const bool eof = sftp_dir_eof(d) != 0;
    // Taken before sftp_closedir, which sends a request of its own and could overwrite the reason.
    Error failure = eof ? Error() : err();
    sftp_closedir(d);
    if (!eof) return Fail(std::move(failure));
    return out;
  }

  // Reads up to n bytes, looping over the server's short answers; fewer only at end of file.
  Result<size_t> readFull(sftp_file f, char* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      // A request for 300 KiB goes out as 255 KiB and then 45 KiB, and a short answer simply leads
      // to another request from where it stopped.
      ssize_t k = sftp_read(f, into + got, std::min(n - got, kReadChunk));
      if (k < 0) return Fail(err());
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    return got;
  }

  // One read request's worth (a streaming step).
  Result<size_t> readSome(sftp_file f, char* into, size_t n) {
    // A short answer is fine here because stream asks again; zero is what tells stream that the
    // file has ended.
    ssize_t k = sftp_read(f, into, std::min(n, kReadChunk));
    if (k < 0) return Fail(err());
    return static_cast<size_t>(k);
  }

  // Many write requests in flight (see sftpWritePipeline); fails with the first refusal.
  Status writeAll(sftp_file f, const char* data, size_t n) {
    // The pipeline lives for this one call and is drained before returning. copyRemoteFile depends
    // on that: it alternates reads and writes on the same channel, and a write answer still
    // pending would arrive where the read expects its own.
    sftpWritePipeline pipe(s_, f, error_);
    // The pipeline keeps its first failure, so draining the remaining answers does not change the
    // error returned here.
    if (auto st = pipe.Write(data, n); !st) {
      (void)pipe.Finish();
      return st;
    }
    return pipe.Finish();
  }

  // The directory with every missing parent; an existing directory is no failure.
  Status mkdirAll(const std::string& dir) {
    // sftp_stat follows links, so a link to a directory counts as existing. When the stat fails
    // for whatever reason, creation is tried and its result decides.
    if (sftp_attributes a = sftp_stat(s_, dir.c_str())) {
      Attributes held(a);
      if ((unixMode(a) & S_IFMT) == S_IFDIR) return Ok();
      return Fail(Error(fmt::format("mkdir {}: not a directory", dir)));
    }
    const std::string parent = path::Dir(dir);
    // The recursion stops at a path that is its own parent, such as "/". With only /a present,
    // /a/b/c first descends to /a, then creates /a/b and last /a/b/c.
    if (parent != dir) {
      if (auto st = mkdirAll(parent); !st) return st;
    }
    if (sftp_mkdir(s_, dir.c_str(), 0777) == SSH_OK) return Ok();
    // Kept before the lstat below, which replaces the session's error. If another client made the
    // directory between the stat and the mkdir, the mkdir fails but the directory is there, and
    // that is success.
    Error failure = err();
    if (sftp_attributes a = sftp_lstat(s_, dir.c_str())) {
      Attributes held(a);
      if ((unixMode(a) & S_IFMT) == S_IFDIR) return Ok();
    }
    return Fail(std::move(failure));
  }

 private:
  sftp_session s_;
  std::function<Error()> error_;
};

}  // namespace

// Three outcomes: an entry, an empty optional when nothing exists at the path, or an error when
// the server could not say. A link is described as itself and not followed.
Result<std::optional<canvasSSHFileEntry>> canvasSSHProvider::lstatEntry(const std::string& path) {
  // The cache exists only while fileTree walks; outside a walk each call asks the server.
  if (walkCache_) {
    if (auto it = walkCache_->entries.find(path); it != walkCache_->entries.end()) return it->second;
  }
  std::optional<canvasSSHFileEntry> out;
  if (sftp_attributes a = sftp_lstat(sftp_, path.c_str())) {
    Attributes held(a);
    out = entryOf(a, path, "");
    out->name = path::Base(path);
  } else if (sftp_get_error(sftp_) != SSH_FX_NO_SUCH_FILE || transportBroken()) {
    // libssh keeps the last status across requests: on a broken transport "no such file" may
    // be an earlier request's answer, never a missing entry.
    return Fail(Error(sftpErrorText()));
  }
  // Absence is remembered as well as presence, while errors return earlier and are asked again.
  if (walkCache_) walkCache_->entries[path] = out;
  return out;
}

Result<std::string> canvasSSHProvider::readLink(const std::string& path) {
  if (walkCache_) {
    if (auto it = walkCache_->links.find(path); it != walkCache_->links.end()) return it->second;
  }
  char* target = sftp_readlink(sftp_, path.c_str());
  if (!target) return Fail(Error(sftpErrorText()));
  std::string t = target;
  // libssh allocates the target text, so it is copied first and then released with libssh's own
  // function. A failed lookup is not cached.
  ssh_string_free_char(target);
  if (walkCache_) walkCache_->links[path] = t;
  return t;
}

// ---- list and read ----

Result<mcp::ToolResult> canvasSSHProvider::filesList(const json& arguments) {
  auto dir = authorizedPath(stringArg(arguments, "path"));
  if (!dir) return Fail(dir.error());
  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  auto entries = sftp.readDir(*dir);
  if (!entries) return Fail(Error::Wrap("列出远程目录失败: ", entries.error()));
  json items = json::array();
  // Entries describe themselves, not what they point at: a link to a directory is listed with
  // `directory` false.
  for (const auto& e : *entries) {
    items.push_back({{"name", e.name},
                     {"path", e.source},
                     {"directory", e.directory},
                     {"size", static_cast<int64_t>(e.size)},
                     {"mode", canvasSSHModeText(e.mode)},
                     {"modifiedAt", FormatRFC3339(SystemTime(std::chrono::seconds(e.modified)))}});
  }
  return canvasSSHResult(json{{"path", *dir}, {"items", std::move(items)}});
}

Result<mcp::ToolResult> canvasSSHProvider::filesRead(const json& arguments) {
  auto file = authorizedPath(stringArg(arguments, "path"));
  if (!file) return Fail(file.error());
  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  RemoteFile f(sftp_open(sftp_, file->c_str(), O_RDONLY, 0));
  if (!f.f) return Fail(Error::Wrap("打开远程文件失败: ", sftp.err()));
  const int64_t offset = canvasSSHInt(arguments, "offset", 0);
  // The seek only moves the offset the next read will use, so an offset beyond the end is not
  // refused here; the read then finds no bytes.
  if (offset > 0 && sftp_seek64(f.f, static_cast<uint64_t>(offset)) < 0) {
    return Fail(Error::Wrap("定位远程文件失败: ", sftp.err()));
  }
  int64_t limit = canvasSSHInt(arguments, "maxBytes", kCanvasSSHReadDefaultBytes);
  // Zero, a negative value and a value above the maximum all become the maximum instead of an
  // error.
  if (limit <= 0 || limit > kCanvasSSHReadMaxBytes) limit = kCanvasSSHReadMaxBytes;
  // One byte more than the limit is requested to learn whether the file goes on. With a limit of
  // 100, a file with exactly 100 bytes left yields 100 and is not truncated; one with 101 yields
  // 101, is marked truncated and is cut back to 100.
  std::string data(static_cast<size_t>(limit) + 1, '\0');
  auto got = sftp.readFull(f.f, data.data(), data.size());
  if (!got) return Fail(Error::Wrap("读取远程文件失败: ", got.error()));
  const bool truncated = static_cast<int64_t>(*got) > limit;
  data.resize(std::min<size_t>(*got, static_cast<size_t>(limit)));
  const bool base64 = ToLower(TrimSpace(stringArg(arguments, "encoding"))) == "base64";
  // Counts the bytes taken from the file, not the length of `content`: three bytes sent as Base64
  // are four characters but are reported as 3. A caller can add it to `offset` to continue.
  const int64_t bytes = static_cast<int64_t>(data.size());
  return canvasSSHResult(json{{"path", *file},
                              {"content", base64 ? Base64Encode(data) : canvasSSHValidText(data)},
                              {"encoding", base64 ? "base64" : "utf8"},
                              {"offset", offset},
                              {"bytes", bytes},
                              {"truncated", truncated}});
}

// ---- write, upload, download ----

Result<mcp::ToolResult> canvasSSHProvider::filesWrite(const json& arguments) {
  if (accessLevel_ == "read_only") return Fail("当前 SSH 权限不允许写入文件");
  auto file = authorizedPath(stringArg(arguments, "path"));
  if (!file) return Fail(file.error());
  std::string data = stringArg(arguments, "content");
  // Decoding comes before the size check, so the limit applies to the bytes written and not to
  // their longer Base64 form.
  if (EqualFold(stringArg(arguments, "encoding"), "base64")) {
    auto decoded = Base64Decode(data);
    if (!decoded) return Fail(Error::Wrap("content 不是有效 Base64: ", decoded.error()));
    data = std::move(*decoded);
  }
  if (static_cast<int64_t>(data.size()) > kCanvasSSHWriteMaxBytes) {
    return Fail(fmt::format("单次写入内容不能超过 {} MiB", kCanvasSSHWriteMaxBytes / (1024 * 1024)));
  }
  const bool append = trueArg(arguments, "append");
  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  // All argument checks stand above this line because O_TRUNC empties an existing file as soon as
  // it is opened. Empty content sends no write request, yet still creates or empties the file.
  RemoteFile f(sftp_open(sftp_, file->c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666));
  if (!f.f) return Fail(Error::Wrap("打开远程文件失败: ", sftp.err()));
  if (auto st = sftp.writeAll(f.f, data.data(), data.size()); !st) {
    return Fail(Error::Wrap("写入远程文件失败: ", st.error()));
  }
  return canvasSSHResult(
      json{{"path", *file}, {"bytes", static_cast<int64_t>(data.size())}, {"appended", append}});
}

Result<mcp::ToolResult> canvasSSHProvider::filesUpload(const json& arguments) {
  if (accessLevel_ == "read_only") return Fail("当前 SSH 权限不允许上传文件");
  const std::string localPath = path::Clean(TrimSpace(stringArg(arguments, "localPath")));
  const std::string remotePath = TrimSpace(stringArg(arguments, "remotePath"));
  // The cleaned local path is compared with "." and not with an empty string, which also turns
  // away the current directory itself.
  if (localPath == "." || remotePath.empty()) return Fail("localPath 和 remotePath 不能为空");
  auto remote = authorizedPath(remotePath);
  if (!remote) return Fail(remote.error());

  LocalFile local(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (local.fd < 0) return Fail(Error::Wrap("打开本机文件失败: ", Error::System("open", localPath, errno)));
  // Asked of the open descriptor, so the type and size belong to the very file that is read below,
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (fstat(local.fd, &st) != 0) return Fail(Error::System("stat", localPath, errno));
  if (S_ISDIR(st.st_mode) || st.st_size > kCanvasSSHTransferMaxBytes) {
    return Fail(fmt::format("仅支持不超过 {} MiB 的单个文件", kCanvasSSHTransferMaxBytes / (1024 * 1024)));
  }

  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  // The data goes to a name beside the target, so the target does not show a half-finished upload
  // and the final rename stays within one directory. O_EXCL below makes a name already taken fail
  // instead of being overwritten.
  const std::string temp = *remote + ".quarnel-upload-" + sshFilesUnixNanos();
  RemoteFile out(sftp_open(sftp_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!out.f) return Fail(Error::Wrap("创建远程文件失败: ", sftp.err()));
  // Declared after `out`, so it is destroyed first: its answers are drained while the remote
  // handle is still open.
  sftpWritePipeline pipe(sftp_, out.f, [this] { return Error(sftpErrorText()); });
  Copied copied = stream(
      [&](char* buf, size_t n) -> Result<size_t> {
        while (true) {
          ssize_t k = ::read(local.fd, buf, n);
          if (k >= 0) return static_cast<size_t>(k);
          if (errno != EINTR) return Fail(Error::System("read", localPath, errno));
        }
      },
      [&](const char* buf, size_t n) { return pipe.Write(buf, n); }, kCanvasSSHTransferMaxBytes + 1);
  // Every answer is in before the file is closed: a write the server refused late fails the
  // upload as an early one does.
  if (auto finished = pipe.Finish(); !finished && !copied.error) copied.error = finished.error();
  std::optional<Error> closeError;
  // The error text is fetched at once, because the unlink below is a request too and may change
  // it.
  if (out.Close() != SSH_OK) closeError = sftp.err();
  if (copied.error || closeError || copied.bytes > kCanvasSSHTransferMaxBytes) {
    sftp_unlink(sftp_, temp.c_str());
    // The earliest cause wins: a failed transfer, then a failed close. With neither, the file must
    // have grown past the limit after the fstat, which the one extra byte in stream's limit
    // reveals.
    Error cause = copied.error ? *copied.error : closeError ? *closeError : Error("本机文件超过上传大小限制");
    return Fail(Error::Wrap("上传文件失败: ", std::move(cause)));
  }
  if (sftp_rename(sftp_, temp.c_str(), remote->c_str()) != SSH_OK) {
    // Saved before the cleanup, so the caller sees why the rename failed and not how the unlink
    // went.
    Error cause = sftp.err();
    sftp_unlink(sftp_, temp.c_str());
    return Fail(Error::Wrap("提交远程文件失败: ", std::move(cause)));
  }
  return canvasSSHResult(json{{"localPath", localPath}, {"remotePath", *remote}, {"bytes", copied.bytes}});
}

Result<mcp::ToolResult> canvasSSHProvider::filesDownload(const json& arguments) {
  // Refused for read_only although the remote side is only read; filesRead has no such check.
  if (accessLevel_ == "read_only") return Fail("当前 SSH 权限不允许下载文件");
  const std::string remotePath = TrimSpace(stringArg(arguments, "remotePath"));
  const std::string localPath = path::Clean(TrimSpace(stringArg(arguments, "localPath")));
  if (remotePath.empty() || localPath == ".") return Fail("remotePath 和 localPath 不能为空");
  auto remote = authorizedPath(remotePath);
  if (!remote) return Fail(remote.error());

  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  RemoteFile in(sftp_open(sftp_, remote->c_str(), O_RDONLY, 0));
  if (!in.f) return Fail(Error::Wrap("打开远程文件失败: ", sftp.err()));
  sftp_attributes a = sftp_fstat(in.f);
  if (!a) return Fail(sftp.err());
  Attributes held(a);
  // The size is only a first test, since the file can grow while it is read; the count after the
  // transfer is the one that holds.
  if ((unixMode(a) & S_IFMT) == S_IFDIR || a->size > static_cast<uint64_t>(kCanvasSSHTransferMaxBytes)) {
    return Fail(fmt::format("仅支持不超过 {} MiB 的单个文件", kCanvasSSHTransferMaxBytes / (1024 * 1024)));
  }

  const std::string dir = path::Dir(localPath);
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
  // The temporary file sits in the destination's own directory so that the rename stays on one
  // filesystem. mkostemp replaces the X characters in `temp` with the name it chose, and the later
  // unlink and rename use that.
  std::string temp = path::Join({dir, ".quarnel-download-XXXXXX"});
  LocalFile out(mkostemp(temp.data(), O_CLOEXEC));
  if (out.fd < 0) return Fail(Error::Wrap("创建本机文件失败: ", Error::System("open", temp, errno)));
  // The finished download keeps this mode: readable and writable by the owner alone, whatever the
  // remote file's permissions were.
  if (fchmod(out.fd, 0600) != 0) {
    // The error is built first because close and unlink may both change errno.
    Error e = Error::System("chmod", temp, errno);
    out.Close();
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  }
  Copied copied = stream([&](char* buf, size_t n) { return sftp.readSome(in.f, buf, n); },
                         [&](const char* buf, size_t n) { return writeAllLocal(out.fd, buf, n); },
                         kCanvasSSHTransferMaxBytes + 1);
  if (copied.error) {
    out.Close();
    ::unlink(temp.c_str());
    return Fail(Error::Wrap("下载文件失败: ", *copied.error));
  }
  // Closed explicitly before the rename, as some filesystems report a failed write only at close;
  // such a file must not take the destination's name.
  if (out.Close() != 0) {
    Error e = Error::System("close", temp, errno);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  }
  if (copied.bytes > kCanvasSSHTransferMaxBytes) {
    ::unlink(temp.c_str());
    return Fail("远程文件超过下载大小限制");
  }
  // Replaces an existing file at `localPath` in one step, so a reader finds either the old content
  // or the complete new one.
  if (::rename(temp.c_str(), localPath.c_str()) != 0) {
    Error e = Error::System("rename", temp, errno);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  }
  return canvasSSHResult(json{{"remotePath", *remote}, {"localPath", localPath}, {"bytes", copied.bytes}});
}

// ---- tree operations ----

Result<std::vector<canvasSSHFileEntry>> canvasSSHProvider::fileTree(const std::string& source,
                                                                    const std::string& target, bool copyMode) {
  // Lists `source` and everything below it, each directory ahead of its contents. filesManage
  // relies on that order: copying goes forwards through the list, removal backwards. An empty
  // `target` means there is no destination side.
  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  std::vector<canvasSSHFileEntry> out;
  uint64_t total = 0;
  walkCache_ = std::make_unique<WalkCache>();
  // Drops the cache on every return, since the operations that follow change the tree and
  // remembered entries would no longer be true.
  struct DropCache {
    std::unique_ptr<WalkCache>& cache;
    ~DropCache() { cache.reset(); }
  } drop{walkCache_};
  std::function<Status(const std::string&, const std::string&, int)> walk =
      [&](const std::string& src, const std::string& dst, int depth) -> Status {
    // Tested before an entry is added, so the list cannot exceed the entry limit. The source
    // itself is at depth 0, and an entry exactly at the depth limit is still accepted.
    if (out.size() >= kCanvasSSHTreeMaxEntries || depth > kCanvasSSHTreeMaxDepth) {
      return Fail("目录操作超过单次文件数量或深度限制");
    }
    // Repeated for every entry of the walk, not just the root, so each path below it passes the
    // same authorization.
    if (auto ok = authorizedPath(src); !ok) return Fail(ok.error());
    if (!dst.empty()) {
      if (auto ok = authorizedPath(dst); !ok) return Fail(ok.error());
    }
    auto found = lstatEntry(src);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(Error("sftp: no such file"));
    canvasSSHFileEntry e = std::move(**found);
    e.target = dst;
    // Rejecting a link here, during the walk, means the copy fails before anything has been
    // created. Moving and removing accept links.
    if (copyMode && !e.directory && (e.mode & S_IFMT) != S_IFREG) {
      return Fail("复制仅支持普通文件与目录，不复制符号链接或特殊文件");
    }
    // Directories add the size the server reports for them too, so the total can be somewhat above
    // the sum of the files.
    total += e.size;
    if (copyMode && total > static_cast<uint64_t>(kCanvasSSHTransferMaxBytes)) {
      return Fail("复制内容超过 256 MiB 单次限制");
    }
    const bool directory = e.directory;
    out.push_back(std::move(e));
    // A link is not a directory here, even when it points at one, so the walk does not leave the
    // tree through it.
    if (!directory) return Ok();
    auto children = sftp.readDir(src);
    if (!children) return Fail(children.error());
    // A listing's attributes are the server's lstat of each entry.
    for (const auto& child : *children) walkCache_->entries[child.source] = child;
    for (const auto& child : *children) {
      // An empty destination stays empty on the way down; joining it with the child's name would
      // produce a relative target.
      const std::string next = dst.empty() ? std::string() : path::Join({dst, child.name});
      if (auto st = walk(child.source, next, depth + 1); !st) return st;
    }
    return Ok();
  };
  if (auto st = walk(source, target, 0); !st) return Fail(st.error());
  return out;
}

Status canvasSSHProvider::copyRemoteFile(const std::string& source, const std::string& target) {
  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  RemoteFile in(sftp_open(sftp_, source.c_str(), O_RDONLY, 0));
  if (!in.f) return Fail(sftp.err());
  // O_EXCL makes an existing target an error instead of overwriting it. It also means that the
  // unlink below can only remove a file this call created. The source's mode is not carried over.
  RemoteFile out(sftp_open(sftp_, target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!out.f) return Fail(sftp.err());
  Copied copied = stream([&](char* buf, size_t n) { return sftp.readSome(in.f, buf, n); },
                         [&](const char* buf, size_t n) { return sftp.writeAll(out.f, buf, n); },
                         kCanvasSSHTransferMaxBytes + 1);
  std::optional<Error> closeError;
  if (out.Close() != SSH_OK) closeError = sftp.err();
  if (copied.error || closeError || copied.bytes > kCanvasSSHTransferMaxBytes) {
    sftp_unlink(sftp_, target.c_str());
    if (copied.error) return Fail(*copied.error);
    if (closeError) return Fail(*closeError);
    return Fail("复制文件超过单次大小限制");
  }
  return Ok();
}

Result<mcp::ToolResult> canvasSSHProvider::filesManage(std::string_view toolName, const json& arguments) {
  if (accessLevel_ == "read_only") {
    return Fail(newCanvasConnectorAccessLevelError(instanceID_, toolName, accessLevel_));
  }
  const std::string op(toolName);
  const bool pair = op == "server.files.copy" || op == "server.files.move";
  const std::string given = stringArg(arguments, pair ? "sourcePath" : "path");
  // Both kinds of check return the path to use; everything below works with that result and not
  // with the text given.
  auto main = op == "server.files.mkdir" ? authorizedPath(given) : authorizedEntryPath(given);
  if (!main) return Fail(main.error());
  Sftp sftp(sftp_, [this] { return Error(sftpErrorText()); });
  auto failed = [](Error cause) { return Fail(Error::Wrap("远程文件操作失败: ", std::move(cause))); };

  if (pair) {
    auto destination = authorizedEntryPath(stringArg(arguments, "destinationPath"));
    if (!destination) return Fail(destination.error());
    // Checked both ways: with /srv/a as the source, /srv/a/b is refused as the destination, and so
    // is the reverse.
    if (canvasSSHPathWithin(*destination, *main) || canvasSSHPathWithin(*main, *destination)) {
      return Fail("来源与目标路径不能相同或互相包含");
    }
    const bool copy = op == "server.files.copy";
    // A move needs no list for its single rename; the walk still runs so that every path in the
    // tree is authorized and the limits hold before anything changes.
    auto entries = fileTree(*main, *destination, copy);
    if (!entries) return Fail(entries.error());
    if (!copy) {
      if (protectedDirectory(*main)) return Fail("不能移动授权目录本身");
      if (sftp_rename(sftp_, main->c_str(), destination->c_str()) != SSH_OK) return failed(sftp.err());
    } else {
      for (const auto& e : *entries) {
        // A directory comes earlier in the list than its files, so each file's parent exists by
        // the time it is opened. The first failure ends the loop, and entries already copied stay.
        Status st = e.directory ? sftp.mkdirAll(e.target) : copyRemoteFile(e.source, e.target);
        if (!st) return failed(st.error());
      }
    }
  } else if (op == "server.files.mkdir") {
    if (auto st = sftp.mkdirAll(*main); !st) return failed(st.error());
  } else if (op == "server.files.remove") {
    if (protectedDirectory(*main)) return Fail("不能删除授权目录本身；请管理其中的文件或子目录");
    auto entries = fileTree(*main, "", false);
    if (!entries) return Fail(entries.error());
    // The list includes the path itself, so one entry means a file, a link or an empty directory.
    // A directory holding a single file counts two and needs the flag.
    if (entries->size() > 1 && !trueArg(arguments, "recursive")) return Fail("删除非空目录需要 recursive=true");
    // Backwards, so contents go before their directory: /d, /d/a, /d/a/f is removed as f, a, d.
    // The other way round, rmdir would fail on a directory that is not empty.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      // The flag comes from the entry itself, so a link to a directory is unlinked and what it
      // points at stays.
      const int rc = it->directory ? sftp_rmdir(sftp_, it->source.c_str()) : sftp_unlink(sftp_, it->source.c_str());
      if (rc != SSH_OK) return failed(sftp.err());
    }
  } else {
    return Fail("SSH 文件操作不存在");
  }
  // For a copy or move, `path` is the source, not the destination.
  return canvasSSHResult(json{{"ok", true}, {"operation", op}, {"path", *main}});
}

}  // namespace quarnel::connectors
