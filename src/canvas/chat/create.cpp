// Creating chat canvases and their first import: an empty canvas waiting for its first
// archive, a new canvas made from an archive in one step, and the first archive of an
// existing empty canvas. A new canvas's folder belongs to an id nobody knows yet, so its
// disk work runs without locks; the Canvas lock is taken only to register it. The first
// import works under the canvas's project lock and takes the Canvas lock last.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/chat/chat.h"
#include "canvas/chat/chat_canvas.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/service/templates.h"
#include "canvas/tools/tool_operations.h"
#include "canvas/workspace/interface_files.h"
#include "chat_import/archive_intake.h"
#include "chat_import/chat_import_files.h"
#include "chat_import/chat_merge.h"
#include "chat_import/conversation_export.h"
#include "chat_import/wechat_text.h"
#include "chat_import/whatsapp_text.h"

namespace quarnel::canvas {

namespace ci = chat_import;

namespace {

// Removes the folder of a new canvas when the operation fails.
class newCanvasFolder {
 public:
  // The guard is made before a folder is filled, so a half-written canvas is removed as well. It
  // keeps its own copy of the path, which therefore stays valid after the caller moves the project
  // record away.
  explicit newCanvasFolder(std::string dir) : dir_(std::move(dir)) {}
  ~newCanvasFolder() {
    // A destructor cannot report a failed removal, so the result is dropped and the caller still
    // gets the error that ended the operation.
    if (!kept_) (void)removeProjectPathNoFollow(dir_);
  }
  newCanvasFolder(const newCanvasFolder&) = delete;
  newCanvasFolder& operator=(const newCanvasFolder&) = delete;
  // Called only after adoptNewProjectLocked has succeeded. From then on a registered canvas points
  // at the folder, and removing it would leave that record without files.
  void keep() { kept_ = true; }

 private:
  std::string dir_;
  bool kept_ = false;
};

// Takes the options by value, so the platform word is set on a copy. chatIntake_ stays constant,
// and imports for different platforms cannot change each other's word.
ci::WeChatIntakeOptions intakeOptions(ci::WeChatIntakeOptions options, const ci::ChatPlatformWords& words) {
  options.platformWord = words.userWord;
  return options;
}

// The extracted archive in `workDir`/extracted parsed, named and merged into a stored chat.
Result<ci::WeChatChat> parseChatArchive(const CancelToken& ctx, ci::ChatPlatform platform, const std::string& workDir,
                                        std::string_view archive, std::string_view originalName) {
  // Expects the archive already unpacked in `extracted`. The error is passed on unwrapped because
  // CreateChatProjectFromHandedArchive compares its message text.
  auto parsed = detectAndParseChatCanvasArchive(ctx, platform, path::Join({workDir, "extracted"}));
  if (!parsed) return Fail(parsed.error());
  if (ctx.Done()) return Fail(ctx.Err());
  ci::WeChatChat& chat = parsed->first;
  if (platform == ci::ChatPlatform::kWhatsApp) {
    // For WhatsApp the name comes from the export's file name and replaces whatever the parser put
    // there. It must be set before the chat is moved into the merge.
    chat.conversationName = ci::whatsAppConversationName(ci::weChatOriginalFileName(archive, originalName));
  }
  // Merging into an empty chat puts a first import through the same merge function that joins two
  // chats. The limit below therefore counts merged messages, and a chat of exactly
  // kMaxChatMessages still passes.
  ci::WeChatChat merged = ci::mergeChatCanvasChats(platform, ci::WeChatChat{}, std::move(chat));
  if (merged.messages.size() > ci::kMaxChatMessages) return Fail(ci::exportError(ci::kExportMessageLimitExceeded));
  // Names the text file inside the canvas folder. The path of the extracted text, the second half
  // of the parsed pair, is not kept.
  merged.sourceTextPath = "merged-chat.txt";
  return merged;
}

// The chat of a first import, ready to be written. A text export is read again as the files are
// written, so that the chat is never held whole; a conversation export is parsed, merged and
// held whole.
struct preparedChatImport {
  // When set, `whole` stays empty and write() reads the extracted text again, so the `extracted`
  // folder must stay in place until write() has returned.
  std::optional<ci::ChatTextStream> stream;
  ci::WeChatChat whole;  // when there is no stream
  // Stays empty for a WeChat text export. Creation then falls back to a default name, and an
  // import into an existing canvas keeps the name it has.
  std::string conversationName;
  int64_t messageCount = 0;
  int64_t missingAttachments = 0;

  // merged-chat.txt, the metadata file and chat.json, in that order.
  Status write(const CancelToken& ctx, const std::string& dir, ci::ChatPlatform platform,
               const ci::WeChatMetadata& metadata) const {
    // The streamed form is given the name separately, since no whole chat exists to carry it.
    // Callers must therefore leave conversationName intact until this call.
    if (stream) return ci::writeChatImportFilesStreamed(ctx, dir, *stream, conversationName, metadata);
    return ci::writeChatImportFiles(dir, platform, whole, metadata);
  }
};

// Tries the streamed reading first. A failure there ends the import, while a success without a
// stream means the archive has to be parsed whole by parseChatArchive. Both ways fill the same
// name and counts, so callers need not know which was taken.
Result<preparedChatImport> prepareChatImport(const CancelToken& ctx, ci::ChatPlatform platform,
                                             const std::string& workDir, std::string_view archive,
                                             std::string_view originalName) {
  auto stream = ci::openChatTextStream(ctx, platform, path::Join({workDir, "extracted"}));
  if (!stream) return Fail(stream.error());
  if (ctx.Done()) return Fail(ctx.Err());
  preparedChatImport out;
  if (*stream) {
    const ci::ChatTextSummary& summary = (*stream)->summary();
    // The summary already holds the message count, so an oversized export is refused before any
    // chat file is written. The whole-chat path makes the same check in parseChatArchive.
    if (summary.messages > ci::kMaxChatMessages) return Fail(ci::exportError(ci::kExportMessageLimitExceeded));
    if (platform == ci::ChatPlatform::kWhatsApp) {
      out.conversationName = ci::whatsAppConversationName(ci::weChatOriginalFileName(archive, originalName));
    }
    out.messageCount = static_cast<int64_t>(summary.messages);
    out.missingAttachments = summary.missingAttachments;
    // Moved last because `summary` refers into the stream, and the counts have to be read from it
    // first.
    out.stream = std::move(*stream);
    return out;
  }
  auto chat = parseChatArchive(ctx, platform, workDir, archive, originalName);
  if (!chat) return Fail(chat.error());
  out.conversationName = chat->conversationName;
  out.messageCount = static_cast<int64_t>(chat->messages.size());
  // Counted before the chat is moved into `whole` on the next line, which would take the messages
  // away.
  out.missingAttachments = ci::countMissingAttachments(chat->messages);
  out.whole = std::move(*chat);
  return out;
}

ci::WeChatMetadata importMetadata(ci::ChatPlatform platform, std::string_view archive, std::string_view originalName,
                                  const std::string& sha256, const std::string& now, const preparedChatImport& chat) {
  return ci::firstImportMetadata(platform, ci::weChatOriginalFileName(archive, originalName), sha256, now,
                                 chat.messageCount, chat.missingAttachments);
}

std::time_t timeOf(SystemTime t) { return std::chrono::system_clock::to_time_t(t); }

}  // namespace

// Checks the path and the name only; the ZIP's content is first read by the intake. stat follows
// links, so a link to an archive is accepted. With refuseEmpty false an empty path still fails,
// but with the system error from stat.
Result<std::string> checkChatArchivePath(std::string_view raw, const chat_import::ChatPlatformWords& words, bool refuseEmpty) {
  const std::string archive = TrimSpace(raw);
  if (refuseEmpty && archive.empty()) return Fail(fmt::format("请选择{}聊天记录 ZIP", words.userWord));
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) return Fail(Error::System("stat", archive, errno));
  // The extension is compared in lower case, so "Chat.ZIP" passes, while a folder called
  // "chat.zip" is refused.
  if (S_ISDIR(st.st_mode) || ToLower(path::Ext(archive)) != ".zip") {
    return Fail(fmt::format("请选择 ZIP 格式的{}聊天记录包", words.userWord));
  }
  return archive;
}


// Builds the record in memory only. Creation, update and last opening all get the same `now`, so a
// new canvas starts with three equal times.
CanvasProject chatCanvasProjectRecord(ci::ChatPlatform platform, std::string id, std::string name,
                                      std::string rootPath, const std::string& now, std::string_view locale) {
  const ci::ChatPlatformWords& words = ci::chatPlatformWords(platform);
  CanvasProject project;
  project.id = std::move(id);
  project.name = std::move(name);
  project.kind = "web";
  project.projectType = words.projectType;
  project.entryFile = "analysis.html";
  project.rootPath = std::move(rootPath);
  project.createdAt = now;
  project.updatedAt = now;
  project.lastOpenedAt = now;
  project.workspace = defaultCanvasWorkspaceStateForLocale(locale);
  // Set after the locale's defaults have been assigned, since that assignment replaces the whole
  // workspace and would undo these fields if it came later.
  project.workspace.tab = words.projectType;
  project.workspace.htmlFile = "analysis.html";
  project.workspace.reactFile.clear();
  project.workspace.html.clear();
  project.workspace.react.clear();
  return project;
}

Result<std::pair<ci::WeChatChat, std::string>> detectAndParseChatCanvasArchive(const CancelToken& ctx,
                                                                               ci::ChatPlatform platform,
                                                                               const std::string& extractedDir,
                                                                               const ci::ChatParseLimits& limits) {
  if (platform == ci::ChatPlatform::kWhatsApp) return ci::detectAndParseWhatsAppChat(ctx, extractedDir, limits);
  return ci::detectAndParseWeChatChatContext(ctx, extractedDir, limits);
}

Result<std::optional<std::string>> readChatCanvasFileAt(int rootFD, const std::string& root, const std::string& name,
                                                        struct stat* info) {
  const std::string shown = path::Join({root, name});
  // O_NONBLOCK keeps a FIFO of this name from blocking the open until a writer appears, and
  // O_NOFOLLOW makes a symbolic link fail here instead of being read through.
  UniqueFD fd(::openat(rootFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::System("open", shown, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", shown, errno));
  // Filled before the type check so that a caller can tell "not a regular file" from a failed open
  // even though both return an error. rememberPrevious depends on this order.
  if (info != nullptr) *info = st;
  // The check is made on the open descriptor, so the file that was checked is the one read, even
  // if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} 不是普通文件", name));
  std::string bytes;
  char buf[65536];
  for (;;) {
    // A short read does not end the loop; only 0 does. A file of 100000 bytes may arrive as 65536,
    // then 34464, then 0. An interrupted read is simply repeated.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", shown, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

// ---- empty canvases ----

Result<CanvasProject> CanvasChat::CreateWeChatProject(const std::vector<std::string>& locales) {
  return createChatCanvasProject(ci::ChatPlatform::kWeChat, locales);
}

Result<CanvasProject> CanvasChat::CreateWhatsAppProject(const std::vector<std::string>& locales) {
  return createChatCanvasProject(ci::ChatPlatform::kWhatsApp, locales);
}

// Lays out the folder, writes a placeholder metadata file and an empty chat.json, and registers
// the canvas last. A failure at any step leaves the guard to remove the folder.
Result<CanvasProject> CanvasChat::createChatCanvasProject(ci::ChatPlatform platform,
                                                             const std::vector<std::string>& locales) {
  const std::string locale = normalizeCanvasTemplateLocale(locales);
  const SystemTime now = canvas_.clock().Now();
  auto id = randomID("canvas");
  if (!id) return Fail(id.error());
  auto dir = canvas_.directories().projectDir(*id);
  if (!dir) return Fail(dir.error());
  CanvasProject project = chatCanvasProjectRecord(platform, *id, ci::chatCanvasDefaultName(platform, timeOf(now), locale),
                                                  *dir, FormatRFC3339(now), locale);

  newCanvasFolder folder(*dir);
  if (auto laid = canvas_.initializeManagedProjectLocked(project); !laid) return Fail(laid.error());
  const ci::ChatPlatformWords& words = ci::chatPlatformWords(platform);
  // No source.zip is written here, and its absence is what later lets
  // ImportWeChatArchiveIntoProject accept a first archive. That import replaces this file and
  // chat.json by renaming its own over them.
  if (auto st = ci::writeWeChatMetadataFile(path::Join({*dir, words.metadataFile}), ci::placeholderWeChatMetadata());
      !st) {
    return Fail(st.error());
  }
  ci::WeChatChat empty;
  empty.schemaVersion = 1;
  if (auto st = ci::writeWeChatChatFile(path::Join({*dir, "chat.json"}), empty); !st) return Fail(st.error());

  // The lambda limits the Canvas lock to the registration. If the adoption is refused, the folder
  // is deleted after the lock has been released, so a slow removal does not hold up other callers.
  Result<CanvasProject> adopted = [&]() -> Result<CanvasProject> {
    std::unique_lock lock(canvas_.core().stateMutex());
    project.skills = canvas_.skills().scanProjectSkillsLocked(project);
    return canvas_.adoptNewProjectLocked(std::move(project), "", "", "", false);
  }();
  if (adopted) folder.keep();
  return adopted;
}

// ---- new canvases from an archive ----

Result<CanvasProject> CanvasChat::CreateWeChatProjectFromArchive(std::string_view archivePath,
                                                                   const std::vector<std::string>& locales) {
  return createChatCanvasProjectFromArchiveContext(CancelToken(), ci::ChatPlatform::kWeChat, archivePath, "", locales);
}

Result<CanvasProject> CanvasChat::CreateWeChatProjectFromArchiveWithOriginalName(
    std::string_view archivePath, std::string_view originalName, const std::vector<std::string>& locales) {
  return createChatCanvasProjectFromArchiveContext(CancelToken(), ci::ChatPlatform::kWeChat, archivePath, originalName,
                                                   locales);
}

Result<CanvasProject> CanvasChat::CreateWeChatProjectFromArchiveContext(const CancelToken& ctx,
                                                                          std::string_view archivePath,
                                                                          std::string_view originalName,
                                                                          const std::vector<std::string>& locales) {
  return createChatCanvasProjectFromArchiveContext(ctx, ci::ChatPlatform::kWeChat, archivePath, originalName, locales);
}

Result<CanvasProject> CanvasChat::CreateWhatsAppProjectFromArchive(std::string_view archivePath,
                                                                     const std::vector<std::string>& locales) {
  return createChatCanvasProjectFromArchiveContext(CancelToken(), ci::ChatPlatform::kWhatsApp, archivePath, "",
                                                   locales);
}

Result<CanvasProject> CanvasChat::CreateChatProjectFromHandedArchive(std::string_view archivePath,
                                                                      std::string_view originalName,
                                                                      const std::vector<std::string>& locales) {
  Result<CanvasProject> weChat = createChatCanvasProjectFromArchiveContext(CancelToken(), ci::ChatPlatform::kWeChat,
                                                                          archivePath, originalName, locales);
  // Only an archive WeChat's reading found no chat in is tried as WhatsApp's; every other
  // failure (space, limits, a broken ZIP) is the archive's own and answered as it is. A failed
  // try leaves nothing behind, so the second starts from the same state.
  if (weChat || (weChat.error().message() != ci::kNoChatText && weChat.error().message() != ci::kNoChatHeader)) {
    // The test above compares whole messages, so those two errors have to arrive here without a
    // prefix. That is why the steps below return a parsing error as it is, while a failed copy may
    // be wrapped.
    return weChat;
  }
  Result<CanvasProject> whatsApp = createChatCanvasProjectFromArchiveContext(
      CancelToken(), ci::ChatPlatform::kWhatsApp, archivePath, originalName, locales);
  // When neither platform finds a chat, the WeChat refusal is the answer. Any other WhatsApp
  // failure, such as too many messages, is returned as its own.
  if (!whatsApp && whatsApp.error().message() == ci::kNoWhatsAppChat) return weChat;
  return whatsApp;
}

// Copies the archive into a new folder, unpacks that copy, reads the chat, writes its files and
// registers the canvas last. Cancellation is looked at between the long steps, and an early return
// removes the folder.
Result<CanvasProject> CanvasChat::createChatCanvasProjectFromArchiveContext(
    const CancelToken& ctx, ci::ChatPlatform platform, std::string_view archivePath, std::string_view originalName,
    const std::vector<std::string>& locales) {
  if (ctx.Done()) return Fail(ctx.Err());
  const ci::ChatPlatformWords& words = ci::chatPlatformWords(platform);
  // Checked before an id is drawn or a folder made, so a wrong path leaves nothing on disk to
  // undo.
  auto archive = checkChatArchivePath(archivePath, words, true);
  if (!archive) return Fail(archive.error());
  auto id = randomID("canvas");
  if (!id) return Fail(id.error());
  auto dir = canvas_.directories().projectDir(*id);
  if (!dir) return Fail(dir.error());
  if (auto made = MkdirAll(*dir, 0755); !made) return Fail(made.error());
  newCanvasFolder folder(*dir);

  const ci::WeChatIntakeOptions options = intakeOptions(chatIntake_, words);
  auto sha256 = ci::copyWeChatArchiveContext(ctx, *archive, path::Join({*dir, "source.zip"}), options);
  if (!sha256) {
    // A cancellation is answered as itself, as at every other step.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Error::Wrap(fmt::format("保存{}聊天记录原包失败: ", words.userWord), sha256.error()));
  }
  // Unpacks the copy in the canvas folder, not the user's file. The original may change or vanish
  // after the copy without affecting the import.
  if (auto st = ci::extractWeChatArchiveContext(ctx, path::Join({*dir, "source.zip"}), path::Join({*dir, "extracted"}),
                                                options);
      !st) {
    return Fail(st.error());
  }
  if (ctx.Done()) return Fail(ctx.Err());
  auto chat = prepareChatImport(ctx, platform, *dir, *archive, originalName);
  if (!chat) return Fail(chat.error());

  // Read after the long disk work, so the times tell when the import finished reading, not when it
  // began. The metadata, the default name and the record share this one reading.
  const SystemTime now = canvas_.clock().Now();
  const std::string nowText = FormatRFC3339(now);
  ci::WeChatMetadata metadata = importMetadata(platform, *archive, originalName, *sha256, nowText, *chat);
  // Copied, not moved, because write() below still needs the name for a streamed chat.
  std::string name = chat->conversationName;
  if (platform == ci::ChatPlatform::kWeChat) {
    // A conversation export carries a manifest, whose values replace those derived from the
    // messages. If 3 missing attachments were counted and the manifest says 5, the metadata stores
    // 5.
    if (ci::holdsWeChatConversationExport(path::Join({*dir, "extracted"}))) {
      auto manifest = ci::readWeChatConversationManifest(path::Join({*dir, "extracted"}));
      if (!manifest) return Fail(ci::exportError(ci::kExportMessageInvalid));
      metadata.source = "quarnelwechat_conversation";
      metadata.missingAttachments = manifest->missingAttachments;
      metadata.omittedMessages = manifest->omittedMessages;
      metadata.omittedAttachments = manifest->omittedAttachments;
      name = TrimSpace(manifest->conversationName);
      // The exporter names its own user; the name is taken as it stands.
      if (!manifest->identity.empty()) {
        metadata.identity.status = "selected";
        metadata.identity.displayName = manifest->identity;
      }
    }
  }
  // Must follow the manifest's changes above, since this call writes the metadata file.
  if (auto st = chat->write(ctx, *dir, platform, metadata); !st) return Fail(st.error());

  const std::string locale = normalizeCanvasTemplateLocale(locales);
  // Reached with an empty name by a WeChat text export, and by a manifest whose name is only
  // spaces.
  if (name.empty()) name = ci::chatCanvasDefaultName(platform, timeOf(now), locale);
  CanvasProject project = chatCanvasProjectRecord(platform, *id, std::move(name), *dir, nowText, locale);
  if (auto laid = canvas_.initializeManagedProjectLocked(project); !laid) return Fail(laid.error());

  Result<CanvasProject> adopted = [&]() -> Result<CanvasProject> {
    std::unique_lock lock(canvas_.core().stateMutex());
    // The last point at which a cancellation counts. It is tested under the lock, directly before
    // the registration; once the canvas is adopted, the import stands.
    if (ctx.Done()) return Fail(ctx.Err());
    project.skills = canvas_.skills().scanProjectSkillsLocked(project);
    project.preview = canvas_.previews().computePreviewStatusLocked(project);
    return canvas_.adoptNewProjectLocked(std::move(project), fmt::format("CanvasCreate{}FromArchive", words.logWord),
                                 fmt::format("{}-imported", words.projectType), *archive);
  }();
  if (adopted) folder.keep();
  return adopted;
}

// ---- the first import into an existing canvas ----

namespace {

// One item a first import moves into the canvas folder, with what stood there before.
struct chatImportItem {
  std::string name;
  // Decides how a failed import undoes this item: true writes the earlier bytes back, false
  // deletes what was moved in.
  bool hadPrevious = false;
  std::string previous;  // the earlier file's bytes
  mode_t mode = 0600;
};

// The earlier content of a file item, read from the canvas folder; an item that is missing
// or not a regular file has none.
Status rememberPrevious(int rootFD, const std::string& root, chatImportItem& item) {
  // Zeroed so that a mode of 0 afterwards means the status was never obtained.
  struct stat st {};
  auto bytes = readChatCanvasFileAt(rootFD, root, item.name, &st);
  // A mode of 0 means that the open or fstat failed, and a regular mode that the read failed; both
  // are real errors. Any other type, such as a folder, counts as no earlier content. A symbolic
  // link fails at the open, so it is reported as an error.
  if (!bytes) return S_ISREG(st.st_mode) || st.st_mode == 0 ? Fail(bytes.error()) : Ok();
  if (!*bytes) return Ok();
  item.hadPrevious = true;
  item.previous = std::move(**bytes);
  // Keeps the permission bits and drops the file type: 0100644 becomes 0644, which the undo hands
  // to WriteFileAtomic.
  item.mode = st.st_mode & 07777;
  return Ok();
}

}  // namespace

// The platform comes from the canvas, not from the method's name, so WhatsApp canvases are served
// too. Everything is prepared in a staging folder, then moved in item by item, and registered at
// the end.
Result<CanvasProject> CanvasChat::ImportWeChatArchiveIntoProject(std::string_view canvasID,
                                                                   std::string_view archivePath,
                                                                   std::string_view originalName) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  const ci::ChatPlatform platform = ci::chatPlatformOf(project->projectType);
  const ci::ChatPlatformWords& words = ci::chatPlatformWords(platform);
  auto archive = checkChatArchivePath(archivePath, words, false);
  if (!archive) return Fail(archive.error());

  canvasProjectLock projectLock(canvas_, TrimSpace(canvasID));
  projectLock.Lock();
  const std::string root = project->rootPath;
  // The check for source.zip, the reading of earlier files and the renames go through this
  // descriptor, so they act on one folder even if its path is changed meanwhile.
  UniqueFD rootFD(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFD.ok()) return Fail(Error::System("open", root, errno));
  struct stat existing {};
  // The presence of source.zip marks a canvas that already has its first archive. A link of that
  // name counts too, since it is not followed.
  if (::fstatat(rootFD.get(), "source.zip", &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(fmt::format("这个{}画布已经有聊天记录，请使用追加导入", words.userWord));
  }

  // The staging folder lies inside the canvas folder so that the moves below are plain renames
  // within one file system, with no copying of large attachments.
  std::string stagingTemplate = path::Join({root, ".wechat-import-XXXXXX"});
  if (::mkdtemp(stagingTemplate.data()) == nullptr) return Fail(Error::System("mkdtemp", stagingTemplate, errno));
  // mkdtemp has replaced the X's in place, so this is the real name. The removal guard below holds
  // a reference to it, so it must be declared first and outlive the guard.
  const std::string staging = stagingTemplate;
  struct stagingRemoval {
    const std::string& dir;
    ~stagingRemoval() { (void)removeProjectPathNoFollow(dir); }
  } removeStaging{staging};

  const CancelToken never;
  const ci::WeChatIntakeOptions options = intakeOptions(chatIntake_, words);
  auto sha256 = ci::copyWeChatArchiveContext(never, *archive, path::Join({staging, "source.zip"}), options);
  if (!sha256) return Fail(sha256.error());
  if (auto st = ci::extractWeChatArchiveContext(never, path::Join({staging, "source.zip"}),
                                                path::Join({staging, "extracted"}), options);
      !st) {
    return Fail(st.error());
  }
  auto chat = prepareChatImport(never, platform, staging, *archive, originalName);
  if (!chat) return Fail(chat.error());
  const SystemTime now = canvas_.clock().Now();
  const std::string nowText = FormatRFC3339(now);
  const ci::WeChatMetadata metadata = importMetadata(platform, *archive, originalName, *sha256, nowText, *chat);
  // Up to this point only the staging folder has been written to. A failure so far leaves the
  // canvas's own files untouched.
  if (auto st = chat->write(never, staging, platform, metadata); !st) return Fail(st.error());

  // The metadata file goes last: until it names the archive, the canvas counts as empty. A
  // failed move takes back what was moved and puts the earlier files back.
  std::vector<chatImportItem> items;
  for (const char* name : {"source.zip", "extracted", "merged-chat.txt", "chat.json", words.metadataFile}) {
    chatImportItem item;
    item.name = name;
    items.push_back(std::move(item));
  }
  // Starts at 2 because source.zip was just found absent and `extracted` is a folder, whose
  // content is not remembered. The earlier files are read before the first move, so a failure here
  // has nothing to undo.
  for (size_t i = 2; i < items.size(); ++i) {
    if (auto st = rememberPrevious(rootFD.get(), root, items[i]); !st) return Fail(st.error());
  }
  UniqueFD stagingFD(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stagingFD.ok()) return Fail(Error::System("open", staging, errno));
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& name = items[i].name;
    Status moved = chatImportMoveHook_ ? chatImportMoveHook_(name) : Ok();
    // A rename replaces an earlier file in one step, but `extracted` can only take the place of an
    // empty folder; a non-empty one makes the move fail.
    if (moved && ::renameat(stagingFD.get(), name.c_str(), rootFD.get(), name.c_str()) != 0) {
      moved = Fail(Error::System("rename", path::Join({staging, name}), errno));
    }
    if (moved) continue;
    // Walks back over the items already moved; item i itself never arrived. If chat.json (i = 3)
    // fails, merged-chat.txt is put back or deleted, then `extracted` and source.zip are deleted.
    // With i = 0 the body does not run.
    for (size_t j = i; j-- > 0;) {
      const std::string target = path::Join({root, items[j].name});
      if (items[j].hadPrevious) {
        (void)WriteFileAtomic(target, items[j].previous, items[j].mode);
      } else {
        (void)removeProjectPathNoFollow(target);
      }
    }
    // Reports the failed move, not the outcome of the undo. With source.zip removed again, the
    // same canvas can take another first import.
    return Fail(moved.error());
  }

  std::unique_lock lock(canvas_.core().stateMutex());
  // The record is read again under the lock, since the one fetched at the start may have been
  // changed during the long import, for example by a rename of the canvas.
  auto stored = canvas_.projectByIDLocked(project->id);
  if (!stored) return Fail(stored.error());
  CanvasProject updated = std::move(*stored);
  if (!chat->conversationName.empty()) updated.name = chat->conversationName;
  updated.updatedAt = nowText;
  updated.lastOpenedAt = nowText;
  // Computed only now because both look at the canvas as it stands after the new files have been
  // moved in.
  updated.skills = canvas_.skills().scanProjectSkillsLocked(updated);
  updated.preview = canvas_.previews().computePreviewStatusLocked(updated);
  canvas_.core().projectsLocked()[updated.id] = updated;
  canvas_.core().setCurrentProjectIDLocked(updated.id);
  canvas_.touchRecentLocked(updated);
  // Saved after the project, the current id and the recent list have been updated, so that the
  // stored state includes all three.
  if (auto saved = canvas_.saveStateLocked(); !saved) return Fail(saved.error());
  return cloneCanvasProject(updated);
}

}  // namespace quarnel::canvas
