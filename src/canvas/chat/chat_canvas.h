// The rules of chat canvases that need no service: the record of a new chat canvas, the
// archive dispatch by platform, and the state of a canvas's analysis page.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "canvas_model/types.h"
#include "chat_import/chat_records.h"
#include "chat_import/export_errors.h"

namespace quarnel::canvas {

// The chat of an extracted archive and the path of the text it came from: the WhatsApp
// export parser for WhatsApp, the WeChat detection (text record or conversation export)
// otherwise.
Result<std::pair<chat_import::WeChatChat, std::string>> detectAndParseChatCanvasArchive(
    const CancelToken& ctx, chat_import::ChatPlatform platform, const std::string& extractedDir,
    const chat_import::ChatParseLimits& limits = {});

// The state of `folder`/analysis.html: {available false} when it is missing; its size and
// modification time (RFC 3339 with nanoseconds, local zone); its text when asked for.
Result<chat_import::WeChatAnalysisPreview> readWeChatAnalysisPreview(const std::string& folder, bool includeHTML);

// The bytes of the regular file `name` directly in the folder open as `rootFD` (`root` names
// it in errors), opened without following a link; nothing when it is missing. Anything other
// than a regular file fails. `info`, when given, receives the file's status once known.
Result<std::optional<std::string>> readChatCanvasFileAt(int rootFD, const std::string& root, const std::string& name,
                                                        struct stat* info = nullptr);

// The trimmed archive path of an import: an existing file whose name ends in ".zip"; an
// empty path is refused with its own message when `refuseEmpty`.
Result<std::string> checkChatArchivePath(std::string_view raw, const chat_import::ChatPlatformWords& words,
                                         bool refuseEmpty);

// A chat canvas's record: kind "web", the platform as project type, entry and HTML file
// "analysis.html", the locale's default workspace with the platform as tab and no files.
CanvasProject chatCanvasProjectRecord(chat_import::ChatPlatform platform, std::string id, std::string name,
                                      std::string rootPath, const std::string& now, std::string_view locale);

}  // namespace quarnel::canvas
