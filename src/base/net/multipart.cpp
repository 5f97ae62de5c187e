/*
 * Turns a multipart/form-data body that arrives in pieces into a list of file parts, and reads the
 * content of those parts back. Run alternates between scanBody, which passes content up to the
 * next delimiter, and readHeaders, which takes the header block after it. Both work on one buffer,
 * buf_, where pos_ marks the first unconsumed byte and fill appends more input. Content of a
 * wanted part flows from scanBody through a sink into the FormFile, first to memory and then to a
 * temporary file. The form under construction owns those files, so a failing return unlinks them
 * through its destructor.
 */
#include "base/net/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/ids.h"
#include "base/net/media_type.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::net {

// ---- MultipartForm -------------------------------------------------------------------------

MultipartForm::~MultipartForm() { Clear(); }

// A moved-from vector has unspecified content, so the source is cleared explicitly; otherwise its
// destructor could unlink files that now belong to this form.
MultipartForm::MultipartForm(MultipartForm&& other) noexcept : files(std::move(other.files)) { other.files.clear(); }

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  // Without this test a self-move would run Clear and lose the form's own parts and files.
  if (this != &other) {
    // The parts held so far are about to be overwritten, and their temporary files have to be
    // unlinked while the paths are still known.
    Clear();
    files = std::move(other.files);
    other.files.clear();
  }
  return *this;
}

// The pointers lead into the files vector, so they hold only until that vector is changed or
// cleared.
std::vector<const FormFile*> MultipartForm::Files(std::string_view field) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

// Matches by address, so the argument has to be the element itself, as Files returns it; a copy
// changes nothing. The entry stays in the list with its size, but inFile() turns false. A
// FormFileReader asks inFile() on each Read, so reading has to be finished before this call.
void MultipartForm::Release(const FormFile& file) {
  for (auto& f : files) {
    if (&f == &file) {
      f.tempPath.clear();
      f.tempName.clear();
    }
  }
}

void MultipartForm::Clear() {
  for (const auto& f : files) {
    if (f.inFile()) ::unlink(f.tempPath.c_str());
  }
  files.clear();
}

// ---- FormFileReader ------------------------------------------------------------------------

Result<FormFileReader> FormFileReader::Open(const FormFile& file) {
  // The reader keeps a pointer to the FormFile, which therefore has to stay alive and in place
  // while the reader is used.
  FormFileReader r;
  r.file_ = &file;
  if (file.inFile()) {
    r.fd_.reset(::open(file.tempPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!r.fd_.ok()) return Fail(Error::System("open", file.tempPath, errno));
  }
  return r;
}

// Memory content is tracked by offset_, file content by the descriptor's own position. A call with
// n of 0 also returns 0, which looks the same as the end.
Result<size_t> FormFileReader::Read(char* buf, size_t n) {
  if (file_ == nullptr) return size_t{0};
  if (!file_->inFile()) {
    // Clamping the offset keeps the unsigned subtraction from wrapping. With 10 bytes held, offset
    // 8 and n 4, left is 2, so 2 bytes are copied and the next call returns 0.
    const size_t left = file_->data.size() - std::min(offset_, file_->data.size());
    const size_t take = std::min(left, n);
    std::copy_n(file_->data.data() + offset_, take, buf);
    offset_ += take;
    return take;
  }
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::System("read", file_->tempPath, errno));
    return static_cast<size_t>(got);
  }
}

// ---- Parsing -------------------------------------------------------------------------------

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  if (!mt) return Fail(mt.error());
  if (mt->type != "multipart/form-data") return Fail("request Content-Type isn't multipart/form-data");
  std::string boundary = mt->Param("boundary");
  // RFC 2046: 1 to 70 characters, not ending in a space.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return Fail("no multipart boundary param in Content-Type");
  return boundary;
}

namespace {

constexpr size_t kMultipartReadChunk = 64 * 1024;

// Parses one body, once. It holds references to the reader and the options, so both have to
// outlive it.
class Parser {
 public:
  Parser(const BodyRead& read, std::string_view boundary, const MultipartOptions& options)
      : read_(read), delim_("\r\n--" + std::string(boundary)), options_(options) {
    // The first delimiter may open the body without a line break before it.
    buf_ = "\r\n";
  }

  Result<MultipartForm> Run() {
    MultipartForm form;
    // The preamble, dropped.
    auto first = scanBody(nullptr);
    if (!first) return Fail(first.error());
    bool final = *first;
    size_t parts = 0;
    size_t memoryLeft = options_.maxMemoryBytes;
    while (!final) {
      // Counted before the headers are read, so dropped parts use up the limit too. With maxParts
      // 1000 the 1001st part fails here.
      if (++parts > options_.maxParts) return Fail("multipart: message too large");
      auto headers = readHeaders();
      if (!headers) return Fail(headers.error());
      std::string field, filename, rawFilename;
      // A part whose Content-Disposition doesn't parse or has another type leaves the names empty
      // and is dropped by the test below, not reported as an error.
      if (auto cd = ParseMediaType(headers->Get("Content-Disposition")); cd && cd->type == "form-data") {
        field = cd->Param("name");
        rawFilename = cd->Param("filename");
        if (!rawFilename.empty()) filename = path::Base(rawFilename);
      }
      const bool keep = !field.empty() && !filename.empty() && options_.fileFields.count(field) > 0;
      if (!keep) {
        // A dropped part is still scanned, since only its delimiter shows where the next part
        // starts.
        auto end = scanBody(nullptr);
        if (!end) return Fail(end.error());
        final = *end;
        continue;
      }
      form.files.push_back(FormFile{field, filename, rawFilename, std::move(*headers), 0, {}, {}, {}});
      // This reference stays valid through the part because nothing is added to form.files until
      // the next turn of the loop.
      FormFile& f = form.files.back();
      UniqueFD out;
      Status written = Ok();
      // Receives the content piece by piece. The first piece that would pass the remaining budget
      // creates the file, moves the bytes held so far into it and frees them; later pieces go
      // straight to the file, so a part lies wholly in one place.
      auto sink = [&](std::string_view bytes) -> Status {
        f.size += static_cast<int64_t>(bytes.size());
        if (!out.ok() && f.data.size() + bytes.size() <= memoryLeft) {
          f.data.append(bytes);
          return Ok();
        }
        if (!out.ok()) {
          auto made = makeTempFile(f);
          if (!made) return Fail(made.error());
          out = std::move(*made);
          if (auto st = writeAll(out.get(), f.data, f.tempPath); !st) return st;
          f.data.clear();
          f.data.shrink_to_fit();
        }
        return writeAll(out.get(), bytes, f.tempPath);
      };
      auto end = scanBody(sink);
      if (!end) return Fail(end.error());
      // A delayed write error may show up only at close, so the result is checked. release() gives
      // up the descriptor first, so that out doesn't close it a second time.
      if (out.ok() && ::close(out.release()) != 0) return Fail(Error::System("close", f.tempPath, errno));
      // A part that went to a file has empty data and costs nothing. With 8 MiB, a 5 MiB part
      // leaves 3; a 4 MiB part then goes to a file, and a later part may still use those 3. The
      // sink's test keeps this from wrapping.
      memoryLeft -= f.data.size();
      final = *end;
    }
    // The epilogue, read and dropped, so that the whole body has been read.
    char scratch[4096];
    for (;;) {
      auto n = read_(scratch, sizeof scratch);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    return form;
  }

 private:
  using Sink = std::function<Status(std::string_view)>;

  // Makes sure `want` bytes lie after pos_, unless the body ends first; false then.
  Result<bool> fill(size_t want) {
    // May erase consumed bytes and set pos_ to 0, or reallocate buf_. Absolute positions and views
    // into buf_ are stale after a call, so callers carry offsets relative to pos_ across it.
    while (buf_.size() - pos_ < want) {
      if (eof_) return false;
      // Erasing only once at least half the buffer is consumed keeps the cost of moving the
      // remaining bytes low.
      if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      const size_t old = buf_.size();
      buf_.resize(old + kMultipartReadChunk);
      auto n = read_(buf_.data() + old, kMultipartReadChunk);
      if (!n) {
        buf_.resize(old);
        return Fail(n.error());
      }
      // A read may bring fewer bytes than asked for; the unused tail is cut off so that it isn't
      // taken for body content.
      buf_.resize(old + *n);
      if (*n == 0) eof_ = true;
    }
    return true;
  }

  // Passes the content up to the next delimiter to `sink` (when set) and moves past the
  // delimiter's line. True when that was the closing delimiter.
  Result<bool> scanBody(const Sink& sink) {
    // The sink gets a view into buf_, good only during the call.
    auto emit = [&](size_t from, size_t to) -> Status {
      if (sink && to > from) return sink(std::string_view(buf_).substr(from, to - from));
      return Ok();
    };
    for (;;) {
      auto more = fill(delim_.size() + 2);
      if (!more) return Fail(more.error());
      const size_t at = std::string_view(buf_).find(delim_, pos_);
      if (at == std::string_view::npos) {
        if (eof_) return Fail("multipart: NextPart: EOF");
        // Everything but a tail that may begin a delimiter is content.
        const size_t safe = buf_.size() - (delim_.size() - 1);
        if (safe > pos_) {
          if (auto st = emit(pos_, safe); !st) return Fail(st.error());
          pos_ = safe;
        }
        // Asks for one byte more than is buffered, which forces a read; without it the same bytes
        // would be searched again.
        auto got = fill(buf_.size() - pos_ + 1);
        if (!got) return Fail(got.error());
        continue;
      }
      // The content before it goes out; from here on positions count from the delimiter.
      if (auto st = emit(pos_, at); !st) return Fail(st.error());
      pos_ = at;
      // What follows the delimiter: "--" closes the body; optional blanks and CRLF end the
      // delimiter line; anything else makes it content.
      const size_t rel = delim_.size();
      auto ahead = fill(rel + 2);
      if (!ahead) return Fail(ahead.error());
      if (buf_.size() >= pos_ + rel + 2 && buf_.compare(pos_ + rel, 2, "--") == 0) {
        pos_ += rel + 2;
        return true;
      }
      // q counts from the delimiter's start, not from the buffer's, so it survives the fills
      // below.
      size_t q = rel;
      for (;;) {
        while (pos_ + q < buf_.size() && (buf_[pos_ + q] == ' ' || buf_[pos_ + q] == '\t')) ++q;
        if (pos_ + q < buf_.size() || eof_) break;
        if (q - rel > 1024) return Fail("multipart: boundary line too long");
        auto fed = fill(q + 1);
        if (!fed) return Fail(fed.error());
      }
      auto crlf = fill(q + 2);
      if (!crlf) return Fail(crlf.error());
      // With boundary "abc", a line starting "--abcd" also matches the search, but "d" follows
      // where a line end is needed, so the code goes on to treat it as content.
      if (buf_.size() >= pos_ + q + 2 && buf_.compare(pos_ + q, 2, "\r\n") == 0) {
        pos_ += q + 2;
        return false;
      }
      if (buf_.size() < pos_ + q + 2) return Fail("multipart: NextPart: EOF");
      // Not a delimiter after all: its first byte is content.
      if (auto st = emit(pos_, pos_ + 1); !st) return Fail(st.error());
      // Moving one byte on is enough to keep the same match from being found again, and a real
      // delimiter further along is still seen.
      pos_ += 1;
    }
  }

  Result<Headers> readHeaders() {
    Headers headers;
    size_t end;
    for (;;) {
      auto more = fill(2);
      if (!more) return Fail(more.error());
      // A blank line right after the delimiter means a part without headers; the search below
      // would miss it, as it needs two line breaks in a row.
      if (buf_.size() - pos_ >= 2 && buf_.compare(pos_, 2, "\r\n") == 0) {
        pos_ += 2;
        return headers;
      }
      end = std::string_view(buf_).find("\r\n\r\n", pos_);
      if (end != std::string_view::npos) break;
      if (buf_.size() - pos_ > options_.maxPartHeaderBytes) return Fail("multipart: message too large");
      if (eof_) return Fail("multipart: NextPart: EOF");
      auto got = fill(buf_.size() - pos_ + 1);
      if (!got) return Fail(got.error());
    }
    // The check in the loop runs only while the end isn't found. A block that arrives whole in one
    // large read is measured here, its closing blank line included.
    if (end + 4 - pos_ > options_.maxPartHeaderBytes) return Fail("multipart: message too large");
    // This views buf_, so nothing may call fill until the lines are parsed.
    std::string_view block = std::string_view(buf_).substr(pos_, end - pos_);
    pos_ = end + 4;
    std::string name, value;
    // A header is stored only when the next one starts or the block ends, because continuation
    // lines may still extend its value.
    auto flush = [&] {
      if (!name.empty()) headers.Add(name, TrimSpace(value));
      name.clear();
      value.clear();
    };
    for (std::string_view line : Split(block, "\r\n")) {
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (name.empty()) return Fail("malformed MIME header: unexpected continuation line");
        // A folded line is joined with a single space: "form-data;" followed by an indented name
        // parameter becomes one value.
        value += ' ';
        value += TrimSpace(line);
        continue;
      }
      flush();
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Fail("malformed MIME header line: " + std::string(line));
      name = TrimSpace(line.substr(0, colon));
      value = std::string(line.substr(colon + 1));
    }
    flush();
    return headers;
  }

  // Sets tempPath as soon as the file exists, so that a later write failure still gets it unlinked
  // with the form.
  Result<UniqueFD> makeTempFile(FormFile& f) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto token = RandomHexToken(12);
      if (!token) return Fail(token.error());
      const std::string name = options_.tempPrefix + *token;
      const std::string p = path::Join({options_.tempDir, name});
      // O_EXCL makes an existing name fail with EEXIST, which leads to another random name; other
      // errors end the attempts at once.
      constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
      UniqueFD fd(options_.tempDirFd >= 0 ? ::openat(options_.tempDirFd, name.c_str(), kFlags, 0600)
                                          : ::open(p.c_str(), kFlags, 0600));
      if (fd.ok()) {
        f.tempPath = p;
        f.tempName = name;
        return fd;
      }
      if (errno != EEXIST) return Fail(Error::System("open", p, errno));
    }
    return Fail("multipart: cannot make a temporary file");
  }

  static Status writeAll(int fd, std::string_view bytes, const std::string& p) {
    // write may take only part of the bytes, so the loop goes on with the rest, and a call
    // interrupted by a signal is repeated.
    while (!bytes.empty()) {
      ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::System("write", p, errno));
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return Ok();
  }

  const BodyRead& read_;
  const std::string delim_;
  const MultipartOptions& options_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

Result<MultipartForm> ReadMultipartForm(const BodyRead& read, std::string_view boundary,
                                        const MultipartOptions& options) {
  return Parser(read, boundary, options).Run();
}

}  // namespace quarnel::net
