/*
 * Reads JSON byte by byte from a file or a string; get and rawPeek hide which one it is. scanValue
 * checks the syntax of one value and can copy its text: skipValue discards it, readValue passes it
 * to ParseJSON. walkObject and walkArray consume only the punctuation and keys, and leave each
 * value to a callback that must consume exactly one through the same stream, since all methods
 * share one read position. After a failure the position stays where scanning stopped.
 */
#include "canvas/state/json_stream.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace quarnel::canvas {

namespace {

constexpr const char* kUnexpectedEnd = "unexpected end of JSON input";

// A byte quoted as a character literal: ']' or '\x01'.
std::string charQuote(int c) {
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", static_cast<char>(c));
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c & 0xff);
}

std::unexpected<Error> invalidChar(int c, std::string_view context) {
  // End of input gets its own message whatever the context, so callers can pass on what peek
  // returned without testing for -1 first.
  if (c < 0) return Fail(kUnexpectedEnd);
  return Fail(fmt::format("invalid character {} {}", charQuote(c), context));
}

std::unexpected<Error> badDelimiter(int c) { return Fail("无效 JSON 分隔符: " + charQuote(c)); }

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Wider than the JSON grammar on purpose: scanValue gathers the whole run, such as "nul" or
// "1.2.3", and lets json::accept reject it as one literal.
bool isLiteralChar(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

bool isHex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

canvasJSONStream::canvasJSONStream(std::FILE* file, std::string text) : file_(file), text_(std::move(text)) {}

canvasJSONStream::~canvasJSONStream() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<std::unique_ptr<canvasJSONStream>> canvasJSONStream::open(const std::string& path) {
  // The "e" in the mode sets close-on-exec. The stream owns the file from here on, and its
  // destructor closes it.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return Fail(Error::System("open", path, errno));
  return std::unique_ptr<canvasJSONStream>(new canvasJSONStream(file, ""));
}

std::unique_ptr<canvasJSONStream> canvasJSONStream::fromText(std::string text) {
  return std::unique_ptr<canvasJSONStream>(new canvasJSONStream(nullptr, std::move(text)));
}

int canvasJSONStream::get() {
  if (file_ != nullptr) return std::getc(file_);
  if (pos_ >= text_.size()) return -1;
  // The unsigned cast keeps bytes from 0x80 up positive, so they cannot be mistaken for the -1
  // that marks the end.
  return static_cast<unsigned char>(text_[pos_++]);
}

int canvasJSONStream::rawPeek() {
  if (file_ != nullptr) {
    int c = std::getc(file_);
    if (c != EOF) std::ungetc(c, file_);
    return c == EOF ? -1 : c;
  }
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

// Consumes the white space itself. String and literal scanning use get and rawPeek instead,
// because a space matters there.
int canvasJSONStream::peek() {
  int c = rawPeek();
  while (isSpace(c)) {
    get();
    c = rawPeek();
  }
  return c;
}

// The next byte must be the opening quote. The captured text keeps its quotes and escapes, so that
// ParseJSON can decode it later.
Status canvasJSONStream::scanString(std::string* capture) {
  auto take = [&](int c) {
    if (capture != nullptr) capture->push_back(static_cast<char>(c));
  };
  take(get());  // the opening quote
  for (;;) {
    int c = get();
    if (c < 0) return Fail(kUnexpectedEnd);
    if (c < 0x20) return invalidChar(c, "in string literal");
    take(c);
    if (c == '"') return Ok();
    if (c != '\\') continue;
    // The byte after a backslash is taken here, so an escaped quote does not end the string.
    int e = get();
    if (e < 0) return Fail(kUnexpectedEnd);
    take(e);
    if (e == 'u') {
      for (int i = 0; i < 4; ++i) {
        int h = get();
        if (!isHex(h)) return invalidChar(h, "in \\u hexadecimal character escape");
        take(h);
      }
    } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
      return invalidChar(e, "in string escape code");
    }
  }
}

// A state machine over one value. For {"a":[1]} it goes value, firstKey, key, colon, value,
// firstValue, value, after; each closing bracket then pops one container, and the scan returns
// when none is open.
Status canvasJSONStream::scanValue(std::string* capture) {
  // Only the two "first" states accept a closing bracket, so [] passes while [1,] fails, because a
  // comma leads to plain value.
  enum class want { value, firstValue, key, firstKey, colon, after };
  auto take = [&] {
    int c = get();
    if (capture != nullptr) capture->push_back(static_cast<char>(c));
  };
  // Open containers, innermost last; kept on the heap so deep nesting cannot exhaust the stack.
  std::vector<char> open;
  want w = want::value;
  for (;;) {
    // White space between tokens is dropped here, so [1, 2] is captured as [1,2].
    const int c = peek();
    switch (w) {
      case want::firstValue:
        if (c == ']') {
          take();
          open.pop_back();
          w = want::after;
        } else {
          // Nothing is consumed: the next round looks at the same byte in the new state.
          w = want::value;
        }
        break;
      case want::firstKey:
        if (c == '}') {
          take();
          open.pop_back();
          w = want::after;
        } else {
          w = want::key;
        }
        break;
      case want::value:
        if (c == '{' || c == '[') {
          take();
          open.push_back(static_cast<char>(c));
          w = c == '{' ? want::firstKey : want::firstValue;
        } else if (c == ']' || c == '}') {
          return badDelimiter(c);
        } else if (c == '"') {
          if (auto st = scanString(capture); !st) return st;
          w = want::after;
        } else if (isLiteralChar(c)) {
          std::string literal;
          while (isLiteralChar(rawPeek())) literal.push_back(static_cast<char>(get()));
          if (!json::accept(literal)) return Fail(fmt::format("invalid JSON literal {}", literal));
          if (capture != nullptr) capture->append(literal);
          w = want::after;
        } else {
          return invalidChar(c, "looking for beginning of value");
        }
        break;
      case want::key:
        if (c == '"') {
          if (auto st = scanString(capture); !st) return st;
          w = want::colon;
        } else if (c == ']' || c == '}') {
          return badDelimiter(c);
        } else {
          return invalidChar(c, "looking for beginning of object key string");
        }
        break;
      case want::colon:
        if (c != ':') return invalidChar(c, "after object key");
        take();
        w = want::value;
        break;
      case want::after:
        // The byte after the value stays unread, so the walkers find the comma or closing bracket
        // there.
        if (open.empty()) return Ok();
        if (c == ',') {
          take();
          w = open.back() == '{' ? want::key : want::value;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          take();
          open.pop_back();
        } else {
          return invalidChar(c, open.back() == '{' ? "after object key:value pair" : "after array element");
        }
        break;
    }
  }
}

Status canvasJSONStream::skipValue() { return scanValue(nullptr); }

Result<json> canvasJSONStream::readValue() {
  std::string raw;
  if (auto st = scanValue(&raw); !st) return Fail(st.error());
  return ParseJSON(raw);
}

Result<std::string> canvasJSONStream::readKey() {
  std::string raw;
  if (auto st = scanString(&raw); !st) return Fail(st.error());
  auto parsed = ParseJSON(raw);
  if (!parsed) return Fail(parsed.error());
  return parsed->get<std::string>();
}

Status canvasJSONStream::walkObject(std::string_view notObject,
                                    const std::function<Status(const std::string& key)>& member) {
  if (peek() != '{') return Fail(std::string(notObject));
  get();
  bool first = true;
  for (;;) {
    int c = peek();
    // Input may end here or after the comma below and still count as success; an end inside a key,
    // or before its colon, is a failure.
    if (c < 0) return Ok();
    if (c == '}') {
      get();
      return Ok();
    }
    if (!first) {
      if (c != ',') return invalidChar(c, "after object key:value pair");
      get();
      c = peek();
      if (c < 0) return Ok();
    }
    first = false;
    // A closing brace is accepted only before the comma, so {"a":1,} fails here as a bad
    // delimiter.
    if (c != '"') return (c == ']' || c == '}') ? badDelimiter(c) : invalidChar(c, "looking for beginning of object key string");
    auto key = readKey();
    if (!key) return Fail(key.error());
    c = peek();
    if (c != ':') return invalidChar(c, "after object key");
    get();
    // The first failure from the callback stops the walk and is returned unchanged.
    if (auto st = member(*key); !st) return st;
  }
}

Status canvasJSONStream::walkArray(std::string_view notArray, const std::function<Status()>& element) {
  if (peek() != '[') return Fail(std::string(notArray));
  get();
  // Handled before the loop, so the callback does not run for an empty array.
  if (peek() == ']') {
    get();
    return Ok();
  }
  for (;;) {
    if (auto st = element(); !st) return st;
    const int c = peek();
    if (c == ',') {
      get();
      continue;
    }
    if (c == ']') {
      get();
      return Ok();
    }
    // Unlike walkObject, a missing closing bracket at the end of input fails, as c is then -1.
    return invalidChar(c, "after array element");
  }
}

}  // namespace quarnel::canvas
