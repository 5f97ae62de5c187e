// The notification log logs.jsonl: one line per delivery attempt over one channel.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "base/paths.h"
#include "base/private_files.h"
#include "notify_bridge/notification_bridge_service.h"

namespace quarnel::notify_bridge {

namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking with 0xC0 leaves 0x80: 0xA9
// matches, while 0x41 and the lead byte 0xC3 do not.
bool notificationLogContinuationByte(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// The text cut to `limit` bytes at a character boundary, with "…" when cut.
std::string clipLogText(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back to the start of the character that straddles the limit. With a limit of 4, "abcé"
  // (5 bytes) has a continuation byte at index 4, so the cut moves to 3 and the result is "abc…".
  // The ellipsis comes on top of the limit.
  size_t cut = limit;
  while (cut > 0 && notificationLogContinuationByte(text[cut])) --cut;
  return text.substr(0, cut) + "…";
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace

std::string NotificationBridgeService::logPath() const {
  return path::Join({rootDir_, kNotificationBridgeLogFile});
}

Status NotificationBridgeService::appendLog(NotificationLogEntry entry) const {
  entry.Title = clipLogText(entry.Title, kNotificationLogTextLimit);
  entry.ErrorMessage = clipLogText(entry.ErrorMessage, kNotificationLogTextLimit);
  const std::string line = EncodeJSON(toJSON(entry), -1) + "\n";
  if (auto st = EnsurePrivateDir(rootDir_); !st) return st;
  const std::string file = logPath();
  // O_APPEND places each write at the current end of the file, and the whole line goes out in one
  // write. O_NOFOLLOW makes the open fail when the log path itself is a symbolic link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once because close may overwrite errno; the value only matters when n is negative.
  const int writeErr = errno;
  const int closed = ::close(fd);
  const int closeErr = errno;
  if (n < 0) return Fail(Error::System("write", file, writeErr));
  if (static_cast<size_t>(n) != line.size()) return Fail(Error::System("write", file, EIO));
  if (closed != 0) return Fail(Error::System("close", file, closeErr));
  return Ok();
}

Result<std::vector<NotificationLogEntry>> NotificationBridgeService::ListLogs(int64_t limit) const {
  // An out-of-range limit becomes 100 instead of being clamped, so 0 and 501 both give 100.
  if (limit < 1 || limit > 500) limit = 100;
  const std::string file = logPath();
  std::unique_ptr<FILE, FileCloser> f(std::fopen(file.c_str(), "rbe"));
  if (!f) {
    if (errno == ENOENT) return std::vector<NotificationLogEntry>{};
    return Fail(Error::System("open", file, errno));
  }
  std::deque<NotificationLogEntry> kept;
  std::string line;
  auto take = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto parsed = ParseJSON(line)) {
      if (auto entry = logEntryFromJSON(*parsed)) {
        kept.push_back(std::move(*entry));
        // Dropping from the front keeps memory bounded by the limit however long the log is, and
        // leaves the last entries of the file.
        if (kept.size() > static_cast<size_t>(limit)) kept.pop_front();
      }
    }
    line.clear();
  };
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    size_t at = 0;
    while (at < n) {
      const char* nl = static_cast<const char*>(std::memchr(buf + at, '\n', n - at));
      const size_t end = nl != nullptr ? static_cast<size_t>(nl - buf) : n;
      line.append(buf + at, end - at);
      // Tested after each buffer piece, so an unterminated line stops the read soon after passing
      // the limit instead of filling memory.
      if (line.size() > kNotificationLogLineLimit) {
        return Fail(Error("read " + file + ": notification log line longer than 1 MiB"));
      }
      at = end;
      if (nl != nullptr) {
        take();
        ++at;
      }
    }
  }
  if (std::ferror(f.get())) return Fail(Error::System("read", file, EIO));
  // A last line without a newline never reached take() in the loop.
  if (!line.empty()) take();
  // The file runs oldest to newest, so reversing returns the newest entry first; recentCallMap
  // relies on this order.
  return std::vector<NotificationLogEntry>(kept.rbegin(), kept.rend());
}

Status NotificationBridgeService::ClearLogs() {
  if (auto st = EnsurePrivateDir(rootDir_); !st) return st;
  const std::string file = logPath();
  // A log that is already absent counts as cleared, and appendLog creates the file again on its
  // next write.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", file, errno));
  emitState();
  return Ok();
}

}  // namespace quarnel::notify_bridge
