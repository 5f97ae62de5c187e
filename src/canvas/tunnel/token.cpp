/*
 * Reduces pasted text to a bare token and keeps it in one file under the root. Extraction looks
 * for a "--token" option, then a single field, then the last word of a "service install" command.
 * The first form that matches decides, so a bad token there is not retried as another form.
 * Writing goes through the same extraction and stores only a well-formed token, while reading just
 * trims the file's content.
 */
#include "canvas/tunnel/token.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::mcp {

namespace {

// The white space of the option pattern: tab, line feed, form feed, carriage return, space.
bool optionSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

struct tokenOption {
  std::string value;  // the quoted or bare value, without quotes
  size_t end = 0;     // offset just after the whole option
};

// The "--token" option at `pos` (already known to spell "--token" in some case): "=" or a
// run of white space, then a double-quoted, single-quoted or bare value.
std::optional<tokenOption> matchTokenOption(std::string_view s, size_t pos) {
  // 7 is the length of "--token". In "--token=abc" at offset 0 the value starts at 8 and the
  // option ends at 11.
  size_t i = pos + 7;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '=') {
    ++i;
  } else if (optionSpace(s[i])) {
    while (i < s.size() && optionSpace(s[i])) ++i;
  } else {
    return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  const char open = s[i];
  if (open == '"' || open == '\'') {
    const size_t close = s.find(open, i + 1);
    // An unclosed or empty quoted value is no match, and findTokenOption goes on searching after
    // it.
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    return tokenOption{std::string(s.substr(i + 1, close - i - 1)), close + 1};
  }
  size_t j = i;
  while (j < s.size() && !optionSpace(s[j]) && s[j] != '"' && s[j] != '\'') ++j;
  if (j == i) return std::nullopt;
  return tokenOption{std::string(s.substr(i, j - i)), j};
}

std::optional<tokenOption> findTokenOption(std::string_view s) {
  for (size_t pos = 0; pos + 7 <= s.size(); ++pos) {
    if (!EqualFold(s.substr(pos, 7), "--token")) continue;
    // In "--tokens x --token abcd1234" the first spelling is followed by "s" and is skipped, so
    // the second one supplies the value.
    if (auto option = matchTokenOption(s, pos)) return option;
  }
  return std::nullopt;
}

// Sees only the text after the option. In "--token abcd1234;ls" the bare value takes in ";ls" and
// is refused by the character check instead.
bool chainsAnotherCommand(std::string_view rest) {
  return rest.find_first_of(";&|`") != std::string_view::npos || rest.find("$(") != std::string_view::npos;
}

}  // namespace

std::string canvasCloudflareManagedDir(std::string_view root) { return path::Join({root, "bin", "cloudflared"}); }

std::string canvasCloudflareManagedPath(std::string_view root) {
  return path::Join({canvasCloudflareManagedDir(root), "cloudflared"});
}

std::string canvasCloudflareTokenFilePath(std::string_view root) {
  return path::Join({canvasCloudflareManagedDir(root), "tunnel.token"});
}

std::vector<std::string> canvasCloudflareCommandFields(std::string_view text) {
  const std::string input = TrimSpace(text);
  std::vector<std::string> fields;
  std::string field;
  bool escaped = false;
  char quote = 0;  // 0 outside quotes, else the open quote character
  size_t i = 0;
  while (i < input.size()) {
    // Works on whole characters so that Unicode white space separates fields too, while the
    // original bytes are copied unchanged.
    const DecodedRune r = DecodeRune(std::string_view(input).substr(i));
    const std::string_view bytes = std::string_view(input).substr(i, r.size);
    i += r.size;
    // Tested before the quotes, so an escaped quote or space becomes plain text of the field.
    if (escaped) {
      field.append(bytes);
      escaped = false;
      continue;
    }
    if (r.rune == U'\\' && quote != '\'') {
      escaped = true;
      continue;
    }
    if (quote == 0) {
      if (r.rune == U'"' || r.rune == U'\'') {
        quote = static_cast<char>(r.rune);
      } else if (IsSpaceRune(r.rune)) {
        if (!field.empty()) fields.push_back(std::move(field));
        field.clear();
      } else {
        field.append(bytes);
      }
      continue;
    }
    if (r.rune == static_cast<char32_t>(quote)) {
      // A closing quote does not end the field: ab"c d"e gives the single field "abc de".
      quote = 0;
    } else {
      field.append(bytes);
    }
  }
  // A backslash at the very end has nothing to escape and is kept as it is.
  if (escaped) field.push_back('\\');
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

bool validCanvasCloudflareToken(std::string_view text) {
  const std::string token = TrimSpace(text);
  if (token.size() < 8) return false;
  for (char c : token) {
    if (!tokenChar(c)) return false;
  }
  // The program name is long enough and uses only allowed characters, so it would otherwise pass
  // as a token.
  return !EqualFold(token, "cloudflared") && !EqualFold(token, "cloudflared.exe");
}

std::optional<std::string> extractCanvasCloudflareToken(std::string_view text) {
  const std::string input = TrimSpace(text);
  if (input.empty()) return std::nullopt;

  if (auto option = findTokenOption(input)) {
    // A second command after the token (";", "&&", "|", "`", "$(") makes the whole text
    // suspect, even when the token itself is well formed.
    const std::string rest = TrimSpace(std::string_view(input).substr(option->end));
    if (chainsAnotherCommand(rest)) return std::nullopt;
    const std::string token = TrimSpace(option->value);
    if (validCanvasCloudflareToken(token)) return token;
    return std::nullopt;
  }

  const std::vector<std::string> fields = canvasCloudflareCommandFields(input);
  if (fields.size() == 1) {
    const std::string token = TrimSpace(fields[0]);
    if (validCanvasCloudflareToken(token)) return token;
    return std::nullopt;
  }
  // The program name may stand anywhere in the text, for instance inside a path. Without it,
  // "service install" is not accepted.
  if (fields.size() >= 2 && ToLower(input).find("cloudflared") != std::string::npos) {
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (EqualFold(TrimSpace(fields[i]), "service") && EqualFold(TrimSpace(fields[i + 1]), "install")) {
        // Taking the last field skips any options between "install" and the token.
        const std::string token = TrimSpace(fields.back());
        if (validCanvasCloudflareToken(token)) return token;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

Result<std::string> readCanvasCloudflareToken(std::string_view root) {
  auto data = ReadFile(canvasCloudflareTokenFilePath(root));
  if (!data) {
    // Lets callers go on to the legacy fields when nothing was saved yet, while other read errors
    // are passed on.
    if (data.error().IsNotExist()) return std::string();
    return Fail(data.error());
  }
  return TrimSpace(*data);
}

Result<std::string> writeCanvasCloudflareToken(std::string_view root, std::string_view input) {
  auto extracted = extractCanvasCloudflareToken(input);
  const std::string token = extracted ? TrimSpace(*extracted) : std::string();
  // Returns before the disk is touched, so unusable input leaves a stored token in place.
  if (token.empty()) return Fail(kCanvasCloudflareTokenParseError);

  if (auto st = MkdirAll(canvasCloudflareManagedDir(root), 0755); !st) return Fail(st.error());
  const std::string file = canvasCloudflareTokenFilePath(root);
  // Written whole through a fresh private file, so a reader never sees half a token.
  if (auto st = WriteFileAtomic(file, token + "\n", 0600); !st) return Fail(st.error());
  if (::chmod(file.c_str(), 0600) != 0) return Fail(Error::System("chmod", file, errno));
  return token;
}

}  // namespace quarnel::mcp
