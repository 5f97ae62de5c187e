// batch_import_files_to_canvas: up to 32 files into one project as one all-or-nothing step.
// Every source is fetched and checked first; the files are then written beside their targets
// under temporary names and moved into place one after the other, replaced files kept as
// backups until every move succeeded, so a failure leaves the project as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/ingress.h"
#include "canvas/service/project_cache.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas_tools/external_ingress.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/mcp_error.h"

namespace quarnel::canvas {

namespace {

namespace ct = canvas_tools;

// Imports files into one project in two phases, a slow one without the project lock and a short
// one under it. batchImportFilesToCanvasTool loads the payloads into memory and checks them, then
// locks the project and rechecks its root. canvasPersistBatchImportedPayloadsLocked resolves each
// target, writes the temporary files and renames them, undoing the moves if one fails. One batch
// id marks the temporary and backup names of a call. The commit follows the last rename, under the
// same lock.
constexpr std::string_view kTool = "batch_import_files_to_canvas";

Error importError(std::string_view code, std::string_view message) {
  return ct::newCanvasFileImportError(code, message);
}

// One target of the write phase. The parent folder stays open from the checks to the last
// rename, so every step acts in the folder that was checked, whatever happens to its path.
struct canvasBatchDiskTarget {
  // Points into the caller's `prepared` vector, which must outlive this record.
  const ct::canvasBatchPreparedImport* prepared = nullptr;
  std::string relative;
  std::string fullPath;
  ct::canvasProjectParent parent;
  std::string tempName;    // <name>.<batch id>.part
  std::string backupName;  // <name>.<batch id>.backup
  // `existed` means that something other than a folder stood at the target when it was checked;
  // `committed` means that the temporary file now has the target's name. The rollback reads both.
  bool existed = false;
  bool committed = false;

  int dirfd() const { return parent.dir.fd.get(); }
  const std::string& name() const { return parent.name; }
};

}  // namespace

Result<json> CanvasIngress::canvasPersistBatchImportedPayloadsLocked(
    const std::vector<ct::canvasBatchPreparedImport>& prepared, std::optional<bool> batchOverwrite,
    std::optional<bool> batchCreateParents, const CanvasProject& project) {
  auto batchID = randomID("ingress");
  if (!batchID) return Fail(batchID.error());
  std::string root = TrimSpace(project.rootPath);
  // The parent folders are opened beneath this root with the relative paths of the resolved
  // targets, so both must refer to the same folder.
  if (root.empty()) {
    auto workspace = canvas_.directories().projectWorkspaceDir(project.id);
    if (!workspace) return Fail(workspace.error());
    root = *workspace;
  }

  std::vector<canvasBatchDiskTarget> targets;
  targets.reserve(prepared.size());
  // Used before the first rename, while the files at the targets are still untouched; a failed
  // rename has its own undo below.
  auto dropTemporaries = [&targets] {
    for (const auto& t : targets) ::unlinkat(t.dirfd(), t.tempName.c_str(), 0);
  };
  for (const auto& item : prepared) {
    auto failed = [&](Error err) -> Result<json> {
      dropTemporaries();
      return Fail(std::move(err));
    };
    const ct::canvasBatchImportMapping& mapping = item.Mapping;
    auto resolved = canvas_.resolveCanvasProjectPathLocked(mapping.TargetPath, project);
    if (!resolved) return failed(importError("INVALID_TARGET_PATH", ct::canvasMCPErrorMessage(resolved.error())));
    const std::string& rel = resolved->relativePath;
    if (item.Payload.Size > ct::canvasEffectiveImportLimit(rel, mapping.MaxBytes)) {
      return failed(importError("FILE_TOO_LARGE", "文件超过目标路径大小限制: " + rel));
    }
    // The mapping's own flag wins, then the batch's, then the default: false for overwriting, true
    // for creating folders. With the batch at true and the mapping at false, an existing file is
    // an error.
    const bool overwrite = mapping.Overwrite.value_or(batchOverwrite.value_or(false));
    const bool createParents = mapping.CreateParentDirs.value_or(batchCreateParents.value_or(true));

    canvas_.runDiskStepHook("batch-target");
    // The parent folder, opened from the project root's handle: a folder swapped for a link
    // after the path checks cannot send the write out of the project.
    auto parent = ct::openCanvasProjectParent(root, rel, false, resolved->absolutePath);
    // The first attempt creates nothing, so a missing folder can be told apart from other failures
    // and reported as such when creation is off.
    if (!parent && parent.error().IsNotExist()) {
      if (!createParents) return failed(importError("INVALID_TARGET_PATH", "目标目录不存在: " + rel));
      parent = ct::openCanvasProjectParent(root, rel, true, resolved->absolutePath);
    }
    if (!parent) {
      // An error that already is an MCP error keeps its own code.
      if (ct::asCanvasMCPError(parent.error())) return failed(parent.error());
      return failed(importError("INVALID_TARGET_PATH", parent.error().text()));
    }
    canvasBatchDiskTarget target;
    target.prepared = &item;
    target.relative = rel;
    target.fullPath = resolved->absolutePath;
    target.parent = std::move(*parent);
    target.tempName = target.name() + "." + *batchID + ".part";
    target.backupName = target.name() + "." + *batchID + ".backup";
    struct stat st {};
    // A link standing at the target counts as a file: it is moved aside as the link itself.
    if (::fstatat(target.dirfd(), target.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return failed(importError("INVALID_TARGET_PATH", "目标路径是目录: " + rel));
      if (!overwrite) return failed(importError("FILE_ALREADY_EXISTS", "目标文件已存在: " + rel));
      target.existed = true;
    } else if (errno != ENOENT) {
      return failed(Error::System("stat", target.fullPath, errno));
    }
    // O_CREAT with O_EXCL fails if the name is taken, even by a link, so the bytes go into a file
    // made by this call. It lies in the target's own folder, so the later rename stays within one
    // directory.
    if (auto written = ct::canvasWriteBytesSyncedAt(target.dirfd(), target.tempName, item.Payload.Data,
                                                     O_CREAT | O_EXCL | O_NOFOLLOW, target.fullPath + "." + *batchID + ".part");
        !written) {
      return failed(written.error());
    }
    targets.push_back(std::move(target));
  }

  // The moves, in mapping order; any failure puts back what was there before.
  int renames = 0;
  // Counts each rename before trying it and passes the number to the hook, whose error counts as a
  // failed rename. A new file takes one rename and a replaced one two: for new, replaced, new the
  // numbers are 1, then 2 and 3, then 4.
  auto renameAt = [&](const canvasBatchDiskTarget& t, const std::string& from, const std::string& to) -> Status {
    ++renames;
    if (batchRenameHook_) {
      if (auto st = batchRenameHook_(renames); !st) return st;
    }
    if (::renameat(t.dirfd(), from.c_str(), t.dirfd(), to.c_str()) != 0) {
      return Fail(Error::System("rename", path::Join({path::Dir(t.fullPath), from}), errno));
    }
    return Ok();
  };
  for (auto& t : targets) {
    Status moved = Ok();
    // The old file moves aside first so that it can be put back; the second rename runs only if
    // this one succeeded.
    if (t.existed) moved = renameAt(t, t.name(), t.backupName);
    if (moved) moved = renameAt(t, t.tempName, t.name());
    if (moved) {
      t.committed = true;
      continue;
    }
    // Undoes the whole batch. Say A is new and committed, B failed on its second rename and C was
    // not reached: A is removed, B's backup gets its name back and C loses its temporary file. If
    // C was to replace a file, its backup does not exist yet, so that rename fails and the old
    // file stays. Results are ignored here; the caller gets the error that stopped the batch.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      ::unlinkat(it->dirfd(), it->tempName.c_str(), 0);
      if (it->committed) ::unlinkat(it->dirfd(), it->name().c_str(), 0);
      if (it->existed) ::renameat(it->dirfd(), it->backupName.c_str(), it->dirfd(), it->name().c_str());
    }
    return Fail(moved.error());
  }

  json items = json::array();
  for (const auto& t : targets) {
    // Backups are removed only now, when no rename is left that could need them.
    if (t.existed) ::unlinkat(t.dirfd(), t.backupName.c_str(), 0);
    json item = ct::canvasIngressMetadata(t.prepared->Payload);
    item["canvasId"] = project.id;
    item["canvasPath"] = t.relative;
    item["path"] = t.relative;
    item["fileId"] = t.prepared->FileID;
    item["overwritten"] = t.existed;
    item["created"] = !t.existed;
    items.push_back(std::move(item));
  }
  // The renames ran in mapping order, but the answer is sorted by path, byte by byte: Z.txt comes
  // before a.txt.
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    return a["path"].get<std::string>() < b["path"].get<std::string>();
  });
  return items;
}

// No imported file is written before all sources are loaded and checked. Each mapping is checked
// just before its own source is loaded, so a mistake in the third is found after two loads.
Result<json> CanvasIngress::batchImportFilesToCanvasTool(const CancelToken& ctx, std::string_view canvasID,
                                                         const std::vector<ct::canvasExternalFile>& files,
                                                         const std::vector<ct::canvasBatchImportMapping>& mappings,
                                                         std::optional<bool> overwrite,
                                                         std::optional<bool> createParentDirs) {
  // A download happens only when files are given.
  const int level = files.empty() ? 3 : 4;
  auto project = canvas_.prepareCanvasFilesystemTool(canvasID, level, kTool);
  if (!project) return Fail(project.error());
  if (mappings.empty() || mappings.size() > static_cast<size_t>(ct::kCanvasBatchMaxMappings)) {
    return Fail(importError("INVALID_BATCH", fmt::format("mappings 数量必须在 1 到 {} 之间", ct::kCanvasBatchMaxMappings)));
  }
  std::map<std::string, const ct::canvasExternalFile*> byID;
  for (const auto& file : files) {
    if (auto st = ct::canvasValidateExternalFile(file.DownloadURL, file.FileID, file.MIMEType, file.FileName); !st) {
      return Fail(st.error());
    }
    // Ids are trimmed here and again for the lookup, so two that differ only in outer spaces are
    // duplicates. The map points into `files` and copies no entry.
    if (!byID.emplace(TrimSpace(file.FileID), &file).second) {
      return Fail(importError("INVALID_BATCH", "files 包含重复的 file_id"));
    }
  }

  std::vector<ct::canvasBatchPreparedImport> prepared;
  std::set<std::string> cleanedTargets;
  int64_t total = 0;
  for (const auto& raw : mappings) {
    ct::canvasBatchPreparedImport item;
    item.Mapping = raw;
    item.Mapping.TargetPath = TrimSpace(raw.TargetPath);
    const std::string& target = item.Mapping.TargetPath;
    if (target.empty()) return Fail(importError("INVALID_BATCH_MAPPING", "targetPath 不能为空"));
    // The cleaned form serves only this comparison; the mapping keeps the trimmed path.
    if (!cleanedTargets.insert(path::Clean(target)).second) {
      return Fail(importError("INVALID_BATCH_MAPPING", "mappings 不能重复写入同一 targetPath"));
    }
    const std::string fileID = TrimSpace(raw.FileID);
    const std::string ref = TrimSpace(raw.SourceFileRef);
    // Equal means that both are empty or both are given, and either is an error.
    if (fileID.empty() == ref.empty()) {
      return Fail(importError("INVALID_BATCH_MAPPING", "每个 mapping 必须且只能提供 fileId 或 sourceFileRef"));
    }
    std::string expectedMIME = raw.ExpectedMimeType;
    if (!fileID.empty()) {
      auto found = byID.find(fileID);
      if (found == byID.end()) return Fail(importError("INVALID_BATCH_MAPPING", "mapping.fileId 在 files 中不存在"));
      const ct::canvasExternalFile& file = *found->second;
      auto payload = canvasLoadExternalFile(ctx, raw.MaxBytes, file.DownloadURL, file.FileID, file.MIMEType,
                                            file.FileName);
      if (!payload) return Fail(payload.error());
      item.Payload = std::move(*payload);
      // The type declared for the file is used when the mapping names none; a sourceFileRef has no
      // such fallback here.
      if (TrimSpace(expectedMIME).empty()) expectedMIME = file.MIMEType;
    } else {
      auto payload = canvasLoadImportedFileRef(ct::canvasImportInput{ref, target, raw.MaxBytes});
      if (!payload) return Fail(payload.error());
      item.Payload = std::move(*payload);
    }
    // Batches keep the bytes as received: no SVG sanitising.
    if (auto st = ct::canvasFinalizeImportedPayload(target, expectedMIME, raw.AllowedExtensions, false,
                                                    raw.ExpectedSha256, &item.Payload);
        !st) {
      return Fail(st.error());
    }
    total += item.Payload.Size;
    // Checked after each payload, so nothing more is loaded once the sum passes the limit.
    if (total > ct::kCanvasExternalMaxBytes) {
      return Fail(importError("FILE_TOO_LARGE", fmt::format("批量文件总量超过 {} bytes", ct::kCanvasExternalMaxBytes)));
    }
    item.FileID = fileID;
    prepared.push_back(std::move(item));
  }

  // A chat canvas keeps its sources: every target must pass its write rule before any write.
  std::vector<std::string> targets;
  for (const auto& item : prepared) targets.push_back(item.Mapping.TargetPath);
  if (auto st = ensureWeChatCanvasMutationAllowed("canvas", targets, *project); !st) return Fail(st.error());

  canvas_.runDiskStepHook("ingress-before-lock");
  canvasProjectLock lock(canvas_, TrimSpace(project->id));
  // Taken only after the loads, so a slow download does not hold up other work on the project.
  lock.Lock();
  // The downloads may have taken minutes: the project may have moved or the level dropped.
  const ct::canvasFilesystemRoot root{*project, project->rootPath, "canvas"};
  if (auto st = canvas_.recheckCanvasFilesystemRoot(level, kTool, root); !st) return Fail(st.error());
  auto items = canvasPersistBatchImportedPayloadsLocked(prepared, overwrite, createParentDirs, *project);
  if (!items) return Fail(items.error());
  auto committed = canvas_.commitCanvasFilesystemMutation(project->id, kTool, nullptr);
  if (!committed) return Fail(committed.error());
  // Read before the items are moved into the result, after which their size could not be relied
  // on.
  const size_t count = items->size();
  return json{{"canvasId", committed->id},
              {"items", std::move(*items)},
              {"count", count},
              {"byteSize", total},
              {"verified", true}};
}

}  // namespace quarnel::canvas
