// Guarded unpacking of component archives (ZIP and gzip-compressed tar) and the swap of a
// component folder. Every entry passes the same rules: limits, a clean relative name, no
// folder on its way that is a link, no duplicate, links that stay inside the destination,
// and only folders, regular files and symbolic links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "base/paths.h"
#include "base/strings.h"
#include "base/zip_entry_mode.h"
#include "runtimes/component_store.h"

namespace quarnel::runtimes {

namespace {

constexpr const char* kRootNotRealDir = "extraction root must be a real directory";
constexpr const char* kInvalidArchiveLink = "invalid archive link";
constexpr const char* kHardLinksForbidden = "archive hard links are forbidden";
constexpr const char* kUnsupportedArchive = "unsupported component archive";
constexpr const char* kLimitExceeded = "component extraction limit exceeded";
constexpr const char* kUnsafePath = "unsafe component archive path";
constexpr const char* kTraversesLink = "archive path traverses a link";
constexpr const char* kDuplicateEntry = "duplicate component archive entry: ";
constexpr const char* kUnsafeLink = "unsafe archive link";
constexpr const char* kLinkEscapes = "archive link escapes root";
constexpr const char* kUnsupportedEntry = "unsupported component archive entry";
constexpr const char* kTargetIsSymlink = "component target must not be a symlink";
constexpr const char* kComponentInUse = "component is in use; close its processes and retry: ";

constexpr size_t kMaxArchiveLinkBytes = 4096;
// Links followed while resolving one link's target; a longer chain (or a loop) is refused.
constexpr int kMaxLinkHops = 40;

enum class EntryKind { kDir, kFile, kSymlink, kOther };

struct ArchiveEntry {
  std::string name;
  std::string link;  // symbolic-link text; empty for other entries
  EntryKind kind = EntryKind::kFile;
  unsigned mode = 0;  // permission bits
  std::int64_t size = 0;
};

// Copies exactly `size` bytes of the current entry's data to the descriptor.
using CopyData = std::function<Status(int fd, std::uint64_t size, const std::string& target)>;

std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  for (auto& part : Split(p, "/")) {
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

// Resolves `text` (a link's content) from the folder `stack` (elements below the root),
// following links that already exist below the root. False when the walk leaves the root,
// meets an absolute link or follows too many links.
bool ResolvesInside(const std::string& root, std::vector<std::string>& stack, std::string_view text,
                    int& hops) {
  for (const auto& element : Split(text, "/")) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(element);
    const std::string p = root + "/" + JoinStrings(stack, "/");
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return false;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    if (HasPrefix(target, "/")) return false;
    stack.pop_back();
    if (!ResolvesInside(root, stack, target, hops)) return false;
  }
  return true;
}

// True when the link entry `name` resolves, through the links made so far, below the root.
bool LinkStaysInside(const std::string& root, const std::string& name) {
  const std::string p = root + "/" + name;
  std::string target(kMaxArchiveLinkBytes + 1, '\0');
  ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
  target.resize(static_cast<size_t>(n));
  std::vector<std::string> stack = Elements(path::Dir(name) == "." ? "" : path::Dir(name));
  int hops = 0;
  return ResolvesInside(root, stack, target, hops);
}

class EntryRules {
 public:
  EntryRules(std::string root, const ComponentEntryFilter& filter) : root_(std::move(root)), filter_(filter) {}

  Status Apply(ArchiveEntry e, const CopyData& copy) {
    // 1. Limits; every entry counts, skipped ones too.
    ++count_;
    if (count_ > kMaxComponentArchiveEntries || e.size < 0 ||
        static_cast<std::uint64_t>(e.size) > kMaxComponentArchiveBytes - total_) {
      return Fail(kLimitExceeded);
    }
    total_ += static_cast<std::uint64_t>(e.size);

    // 2.-3. A clean relative name in forward-slash form.
    std::string name = std::move(e.name);
    if (HasSuffix(name, "/")) name.pop_back();
    if (name.empty()) return Ok();
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos ||
        HasPrefix(name, "/") || path::Clean(name) != name || name == ".." || HasPrefix(name, "../")) {
      return Fail(kUnsafePath);
    }
    // 4. The caller's filter.
    if (filter_ && !filter_(name)) return Ok();

    // 5. No folder on the way may be a link.
    const std::string target = path::Join({root_, name});
    const auto elements = Elements(name);
    std::string walk = root_;
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      walk += "/" + elements[i];
      struct stat st {};
      if (::lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(kTraversesLink);
    }

    // 6. Duplicates: only a folder entry may meet an existing folder.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      if (!(e.kind == EntryKind::kDir && S_ISDIR(st.st_mode))) return Fail(kDuplicateEntry + name);
    }

    // 7. Folders.
    if (e.kind == EntryKind::kDir) return MkdirAll(target, 0755);
    // 8. Everything else gets its parent folders.
    if (auto s = MkdirAll(path::Dir(target), 0755); !s) return s;

    // 9. Symbolic links.
    if (e.kind == EntryKind::kSymlink) return MakeLink(name, target, e.link);
    // 10. Devices, pipes, sockets and other irregular entries.
    if (e.kind != EntryKind::kFile) return Fail(kUnsupportedEntry);

    // 11. Regular files.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(e.mode & 0755));
    if (fd < 0) return Fail(Error::System("open", target, errno));
    std::vector<Error> errs;
    if (auto s = copy(fd, static_cast<std::uint64_t>(e.size), target); !s) errs.push_back(s.error());
    if (::close(fd) != 0) errs.push_back(Error::System("close", target, errno));
    if (!errs.empty()) return Fail(Error::Join(errs));
    return Ok();
  }

  // Links made later can change where earlier ones lead (a link "m -> q/.." made before
  // "q -> ."), so once every entry is in place each link is resolved again.
  Status CheckLinks() const {
    for (const auto& name : links_) {
      if (!LinkStaysInside(root_, name)) return Fail(kLinkEscapes);
    }
    return Ok();
  }

 private:
  Status MakeLink(const std::string& name, const std::string& target, const std::string& text) {
    if (HasPrefix(text, "/") || text.find('\\') != std::string::npos ||
        text.find(':') != std::string::npos || text.find('\0') != std::string::npos) {
      return Fail(kUnsafeLink);
    }
    const std::string parent = path::Dir(name);
    const std::string lexical = path::Clean(parent + "/" + text);
    if (lexical == ".." || HasPrefix(lexical, "../")) return Fail(kLinkEscapes);
    // The lexical test trusts every element of the text to be a folder; resolve it through
    // the links already made so that a chain of links cannot lead out either.
    {
      std::vector<std::string> stack = Elements(parent == "." ? "" : parent);
      int hops = 0;
      if (!ResolvesInside(root_, stack, text, hops)) return Fail(kLinkEscapes);
    }
    for (;;) {
      if (::symlink(text.c_str(), target.c_str()) == 0) break;
      if (errno == EINTR) continue;
      return Fail(Error::System("symlink " + text, target, errno));
    }
    links_.push_back(name);
    return Ok();
  }

  const std::string root_;
  const ComponentEntryFilter& filter_;
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  std::vector<std::string> links_;  // link entries made, in archive order
};

// ---- ZIP ----

// The entry kind and permission bits from a ZIP entry's external attributes.
void ZipModeOf(zip_uint8_t opsys, zip_uint32_t attrs, const std::string& name, EntryKind& kind,
               unsigned& perm) {
  const ZipEntryMode m = decodeZipEntryMode(opsys, attrs, name);
  perm = m.perm;
  switch (m.kind) {
    case ZipEntryKind::kFile: kind = EntryKind::kFile; break;
    case ZipEntryKind::kDir: kind = EntryKind::kDir; break;
    case ZipEntryKind::kSymlink: kind = EntryKind::kSymlink; break;
    case ZipEntryKind::kOther: kind = EntryKind::kOther; break;
  }
}

// Copies exactly `size` bytes of an entry's data to the descriptor through `buf`. `read`
// fills up to `want` bytes and gives how many it read (0 at the end of the data) or the
// reader's error; data that ends early is "unexpected EOF".
template <class Read>
Status CopyEntryData(int fd, std::uint64_t size, const std::string& target, std::vector<char>& buf, Read read) {
  std::uint64_t left = size;
  while (left > 0) {
    Result<size_t> n = read(buf.data(), static_cast<size_t>(std::min<std::uint64_t>(left, buf.size())));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("unexpected EOF");
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::System("write", target, errno));
      off += static_cast<size_t>(w);
    }
    left -= *n;
  }
  return Ok();
}

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string s = zip_error_strerror(&err);
  zip_error_fini(&err);
  return s;
}

Status ExtractZip(const std::string& archive, EntryRules& rules) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return Fail(fmt::format("zip {}: {}", archive, ZipErrorText(code)));
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, zip_discard);

  const zip_int64_t entries = zip_get_num_entries(za, 0);
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) {
      return Fail(fmt::format("zip {}: {}", archive, zip_strerror(za)));
    }
    ArchiveEntry e;
    e.name = st.name != nullptr ? st.name : "";
    e.size = (st.valid & ZIP_STAT_SIZE) ? static_cast<std::int64_t>(st.size) : 0;
    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) {
      return Fail(fmt::format("zip {}: {}", archive, zip_strerror(za)));
    }
    ZipModeOf(opsys, attrs, e.name, e.kind, e.mode);
    const std::string entryName = e.name;

    auto open = [&]() -> Result<std::unique_ptr<zip_file_t, decltype(&zip_fclose)>> {
      zip_file_t* zf = zip_fopen_index(za, index, 0);
      if (zf == nullptr) return Fail(fmt::format("zip {}: {}", entryName, zip_strerror(za)));
      return std::unique_ptr<zip_file_t, decltype(&zip_fclose)>(zf, zip_fclose);
    };
    if (e.kind == EntryKind::kSymlink) {
      // The link's content is its target; read one byte past the limit to see it is over.
      auto zf = open();
      if (!zf) return Fail(kInvalidArchiveLink);
      std::string text;
      char lb[kMaxArchiveLinkBytes + 1];
      for (;;) {
        zip_int64_t n = zip_fread(zf->get(), lb, sizeof lb);
        if (n < 0) return Fail(kInvalidArchiveLink);
        if (n == 0) break;
        text.append(lb, static_cast<size_t>(n));
        if (text.size() > kMaxArchiveLinkBytes) return Fail(kInvalidArchiveLink);
      }
      e.link = std::move(text);
    }
    auto copy = [&](int fd, std::uint64_t size, const std::string& target) -> Status {
      auto zf = open();
      if (!zf) return Fail(zf.error());
      return CopyEntryData(fd, size, target, buf, [&](char* into, size_t want) -> Result<size_t> {
        zip_int64_t n = zip_fread(zf->get(), into, want);
        if (n < 0) return Fail(fmt::format("zip {}: {}", entryName, zip_file_strerror(zf->get())));
        return static_cast<size_t>(n);
      });
    };
    if (auto s = rules.Apply(std::move(e), copy); !s) return s;
  }
  return Ok();
}

// ---- gzip-compressed tar ----

Status ExtractTarGz(const std::string& archive, EntryRules& rules) {
  // The stream must be gzip: the reader would otherwise take a bare tar as well.
  {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::System("open", archive, errno));
    unsigned char magic[2] = {0, 0};
    ssize_t n;
    do {
      n = ::read(fd, magic, sizeof magic);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (n < 0) return Fail(Error::System("read", archive, err));
    if (n == 0) return Fail("EOF");
    if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return Fail("gzip: invalid header");
  }

  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("tar: cannot start the reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  auto libError = [&]() {
    const char* msg = archive_error_string(a.get());
    return Error(msg != nullptr ? msg : "archive read failed");
  };
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Fail(libError());
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(libError());
    if (archive_entry_hardlink(entry) != nullptr) return Fail(kHardLinksForbidden);

    ArchiveEntry e;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) return Fail(kUnsafePath);
    e.name = name;
    if (const char* link = archive_entry_symlink(entry)) e.link = link;
    e.mode = static_cast<unsigned>(archive_entry_perm(entry));
    e.size = archive_entry_size(entry);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: e.kind = EntryKind::kFile; break;
      case AE_IFDIR: e.kind = EntryKind::kDir; break;
      case AE_IFLNK: e.kind = EntryKind::kSymlink; break;
      default: e.kind = EntryKind::kOther; break;
    }
    auto copy = [&](int fd, std::uint64_t size, const std::string& target) -> Status {
      return CopyEntryData(fd, size, target, buf, [&](char* into, size_t want) -> Result<size_t> {
        la_ssize_t n = archive_read_data(a.get(), into, want);
        if (n < 0) return Fail(libError());
        return static_cast<size_t>(n);
      });
    };
    if (auto s = rules.Apply(std::move(e), copy); !s) return s;
  }
}

}  // namespace

Status ExtractComponent(const std::string& archive, const std::string& destination,
                        std::string_view kind, const ComponentEntryFilter& filter) {
  const std::string root = path::Clean(destination);
  if (auto s = MkdirAll(root, 0700); !s) return s;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(kRootNotRealDir);

  EntryRules rules(root, filter);
  Status s;
  if (kind == "zip") {
    s = ExtractZip(archive, rules);
  } else if (kind == "tgz") {
    s = ExtractTarGz(archive, rules);
  } else {
    return Fail(kUnsupportedArchive);
  }
  if (!s) return s;
  return rules.CheckLinks();
}

Status replaceComponentDirectory(const std::string& newDir, const std::string& target) {
  struct stat st {};
  bool exists = false;
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(kTargetIsSymlink);
    exists = true;
  } else if (errno != ENOENT) {
    return Fail(Error::System("lstat", target, errno));
  }

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string backup = fmt::format("{}.previous-{}", target, static_cast<long long>(ns));
  if (exists && ::rename(target.c_str(), backup.c_str()) != 0) {
    return Fail(Error::Wrap(kComponentInUse, Error::System("rename " + target, backup, errno)));
  }
  if (::rename(newDir.c_str(), target.c_str()) != 0) {
    Error err = Error::System("rename " + newDir, target, errno);
    if (!exists) return Fail(err);
    std::vector<Error> errs{err};
    if (::rename(backup.c_str(), target.c_str()) != 0) {
      errs.push_back(Error::System("rename " + backup, target, errno));
    }
    return Fail(Error::Join(errs));
  }
  if (exists) {
    std::error_code ec;
    std::filesystem::remove_all(backup, ec);  // a leftover backup harms nothing
  }
  return Ok();
}

}  // namespace quarnel::runtimes
