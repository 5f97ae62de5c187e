// The skill changes of the interface: the selection of a canvas's skills, imports from a
// folder or a ZIP archive into a canvas or into the global skills, deletions, and the install
// and removal of market skills. Each holds the Canvas lock from its first check to its answer
// and leaves the registry, the cached global list and the loaded projects consistent. Part of
// CanvasSkills (canvas/service/skills.h).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/skill_registry_files.h"
#include "canvas/service/skills.h"
#include "canvas/tools/tool_operations.h"
#include "canvas/workspace/interface_files.h"
#include "canvas_tools/path_containment.h"
#include "canvas_tools/skills.h"
#include "packages/archive/package_files.h"

namespace quarnel::canvas {

namespace {

using canvas_tools::canvasSkillRegistry;
using canvas_tools::canvasSkillRootPath;
using canvas_tools::parseCanvasSkillID;
using canvas_tools::sanitizeCanvasSkillName;

// Shared refusal of the three containment checks here; it replaces the error the check itself
// gives.
constexpr const char* kOutsideProject = "符号链接指向当前 Canvas 项目之外";

// Uses lstat, so a link counts as present even when what it points to is gone; a market install
// then sees it as a conflict instead of a free name.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Uses stat, so a link to a folder passes; a path that cannot be read counts as no folder.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The archive's base name without its last extension.
std::string archiveStem(const std::string& archive) {
  std::string base = path::Base(archive);
  // Cuts at the last dot only: "/tmp/notes.v2.zip" gives "notes.v2", and a name without a dot
  // stays whole.
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
  return base;
}

// Removes a folder this operation made or moved, never following a link in it.
void removeQuietly(const std::string& p) {
  // An empty path is accepted because a market install has no backup when nothing was replaced.
  // The result is dropped, since the caller's own answer matters more than a leftover folder.
  if (!p.empty() && exists(p)) (void)removeProjectPathNoFollow(p);
}

}  // namespace

// The pieces every skill operation shares, on the skills' and the service's state under the
// Canvas lock.
struct CanvasSkills::skillOps {
  CanvasSkills& k;
  CanvasService& s;

  std::string globalDir() const { return path::Join({s.rootDir(), canvas_tools::kCanvasGlobalSkillsFolder}); }
  // Lies under the same root as the global skills, because the market operations move folders
  // between the two with rename, which cannot cross file systems.
  std::string tmpDir() const { return path::Join({s.rootDir(), "tmp"}); }

  // The current canvas, which must be a web canvas.
  Result<CanvasProject> currentWeb(std::string_view refusal) {
    // The caller gets its own copy of the project; a change to it reaches the loaded projects only
    // when it is stored back.
    auto project = s.currentProjectLocked();
    if (!project) return Fail(project.error());
    if (project->kind != "web") return Fail(std::string(refusal));
    return project;
  }

  // The project's skill folder, which must resolve inside the project's root folder: a command
  // of the project can make "skills" a link to anywhere.
  Result<std::string> projectSkillRoot(const CanvasProject& project) {
    const std::string root = TrimSpace(project.rootPath);
    const std::string skills = canvasSkillRootPath(project.rootPath);
    if (root.empty() || skills.empty()) return Fail("当前画布没有项目目录，无法导入 Skill");
    if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(root, skills); !st) return Fail(kOutsideProject);
    return skills;
  }

  // Rescans from disk, so the caller only has to change the folders or the selection marks
  // beforehand. The project is stored among the loaded ones before the state is saved.
  Result<CanvasProject> finishProject(CanvasProject project) {
    project.skills = k.scanProjectSkillsLocked(project);
    project.updatedAt = FormatRFC3339(s.clock().Now());
    s.core().projectsLocked()[project.id] = project;
    s.touchRecentLocked(project);
    if (auto st = s.saveStateLocked(); !st) return Fail(st.error());
    return project;
  }

  void invalidateGlobal() {
    // The flag must drop before the refresh, or the project lists would be rebuilt from the
    // outdated global list.
    k.globalSkillsLoaded_ = false;
    k.refreshProjectSkillViewsLocked();
  }

  Result<CanvasBootstrap> finishGlobal() {
    invalidateGlobal();
    if (auto st = s.saveStateLocked(); !st) return Fail(st.error());
    return s.bootstrapLocked();
  }

  // Copies or unpacks into a free folder of `parent`; a failure removes what it made. With a
  // `containRoot`, the made folder must still resolve inside it before anything is written.
  Result<std::string> importInto(const std::string& parent, const std::string& name, const std::string& source,
                                 bool archive, const std::string& containRoot = {}) {
    if (auto st = MkdirAll(parent, 0755); !st) return Fail(st.error());
    // With "notes" already taken the import lands in "notes_2", so an import never writes into an
    // existing skill.
    const std::string target = uniqueCanvasSkillDir(path::Join({parent, name}));
    if (auto st = MkdirAll(target, 0755); !st) return Fail(st.error());
    // Project imports check the made folder again after its parent was checked; global imports
    // pass no root and skip this.
    if (!containRoot.empty() && !canvas_tools::ensureCanvasResolvedPathWithinRoot(containRoot, target)) {
      return Fail(kOutsideProject);
    }
    Status copied = archive ? extractCanvasSkillArchive(source, target) : copyCanvasSkillDirectory(source, target);
    if (!copied) {
      // A half-written skill holding SKILL.md would be listed.
      removeQuietly(target);
      return Fail(copied.error());
    }
    // The returned path can carry a suffix the requested name lacks, so callers must use it and
    // not rebuild it from the name.
    return target;
  }

  Result<CanvasProject> importProject(std::string_view rawSource, bool archive) {
    auto project = currentWeb("当前画布不支持 Skill 导入");
    if (!project) return Fail(project.error());
    project->skills = k.scanProjectSkillsLocked(*project);
    // The loaded project gets the fresh list even when the import is refused further down; nothing
    // is saved at this point.
    s.core().projectsLocked()[project->id] = *project;
    const std::string source = TrimSpace(rawSource);
    std::string name;
    if (archive) {
      if (source.empty()) return Fail("Skill 压缩包不能为空");
      name = sanitizeCanvasSkillName(archiveStem(source));
    } else {
      if (source.empty()) return Fail("Skill 文件夹不能为空");
      // A folder can be tested for SKILL.md before anything is created; an archive is tested only
      // once it is unpacked.
      if (!isFile(path::Join({source, "SKILL.md"}))) return Fail("所选文件夹里缺少 SKILL.md");
      name = sanitizeCanvasSkillName(path::Base(source));
    }
    auto skills = projectSkillRoot(*project);
    if (!skills) return Fail(skills.error());
    auto target = importInto(*skills, name, source, archive, TrimSpace(project->rootPath));
    if (!target) return Fail(target.error());
    return finishProject(std::move(*project));
  }

  Result<CanvasBootstrap> importGlobal(std::string_view rawSource, bool archive) {
    const std::string source = TrimSpace(rawSource);
    std::string name;
    if (archive) {
      if (source.empty()) return Fail("Skill 压缩包不能为空");
      name = sanitizeCanvasSkillName(archiveStem(source));
    } else {
      if (source.empty()) return Fail("Skill 文件夹不能为空");
      if (!isFile(path::Join({source, "SKILL.md"}))) return Fail("所选文件夹里缺少 SKILL.md");
      name = sanitizeCanvasSkillName(path::Base(source));
    }
    auto target = importInto(globalDir(), name, source, archive);
    if (!target) return Fail(target.error());
    // Registers the folder actually made, but shows the plain name: a second import of "notes" is
    // recorded for folder "notes_2" with display name "notes".
    if (auto st = k.registerGlobalSkillLocked(*target, "local", "", name, "", "", false); !st) {
      // Without its record the new folder must not stay, or the next scan would find a skill whose
      // import was reported as failed.
      removeQuietly(*target);
      return Fail(st.error());
    }
    return finishGlobal();
  }
};

// Replaces the whole selection: a skill not named in the ids is deselected, so an empty list
// clears it, and ids that match no skill have no effect.
Result<CanvasProject> CanvasSkills::SetProjectSkills(const std::vector<std::string>& ids) {
  std::unique_lock lock(canvas_.core().stateMutex());
  skillOps ops{*this, canvas_};
  auto project = ops.currentWeb("当前画布不支持 Skill 选择");
  if (!project) return Fail(project.error());
  std::set<std::string> wanted;
  for (const auto& id : ids) {
    // Blank ids are dropped and duplicates collapse in the set; the later comparison is exact,
    // including case.
    if (std::string t = TrimSpace(id); !t.empty()) wanted.insert(std::move(t));
  }
  project->skills = scanProjectSkillsLocked(*project);
  for (auto& skill : project->skills) skill.selected = wanted.contains(skill.id);
  // The rescan of the finish keeps these marks through the lookup.
  return ops.finishProject(std::move(*project));
}

Result<CanvasProject> CanvasSkills::DeleteProjectSkill(std::string_view id) {
  std::unique_lock lock(canvas_.core().stateMutex());
  skillOps ops{*this, canvas_};
  auto project = ops.currentWeb("当前画布不支持 Skill 管理");
  if (!project) return Fail(project.error());
  const auto parsed = parseCanvasSkillID(id);
  // Only the global scope is refused; an id with another scope is looked up in this project's
  // folder.
  if (parsed.scope == "global") return Fail("全局 SKILL 请在 SKILL 中删除");
  if (TrimSpace(parsed.name).empty()) return Fail("缺少 Skill 标识");
  // Uses the same name rule as the imports, so the id leads to the folder name an import would
  // have chosen.
  const std::string name = sanitizeCanvasSkillName(parsed.name);
  const std::string skills = canvasSkillRootPath(project->rootPath);
  if (skills.empty() || !isDir(path::Join({skills, name}))) return Fail(fmt::format("Skill 不存在: {}", name));
  if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(TrimSpace(project->rootPath), skills); !st) {
    return Fail(kOutsideProject);
  }
  // The folder test above follows links but the removal does not, so for a linked skill the link
  // goes and its destination stays.
  if (auto st = removeProjectPathNoFollow(path::Join({skills, name})); !st) return Fail(st.error());
  return ops.finishProject(std::move(*project));
}

Result<CanvasProject> CanvasSkills::ImportProjectSkillFromDirectory(std::string_view folder) {
  // The lock is taken in each entry point because the shared steps assume it is held and take none
  // themselves.
  std::unique_lock lock(canvas_.core().stateMutex());
  return skillOps{*this, canvas_}.importProject(folder, false);
}

Result<CanvasProject> CanvasSkills::ImportProjectSkillFromArchive(std::string_view archive) {
  std::unique_lock lock(canvas_.core().stateMutex());
  return skillOps{*this, canvas_}.importProject(archive, true);
}

Result<CanvasBootstrap> CanvasSkills::ImportGlobalSkillFromDirectory(std::string_view folder) {
  std::unique_lock lock(canvas_.core().stateMutex());
  return skillOps{*this, canvas_}.importGlobal(folder, false);
}

Result<CanvasBootstrap> CanvasSkills::ImportGlobalSkillFromArchive(std::string_view archive) {
  std::unique_lock lock(canvas_.core().stateMutex());
  return skillOps{*this, canvas_}.importGlobal(archive, true);
}

Result<CanvasBootstrap> CanvasSkills::DeleteGlobalSkill(std::string_view id) {
  std::unique_lock lock(canvas_.core().stateMutex());
  skillOps ops{*this, canvas_};
  const auto parsed = parseCanvasSkillID(id);
  // Only an id that parsed as a project skill is refused; one that did not parse still goes on to
  // the name check.
  if (parsed.ok && parsed.scope == "project") return Fail("只能在这里删除全局 Skill");
  if (TrimSpace(parsed.name).empty()) return Fail("缺少 Skill 标识");
  const std::string name = sanitizeCanvasSkillName(parsed.name);
  const std::string folder = path::Join({ops.globalDir(), name});
  if (!isDir(folder)) return Fail(fmt::format("Skill 不存在: {}", name));
  if (auto st = removeProjectPathNoFollow(folder); !st) return Fail(st.error());
  // Registry keys are lower-case while the folder keeps its case. Erasing a missing key does
  // nothing, so a skill folder without a record can be deleted too.
  skillRegistry_.skills.erase(ToLower(name));
  if (auto st = saveSkillRegistryLocked(); !st) return Fail(st.error());
  return ops.finishGlobal();
}

// Unpacks into a staging folder, moves an installed version aside, renames the new one into place,
// and then updates the registry, the lists and the state. From the final rename on, each failure
// goes through rollback.
Result<CanvasBootstrap> CanvasSkills::InstallMarketGlobalSkillFromArchive(const MarketSkillInstallRequest& request) {
  std::unique_lock lock(canvas_.core().stateMutex());
  skillOps ops{*this, canvas_};
  const std::string id = ToLower(TrimSpace(request.SkillID));
  // The id becomes part of a folder name and is compared with the stored record, so it must
  // already be in sanitized form; it is refused rather than altered.
  if (id.empty() || sanitizeCanvasSkillName(id) != id) return Fail("市场 Skill 标识无效");
  const std::string archive = TrimSpace(request.ArchivePath);
  if (archive.empty()) return Fail("Skill 压缩包不能为空");
  // An empty checksum skips the comparison; otherwise both sides are lower-cased, so the case of
  // the hex digits does not matter.
  if (const std::string expected = ToLower(TrimSpace(request.PackageSHA256)); !expected.empty()) {
    auto digest = packages::fileSHA256Hex(archive);
    if (!digest) return Fail(digest.error());
    if (ToLower(digest->hex) != expected) return Fail("Skill 包校验失败，请稍后重试");
  }

  if (auto st = MkdirAll(ops.tmpDir(), 0755); !st) return Fail(st.error());
  std::string stagingTemplate = path::Join({ops.tmpDir(), "market-skill-XXXXXX"});
  // mkdtemp writes the chosen name over the six X characters in the string's own buffer, so the
  // real path is known only after this call.
  if (::mkdtemp(stagingTemplate.data()) == nullptr) {
    return Fail(Error::System("mkdtemp", stagingTemplate, errno));
  }
  const std::string staging = stagingTemplate;
  // The staging folder never outlives the operation (after the rename it is gone already).
  struct stagingCleanup {
    std::string path;
    ~stagingCleanup() { removeQuietly(path); }
  } cleanup{staging};

  // The installed version is untouched until the whole archive has been unpacked and checked.
  if (auto st = extractCanvasSkillArchive(archive, staging); !st) return Fail(st.error());
  if (auto st = MkdirAll(ops.globalDir(), 0755); !st) return Fail(st.error());
  const std::string folderName = "market__" + id;
  const std::string target = path::Join({ops.globalDir(), folderName});
  const std::string key = canvas_tools::canvasSkillRegistryKey(folderName);
  const bool present = exists(target);
  if (present) {
    auto entry = skillRegistry_.skills.find(key);
    // Only a folder recorded for this same market id may be replaced. For id "charts", a
    // "market__charts" folder with no record, or one with source "local", is a conflict.
    if (entry == skillRegistry_.skills.end() || entry->second.source != "market" ||
        entry->second.marketSkillId != id) {
      return Fail(fmt::format("全局 Skill 目录冲突: {}", folderName));
    }
  }
  // Full copy taken before the first change, so that rollback can restore the replaced record as
  // well as remove a new one.
  const canvasSkillRegistry saved = skillRegistry_;
  std::string backup;
  if (present) {
    auto name = randomID("market-skill-backup");
    if (!name) return Fail(name.error());
    backup = path::Join({ops.tmpDir(), *name});
    // The old version has to leave first, because rename cannot replace a folder that still has
    // content.
    if (::rename(target.c_str(), backup.c_str()) != 0) return Fail(Error::System("rename", target, errno));
  }
  auto rollback = [&](Error err) -> Result<CanvasBootstrap> {
    // The order matters: the new folder must be gone before the backup can take its name again,
    // and folder and registry must both be back before the lists are rebuilt. Failures in here are
    // ignored so that the first error is the one reported.
    removeQuietly(target);
    if (!backup.empty()) (void)::rename(backup.c_str(), target.c_str());
    skillRegistry_ = saved;
    (void)saveSkillRegistryLocked();
    ops.invalidateGlobal();
    return Fail(std::move(err));
  };
  // The error is built before rollback runs, so errno is read before the cleanup can change it.
  if (::rename(staging.c_str(), target.c_str()) != 0) return rollback(Error::System("rename", staging, errno));
  if (auto st = registerGlobalSkillLocked(target, "market", id, request.DisplayName, request.Version,
                                                  request.PackageSHA256, true);
      !st) {
    return rollback(st.error());
  }
  ops.invalidateGlobal();
  if (auto st = canvas_.saveStateLocked(); !st) return rollback(st.error());
  // Dropped only after the state is saved; until then it is the only copy of the old version.
  removeQuietly(backup);
  return canvas_.bootstrapLocked();
}

Result<CanvasBootstrap> CanvasSkills::UninstallMarketGlobalSkill(std::string_view marketID) {
  std::unique_lock lock(canvas_.core().stateMutex());
  skillOps ops{*this, canvas_};
  const std::string id = ToLower(TrimSpace(marketID));
  auto& skills = skillRegistry_.skills;
  // The registry is keyed by folder name, so a market id has to be searched for among the records.
  auto found = std::find_if(skills.begin(), skills.end(), [&](const auto& item) {
    return item.second.source == "market" && ToLower(item.second.marketSkillId) == id;
  });
  // The empty id is refused even if a record matched it, which a market record with a blank id
  // would.
  if (id.empty() || found == skills.end()) return Fail(fmt::format("市场 Skill 未安装: {}", id));
  // Copied because the original belongs to the entry that is about to be erased.
  const std::string key = found->first;
  // Takes only the last element of the recorded directory and looks for it under the current
  // global folder: "/old/skills/market__charts" leads to "market__charts" there.
  auto folder = safeJoin(ops.globalDir(), {path::Base(found->second.directory)});
  if (!folder) return Fail(folder.error());

  // The folder is already gone, so only the record is left to remove.
  if (!exists(*folder)) {
    skills.erase(key);
    if (auto st = saveSkillRegistryLocked(); !st) return Fail(st.error());
    return ops.finishGlobal();
  }
  if (auto st = MkdirAll(ops.tmpDir(), 0755); !st) return Fail(st.error());
  auto name = randomID("market-skill-uninstall");
  if (!name) return Fail(name.error());
  const std::string aside = path::Join({ops.tmpDir(), *name});
  // Moved aside instead of deleted, so that a failed save below can put the skill back.
  if (::rename(folder->c_str(), aside.c_str()) != 0) return Fail(Error::System("rename", *folder, errno));
  const canvasSkillRegistry saved = skillRegistry_;
  skills.erase(key);
  if (auto st = saveSkillRegistryLocked(); !st) {
    // The lists were not rebuilt yet, so restoring the registry in memory and the folder is enough
    // here.
    skillRegistry_ = saved;
    (void)::rename(aside.c_str(), folder->c_str());
    return Fail(st.error());
  }
  ops.invalidateGlobal();
  if (auto st = canvas_.saveStateLocked(); !st) {
    // By now the registry file and the lists show the removal, so both are redone as well, the
    // lists last because they need the folder back in place.
    skillRegistry_ = saved;
    (void)saveSkillRegistryLocked();
    (void)::rename(aside.c_str(), folder->c_str());
    ops.invalidateGlobal();
    return Fail(st.error());
  }
  // The real deletion comes last; if it fails, the leftover lies in the temporary folder and the
  // uninstall still succeeds.
  removeQuietly(aside);
  return canvas_.bootstrapLocked();
}

}  // namespace quarnel::canvas
