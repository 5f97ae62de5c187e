// The interface's chat canvas operations: creating WeChat and WhatsApp canvases, importing an
// archive (chosen in a dialog, given as a path, sent as a data URL or read from a phone-bridge
// file), appending a later WeChat export, the canvas data, the user's identity and its
// history, attachments and the analysis page's download. Everything but the dialogs, the
// data-URL decoding and the share inbox's hand-over is one call of the Canvas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/shell.h"
#include "base/error.h"

namespace quarnel::app {

class App;

// Largest archive a data-URL import decodes.
inline constexpr uint64_t kChatArchiveDataLimit = 524'288'000;

inline constexpr const char* kChatOneWeChatArchive = "一个微信画布只能导入一个 ZIP";
inline constexpr const char* kChatOneWhatsAppArchive = "请一次选择一个 WhatsApp 聊天记录 ZIP";
inline constexpr const char* kChatAppendNeedsOneArchive = "请选择一份微信聊天记录 ZIP";
inline constexpr const char* kChatWeChatDataNotZIP = "请选择 ZIP 格式的微信聊天记录包";
inline constexpr const char* kChatWhatsAppDataNotZIP = "请选择 ZIP 格式的 WhatsApp 聊天记录包";
inline constexpr const char* kChatDataUnreadable = "无法读取 ZIP 数据";
inline constexpr const char* kChatDataTooLarge = "ZIP 文件过大";

// The two chat platforms: the project type and the label of the analysis download.
enum class ChatPlatformKind { kWeChat, kWhatsApp };
const char* chatPlatformWord(ChatPlatformKind p);
const char* chatPlatformLabel(ChatPlatformKind p);

// The open-file dialog of an archive import.
DialogOptions chatArchiveDialog(ChatPlatformKind p);
// The save dialog of the analysis download, proposing chatAnalysisBaseName + "-分析结果.html".
DialogOptions chatAnalysisSaveDialog(ChatPlatformKind p, std::string_view canvasName);
// The canvas name with control characters and / \ : * ? " < > | replaced by "-", trimmed;
// the label followed by "聊天" when nothing is left.
std::string chatAnalysisBaseName(ChatPlatformKind p, std::string_view canvasName);
// True when the trimmed name's extension (after the last "/") is ".zip" in any case.
bool chatFileNameIsZIP(std::string_view name);
// The chosen save path with ".html" appended unless it already ends in ".html" (any case).
std::string chatAnalysisSavePath(std::string_view chosen);

// The archive of a data URL decoded into a new 0600 "quarnel-<platform>-*.zip" file in TMPDIR
// (else /tmp): the header (before the first comma) must carry ";base64" (any case); the
// payload is decoded as it is written, and at most `limit` + 1 bytes are written ("ZIP 文件过大"
// past the limit). On any failure the file is gone; on success the caller removes it.
Result<std::string> writeChatArchiveFromDataURL(ChatPlatformKind p, std::string_view dataURL,
                                                uint64_t limit = kChatArchiveDataLimit);
// The same over a data URL that arrives in pieces (a streamed request body); the header
// (before the first comma) may be at most 64 KiB.
Result<std::string> writeChatArchiveFromDataURLPieces(ChatPlatformKind p, const TextPieces& pieces,
                                                      uint64_t limit = kChatArchiveDataLimit);

// Adds the chat canvas operations to the table.
void bindChatOperations(App& app, OperationTable& table);
// The data-URL imports as streamed operations: the shell hands their data URL over as the
// request body arrives, so that an archive of 500 MiB is never held whole.
void bindChatStreamedOperations(App& app, StreamedOperationTable& table);

}  // namespace quarnel::app
