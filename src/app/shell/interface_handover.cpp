/*
 * Stores two small private records in the runtime folder and reads them back: the handover as one
 * JSON object, the address as one line of text. Each public function opens the folder first and
 * does its file work relative to that descriptor, so one call stays in the same folder even if its
 * path is renamed meanwhile. Writes go through a temporary file and a rename; reads check owner,
 * mode, type and size before any content is used. Taking the handover deletes the file before its
 * content is judged, so a second take finds nothing unless it was written again.
 */
#include "app/shell/interface_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/core.h>

#include "app/shell/runtime_folder.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"

namespace quarnel::app {

namespace {

// A handover or address file is a few dozen bytes.
constexpr size_t kMaxFileBytes = 4096;

// Writes the bytes as `name` inside the folder open at dirfd: a temporary name created
// exclusively (0600, no link followed), synced, then renamed over the name.
Status writePrivateAt(int dirfd, const std::string& dir, const std::string& name, std::string_view bytes) {
  // The random part keeps two writers off the same temporary name; O_EXCL makes the open fail if
  // the name exists after all.
  auto suffix = RandomHexToken(6);
  if (!suffix) return Fail(suffix.error());
  const std::string temp = "." + name + "." + *suffix + ".tmp";
  UniqueFD fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return Fail(Error::System("open", path::Join({dir, temp}), errno));
  auto fail = [&](const char* op) {
    // Saved first because unlinkat may overwrite errno, and the error must report the step that
    // failed.
    const int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(Error::System(op, path::Join({dir, temp}), err));
  };
  // The umask can take bits away from the mode given to openat; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, otherwise the loop could spin without progress.
    if (n <= 0) return fail("write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail("fsync");
  // release() gives up ownership before the close, so the destructor does not close the same
  // descriptor number again.
  if (::close(fd.release()) != 0) return fail("close");
  // Both names are in one folder, so the rename replaces the old file in one step: a reader sees
  // the old content or the new, never a part.
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return fail("rename");
  return Ok();
}

// The content of `name` inside the folder: nullopt when it is missing; a failure when it is
// not a regular file of this user that only this user may read, or too large.
Result<std::optional<std::string>> readPrivateAt(int dirfd, const std::string& dir, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer; the type
  // check below then refuses it.
  UniqueFD fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::System("open", path::Join({dir, name}), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", path::Join({dir, name}), errno));
  // The mask 077 covers all group and other bits: 0640 & 077 is 040 and fails, while 0600 and 0400
  // give 0 and pass.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    return Fail(fmt::format("{} must be a file of this user with mode 0600", path::Join({dir, name})));
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", path::Join({dir, name}), errno));
    // The file became shorter after fstat; the resize below cuts the buffer to what was read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

// Accepts exactly 64 digits of lower-case hexadecimal; upper-case letters are refused.
bool isSecret(const std::string& token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Status writeInterfaceHandover(const std::string& dir, const InterfaceHandover& handover) {
  auto dirfd = openRuntimeFolder(dir);
  if (!dirfd) return Fail(dirfd.error());
  UniqueFD held(*dirfd);
  const json record = {{"port", handover.port}, {"token", handover.token}, {"headless", handover.headless}};
  return writePrivateAt(held.get(), dir, kInterfaceHandoverFile, record.dump() + "\n");
}

Result<std::optional<InterfaceHandover>> takeInterfaceHandover(const std::string& dir) {
  auto dirfd = openRuntimeFolder(dir);
  if (!dirfd) return Fail(dirfd.error());
  UniqueFD held(*dirfd);
  auto text = readPrivateAt(held.get(), dir, kInterfaceHandoverFile);
  // Read once: whatever it held, it is not left for a later start.
  ::unlinkat(held.get(), kInterfaceHandoverFile, 0);
  if (!text) return Fail(text.error());
  // Two layers: an empty Result above is a failure, an empty optional here means there was no
  // file, which is no error.
  if (!*text) return std::optional<InterfaceHandover>();
  const std::string shown = path::Join({dir, kInterfaceHandoverFile});
  auto record = ParseJSON(**text);
  if (!record || !record->is_object()) return Fail(shown + " is not a handover record");
  InterfaceHandover h;
  auto port = record->find("port");
  auto token = record->find("token");
  auto headless = record->find("headless");
  if (port == record->end() || !port->is_number_integer() || token == record->end() || !token->is_string()) {
    return Fail(shown + " holds no port and secret");
  }
  // Read as 64 bits so the range check comes before narrowing: 4294967376 would become 80 as a
  // 32-bit int.
  const int64_t p = port->get<int64_t>();
  h.token = token->get<std::string>();
  if (p < 1 || p > 65535 || !isSecret(h.token)) return Fail(shown + " holds no port and secret");
  h.port = static_cast<int>(p);
  // Optional, unlike the other two: a missing or non-boolean value counts as false.
  h.headless = headless != record->end() && headless->is_boolean() && headless->get<bool>();
  return std::optional<InterfaceHandover>(std::move(h));
}

Status writeInterfaceAddress(const std::string& dir, const std::string& url) {
  auto dirfd = openRuntimeFolder(dir);
  if (!dirfd) return Fail(dirfd.error());
  UniqueFD held(*dirfd);
  return writePrivateAt(held.get(), dir, kInterfaceAddressFile, url + "\n");
}

void removeInterfaceAddress(const std::string& dir, const std::string& url) {
  auto dirfd = openRuntimeFolder(dir);
  if (!dirfd) return;
  UniqueFD held(*dirfd);
  auto text = readPrivateAt(held.get(), dir, kInterfaceAddressFile);
  // The newline matches what writeInterfaceAddress appends. An unreadable, missing or different
  // file is left alone, and no error is reported.
  if (text && *text && **text == url + "\n") ::unlinkat(held.get(), kInterfaceAddressFile, 0);
}

}  // namespace quarnel::app
