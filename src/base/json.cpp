#include "base/json.h"
#include "base/json_long_strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/atomic_write.h"
#include "base/json_exact.h"
#include "base/json_string.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {

namespace {

// The binary subtype of a text reference; its bytes hold the index, little-endian.
constexpr std::uint64_t kJSONTextReferenceSubtype = 0x51525446;

template <class Binary>
std::optional<size_t> TextReferenceIndex(const Binary& b) {
  if (!b.has_subtype() || b.subtype() != kJSONTextReferenceSubtype || b.size() != 8) return std::nullopt;
  uint64_t index = 0;
  for (size_t i = 0; i < 8; ++i) index |= static_cast<uint64_t>(b[i]) << (8 * i);
  return static_cast<size_t>(index);
}

// The size of the pieces a streamed output is handed on in.
constexpr size_t kJSONStreamChunk = 1u << 20;

template <class Flush>
bool EscapeJSONString(std::string& out, std::string_view s, Flush&& flush) {
  // In pieces of input (AppendJSONStringPiece); `flush` may take the output away between
  // pieces (never inside a character); when it answers false the escaping stops there.
  constexpr size_t kPiece = 64 * 1024;
  out += '"';
  while (!s.empty()) {
    if (!flush()) return false;
    s.remove_prefix(AppendJSONStringPiece(out, s, kPiece));
  }
  out += '"';
  return true;
}

// Writes JSON the way the system's files and wire messages are laid out: two-space (or the
// given) indentation, ": " after keys, HTML-sensitive characters and the JavaScript line
// separators escaped, invalid UTF-8 as \ufffd, numbers in their shortest form.
template <class J>
class Writer {
 public:
  Writer(int indent, bool strict) : indent_(indent), strict_(strict) {}
  // Streams the output: whenever a chunk is full it goes to `sink` (the rest at Finish), so the
  // encoded document is never held whole; text references are written from `texts`.
  Writer(int indent, bool strict, const JSONTexts* texts, const std::function<Status(std::string_view)>* sink)
      : indent_(indent), strict_(strict), texts_(texts), sink_(sink) {}

  // Hands the rest of a streamed output to the sink.
  Status Finish() {
    if (sink_ == nullptr || out_.empty()) return Ok();
    Status st = (*sink_)(out_);
    out_.clear();
    return st;
  }

  Status Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_ += "null";
        return Ok();
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return Ok();
      case nlohmann::detail::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        return Ok();
      case nlohmann::detail::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        return Ok();
      case nlohmann::detail::value_t::number_float:
        return WriteFloat(v.template get<double>());
      case nlohmann::detail::value_t::string:
        return WriteString(v.template get_ref<const typename J::string_t&>());
      case nlohmann::detail::value_t::binary:
        // An exact number (json_exact.h) is written back as the digits it was read with.
        if (v.get_binary().has_subtype() && v.get_binary().subtype() == kExactJSONNumberSubtype) {
          out_.append(v.get_binary().begin(), v.get_binary().end());
          return Ok();
        }
        if (auto index = TextReferenceIndex(v.get_binary())) {
          if (texts_ == nullptr || *index >= texts_->size() || !(*texts_)[*index]) {
            return Fail("json: text reference without its text");
          }
          return WriteString(*(*texts_)[*index]);
        }
        if (strict_) return Fail("json: unsupported type: binary");
        out_ += "null";
        return Ok();
      case nlohmann::detail::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return Ok();
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          if (auto s = Write(item, depth + 1); !s) return s;
          if (auto s = MaybeFlush(); !s) return s;
        }
        NewLine(depth);
        out_ += ']';
        return Ok();
      }
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return Ok();
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          if (auto s = WriteString(it.key()); !s) return s;
          out_ += indent_ >= 0 ? ": " : ":";
          const size_t valueAt = out_.size();
          if (auto s = Write(it.value(), depth + 1); !s) return s;
          if (depth == 0 && markKey_ != nullptr && it.key() == *markKey_) marked_ = {valueAt, out_.size() - valueAt};
          if (auto s = MaybeFlush(); !s) return s;
        }
        NewLine(depth);
        out_ += '}';
        return Ok();
      }
    }
    out_ += "null";
    return Ok();
  }

  std::string Take() { return std::move(out_); }

  // Notes where the value of the top-level object's member `key` is written (sink-less
  // writers only: a streamed output is handed on).
  void MarkMember(const std::string_view* key) { markKey_ = key; }
  std::pair<size_t, size_t> marked() const { return marked_; }

 private:
  void NewLine(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(indent_), ' ');
  }

  Status WriteFloat(double f) {
    if (!std::isfinite(f)) {
      if (strict_) {
        const char* name = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
        return Fail(std::string("json: unsupported value: ") + name);
      }
      out_ += "null";
      return Ok();
    }
    // Plain decimals for the usual range, exponent form for very small or large values.
    const double a = std::fabs(f);
    const auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                            : std::chars_format::fixed;
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, f, format);
    std::string num(buf, res.ptr);
    // "1e-07" reads "1e-7".
    const size_t n = num.size();
    if (n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') {
      num.erase(n - 2, 1);
    }
    out_ += num;
    return Ok();
  }

  // A streamed output hands a string to the sink in chunks as it is escaped.
  Status WriteString(std::string_view s) {
    if (sink_ == nullptr) {
      AppendJSONString(out_, s);
      return Ok();
    }
    Status st = Ok();
    EscapeJSONString(out_, s, [&] {
      st = MaybeFlush();
      return st.has_value();
    });
    return st;
  }

  Status MaybeFlush() {
    if (sink_ == nullptr || out_.size() < kJSONStreamChunk) return Ok();
    Status st = (*sink_)(out_);
    out_.clear();
    return st;
  }

  int indent_;
  bool strict_;
  const JSONTexts* texts_ = nullptr;
  const std::function<Status(std::string_view)>* sink_ = nullptr;
  std::string out_;
  const std::string_view* markKey_ = nullptr;
  std::pair<size_t, size_t> marked_{0, 0};
};

template <class J>
Result<std::string> Encode(const J& value, int indent, bool strict) {
  Writer<J> w(indent, strict);
  if (auto s = w.Write(value, 0); !s) return Fail(s.error());
  return w.Take();
}

// The parser's message without the library's "[json.exception.…] " tag.
std::string ParseMessage(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    size_t close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  return std::string(msg);
}

// How the parser's doubles are kept: as doubles, every one as its text, or only the integers
// too long for 64 bits as their text.
enum class NumberMode { kDoubles, kExact, kExactWhole };

// Builds the document from the parser's events like the library's own builder, except that
// every string and key is moved out of the parser's buffer instead of copied: a document
// holding one large string costs that string once, not twice. In exact mode a number that
// the parser reads as a double (a decimal, an exponent, an integer beyond 64 bits) is kept as
// its raw text (json_exact.h); in whole mode only an integer beyond 64 bits is.
template <class J>
class MovingDocumentBuilder {
 public:
  explicit MovingDocumentBuilder(J& root, NumberMode mode = NumberMode::kDoubles) : root_(root), mode_(mode) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(typename J::number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(typename J::number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(typename J::number_float_t v, const typename J::string_t& raw) {
    const bool keep = mode_ == NumberMode::kExact ||
                      (mode_ == NumberMode::kExactWhole && IsJSONIntegerLiteral(raw));
    if (keep) {
      return Put(typename J::binary_t(std::vector<std::uint8_t>(raw.begin(), raw.end()), kExactJSONNumberSubtype)) !=
             nullptr;
    }
    return Put(v) != nullptr;
  }
  bool string(typename J::string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(typename J::binary_t&) { return Put(nullptr) != nullptr; }  // JSON text holds none
  bool start_object(std::size_t) {
    open_.push_back(Put(typename J::value_t(J::value_t::object)));
    return true;
  }
  bool key(typename J::string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Put(typename J::value_t(J::value_t::array)));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = ParseMessage(e);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Places a value where the document expects the next one; answers where it went. Only the
  // innermost open container grows, so the pointers to the open ones stay valid.
  template <class V>
  J* Put(V&& value) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(value));
      return &root_;
    }
    J& container = *open_.back();
    if (container.is_array()) {
      container.emplace_back(std::forward<V>(value));
      return &container.back();
    }
    *member_ = J(std::forward<V>(value));
    return member_;
  }

  J& root_;
  const NumberMode mode_;
  std::vector<J*> open_;
  J* member_ = nullptr;
  std::optional<std::string> error_;
};

// The document of a skeleton whose long strings were read beforehand; std::nullopt when the
// skeleton does not parse (with the builder's message in `error`).
template <class J>
std::optional<J> ParseSkeleton(JSONLongStrings& longs, NumberMode mode, std::string* error = nullptr) {
  J root;
  MovingDocumentBuilder<J> builder(root, mode);
  LongStringSAX<MovingDocumentBuilder<J>> sax(builder, longs);
  try {
    if (J::sax_parse(longs.skeleton.begin(), longs.skeleton.end(), &sax)) return root;
    if (error != nullptr) *error = builder.error().value_or("parse error");
  } catch (const std::exception& e) {
    if (error != nullptr) *error = ParseMessage(e);
  }
  return std::nullopt;
}

// The library's reading of the text as it is.
template <class J>
Result<J> ParseWhole(std::string_view text, NumberMode mode) {
  J root;
  MovingDocumentBuilder<J> builder(root, mode);
  try {
    if (!J::sax_parse(text.begin(), text.end(), &builder)) return Fail(builder.error().value_or("parse error"));
  } catch (const std::exception& e) {
    return Fail(ParseMessage(e));
  }
  return root;
}

template <class J>
Result<J> Parse(std::string_view text, NumberMode mode = NumberMode::kDoubles) {
  // Long strings decoded beforehand; on any fault the text is read again as it is, so the
  // message is the library's own.
  if (auto longs = ExtractLongJSONStrings(text)) {
    if (auto root = ParseSkeleton<J>(*longs, mode)) return std::move(*root);
  }
  return ParseWhole<J>(text, mode);
}

// The same for a text the caller gives up: the largest long string keeps the text's memory.
// The skeleton was accepted before the text was taken, so only a failure to build the
// document (out of memory) can still fail here.
template <class J>
Result<J> ParseTaking(std::string&& text, NumberMode mode = NumberMode::kDoubles) {
  if (auto longs = TakeLongJSONStrings(text)) {
    std::string error;
    if (auto root = ParseSkeleton<J>(*longs, mode, &error)) return std::move(*root);
    return Fail(std::move(error));
  }
  return ParseWhole<J>(text, mode);
}

// A random run of decimal digits for temporary file names; exclusivity comes from O_EXCL.
std::string TempDigits() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::to_string(rng());
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<EncodedJSONWithMember> TryEncodeJSONMarkingMember(const json& value, std::string_view key) {
  Writer<json> w(-1, true);
  w.MarkMember(&key);
  if (auto s = w.Write(value, 0); !s) return Fail(s.error());
  const auto [offset, size] = w.marked();
  return EncodedJSONWithMember{w.Take(), offset, size};
}

std::string EncodeJSON(const json& value, int indent) { return *Encode(value, indent, false); }

std::string EncodeJSON(const ordered_json& value, int indent) {
  return *Encode(value, indent, false);
}

Result<std::string> TryEncodeJSON(const json& value, int indent) {
  return Encode(value, indent, true);
}

Result<std::string> TryEncodeJSON(const ordered_json& value, int indent) {
  return Encode(value, indent, true);
}

Result<std::string> TryEncodeJSONNested(const ordered_json& value, int indent, int depth) {
  Writer<ordered_json> w(indent, true);
  if (auto s = w.Write(value, depth); !s) return Fail(s.error());
  return w.Take();
}

Result<json> ParseJSON(std::string_view text) { return Parse<json>(text); }

Result<ordered_json> ParseOrderedJSON(std::string_view text) { return Parse<ordered_json>(text); }

Result<json> ParseJSONTaking(std::string&& text) { return ParseTaking<json>(std::move(text)); }

Result<json> ParseJSONExact(std::string_view text) { return Parse<json>(text, NumberMode::kExact); }

Result<json> ParseJSONExactWhole(std::string_view text) { return Parse<json>(text, NumberMode::kExactWhole); }

Result<ordered_json> ParseOrderedJSONExact(std::string_view text) { return Parse<ordered_json>(text, NumberMode::kExact); }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::System("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<json> ReadJSONFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return ParseJSON(*data);
}

Result<ordered_json> ReadOrderedJSONFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return ParseOrderedJSON(*data);
}

namespace {

std::mutex g_atomic_fault_mu;
std::shared_ptr<const AtomicWriteFault> g_atomic_fault;  // guarded by g_atomic_fault_mu

// The errno the test hook injects at this step; 0 (always, outside tests) for none.
int injectedFault(AtomicWriteStep step, const std::string& tempPath) {
  std::shared_ptr<const AtomicWriteFault> fault;
  {
    std::lock_guard lock(g_atomic_fault_mu);
    fault = g_atomic_fault;
  }
  return fault && *fault ? (*fault)(step, tempPath) : 0;
}

}  // namespace

int AtomicWriteFaultFor(AtomicWriteStep step, const std::string& path) { return injectedFault(step, path); }

void SetAtomicWriteFaultForTesting(AtomicWriteFault fault) {
  std::lock_guard lock(g_atomic_fault_mu);
  g_atomic_fault = fault ? std::make_shared<const AtomicWriteFault>(std::move(fault)) : nullptr;
}

namespace {

// The atomic write with the content produced into the temporary file by `produce`, which
// hands its bytes, in pieces, to the function it is given.
using AtomicContent = AtomicFileContent;

Status WriteFileAtomicFrom(const std::string& path, const AtomicContent& produce, unsigned mode);

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFileAtomicFrom(
      path, [data](const std::function<Status(std::string_view)>& write) { return write(data); }, mode);
}

Status WriteNewFileUnsynced(const std::string& path, std::string_view data, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  Status written = WriteAll(fd, data, path);
  if (::close(fd) != 0 && written) written = Fail(Error::System("close", path, errno));
  if (!written) ::unlink(path.c_str());
  return written;
}

Status WriteFileAtomicStreamed(const std::string& path, const AtomicFileContent& produce, unsigned mode) {
  return WriteFileAtomicFrom(path, produce, mode);
}

Status WriteFileAtomicCopy(const std::string& path, int source, unsigned mode, bool* sourceFailed) {
  return WriteFileAtomicFrom(
      path,
      [&](const std::function<Status(std::string_view)>& write) -> Status {
        constexpr size_t kPiece = 1u << 20;
        std::unique_ptr<char[]> buf(new char[kPiece]);
        for (off_t offset = 0;;) {
          const ssize_t n = ::pread(source, buf.get(), kPiece, offset);
          if (n < 0) {
            if (errno == EINTR) continue;
            if (sourceFailed != nullptr) *sourceFailed = true;
            return Fail(Error::System("read", path, errno));
          }
          if (n == 0) return Ok();
          offset += n;
          if (auto st = write(std::string_view(buf.get(), static_cast<size_t>(n))); !st) return st;
        }
      },
      mode);
}

namespace {

Status WriteFileAtomicFrom(const std::string& path, const AtomicContent& produce, unsigned mode) {
  const std::string dir = path::Dir(path);
  if (auto s = MkdirAll(dir, 0755); !s) return s;

  // A new file beside the target, never an existing one.
  const std::string prefix = path::Join({dir, path::Base(path)}) + ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + TempDigits() + ".tmp";
    if (int err = injectedFault(AtomicWriteStep::kCreate, tmp); err != 0) {
      errno = err;
      fd = -1;
      break;
    }
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::System("open", tmp, errno));

  auto fail = [&](Error e, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if ((mode & 07777) != 0600 && fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    return fail(Error::System("chmod", tmp, errno), true);
  }
  if (int err = injectedFault(AtomicWriteStep::kWrite, tmp); err != 0) {
    // A write that stops part-way, as a full disk makes it.
    std::string data;
    (void)produce([&](std::string_view piece) {
      data.append(piece);
      return Ok();
    });
    (void)WriteAll(fd, std::string_view(data).substr(0, data.size() / 2), tmp);
    return fail(Error::System("write", tmp, err), true);
  }
  if (auto s = produce([&](std::string_view piece) { return WriteAll(fd, piece, tmp); }); !s) {
    return fail(s.error(), true);
  }
  if (int err = injectedFault(AtomicWriteStep::kSync, tmp); err != 0) return fail(Error::System("sync", tmp, err), true);
  if (fsync(fd) != 0) return fail(Error::System("sync", tmp, errno), true);
  if (int err = injectedFault(AtomicWriteStep::kClose, tmp); err != 0) {
    ::close(fd);
    return fail(Error::System("close", tmp, err), false);
  }
  if (::close(fd) != 0) return fail(Error::System("close", tmp, errno), false);
  if (int err = injectedFault(AtomicWriteStep::kRename, tmp); err != 0) {
    return fail(Error::System("rename", tmp + " " + path, err), false);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::System("rename", tmp + " " + path, errno), false);
  }
  // The rename is durable once the folder is: without this a power loss may bring back the
  // old name (or none, for a new file) although the write was reported done.
  if (int err = injectedFault(AtomicWriteStep::kSyncFolder, tmp); err != 0) {
    return Fail(Error::System("sync", dir, err));
  }
  return SyncFolder(dir);
}

// The strict encoding (indent 2) streamed into the file.
template <class J>
Status WriteJSONStreamed(const std::string& path, const J& value, const JSONTexts& texts) {
  return WriteFileAtomicFrom(
      path,
      [&](const std::function<Status(std::string_view)>& write) {
        Writer<J> w(2, true, &texts, &write);
        if (auto st = w.Write(value, 0); !st) return st;
        return w.Finish();
      },
      0600);
}

}  // namespace

ordered_json JSONTextReference(size_t index) {
  std::vector<std::uint8_t> bytes(8);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<uint64_t>(index) >> (8 * i));
  return ordered_json::binary(std::move(bytes), kJSONTextReferenceSubtype);
}

Status writeJSONFileAtomic(const std::string& path, const json& value) {
  // Encoding comes first: a value that cannot be written touches nothing on disk.
  auto data = TryEncodeJSON(value, 2);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(path, *data, 0600);
}

Status writeJSONFileAtomic(const std::string& path, const ordered_json& value) {
  auto data = TryEncodeJSON(value, 2);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(path, *data, 0600);
}

Status writeNewJSONFileUnsynced(const std::string& path, const ordered_json& value) {
  auto data = TryEncodeJSON(value, 2);
  if (!data) return Fail(data.error());
  return WriteNewFileUnsynced(path, *data, 0600);
}

Status writeJSONFileAtomic(const std::string& path, const ordered_json& value, const JSONTexts& texts) {
  return WriteJSONStreamed(path, value, texts);
}

}  // namespace quarnel
