/*
 * Reads a JSON array one byte at a time and hands out one of its elements, a string, in decoded
 * pieces of about 1 MiB. Calls go in one order: leadingArguments parses up to the opening quote
 * and sets inText_, then nextPiece is pulled until it answers an empty piece, which also means
 * that the trailing elements are parsed. Body bytes pass through peek and take, which share the
 * buffer and the position shown in errors. The free functions at the end write such pieces, as
 * base64 text, to a file descriptor under a size limit.
 */
#include "app/shell/streamed_arguments.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "app/shell/binding_status.h"
#include "base/encoding.h"
#include "base/hex_digit.h"
#include "base/strings.h"

namespace quarnel::app {

namespace {

constexpr size_t kReadChunk = 1 << 20;
// A target, not a hard cap: the size is checked before each character, so the last one's UTF-8
// bytes can pass it slightly.
constexpr size_t kPieceSize = 1 << 20;

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

StreamedArguments::StreamedArguments(Reader read, size_t textIndex, size_t smallLimit, size_t trailingCount)
    : read_(std::move(read)), textIndex_(textIndex), smallLimit_(smallLimit), trailingCount_(trailingCount) {}

Error StreamedArguments::malformed(std::string_view what) const {
  return Error(fmt::format("arguments are not JSON: {} at byte {}", what, consumed_));
}

// Refills only once buf_ is used up, so no unread byte is overwritten. A read of 0 bytes sets
// eof_; from then on -1 comes back without another call to read_.
Result<int> StreamedArguments::peek() {
  if (at_ == buf_.size()) {
    if (eof_) return -1;
    buf_.resize(kReadChunk);
    auto n = read_(buf_.data(), buf_.size());
    if (!n) return Fail(n.error());
    buf_.resize(*n);
    at_ = 0;
    if (*n == 0) {
      eof_ = true;
      return -1;
    }
  }
  // The unsigned cast keeps bytes from 0x80 up distinct from the -1 that marks the end.
  return static_cast<unsigned char>(buf_[at_]);
}

Result<int> StreamedArguments::take() {
  auto c = peek();
  if (c && *c >= 0) {
    ++at_;
    ++consumed_;
  }
  return c;
}

Status StreamedArguments::skipSpace() {
  for (;;) {
    auto c = peek();
    if (!c) return Fail(c.error());
    if (!isSpace(*c)) return Ok();
    (void)take();
  }
}

// Copies raw text and leaves the grammar to ParseJSON; it tracks just enough to find where the
// value ends. Brackets count only outside strings, so the first ] in ["a]"] does not close the
// array, and the kind of bracket is not compared.
Status StreamedArguments::copyValue(std::string& out) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (;;) {
    // Checked before each byte, so out can reach smallLimit_ + 1 bytes; smallArgument then refuses
    // the value for that extra byte.
    if (out.size() > smallLimit_) return Fail("arguments are too large");
    auto c = take();
    if (!c) return Fail(c.error());
    if (*c < 0) return Fail(malformed("unexpected end"));
    const char ch = static_cast<char>(*c);
    out += ch;
    if (inString) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') {
        inString = false;
        if (depth == 0) return Ok();
      }
      continue;
    }
    if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ']' || ch == '}') {
      if (--depth < 0) return Fail(malformed("unbalanced brackets"));
      if (depth == 0) return Ok();
    }
    // For 12, the peek after 1 sees 2 and goes on; the peek after 2 sees the comma or bracket and
    // returns, leaving it for the caller's separator check.
    if (depth == 0 && !inString) {
      // A number or literal ends before a separator, which stays unread.
      auto next = peek();
      if (!next) return Fail(next.error());
      if (*next < 0 || *next == ',' || *next == ']' || isSpace(*next)) return Ok();
    }
  }
}

// The caller keeps the sum, so its small values share one budget: with a limit of 100, two values
// of 60 bytes fail at the second.
Result<json> StreamedArguments::smallArgument(size_t& used) {
  std::string text;
  if (auto st = copyValue(text); !st) return Fail(st.error());
  used += text.size();
  if (used > smallLimit_) return Fail("arguments are too large");
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(Error::Wrap("arguments are not JSON: ", parsed.error()));
  return std::move(*parsed);
}

Result<json> StreamedArguments::leadingArguments() {
  if (auto st = skipSpace(); !st) return Fail(st.error());
  auto open = take();
  if (!open) return Fail(open.error());
  if (*open != '[') return Fail("arguments must be a JSON array");
  json args = json::array();
  size_t used = 0;
  while (args.size() < textIndex_) {
    if (auto st = skipSpace(); !st) return Fail(st.error());
    auto parsed = smallArgument(used);
    if (!parsed) return Fail(parsed.error());
    args.push_back(std::move(*parsed));
    if (auto st = skipSpace(); !st) return Fail(st.error());
    auto sep = take();
    if (!sep) return Fail(sep.error());
    if (*sep == ']') return Fail(fmt::format("expected {} arguments, got {}", textIndex_ + 1, args.size()));
    if (*sep != ',') return Fail(malformed("expected , or ]"));
  }
  if (auto st = skipSpace(); !st) return Fail(st.error());
  auto quote = take();
  if (!quote) return Fail(quote.error());
  if (*quote != '"') return Fail(kInvalidArgumentCode, fmt::format("argument {} must be a string", textIndex_ + 1));
  inText_ = true;
  return args;
}

// The view points into piece_, which the next call clears, so it must be used or copied before
// that. An empty piece is the end signal, so the closing steps wait for a call that gathered no
// characters.
Result<std::string_view> StreamedArguments::nextPiece() {
  piece_.clear();
  while (inText_ && piece_.size() < kPieceSize) {
    auto c = take();
    if (!c) return Fail(c.error());
    if (*c < 0) return Fail(malformed("unexpected end"));
    if (*c == '"') {
      inText_ = false;
      break;
    }
    if (*c < 0x20) return Fail(malformed("control character in a string"));
    if (*c != '\\') {
      piece_ += static_cast<char>(*c);
      continue;
    }
    auto e = take();
    if (!e) return Fail(e.error());
    switch (*e) {
      case '"': piece_ += '"'; break;
      case '\\': piece_ += '\\'; break;
      case '/': piece_ += '/'; break;
      case 'b': piece_ += '\b'; break;
      case 'f': piece_ += '\f'; break;
      case 'n': piece_ += '\n'; break;
      case 'r': piece_ += '\r'; break;
      case 't': piece_ += '\t'; break;
      case 'u': {
        auto unit = [&]() -> Result<uint32_t> {
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            auto h = take();
            if (!h) return Fail(h.error());
            const int d = HexDigitValue(*h);
            if (d < 0) return Fail(malformed("bad \\u escape"));
            v = v << 4 | static_cast<uint32_t>(d);
          }
          return v;
        };
        auto u = unit();
        if (!u) return Fail(u.error());
        uint32_t cp = *u;
        // JSON escapes characters above U+FFFF as two units: D83D and DE00 give 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00) {
          auto b1 = take();
          auto b2 = b1 && *b1 == '\\' ? take() : b1;
          if (!b1 || !b2 || *b1 != '\\' || *b2 != 'u') return Fail(malformed("lone surrogate"));
          auto low = unit();
          if (!low) return Fail(low.error());
          if (*low < 0xDC00 || *low >= 0xE000) return Fail(malformed("lone surrogate"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return Fail(malformed("lone surrogate"));
        }
        AppendRune(piece_, cp);
        break;
      }
      default:
        return Fail(malformed("bad escape"));
    }
  }
  // A call that returns the last characters skips this, so an error in the tail shows up one call
  // later. Once finished_ is set, further calls answer an empty piece without reading.
  if (!inText_ && !finished_ && piece_.empty()) {
    // The text ended: its trailing elements, then the array's end.
    const size_t expected = textIndex_ + 1 + trailingCount_;
    // A budget of its own: the bytes of the leading arguments are not counted here.
    size_t used = 0;
    json trailing = json::array();
    while (trailing.size() < trailingCount_) {
      if (auto st = skipSpace(); !st) return Fail(st.error());
      auto sep = take();
      if (!sep) return Fail(sep.error());
      if (*sep == ']') {
        return Fail(kInvalidArgumentCode,
                    fmt::format("expected {} arguments, got {}", expected, textIndex_ + 1 + trailing.size()));
      }
      if (*sep != ',') return Fail(malformed("expected , or ]"));
      if (auto st = skipSpace(); !st) return Fail(st.error());
      auto parsed = smallArgument(used);
      if (!parsed) return Fail(parsed.error());
      trailing.push_back(std::move(*parsed));
    }
    if (auto st = skipSpace(); !st) return Fail(st.error());
    auto close = take();
    if (!close) return Fail(close.error());
    if (*close != ']') return Fail(kInvalidArgumentCode, fmt::format("expected {} arguments, got more", expected));
    if (auto st = skipSpace(); !st) return Fail(st.error());
    auto end = peek();
    if (!end) return Fail(end.error());
    if (*end >= 0) return Fail(malformed("text after the arguments"));
    // Stored only after the body's end was seen, so trailingArguments stays an empty array on
    // failure.
    trailing_ = std::move(trailing);
    finished_ = true;
  }
  return std::string_view(piece_);
}

namespace {

// How much base64 text is decoded at a time: a long piece is never decoded whole.
constexpr size_t kBase64Slice = 4 << 20;

Status writeAllTo(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("write", name, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

TextPieces wholeTextPieces(std::string_view text) {
  // Shared, not held by value, so that copies of the returned callable act as one stream and give
  // the text only once.
  auto given = std::make_shared<bool>(false);
  return [text, given]() -> Result<std::string_view> {
    if (*given) return std::string_view();
    *given = true;
    return text;
  };
}

Result<uint64_t> decodeBase64PiecesInto(int fd, const std::string& name, std::string_view first,
                                        const TextPieces& more, uint64_t limit, const char* invalidText) {
  Base64StreamDecoder decoder;
  std::string decoded;
  uint64_t written = 0;
  // Replaces decoder errors only; errors from more and from writing keep their own text.
  auto invalid = [&](Status st) -> Status {
    if (invalidText != nullptr) return Fail(invalidText);
    return st;
  };
  // Decodes one piece in slices and writes what came out, stopping one byte past the limit.
  auto feed = [&](std::string_view text) -> Status {
    while (!text.empty() && written <= limit) {
      const std::string_view slice = text.substr(0, kBase64Slice);
      text.remove_prefix(slice.size());
      if (auto f = decoder.Feed(slice, decoded); !f) return invalid(f);
      // room is at least 1, because the loop needs written <= limit. With limit 10 and 16 decoded
      // bytes, room is 11, so 11 bytes are written and the result 11 shows the excess.
      const uint64_t room = limit + 1 - written;
      const std::string_view part =
          std::string_view(decoded).substr(0, static_cast<size_t>(std::min<uint64_t>(room, decoded.size())));
      if (auto w = writeAllTo(fd, part, name); !w) return w;
      written += part.size();
      decoded.clear();
    }
    return Ok();
  };
  if (auto st = feed(first); !st) return Fail(st.error());
  while (written <= limit) {
    auto piece = more();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) {
      // Reached only when the text ended within the limit; above it the loop stops and the rest
      // goes unchecked.
      if (auto st = decoder.Finish(); !st) return Fail(invalid(st).error());
      break;
    }
    if (auto st = feed(*piece); !st) return Fail(st.error());
  }
  return written;
}

}  // namespace quarnel::app
