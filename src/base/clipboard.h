// The desktop clipboard through the tools a Linux session has: wl-copy and wl-paste when
// WAYLAND_DISPLAY is set, else xclip on the CLIPBOARD selection when DISPLAY is set.
//
// A write hands the data to the tool on its standard input. The tool runs in a process group
// of its own with its output in an unlinked temporary file, and only its foreground process
// is waited for (kClipboardToolWait at most): xclip and wl-copy keep serving the selection
// from a background child, which inherits that file (a pipe would hang our read) and is never
// signalled.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::clipboard {

inline constexpr const char* kClipboardUnavailable = "系统剪贴板不可用：未检测到图形会话";
inline constexpr std::chrono::seconds kClipboardToolWait{5};

enum class Session { kWayland, kX11 };

// Wayland when WAYLAND_DISPLAY is set, else X11 when DISPLAY is set; otherwise fails with
// kClipboardUnavailable.
Result<Session> DetectSession();

// A clipboard tool run that failed: how it ended (or why it could not start) and what it
// wrote, trimmed.
struct ToolFailure {
  Error error;
  std::string output;
};

// Puts the bytes on the clipboard under the MIME type ("image/png", "text/uri-list"); an
// empty type offers them as text. nullopt on success.
std::optional<ToolFailure> Write(std::string_view type, std::string_view data);
// The same with the bytes of a file, streamed to the tool.
std::optional<ToolFailure> WriteFile(std::string_view type, const std::string& path);

// Puts the text on the clipboard exactly as given. A failing tool reads
// "<failure>: <output>" with the failure kept as the cause.
Status SetText(std::string_view text);

// Reads the clipboard back as the type ("" for text), byte for byte.
Result<std::string> Read(std::string_view type);
// The types (X11 targets) the clipboard's owner offers, one per entry.
Result<std::vector<std::string>> Types();

}  // namespace quarnel::clipboard
