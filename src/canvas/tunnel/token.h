// The Cloudflare tunnel token: turning a pasted token, "service install" command or
// "tunnel run --token" command into the bare token, checking its form, and keeping it in a
// private file under the Canvas root. The token is a credential: it never goes into the
// state file, the log or answers to the interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::mcp {

inline constexpr const char* kCanvasCloudflareTokenParseError =
    "无法从输入内容中解析 Cloudflare Token，请直接粘贴 run tunnel 命令或原始 token。";

// R/bin/cloudflared: the folder of the managed tunnel program.
std::string canvasCloudflareManagedDir(std::string_view root);
// R/bin/cloudflared/cloudflared: the managed executable.
std::string canvasCloudflareManagedPath(std::string_view root);
// R/bin/cloudflared/tunnel.token: the token followed by one line feed, mode 0600.
std::string canvasCloudflareTokenFilePath(std::string_view root);

// Splits a pasted command line like a shell: white space separates fields, double and single
// quotes group (a backslash escapes the next character except inside single quotes), and
// empty quoted strings give no field.
std::vector<std::string> canvasCloudflareCommandFields(std::string_view text);

// At least 8 characters after trimming, each an ASCII letter, digit or one of . _ ~ + / = -,
// and not the program name "cloudflared" (with or without ".exe") in any case.
bool validCanvasCloudflareToken(std::string_view text);

// The bare token inside a pasted text: the value of the first "--token" option (refused when
// a second command follows it), a single bare or quoted field, or the last word of a
// cloudflared "service install" command.
std::optional<std::string> extractCanvasCloudflareToken(std::string_view text);

// The trimmed content of the token file; a missing file gives "" and no error.
Result<std::string> readCanvasCloudflareToken(std::string_view root);

// Extracts the token from the input and stores it (folder 0755, file 0600, also when it
// existed with wider permissions); returns the stored token.
Result<std::string> writeCanvasCloudflareToken(std::string_view root, std::string_view input);

}  // namespace quarnel::mcp
