// Which participant of a chat canvas is the user, and the names the user chose before, one
// history per platform in the Canvas root. The canvas's files are read and written under its
// project lock; the history files only under the Canvas lock held for writing, which
// serialises every history change across canvases. Lock order: project lock, then the Canvas lock.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/chat/chat.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"

namespace quarnel::canvas {

namespace ci = chat_import;

// Keeps the identity the user picks in a chat canvas and the names picked earlier on the same
// platform. Setting an identity checks the input and the chat's participants, adds a selected name
// to the history, stores the history item's id with the identity in the metadata file, then
// updates the project's state, emits an event and reads the canvas back. The list and delete
// operations work on the history alone. They share a loader that takes no lock itself, so its
// callers hold the Canvas state mutex first.
std::string CanvasChat::chatCanvasIdentityHistoryPath(std::string_view platform) const {
  return path::Join({canvas_.rootDir(), ci::chatPlatformWords(ci::chatPlatformOf(platform)).identityHistory});
}

// A missing file is an empty history, which lets the first selection on a platform create it. Any
// other read error is passed on, so an unreadable file is not taken for an empty one and
// overwritten.
Result<ci::weChatIdentityHistory> CanvasChat::loadChatCanvasIdentityHistoryLocked(std::string_view platform) {
  const std::string file = chatCanvasIdentityHistoryPath(platform);
  auto value = ReadJSONFile(file);
  if (!value) {
    if (value.error().IsNotExist()) return ci::weChatIdentityHistory{};
    return Fail(value.error());
  }
  return ci::weChatIdentityHistoryFromJSON(*value);
}

Result<ci::WeChatCanvasData> CanvasChat::SetWeChatIdentity(std::string_view canvasID, std::string_view rawStatus,
                                                              std::string_view rawDisplayName) {
  // 1. to 3.
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  // The status ignores case and outer blanks, so " Selected " counts as "selected". The display
  // name is only trimmed, because it is compared exactly with the participants below.
  const std::string status = ToLower(TrimSpace(rawStatus));
  const std::string displayName = TrimSpace(rawDisplayName);
  if (status != "selected" && status != "no_self" && status != "unset") return Fail("身份状态无效");
  if (status == "selected" && displayName.empty()) return Fail("请选择本次聊天中的身份");
  ci::WeChatIdentity identity;
  identity.status = status;
  // A name sent along with "no_self" or "unset" is dropped here and does not reach the metadata.
  if (status == "selected") identity.displayName = displayName;

  const std::string id = TrimSpace(canvasID);
  const ci::ChatPlatformWords& words = ci::chatPlatformWords(ci::chatPlatformOf(project->projectType));
  {
    // 4. and 5.
    canvasProjectLock projectLock(canvas_, id);
    projectLock.Lock();
    const std::string metadataPath = path::Join({project->rootPath, words.metadataFile});
    auto metadata = ci::readWeChatMetadataFile(metadataPath);
    if (!metadata) return Fail(metadata.error());
    auto chat = ci::readWeChatChatFile(path::Join({project->rootPath, "chat.json"}));
    if (!chat) return Fail(chat.error());
    // Checked before the history is touched, so a refused name leaves no entry there.
    if (status == "selected" &&
        std::find(chat->participants.begin(), chat->participants.end(), displayName) == chat->participants.end()) {
      return Fail("所选身份不在本次聊天参与者中");
    }

    // 6. The history remembers a selected name.
    if (status == "selected") {
      // Held for this block alone, covering load, change and write of the history as one step. It
      // is released before the metadata is written and taken again for the state update.
      std::unique_lock lock(canvas_.core().stateMutex());
      auto history = loadChatCanvasIdentityHistoryLocked(project->projectType);
      if (!history) return Fail(history.error());
      auto itemID = ci::upsertWeChatIdentityHistory(*history, displayName, FormatRFC3339(canvas_.clock().Now()));
      if (!itemID) return Fail(itemID.error());
      identity.historyId = std::move(*itemID);
      // The history goes to disk before the metadata, so the metadata does not name a history item
      // that failed to be saved.
      if (auto st = writeJSONFileAtomic(chatCanvasIdentityHistoryPath(project->projectType), ci::toJSON(*history));
          !st) {
        return Fail(st.error());
      }
    }

    // 7.
    metadata->identity = identity;
    if (auto st = ci::writeWeChatMetadataFile(metadataPath, *metadata); !st) return Fail(st.error());
  }

  // 8. The identity is on disk: what follows is not reported to the caller.
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    // Looked up afresh because the state mutex was free in between. A project that is no longer
    // found skips the update and the event, and the call goes on to its answer.
    if (auto stored = canvas_.projectByIDLocked(id)) {
      CanvasProject updated = std::move(*stored);
      updated.updatedAt = FormatRFC3339Nano(canvas_.clock().Now());
      canvas_.core().projectsLocked()[updated.id] = updated;
      canvas_.touchRecentLocked(updated);
      // A failed save is logged and the event still goes out, since the identity itself is already
      // stored.
      if (auto st = canvas_.persistSnapshotsLocked({updated}, true); !st) {
        log::Error(fmt::format("canvas: saving the state after an identity change of {}: {}", updated.id,
                               st.error().text()));
      }
      canvas_.emitCanvasWorkspaceEventLocked(updated.projectType + "-identity", updated);
    }
  }

  // 9.
  return GetWeChatCanvasData(canvasID);
}

Result<std::vector<ci::WeChatIdentityHistoryItem>> CanvasChat::listChatCanvasIdentityHistory(
    std::string_view platform) {
  std::unique_lock lock(canvas_.core().stateMutex());
  auto history = loadChatCanvasIdentityHistoryLocked(platform);
  if (!history) return Fail(history.error());
  return std::move(history->items);
}

Result<std::vector<ci::WeChatIdentityHistoryItem>> CanvasChat::deleteChatCanvasIdentityHistory(
    std::string_view platform, std::string_view rawItemID) {
  const std::string itemID = TrimSpace(rawItemID);
  // A blank id deletes nothing and answers with the current list. This has to come before the lock
  // below, because the list method locks the same mutex itself.
  if (itemID.empty()) return listChatCanvasIdentityHistory(platform);
  std::unique_lock lock(canvas_.core().stateMutex());
  auto history = loadChatCanvasIdentityHistoryLocked(platform);
  if (!history) return Fail(history.error());
  // An id that matches no item is not an error: the caller gets the list unchanged.
  std::erase_if(history->items, [&](const ci::WeChatIdentityHistoryItem& item) { return item.id == itemID; });
  // Written whether or not an item went, so a missing file is made here.
  if (auto st = writeJSONFileAtomic(chatCanvasIdentityHistoryPath(platform), ci::toJSON(*history)); !st) {
    return Fail(st.error());
  }
  return std::move(history->items);
}

Result<std::vector<ci::WeChatIdentityHistoryItem>> CanvasChat::ListWeChatIdentityHistory() {
  return listChatCanvasIdentityHistory("wechat");
}

Result<std::vector<ci::WeChatIdentityHistoryItem>> CanvasChat::ListWhatsAppIdentityHistory() {
  return listChatCanvasIdentityHistory("whatsapp");
}

Result<std::vector<ci::WeChatIdentityHistoryItem>> CanvasChat::DeleteWeChatIdentityHistory(
    std::string_view itemID) {
  return deleteChatCanvasIdentityHistory("wechat", itemID);
}

Result<std::vector<ci::WeChatIdentityHistoryItem>> CanvasChat::DeleteWhatsAppIdentityHistory(
    std::string_view itemID) {
  return deleteChatCanvasIdentityHistory("whatsapp", itemID);
}

}  // namespace quarnel::canvas
