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

}  // namespace

char32_t SimpleFoldMin(char32_t r) {
  const auto* end = std::end(kFoldMin);
  const auto* it = std::lower_bound(std::begin(kFoldMin), end, r,
                                    [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  return r;
}

std::string FoldCaseKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(SimpleFoldMin(c)));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == U'\uFFFD' && d.size <= 1) {
      out.push_back(s[i]);  // not valid UTF-8: keep the byte
      ++i;
      continue;
    }
    AppendRune(out, SimpleFoldMin(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace quarnel
