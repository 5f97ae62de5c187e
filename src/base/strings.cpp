#include "base/strings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#endif

#include "base/strings_view.h"

namespace quarnel {

namespace {

struct PrintRange {
  char32_t lo;
  char32_t hi;
};

#include "base/unicode_print_table.inc"

constexpr char kStringsHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kStringsHex[(v >> shift) & 0xF];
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

// The well-formed sequences of DecodeRune, checked in place: the lead byte gives the length and
// the allowed range of the second byte (no overlong forms, surrogates or values above U+10FFFF);
// ASCII eight bytes at a time while none has its high bit.
bool validUTF8Scalar(const unsigned char* p, const unsigned char* end) {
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

#if defined(__x86_64__) && defined(__GNUC__)
// The same check sixteen bytes at a time with byte shuffles as table look-ups: each byte is
// judged with the one before it by three tables (the high and low half of the previous byte,
// the high half of this one), each entry a set of the faults the pair may show; a fault is
// real when all three name it. Continuations the second and third byte after a three- or
// four-byte lead must have are then matched against those the pairs found. A block of ASCII
// only checks that the block before it did not end inside a sequence.
__attribute__((target("ssse3"))) bool validUTF8SSSE3(const unsigned char* p, size_t n) {
  constexpr char kTooShort = 0x01, kTooLong = 0x02, kOverlong3 = 0x04, kTooLarge = 0x08, kSurrogate = 0x10,
                 kOverlong2 = 0x20, kTooLarge1000 = 0x40, kOverlong4 = 0x40;
  constexpr char kTwoConts = static_cast<char>(0x80);
  constexpr char kCarry = static_cast<char>(kTooShort | kTooLong | kTwoConts);
  const __m128i byte1High = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0xxx: ASCII
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 10xx: continuation
      kTooShort | kOverlong2,                                                          // 1100
      kTooShort,                                                                       // 1101
      kTooShort | kOverlong3 | kSurrogate,                                             // 1110
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);                             // 1111
  const __m128i byte1Low = _mm_setr_epi8(
      static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4),  // xxxx0000
      static_cast<char>(kCarry | kOverlong2),                            // xxxx0001
      kCarry, kCarry,                                                    // xxxx001x
      static_cast<char>(kCarry | kTooLarge),                             // xxxx0100
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),  // xxxx1101
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
  const __m128i byte2High = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),  // 1000
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),                   // 1001
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),                   // 1010
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),                   // 1011
      kTooShort, kTooShort, kTooShort, kTooShort);                                                     // lead
  // A byte above these in the last three places begins a sequence the block does not finish.
  const __m128i incompleteAbove = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                static_cast<char>(0xEF), static_cast<char>(0xDF),
                                                static_cast<char>(0xBF));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  __m128i prev = zero, error = zero, incomplete = zero;
  alignas(16) unsigned char tail[16];
  for (size_t i = 0; i < n; i += 16) {
    const unsigned char* block = p + i;
    bool last = false;  // a block that ends the text but also holds bytes already checked
    if (n - i < 16) {
      if (n >= 32) {
        // The last sixteen bytes after the sixteen before them: the bytes checked twice give
        // the same answer again.
        block = p + n - 16;
        prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 32));
        last = true;
      } else {
        // The last bytes, followed by zeros (ASCII: a sequence they cut short shows as a fault).
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, p + i, n - i);
        block = tail;
      }
    }
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    if (!last && _mm_movemask_epi8(in) == 0) {
      error = _mm_or_si128(error, incomplete);
      incomplete = zero;
      prev = in;
      continue;
    }
    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    const __m128i found = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(byte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                      _mm_shuffle_epi8(byte1Low, _mm_and_si128(prev1, nibble))),
        _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(in, 4), nibble)));
    const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i mustContinue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    error = _mm_or_si128(error, _mm_xor_si128(mustContinue, found));
    incomplete = _mm_subs_epu8(in, incompleteAbove);
    prev = in;
  }
  error = _mm_or_si128(error, incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, zero)) == 0xFFFF;
}

bool haveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__x86_64__) && defined(__GNUC__)
  if (s.size() >= 16 && haveSSSE3()) return validUTF8SSSE3(p, s.size());
#endif
  return validUTF8Scalar(p, p + s.size());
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
  // From the front, rune by rune. A blank begins with an ASCII blank or with C2, E1, E2 or E3
  // and ends with an ASCII blank or a continuation byte: other bytes end the trim undecoded.
  auto asciiBlank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!asciiBlank(c)) break;
      s.remove_prefix(1);
      continue;
    }
    if (c != 0xC2 && (c < 0xE1 || c > 0xE3)) break;
    auto d = DecodeRune(s);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  // From the back: find the start of the last rune (at most 4 bytes back).
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!asciiBlank(c)) break;
      s.remove_suffix(1);
      continue;
    }
    if (c > 0xBF) break;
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

bool IsLowerHex(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kStringsHex[c >> 4];
    out += kStringsHex[c & 0xF];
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
