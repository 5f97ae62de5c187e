#include "base/strings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/strings_view.h"

namespace quarnel {

namespace {

struct PrintRange {
  char32_t lo;
  char32_t hi;
};

#include "base/unicode_print_table.inc"

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(DecodeRune(s).size, 1));
    ++n;
  }
  return n;
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Lead byte: the sequence length and the allowed range of the second byte (which rules
  // out overlong forms, surrogates and values above U+10FFFF).
  size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    size = 2;
  } else if (c0 == 0xE0) {
    size = 3, lo = 0xA0;
  } else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) {
    size = 3;
  } else if (c0 == 0xED) {
    size = 3, hi = 0x9F;
  } else if (c0 == 0xF0) {
    size = 4, lo = 0x90;
  } else if (c0 >= 0xF1 && c0 <= 0xF3) {
    size = 4;
  } else if (c0 == 0xF4) {
    size = 4, hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (size_t i = 2; i < size; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kRuneError, 1};
  }
  char32_t r = 0;
  if (size == 2) {
    r = (c0 & 0x1Fu) << 6 | (b(1) & 0x3Fu);
  } else if (size == 3) {
    r = (c0 & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
  } else {
    r = (c0 & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
  }
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// What a byte that begins a UTF-8 sequence allows: the sequence's length (0: it begins none)
// and the range of the second byte, as DecodeRune reads them.
struct LeadByte {
  uint8_t size;
  uint8_t lo, hi;
};

constexpr std::array<LeadByte, 256> kLeadBytes = [] {
  std::array<LeadByte, 256> t{};
  for (auto& e : t) e = LeadByte{0, 0x80, 0xBF};
  for (int c = 0xC2; c <= 0xDF; ++c) t[c].size = 2;
  for (int c = 0xE0; c <= 0xEF; ++c) t[c].size = 3;
  t[0xE0].lo = 0xA0;
  t[0xED].hi = 0x9F;
  for (int c = 0xF0; c <= 0xF4; ++c) t[c].size = 4;
  t[0xF0].lo = 0x90;
  t[0xF4].hi = 0x8F;
  return t;
}();

}  // namespace

bool ValidUTF8(std::string_view s) {
  // The well-formed sequences of DecodeRune, checked in place: the lead byte gives the length
  // and the allowed range of the second byte (no overlong forms, surrogates or values above
  // U+10FFFF); ASCII eight bytes at a time while none has its high bit.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c0 = *p;
    if (c0 < 0x80) {
      ++p;
      continue;
    }
    const LeadByte& lead = kLeadBytes[c0];
    const size_t size = lead.size;
    const unsigned char lo = lead.lo, hi = lead.hi;
    if (size == 0) return false;
    if (static_cast<size_t>(end - p) < size || p[1] < lo || p[1] > hi) return false;
    if (size >= 3 && !cont(p[2])) return false;
    if (size == 4 && !cont(p[3])) return false;
    p += size;
  }
  return true;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const PrintRange& pr) { return v < pr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, size] = DecodeRune(s);
    if (r == kRuneError && size == 1) {
      // A byte that does not start a valid sequence.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, size);
    s.remove_prefix(size);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string_view TrimSpaceView(std::string_view s) {
  // From the front, rune by rune.
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  // From the back: find the start of the last rune (at most 4 bytes back).
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto d = DecodeRune(s.substr(start));
    if (d.size != s.size() - start || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = AsciiUpper(c);
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Each UTF-8 sequence (or invalid byte) on its own.
    while (!s.empty()) {
      auto d = DecodeRune(s);
      out.emplace_back(s.substr(0, d.size));
      s.remove_prefix(d.size);
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

std::vector<std::string> uniqueTrimmedStringsLocal(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = TrimSpace(v);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string ClipForMessage(std::string_view text, size_t limit) {
  std::string_view rest = text;
  for (size_t n = 0; n < limit && !rest.empty(); ++n) rest.remove_prefix(DecodeRune(rest).size);
  if (rest.empty()) return std::string(text);
  return std::string(text.substr(0, text.size() - rest.size())) + "…";
}

}  // namespace quarnel
