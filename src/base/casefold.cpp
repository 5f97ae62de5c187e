/*
 * Maps text one character at a time through two sorted tables, one for case-insensitive keys and
 * one for lower-casing. Both string functions share mapRunes and differ only in the mapping they
 * pass.
 */
#include "base/casefold.h"

#include <algorithm>
#include <iterator>

#include "base/strings.h"

namespace quarnel {
namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};

constexpr FoldPair kFoldMin[] = {
#include "base/unicode_fold_table.inc"
};

constexpr FoldPair kLower[] = {
#include "base/unicode_lower_table.inc"
};

// Binary search: the table must be ascending by `from`, or entries would be missed.
char32_t lookup(const FoldPair* begin, const FoldPair* end, char32_t r) {
  const auto* it = std::lower_bound(begin, end, r, [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  return r;
}

// Every character of s replaced by map(character); invalid bytes kept.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The narrowing holds because both mappings keep ASCII within ASCII.
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // A real U+FFFD in the text decodes with size 3 and is mapped like any other character.
    if (d.rune == U'\uFFFD' && d.size <= 1) {
      out.push_back(s[i]);  // not valid UTF-8: keep the byte
      ++i;
      continue;
    }
    AppendRune(out, map(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace

char32_t SimpleFoldMin(char32_t r) { return lookup(std::begin(kFoldMin), std::end(kFoldMin), r); }

std::string FoldCaseKey(std::string_view s) { return mapRunes(s, SimpleFoldMin); }

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return lookup(std::begin(kLower), std::end(kLower), r);
}

std::string ToLowerUnicode(std::string_view s) { return mapRunes(s, SimpleLower); }

}  // namespace quarnel
