// Appending later exports of a conversation to its chat canvas: the archive is kept under
// sources/<share id>, its messages are merged into chat.json, merged-chat.txt is rewritten
// and the metadata lists every archive. If a write fails, the previous three files come back
// byte for byte and the new sources folder goes. The whole run holds the canvas's project
// lock; the Canvas lock is taken last, only to register the change.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/chat/chat.h"
#include "canvas/chat/chat_canvas.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"
#include "canvas/workspace/interface_files.h"
#include "chat_import/archive_intake.h"
#include "chat_import/chat_import_files.h"
#include "chat_import/chat_merge.h"
#include "chat_import/whatsapp_text.h"

namespace quarnel::canvas {

namespace ci = chat_import;

namespace {

// A canvas with a single import may carry its hash only in the top-level field, since the archives
// list is first filled by an append. Both places are therefore checked.
bool archiveKnown(const ci::WeChatMetadata& metadata, const std::string& sha256) {
  if (metadata.sourceSha256 == sha256) return true;
  for (const auto& a : metadata.archives) {
    if (a.sourceSha256 == sha256) return true;
  }
  return false;
}

// A folder that is removed (without following links) when the value goes, unless released.
class removedOnExit {
 public:
  removedOnExit() = default;
  // An empty path means there is nothing to remove, which is the state before set() and after
  // release(). The result is dropped because a destructor has no way to return it.
  ~removedOnExit() {
    if (!dir_.empty()) (void)removeProjectPathNoFollow(dir_);
  }
  // Copying is deleted so that two values can't both own, and remove, the same folder.
  removedOnExit(const removedOnExit&) = delete;
  removedOnExit& operator=(const removedOnExit&) = delete;
  void set(std::string dir) { dir_ = std::move(dir); }
  void release() { dir_.clear(); }

 private:
  std::string dir_;
};

}  // namespace

// Up to step 15 new data goes only into the staging folder, so an early return needs no
// restoration of project files. From step 17 on, a failure has to go through restore.
Result<CanvasProject> CanvasChat::AppendWeChatArchiveToProject(std::string_view canvasID,
                                                                 std::string_view archivePath,
                                                                 std::string_view originalName) {
  // 1. and 2.
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  const ci::ChatPlatform platform = ci::chatPlatformOf(project->projectType);
  const ci::ChatPlatformWords& words = ci::chatPlatformWords(platform);
  auto checked = checkChatArchivePath(archivePath, words, false);
  if (!checked) return Fail(checked.error());
  const std::string& archive = *checked;

  // 3. to 5.
  const std::string id = TrimSpace(canvasID);
  // Taken before chat.json and the metadata are read, because they are merged and written back
  // below; another append holding this lock can't start from the same old state. The folder
  // removers are declared later, so they are destroyed first and clean up before this object goes.
  canvasProjectLock projectLock(canvas_, id);
  projectLock.Lock();
  const std::string root = project->rootPath;
  const std::string metadataPath = path::Join({root, words.metadataFile});
  const std::string chatPath = path::Join({root, "chat.json"});
  auto metadata = ci::readWeChatMetadataFile(metadataPath);
  if (!metadata) return Fail(metadata.error());
  // An empty hash means no first import has happened, so there is nothing to merge into.
  if (metadata->sourceSha256.empty()) return Fail(fmt::format("请先导入第一段{}聊天记录", words.userWord));
  auto existing = ci::readWeChatChatFile(chatPath);
  if (!existing) return Fail(existing.error());

  // Later reads, the mkdir and the rename go through this descriptor, so they stay in the same
  // directory even if the path is renamed meanwhile.
  UniqueFD rootFD(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFD.ok()) return Fail(Error::System("open", root, errno));

  // 6. The staging folder (0700) goes on every way out unless it became sources/<share id>.
  std::string stagingTemplate = path::Join({root, ".wechat-append-XXXXXX"});
  // mkdtemp replaces the X characters inside the string itself, so the real name is known only
  // after this call. Staging inside the project root lets step 16 move the folder with a plain
  // rename instead of a copy.
  if (::mkdtemp(stagingTemplate.data()) == nullptr) return Fail(Error::System("mkdtemp", stagingTemplate, errno));
  const std::string staging = stagingTemplate;
  const std::string stagingName = path::Base(staging);
  removedOnExit removeStaging;
  removeStaging.set(staging);

  // 7. and 8.
  const CancelToken never;
  // A copy, so setting the platform word does not change the shared chatIntake_ options.
  ci::WeChatIntakeOptions options = chatIntake_;
  options.platformWord = words.userWord;
  auto sha256 = ci::copyWeChatArchiveContext(never, archive, path::Join({staging, "source.zip"}), options);
  if (!sha256) return Fail(sha256.error());
  // A repeated archive counts as success: the project is returned as it was loaded, with no merge
  // and no new timestamps, and the staging folder is removed on return.
  if (archiveKnown(*metadata, *sha256)) return cloneCanvasProject(*project);

  // 9. and 10.
  if (auto st = ci::extractWeChatArchiveContext(never, path::Join({staging, "source.zip"}),
                                                path::Join({staging, "extracted"}), options);
      !st) {
    return Fail(st.error());
  }
  auto parsed = detectAndParseChatCanvasArchive(never, platform, path::Join({staging, "extracted"}));
  if (!parsed) return Fail(parsed.error());
  ci::WeChatChat incoming = std::move(parsed->first);
  const std::string originalFileName = ci::weChatOriginalFileName(archive, originalName);
  if (platform == ci::ChatPlatform::kWhatsApp) {
    incoming.conversationName = ci::whatsAppConversationName(originalFileName);
    // Conversations are refused only when both names are known and differ. If either is empty, the
    // append goes on.
    if (!incoming.conversationName.empty() && !existing->conversationName.empty() &&
        incoming.conversationName != existing->conversationName) {
      return Fail("请追加同一个 WhatsApp 会话的导出包；其他会话请新建画布");
    }
  }

  // 11. and 12.
  auto shareID = randomID("share");
  if (!shareID) return Fail(shareID.error());
  for (auto& message : incoming.messages) {
    // Paths are adjusted to where step 16 will put the files: with share id X, "extracted/a.jpg"
    // becomes "sources/X/extracted/a.jpg". This has to precede the merge, while the new messages
    // are still separate from the existing ones, whose paths must stay as they are.
    if (HasPrefix(message.assetPath, "extracted/")) message.assetPath = "sources/" + *shareID + "/" + message.assetPath;
  }
  ci::WeChatChat merged = ci::mergeChatCanvasChats(platform, *existing, std::move(incoming));
  // The limit applies to the merged total, not to the new archive alone; exactly kMaxChatMessages
  // still passes.
  if (merged.messages.size() > ci::kMaxChatMessages) return Fail(ci::exportError(ci::kExportMessageLimitExceeded));

  // 13. and 14.
  merged.sourceTextPath = "merged-chat.txt";
  const std::string now = FormatRFC3339(canvas_.clock().Now());
  ci::WeChatMetadata updated = *metadata;
  // The first append also records the original import, so the list goes from zero entries to two,
  // and a second append makes three. The top-level file name, hash and import time keep describing
  // the first import.
  if (updated.archives.empty()) {
    updated.archives.push_back({updated.originalFileName, updated.sourceSha256, updated.importedAt});
  }
  updated.archives.push_back({originalFileName, *sha256, now});
  updated.schemaVersion = 2;
  updated.chatTextPath = "merged-chat.txt";
  updated.messageCount = static_cast<int64_t>(merged.messages.size());
  if (platform == ci::ChatPlatform::kWhatsApp) {
    // Counted afresh over all merged messages rather than added to the earlier number.
    updated.missingAttachments = ci::countMissingAttachments(merged.messages);
  }

  // 15. What the three files hold now, for the restoration.
  auto chatBefore = readChatCanvasFileAt(rootFD.get(), root, "chat.json");
  if (!chatBefore) return Fail(chatBefore.error());
  // restore dereferences the chat and metadata contents unconditionally, so both must exist here.
  // merged-chat.txt may be absent, as it can be before a first append.
  if (!*chatBefore) return Fail(Error::System("open", chatPath, ENOENT));
  auto metadataBefore = readChatCanvasFileAt(rootFD.get(), root, words.metadataFile);
  if (!metadataBefore) return Fail(metadataBefore.error());
  if (!*metadataBefore) return Fail(Error::System("open", metadataPath, ENOENT));
  auto textBefore = readChatCanvasFileAt(rootFD.get(), root, "merged-chat.txt");
  if (!textBefore) return Fail(textBefore.error());

  // 16. The staging folder becomes sources/<share id>, moved beneath the held folders.
  if (::mkdirat(rootFD.get(), "sources", 0755) != 0 && errno != EEXIST) {
    return Fail(Error::System("mkdir", path::Join({root, "sources"}), errno));
  }
  // O_NOFOLLOW makes the open fail if "sources" is a symbolic link, so the rename can't land
  // outside the project through it.
  UniqueFD sourcesFD(::openat(rootFD.get(), "sources", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sourcesFD.ok()) return Fail(Error::System("open", path::Join({root, "sources"}), errno));
  const std::string shareDir = path::Join({root, "sources", *shareID});
  if (::renameat(rootFD.get(), stagingName.c_str(), sourcesFD.get(), shareID->c_str()) != 0) {
    return Fail(Error::System("rename", staging, errno));
  }
  // The staging name no longer exists, so responsibility for cleanup passes to the folder under
  // its new name.
  removeStaging.release();
  removedOnExit removeShare;
  removeShare.set(shareDir);

  // 17. and 18. A failed write puts the three files back; the new folder goes only when all
  // three came back, so that the files on disk keep their attachments.
  const std::string textPath = path::Join({root, "merged-chat.txt"});
  // Each file is tried even if an earlier one failed, so as much as possible comes back.
  auto restore = [&] {
    bool restored = true;
    if (auto st = ci::writeWeChatBytesAtomic(chatPath, **chatBefore); !st) {
      restored = false;
      log::Error(fmt::format("chat append: restoring {}: {}", chatPath, st.error().text()));
    }
    if (auto st = ci::writeWeChatBytesAtomic(metadataPath, **metadataBefore); !st) {
      restored = false;
      log::Error(fmt::format("chat append: restoring {}: {}", metadataPath, st.error().text()));
    }
    // If there was no merged text before, restoring means deleting it; ENOENT is fine because the
    // failure may have come before that file was written.
    Status text = *textBefore ? ci::writeWeChatBytesAtomic(textPath, **textBefore)
                              : (::unlinkat(rootFD.get(), "merged-chat.txt", 0) == 0 || errno == ENOENT
                                     ? Ok()
                                     : Fail(Error::System("remove", textPath, errno)));
    if (!text) {
      restored = false;
      log::Error(fmt::format("chat append: restoring {}: {}", textPath, text.error().text()));
    }
    if (!restored) removeShare.release();
  };
  // An unset hook counts as success. A hook that returns an error is handled just like a failed
  // write of that file.
  auto hooked = [&](std::string_view file) { return chatAppendWriteHook_ ? chatAppendWriteHook_(file) : Ok(); };
  Status written = hooked("chat.json");
  if (written) written = ci::writeWeChatChatFile(chatPath, merged);
  if (written) written = hooked("merged-chat.txt");
  if (written) written = ci::writeWeChatBytesAtomic(textPath, ci::formatChatCanvasMergedText(platform, merged));
  if (written) written = hooked(words.metadataFile);
  // Written last because this file holds the new hash: until it is in place, archiveKnown does not
  // treat the archive as already appended.
  if (written) written = ci::writeWeChatMetadataFile(metadataPath, updated);
  if (!written) {
    restore();
    return Fail(written.error());
  }
  // Released before registration, since chat.json now refers to attachments in this folder and a
  // later error must not delete them.
  removeShare.release();

  // 19. to 21. Committed: the files stay merged whatever the registration answers.
  std::unique_lock lock(canvas_.core().stateMutex());
  // Fetched again under the lock, because the copy loaded at the start may be out of date after
  // the long import. Only the two timestamps are changed on it.
  auto stored = canvas_.projectByIDLocked(id);
  if (!stored) return Fail(stored.error());
  CanvasProject registered = std::move(*stored);
  registered.updatedAt = now;
  registered.lastOpenedAt = now;
  canvas_.core().projectsLocked()[registered.id] = registered;
  canvas_.core().setCurrentProjectIDLocked(registered.id);
  canvas_.touchRecentLocked(registered);
  if (auto saved = canvas_.saveStateLocked(); !saved) return Fail(saved.error());
  return cloneCanvasProject(registered);
}

Result<CanvasProject> CanvasChat::ImportWhatsAppArchiveIntoProject(std::string_view canvasID,
                                                                     std::string_view archivePath,
                                                                     std::string_view originalName) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  // The append path also serves other platforms, so the project type has to be checked here.
  if (project->projectType != "whatsapp") return Fail("当前画布不是 WhatsApp 画布");
  auto data = GetWeChatCanvasData(canvasID);
  if (!data) return Fail(data.error());
  // A recorded hash means a first import exists, so the archive is appended; otherwise it becomes
  // the first import. The append reads the metadata again under its own project lock and does not
  // rely on this answer.
  if (!data->metadata.sourceSha256.empty()) return AppendWeChatArchiveToProject(canvasID, archivePath, originalName);
  return ImportWeChatArchiveIntoProject(canvasID, archivePath, originalName);
}

}  // namespace quarnel::canvas
