// Small text helpers used everywhere.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

// A double-quoted text with backslash escapes, as every "%q" in a message is written:
// \" \\ \n \t \r \a \b \f \v, other control bytes and invalid UTF-8 bytes as \xNN,
// U+007F as \x7f, printable Unicode unchanged; non-printable runes as \uXXXX / \UXXXXXXXX.
std::string quote(std::string_view s);

// Trims ASCII and Unicode white space (as the usual "trim space" does) from both ends.
std::string TrimSpace(std::string_view s);
// ASCII lower and upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
// The first of the texts that is not blank after trimming, trimmed; else empty.
std::string firstNonEmptyString(std::initializer_list<std::string_view> values);
// Each text trimmed; blank ones and repeats of an earlier kept one dropped; first-seen order.
// An empty list (never none) when nothing remains.
std::vector<std::string> uniqueTrimmedStringsLocal(const std::vector<std::string>& values);
// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
// True for a non-empty text of lower-case hexadecimal digits only (what HexEncode writes).
bool IsLowerHex(std::string_view text);

// How much of a caller-supplied text (an id, a name) an error message quotes.
inline constexpr size_t kMessageTextLimit = 256;
// The text as an error message quotes it: whole when it has at most `limit` characters
// (UTF-8 sequences; a byte that starts none counts as one), else its first `limit`
// characters followed by "…", so that a huge argument is never echoed whole.
std::string ClipForMessage(std::string_view text, size_t limit = kMessageTextLimit);

// One UTF-8 sequence at the start of s: the rune and its length in bytes. An invalid,
// overlong, surrogate or truncated sequence gives U+FFFD with size 1; an empty text gives
// U+FFFD with size 0.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// The number of runes in s; each byte that starts no valid sequence counts as one.
size_t CountRunes(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// True when the whole text is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);
// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the other White_Space runes.
bool IsSpaceRune(char32_t r);

}  // namespace quarnel
