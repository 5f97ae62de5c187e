/*
 * Converts between a header value and a type with its parameters. Parsing eats a string_view from
 * the front: the helpers remove what they accept, so the order of their calls is the grammar.
 * Parameters with a '*' in the name are set aside during that pass and merged after it, because
 * pieces may arrive in any order and must override a plain value wherever it stood. Writing uses
 * the same token test as reading, so a value written without quotes is read back whole.
 */
#include "base/net/media_type.h"

#include <fmt/format.h>

#include "base/hex_digit.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

bool isTokenChar(unsigned char c) {
  // The unsigned type matters: bytes from 0x80 up compare as large values and are refused, not
  // seen as negative.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
}

std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string; false when it is neither or a quote is not closed.
bool consumeValue(std::string_view& s, std::string& out) {
  // On failure s is left where it was; only an accepted value is removed from it.
  out.clear();
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return false;
    out = std::string(tok);
    return true;
  }
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash escapes only a separator; before anything else (a Windows path sent as a
    // file name) it is kept as it is.
    if (c == '\\' && i + 1 < s.size() && std::string_view("()<>@,;:\\\"/[]?=").find(s[i + 1]) != std::string_view::npos) {
      // Stepping past the escaped character keeps an escaped quote from ending the string.
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out.push_back(c);
  }
  return false;
}

// "%41b" -> "Ab"; a malformed escape fails.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: for "%4", 0 + 2 >= 2 fails before anything past the end is
    // read.
    if (i + 2 >= s.size()) return false;
    const int hi = HexDigitValue(s[i + 1]);
    const int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// "utf-8'en'%E2%82%AC" -> "€"; false for another charset or a malformed value.
bool decodeExtended(std::string_view v, std::string& out) {
  const size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  // The language between the two quotes is skipped; further quotes belong to the value.
  const size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string charset = ToLower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return percentDecode(v.substr(b + 1), out);
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  const size_t semi = value.find(';');
  const std::string type = ToLower(TrimSpace(value.substr(0, semi)));
  {
    const size_t slash = type.find('/');
    // Only the first slash splits, so "a/b/c" fails: its second part still holds a '/', which is
    // no token character.
    const bool ok = slash == std::string::npos
                        ? isToken(type)
                        : isToken(std::string_view(type).substr(0, slash)) && isToken(std::string_view(type).substr(slash + 1));
    if (!ok) return Fail(type.empty() ? "mime: no media type" : "mime: expected token after slash");
  }
  mt.type = type;
  if (semi == std::string_view::npos) return mt;

  // Extended and continued parameters, by their base name, each piece by its full name.
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // The ';' stays in, since each round of the loop starts by requiring one; this is also what
  // refuses "a=b c=d".
  std::string_view rest = value.substr(semi);
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ";"
    std::string key = ToLower(consumeToken(rest));
    skipSpace(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') return Fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    std::string val;
    if (!consumeValue(rest, val)) return Fail("mime: invalid media parameter");
    const size_t star = key.find('*');
    // "*", "*0", "**": a section or an extended value of no parameter.
    if (star == 0) return Fail("mime: invalid media parameter");
    if (star != std::string::npos) {
      // "filename*1*" is filed under "filename" by its full name, so "filename*1" and
      // "filename*1*" are not duplicates of each other.
      auto& piecesOf = pieces[key.substr(0, star)];
      if (piecesOf.count(key)) return Fail("mime: duplicate parameter name");
      piecesOf[key] = std::move(val);
      continue;
    }
    if (mt.params.count(key)) return Fail("mime: duplicate parameter name");
    mt.params[key] = std::move(val);
  }

  for (const auto& [base, piecesOf] : pieces) {
    // A single "name*" beats numbered pieces, which are then ignored. If it does not decode, a
    // plain value already in params stays.
    if (auto it = piecesOf.find(base + "*"); it != piecesOf.end()) {
      std::string decoded;
      if (decodeExtended(it->second, decoded)) mt.params[base] = std::move(decoded);
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are joined by number, not by arrival, and the first gap ends the value: with *0, *1
    // and *3, the last is dropped. For the same number, the plain piece is preferred to the
    // extended one.
    for (int n = 0;; ++n) {
      const std::string simple = fmt::format("{}*{}", base, n);
      if (auto it = piecesOf.find(simple); it != piecesOf.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = piecesOf.find(simple + "*");
      if (it == piecesOf.end()) break;
      valid = true;
      std::string decoded;
      // Only piece 0 carries the charset and language. Decoding works on bytes, so a character may
      // be split over pieces: utf-8''%E2%82 followed by %AC joins to the three bytes of "€".
      if (n == 0 ? decodeExtended(it->second, decoded) : percentDecode(it->second, decoded)) joined += decoded;
    }
    // Without a piece 0 nothing is set, so a lone "name*1" cannot wipe out a plain "name".
    if (valid) mt.params[base] = std::move(joined);
  }
  return mt;
}

std::string FormatMediaType(std::string_view type, const std::vector<std::pair<std::string, std::string>>& params) {
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos ? !isToken(type) : !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
    return "";
  }
  std::string out = ToLower(type);
  for (const auto& [name, value] : params) {
    if (!isToken(name)) return "";
    out += "; ";
    out += ToLower(name);
    // An empty value is written as "" in quotes, because the parser refuses a parameter with
    // nothing after the '='.
    bool token = !value.empty();
    bool printable = true;
    for (unsigned char c : value) {
      if (!isTokenChar(c)) token = false;
      if ((c < 0x20 && c != '\t') || c >= 0x7f) printable = false;
    }
    if (token) {
      out += "=" + value;
    } else if (printable) {
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
    } else {
      out += "*=utf-8''";
      for (unsigned char c : value) {
        // These three are token characters but have a meaning in the extended form, so they are
        // escaped too: "é%" is written %C3%A9%25.
        if (!isTokenChar(c) || c == '*' || c == '\'' || c == '%') {
          out += fmt::format("%{:02X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
    }
  }
  return out;
}

}  // namespace quarnel::net
