/*
 * Copies shared files into a private delivery folder and commits them by writing one JSON record
 * after them. Arguments become ShareItems, and a StagingRun takes these through prepare(),
 * stageAll() and finish() in that order, since each step uses the folder, descriptor or lists the
 * one before it left in the object. A failed item is noted and the others go on, so finish() can
 * commit part of what was shared. The atomic cancel flag is read between items and inside the copy
 * loop, and discard() takes the folder away.
 */
#include "share/share_staging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/app_group.h"
#include "base/atomic_write.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/strings.h"

namespace quarnel::share {

namespace {

// 1 MiB per read; the cancel flag and the size limit are checked once per chunk.
constexpr size_t kCopyChunk = 1 << 20;

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The text takes 20 characters and a NUL, so 32 bytes hold it.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// write() may take less than it was given: with n = 10 and 4 written, the next round sends the
// remaining 6 from data + 4. An interrupted call is repeated with nothing advanced.
Status writeAll(int fd, const char* data, size_t n, const std::string& shown) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(Error::System("write", shown, errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Makes each missing folder of the path with mode 0700.
Status makePrivateFolders(const std::string& dir) {
  // Ends the recursion, which climbs to the nearest existing folder and makes the missing ones on
  // the way back down. Folders that already exist keep their mode.
  if (dir.empty() || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::System("mkdir", dir, ENOTDIR));
  }
  if (auto up = makePrivateFolders(path::Dir(dir)); !up) return up;
  // EEXIST is no failure: another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::System("mkdir", dir, errno));
  return Ok();
}

}  // namespace

std::string encodeDelivery(const Delivery& d) {
  // json keeps its members sorted by key: createdAt, deliveryId, items, schemaVersion, and
  // originalName, stagedRelativePath in each item.
  json doc = json::object();
  doc["schemaVersion"] = d.schemaVersion;
  doc["deliveryId"] = d.deliveryId;
  doc["createdAt"] = d.createdAt;
  // Set before the loop so that a delivery without items still carries an empty array.
  doc["items"] = json::array();
  for (const auto& item : d.items) {
    doc["items"].push_back(json{{"originalName", item.originalName}, {"stagedRelativePath", item.stagedRelativePath}});
  }
  return EncodeJSON(doc, 2);
}

// Reads with pread from offset 0, so it works on a descriptor just written to and leaves its
// position alone. Only the signature is looked at, not the rest of the archive.
bool isZIP(int fd) {
  unsigned char head[4];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  if (head[0] != 0x50 || head[1] != 0x4B) return false;
  return (head[2] == 0x03 && head[3] == 0x04) || (head[2] == 0x05 && head[3] == 0x06) ||
         (head[2] == 0x07 && head[3] == 0x08);
}

std::string originalName(const std::optional<std::string>& suggested) {
  std::string name = TrimSpace(suggested.value_or(kShareDefaultName));
  return name.empty() ? kShareDefaultName : name;
}

std::string relativePath(std::string_view file, std::string_view root) {
  const std::string f = path::Clean(file);
  const std::string r = path::Clean(root);
  // Cuts by length without comparing the text, so the file must lie under the root: root
  // "/a/inbox" and file "/a/inbox/incoming/x" give "incoming/x". The root itself gives "".
  std::string rest = f.size() >= r.size() ? f.substr(r.size()) : std::string();
  const size_t first = rest.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const size_t last = rest.find_last_not_of('/');
  return rest.substr(first, last - first + 1);
}

std::vector<ShareItem> shareItemsOfArguments(const std::vector<std::string>& args,
                                             const std::optional<std::string>& standardInputName) {
  std::vector<ShareItem> out;
  for (const std::string& arg : args) {
    ShareItem item;
    // The order of these tests matters: a "file:" URL that yields no local path falls through to
    // the unsupported branch instead of being opened as a path. A file really named "-" can be
    // given as "./-".
    if (arg == "-") {
      item.kind = ShareItem::Kind::kStandardInput;
      item.suggestedName = standardInputName;
    } else if (auto local = localPathOfFileURL(arg)) {
      item.path = std::move(*local);
    } else if (arg.find("://") != std::string::npos || HasPrefix(ToLower(arg), "file:")) {
      // A URL of another host or scheme: nothing this program can read.
      item.kind = ShareItem::Kind::kUnsupported;
      item.path = arg;
    } else {
      item.path = arg;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::string> shareInboxRoot() {
  auto container = quarnelGroupContainerPath();
  if (!container) return Fail(kShareNoContainer);
  return path::Join({*container, kWeChatInboxRelativePath});
}

// ---- the run ----

StagingRun::StagingRun(std::string inboxRoot, std::vector<ShareItem> items, int standardInput)
    : inboxRoot_(path::Clean(inboxRoot)), items_(std::move(items)), standardInput_(standardInput) {}

// Closes the descriptor but leaves the delivery folder, because a committed delivery must outlive
// the run. A run given up before finish() needs discard().
StagingRun::~StagingRun() {
  if (itemsFD_ >= 0) ::close(itemsFD_);
}

Status StagingRun::prepare() {
  auto id = RandomUUIDv4();
  if (!id) return Fail(std::string(kShareCannotCreateInbox) + id.error().text());
  deliveryID_ = std::move(*id);
  deliveryRoot_ = path::Join({inboxRoot_, "incoming", deliveryID_});
  itemsDir_ = path::Join({deliveryRoot_, "items"});
  if (auto st = makePrivateFolders(itemsDir_); !st) return Fail(std::string(kShareCannotCreateInbox) + st.error().text());
  // Staged files are created and unlinked relative to this descriptor, so they stay in this one
  // folder even if its path is later renamed or replaced.
  itemsFD_ = ::open(itemsDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (itemsFD_ < 0) {
    // The error is built before discard(), whose own system calls may overwrite errno.
    const Error e = Error::System("open", itemsDir_, errno);
    discard();
    return Fail(std::string(kShareCannotCreateInbox) + e.text());
  }
  if (items_.empty()) {
    discard();
    return Fail(kShareNothingReceived);
  }
  return Ok();
}

Result<DeliveryItem> StagingRun::stageFromFD(int src, const std::optional<std::string>& suggested,
                                             const std::string& shown) {
  auto staged = RandomUUIDv4();
  if (!staged) return Fail(staged.error());
  const std::string name = *staged + ".zip";
  // O_EXCL refuses a name that already exists, and O_RDWR is needed because isZIP() reads the copy
  // back through the same descriptor.
  const int dst = ::openat(itemsFD_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dst < 0) return Fail(Error::System("create", path::Join({itemsDir_, name}), errno));
  // Nothing half-made stays: every failure removes the copy.
  auto fail = [&](Error e) -> Result<DeliveryItem> {
    ::close(dst);
    ::unlinkat(itemsFD_, name.c_str(), 0);
    return Fail(std::move(e));
  };
  std::string buf(kCopyChunk, '\0');
  uint64_t copied = 0;
  for (;;) {
    if (cancelled_.load()) return fail(Error("cancelled"));
    // Waits for data a while at a time, so that a cancel reaches a source that is slow to
    // give it (standard input).
    struct pollfd p {src, POLLIN, 0};
    // Zero means 100 ms passed without data, and the loop goes back to the cancel check. End of
    // input and errors are left for read() to report.
    if (::poll(&p, 1, 100) == 0) continue;
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(Error::System("read", shown, errno));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Counted here as well as in stage(), because standard input has no size up front and a file
    // can grow while it is read. Exactly kShareImportLimit bytes still pass.
    if (copied > kShareImportLimit) return fail(Error(kShareTooLarge));
    if (auto st = writeAll(dst, buf.data(), static_cast<size_t>(n), path::Join({itemsDir_, name})); !st) {
      return fail(st.error());
    }
  }
  // Checks the copy rather than the source, since standard input cannot be rewound. An empty
  // source also ends here.
  if (!isZIP(dst)) return fail(Error(kShareNotZIP));
  if (::fsync(dst) != 0) return fail(Error::System("fsync", path::Join({itemsDir_, name}), errno));
  if (::close(dst) != 0) {
    // Does not go through fail(), which would close the descriptor a second time; its number could
    // by then belong to another thread's file.
    const Error e = Error::System("close", path::Join({itemsDir_, name}), errno);
    ::unlinkat(itemsFD_, name.c_str(), 0);
    return Fail(e);
  }
  return DeliveryItem{originalName(suggested), relativePath(path::Join({itemsDir_, name}), inboxRoot_)};
}

Result<DeliveryItem> StagingRun::stage(const ShareItem& item) {
  switch (item.kind) {
    case ShareItem::Kind::kUnsupported:
      return Fail(kShareUnsupportedItem);
    case ShareItem::Kind::kStandardInput:
      return stageFromFD(standardInput_, item.suggestedName, "standard input");
    case ShareItem::Kind::kFile:
      break;
  }
  // Opened without blocking and checked on the descriptor: a folder, a FIFO or a device is
  // refused, never waited on.
  const int src = ::open(item.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (src < 0) {
    if (errno == EISDIR || errno == ENXIO) return Fail(kShareUnsupportedItem);
    return Fail(Error::System("open", item.path, errno));
  }
  struct stat st {};
  if (::fstat(src, &st) != 0) {
    const Error e = Error::System("stat", item.path, errno);
    ::close(src);
    return Fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(src);
    return Fail(kShareUnsupportedItem);
  }
  // Refuses an oversized file before any byte is copied.
  if (static_cast<uint64_t>(st.st_size) > kShareImportLimit) {
    ::close(src);
    return Fail(kShareTooLarge);
  }
  std::optional<std::string> suggested = item.suggestedName;
  if (!suggested) suggested = path::Base(item.path);
  auto r = stageFromFD(src, suggested, item.path);
  ::close(src);
  return r;
}

void StagingRun::stageAll(const std::function<void(const std::string&)>& onStatus) {
  const size_t n = items_.size();
  onStatus(fmt::format("正在接收 {} 个文件，请稍候…", n));
  size_t finished = 0;
  for (const ShareItem& item : items_) {
    // Leaves the remaining items untouched; finish() sees the same flag and removes the folder. An
    // item interrupted during its copy lands in failures_, which no longer matters then.
    if (cancelled_.load()) return;
    auto r = stage(item);
    if (r) staged_.push_back(std::move(*r));
    else failures_.push_back(r.error().text());
    ++finished;
    onStatus(fmt::format("正在处理 {}/{} 个文件，请稍候…", finished, n));
  }
}

Result<std::string> StagingRun::finish() {
  // The last look at the flag: a cancel that comes later does not stop the commit, and the caller
  // has to call discard().
  if (cancelled_.load()) {
    discard();
    return Fail("cancelled");
  }
  // All paths share one prefix and differ in their random ids, so this order is unrelated to the
  // order in which the files were shared.
  std::stable_sort(staged_.begin(), staged_.end(), [](const DeliveryItem& a, const DeliveryItem& b) {
    return a.stagedRelativePath < b.stagedRelativePath;
  });
  if (staged_.empty()) {
    discard();
    // With several failures, the first one in item order is the message shown.
    return Fail(failures_.empty() ? std::string(kShareNoZIP) : failures_.front());
  }
  Delivery d;
  d.deliveryId = deliveryID_;
  d.createdAt = utcNow();
  d.items = staged_;
  // The staged files were flushed as they were written; the record commits them, and the
  // folders' entries are flushed after it.
  Status st = SyncFolder(itemsDir_);
  // Written after the items folder is flushed, so that a record found after a crash does not name
  // files whose folder entries were lost. A failed step skips the ones after it.
  if (st) st = WriteFileAtomic(path::Join({deliveryRoot_, "delivery.json"}), encodeDelivery(d), 0600);
  if (st) st = SyncFolder(path::Join({inboxRoot_, "incoming"}));
  if (!st) {
    discard();
    return Fail(std::string(kShareCannotSave) + st.error().text());
  }
  return deliveryID_;
}

void StagingRun::discard() {
  // No id means prepare() has made nothing, and an empty name must not reach the tree removal. The
  // id is kept afterwards, so calling again is allowed.
  if (deliveryID_.empty()) return;
  const std::string incoming = path::Join({inboxRoot_, "incoming"});
  const int fd = ::open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)RemoveTreeAt(fd, deliveryID_, deliveryRoot_);
  ::close(fd);
}

}  // namespace quarnel::share
