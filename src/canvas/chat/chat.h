// The chat canvases of the Canvas: canvases made from exported WeChat and WhatsApp chats.
// Their reads (conversation, metadata, analysis page, attachments), their creation and first
// import, the appending of later exports, the user's identity with the per-platform identity
// history, and the loopback attachment server that serves their attachments under signed
// URLs. CanvasService builds it and closes its attachment server in its close; it reaches the
// Canvas only through CanvasService's public methods.
//
// Locks: the attachment server is guarded by chatAssetMu_, which is taken before the Canvas
// lock (CanvasCore::stateMutex()), never after it; serving an attachment takes a canvas's
// project lock and then the Canvas lock, with the server's lock released. A canvas's files are
// read and written under its project lock, which is taken before the Canvas lock; the
// identity history files are written only under the Canvas lock held for writing. The test
// hooks and the intake options are constant once the Canvas is shared. The lock order is the
// one at the top of canvas/service/core.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "canvas/workspace/interface_files.h"
#include "canvas_model/types.h"
#include "chat_import/archive_intake.h"
#include "chat_import/chat_asset_server.h"
#include "chat_import/chat_records.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasChat {
 public:
  explicit CanvasChat(CanvasService& canvas);
  ~CanvasChat();
  CanvasChat(const CanvasChat&) = delete;
  CanvasChat& operator=(const CanvasChat&) = delete;

  // ---- Reads (canvas/chat/reads.cpp) ----
  // Each finds the chat canvas first (canvasToolOperations::chatCanvasProject) and then works
  // under the canvas's project lock (ResolveWeChatAssetPath excepted); none writes into it.

  // The canvas's name.
  Result<std::string> WeChatProjectName(std::string_view canvasID);
  // Metadata, chat and the analysis page's state without its HTML.
  Result<chat_import::WeChatCanvasData> GetWeChatCanvasData(std::string_view canvasID);
  // The analysis page's state with its HTML.
  Result<chat_import::WeChatAnalysisPreview> GetWeChatAnalysisPreview(std::string_view canvasID);
  // One attachment of the imported archives, read from the descriptor that was checked; data
  // only up to 24 MiB.
  Result<CanvasBinaryFilePayload> ReadWeChatAsset(std::string_view canvasID, std::string_view path);
  // The absolute path of an attachment (its caller opens it later, so no project lock).
  Result<std::string> ResolveWeChatAssetPath(std::string_view canvasID, std::string_view path);
  // Copies analysis.html to the target (folders made, an existing file replaced).
  Status ExportWeChatAnalysis(std::string_view canvasID, std::string_view targetPath);

  // ---- Creation and the first import (canvas/chat/create.cpp) ----
  // A new canvas becomes the current one and the newest recent project. One clock reading
  // serves every time of an operation.

  // An empty chat canvas that waits for its first archive.
  Result<CanvasProject> CreateWeChatProject(const std::vector<std::string>& locales);
  Result<CanvasProject> CreateWhatsAppProject(const std::vector<std::string>& locales);
  // A new canvas made from an archive in one step; on failure nothing of it stays.
  // `originalName` is the name under which the user picked the file (empty: the path's).
  Result<CanvasProject> CreateWeChatProjectFromArchive(std::string_view archivePath,
                                                       const std::vector<std::string>& locales);
  Result<CanvasProject> CreateWeChatProjectFromArchiveWithOriginalName(std::string_view archivePath,
                                                                       std::string_view originalName,
                                                                       const std::vector<std::string>& locales);
  Result<CanvasProject> CreateWeChatProjectFromArchiveContext(const CancelToken& ctx, std::string_view archivePath,
                                                              std::string_view originalName,
                                                              const std::vector<std::string>& locales);
  Result<CanvasProject> CreateWhatsAppProjectFromArchive(std::string_view archivePath,
                                                         const std::vector<std::string>& locales);
  // A new canvas from an archive handed to the program (its arguments, the share inbox, the
  // archive dialog): a WeChat canvas, or a WhatsApp one when the archive holds no WeChat chat
  // and is a WhatsApp export. An archive that is neither answers WeChat's refusal.
  Result<CanvasProject> CreateChatProjectFromHandedArchive(std::string_view archivePath, std::string_view originalName,
                                                           const std::vector<std::string>& locales);
  // The first archive of an existing empty chat canvas of either platform. A failure leaves
  // the canvas as it was.
  Result<CanvasProject> ImportWeChatArchiveIntoProject(std::string_view canvasID, std::string_view archivePath,
                                                       std::string_view originalName);

  // ---- Appending later exports (canvas/chat/append.cpp) ----
  // Merges a later export of the same conversation into a chat canvas that holds its first
  // archive: the archive kept under sources/<share id>, chat.json, merged-chat.txt and the
  // metadata rewritten (restored byte for byte when a write fails). An archive already merged
  // returns the project unchanged. Works under the canvas's project lock; the Canvas lock is
  // taken only to register the change.
  Result<CanvasProject> AppendWeChatArchiveToProject(std::string_view canvasID, std::string_view archivePath,
                                                     std::string_view originalName);
  // A WhatsApp canvas's first import, or an append once it holds an archive.
  Result<CanvasProject> ImportWhatsAppArchiveIntoProject(std::string_view canvasID, std::string_view archivePath,
                                                         std::string_view originalName);

  // ---- The user's identity and the identity history (canvas/chat/identity.cpp) ----
  // Sets which participant is the user ("selected" with a participant's exact name, "no_self"
  // or "unset"); a selected name is remembered first in the platform's history. Answers the
  // canvas's data.
  Result<chat_import::WeChatCanvasData> SetWeChatIdentity(std::string_view canvasID, std::string_view status,
                                                          std::string_view displayName);
  // The remembered names, most recently selected first; a missing file is an empty list.
  Result<std::vector<chat_import::WeChatIdentityHistoryItem>> ListWeChatIdentityHistory();
  Result<std::vector<chat_import::WeChatIdentityHistoryItem>> ListWhatsAppIdentityHistory();
  // Removes the item of that id (the file is rewritten either way); a blank id writes nothing.
  // Answers the remaining items.
  Result<std::vector<chat_import::WeChatIdentityHistoryItem>> DeleteWeChatIdentityHistory(std::string_view itemID);
  Result<std::vector<chat_import::WeChatIdentityHistoryItem>> DeleteWhatsAppIdentityHistory(std::string_view itemID);

  // ---- Attachment URLs (canvas/chat/assets.cpp) ----
  // A signed URL of the attachment on the loopback attachment server, valid for an hour; the
  // server starts on the first call. "Canvas 已关闭" once the Canvas closes.
  Result<std::string> GetChatAssetURL(std::string_view canvasID, std::string_view path);

  // ---- The close's step ----
  // Takes the attachment server out under chatAssetMu_ and closes it without the lock.
  void closeChatAssets();

 private:
  friend struct ChatCanvasTestPeer;  // the chat canvas tests' own way in

  // ---- Private steps (canvas/chat/create.cpp) ----
  Result<CanvasProject> createChatCanvasProject(chat_import::ChatPlatform platform,
                                                const std::vector<std::string>& locales);
  Result<CanvasProject> createChatCanvasProjectFromArchiveContext(const CancelToken& ctx,
                                                                  chat_import::ChatPlatform platform,
                                                                  std::string_view archivePath,
                                                                  std::string_view originalName,
                                                                  const std::vector<std::string>& locales);

  // ---- Private steps (canvas/chat/identity.cpp, canvas/chat/assets.cpp) ----
  // The platform's identity history file in the Canvas root ("whatsapp_identities.json" for
  // exactly "whatsapp", "wechat_identities.json" otherwise).
  std::string chatCanvasIdentityHistoryPath(std::string_view platform) const;
  // The platform's history; a missing file is an empty one. Requires the Canvas lock for
  // writing.
  Result<chat_import::weChatIdentityHistory> loadChatCanvasIdentityHistoryLocked(std::string_view platform);
  Result<std::vector<chat_import::WeChatIdentityHistoryItem>> listChatCanvasIdentityHistory(std::string_view platform);
  Result<std::vector<chat_import::WeChatIdentityHistoryItem>> deleteChatCanvasIdentityHistory(
      std::string_view platform, std::string_view itemID);
  // The attachment server's opener: the chat canvas (the Canvas lock shared when it is
  // cached), the path in normal form, then under the project lock the file opened beneath the
  // canvas folder.
  chat_import::chatAssetOpened openChatAssetForServing(const std::string& canvasID, const std::string& path);
  // The chat canvas of an id, read under the Canvas lock shared when cached, else
  // chatCanvasProject.
  Result<CanvasProject> chatCanvasProjectForAsset(std::string_view canvasID);

  // Constant after construction.
  CanvasService& canvas_;

  // The chat attachment server, absent until first use and again after close. Taken before
  // the Canvas lock, never after it.
  std::mutex chatAssetMu_;
  std::unique_ptr<chat_import::canvasChatAssetServer> chatAssets_;  // guarded by chatAssetMu_

  // Constant once the Canvas is shared (tests set them before their first call).
  // Asked before each move of a first chat import with the moved item's name; a failure is
  // taken as that move's failure (tests). Empty: no hook.
  std::function<Status(std::string_view item)> chatImportMoveHook_;
  // Asked before each write of an append ("chat.json", "merged-chat.txt", the metadata file)
  // with the file's name; a failure is taken as that write's failure (tests). Empty: no hook.
  std::function<Status(std::string_view file)> chatAppendWriteHook_;
  // The key of the attachment server when it starts; empty: drawn from the kernel (tests set
  // it to cross-check signatures).
  std::string chatAssetTestKey_;
  // What the chat imports need from their surroundings (space query, limits); the defaults are
  // the real ones, tests replace them. The platform word is set per import.
  chat_import::WeChatIntakeOptions chatIntake_;

};

}  // namespace quarnel::canvas
