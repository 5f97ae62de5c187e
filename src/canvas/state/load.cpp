// Loading "state.json" at construction, and the one-time migration of its first layout: the
// old file is backed up once, every project record moves into its own state file (one at a
// time, with progress events) and "state.json" is written again without them.
#include "canvas/state/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/state/legacy_tunnel_token.h"
#include "canvas_tools/skills.h"
#include "canvas/state/json_stream.h"
#include "canvas/service/project.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kCanvasStateBackupFile = "state.v1.backup.json";
constexpr int64_t kCanvasMigrationProgressStep = 25;

// Decodes one value into the record; a null leaves it as it was.
template <class T>
Status decodeInto(canvasJSONStream& in, T& out) {
  auto value = in.readValue();
  if (!value) return Fail(value.error());
  if (value->is_null()) return Ok();
  try {
    T decoded = out;
    value->get_to(decoded);
    out = std::move(decoded);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return Ok();
}

bool pathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<canvasStateRead> readCanvasStateWithoutProjects(const std::string& path) {
  auto in = canvasJSONStream::open(path);
  if (!in) return Fail(in.error());
  canvasStateRead read;
  canvasStateFile& state = read.state;
  Status walked = (*in)->walkObject(kCanvasStateNotObject, [&](const std::string& key) -> Status {
    canvasJSONStream& s = **in;
    if (key == "schemaVersion") return decodeInto(s, state.schemaVersion);
    if (key == "config") return decodeInto(s, state.config);
    if (key == "currentProjectId") return decodeInto(s, state.currentProjectId);
    if (key == "recentProjects") return decodeInto(s, state.recentProjects);
    if (key == "logs") return decodeInto(s, state.logs);
    if (key == "projects") {
      return s.walkArray(kCanvasProjectsNotArray, [&]() -> Status {
        if (auto st = s.skipValue(); !st) return st;
        ++read.projectRecords;
        return Ok();
      });
    }
    return s.skipValue();
  });
  if (!walked) return Fail(walked.error());
  return read;
}

Result<CanvasProject> decodeLegacyCanvasProject(json record) {
  if (!record.is_object()) {
    return Fail(fmt::format("json: cannot read {} as a Canvas project record", record.type_name()));
  }
  // Keys of the present layout that the first layout did not have are not read from it.
  record.erase("managedRootPath");
  record.erase("directoryMigrated");
  record.erase("canMigrateDirectory");
  if (auto ws = record.find("workspace"); ws != record.end() && ws->is_object()) ws->erase("entries");
  CanvasProject project;
  try {
    record.get_to(project);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  project.managedRootPath.clear();
  project.directoryMigrated = false;
  project.canMigrateDirectory = false;
  project.workspace.entries.clear();
  return project;
}

Result<int> removeCanvasStateLeftovers(const std::string& canvasRoot) {
  auto inRoot = RemoveAtomicWriteLeftovers(canvasRoot, {"state.json", canvas_tools::kCanvasSkillRegistryFile});
  if (!inRoot) return inRoot;
  // Each project's state is "<project id>.json"; nothing else is written there.
  auto projects = RemoveAtomicWriteLeftoversWhere(path::Join({canvasRoot, "project_state"}), [](std::string_view name) {
    return name.size() > 5 && name.ends_with(".json");
  });
  if (!projects) return projects;
  return *inRoot + *projects;
}

Status backupLegacyCanvasState(const std::string& statePath, const std::string& backupPath) {
  if (pathExists(backupPath)) return Ok();  // made once, never replaced
  auto suffix = RandomHexToken(8);
  if (!suffix) return Fail(suffix.error());
  const std::string tmp = backupPath + "." + *suffix + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::System("open", tmp, errno));
  ::close(fd);
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // The copy truncates the private file made above, so it keeps mode 0600.
  if (auto st = copyFile(statePath, tmp); !st) return fail(st.error());
  fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::System("open", tmp, errno));
  const int synced = ::fsync(fd);
  const int syncErr = errno;
  ::close(fd);
  if (synced != 0) return fail(Error::System("sync", tmp, syncErr));
  if (::rename(tmp.c_str(), backupPath.c_str()) != 0) return fail(Error::System("rename", tmp, errno));
  return SyncFolder(path::Dir(backupPath));
}

// ---- Loading ----

Status CanvasService::loadState() {
  std::unique_lock lock(mu_);
  const std::string statePath = path::Join({dirs_.root, "state.json"});
  auto read = readCanvasStateWithoutProjects(statePath);
  if (!read) {
    // No file: the default configuration made with the service, an empty Canvas.
    if (read.error().IsNotExist()) return Ok();
    return Fail(read.error());
  }
  canvasStateFile& state = read->state;

  mcp::CanvasMCPConfig config = std::move(state.config);
  if (TrimSpace(config.Token).empty()) {
    auto token = randomID("canvas-token");
    if (!token) return Fail(token.error());
    config.Token = std::move(*token);
  }
  if (config.PreferredPort < 1) config.PreferredPort = config.CurrentPort >= 1 ? config.CurrentPort : 20777;
  auto normalized = mcp::normalizeCanvasMCPConfig(std::move(config));
  if (!normalized) return Fail(normalized.error());
  config_ = std::move(*normalized);
  // The tunnel does not run yet.
  if (config_.CustomConnectionTransport == "cloudflare_managed") config_.CurrentConnectionMode = "local_only";

  currentProjectID_ = TrimSpace(state.currentProjectId);
  projects_.clear();
  projectCacheOrder_.clear();
  recentProjects_ = std::move(state.recentProjects);
  callRecord_->restoreLogs(std::move(state.logs));

  // A tunnel token of an older version goes into its own file before "state.json" is written
  // again without it, so a failed move leaves the old file (and the token in it) untouched.
  auto tokenMoved = migrateLegacyCanvasCloudflareToken(dirs_.root, config_);
  if (!tokenMoved) return Fail(tokenMoved.error());

  const bool legacy = state.schemaVersion < kCanvasStateSchemaVersion || read->projectRecords > 0;
  if (legacy) {
    if (auto st = backupLegacyCanvasState(statePath, path::Join({dirs_.root, kCanvasStateBackupFile})); !st) {
      return Fail(Error::Wrap("备份旧 Canvas 状态失败: ", st.error()));
    }
    if (read->projectRecords > 0) {
      if (auto st = migrateLegacyCanvasProjects(statePath, read->projectRecords); !st) return st;
    }
    if (auto st = persistSnapshotsLocked({}, true); !st) return Fail(Error::Wrap("写入 Canvas 状态 v2 失败: ", st.error()));
  } else if (!currentProjectID_.empty()) {
    auto loaded = loadProjectStateLocked(currentProjectID_);
    if (!loaded) {
      // A missing state file leaves the id current without a cached project; so does an id
      // that cannot name a file (it was never written by this program).
      const bool invalidID = !checkCanvasProjectID(currentProjectID_);
      if (invalidID) log::Warn("Canvas current project id cannot name a state file: " + quote(currentProjectID_));
      if (!invalidID && !loaded.error().IsNotExist()) return Fail(loaded.error());
    }
  }

  if (auto current = projects_.find(currentProjectID_); !currentProjectID_.empty() && current != projects_.end() &&
                                                        current->second->kind == "web") {
    std::vector<CanvasProjectSkill> skills = skills_->scanProjectSkillsLocked(*current->second);
    changeCanvasProjectSnapshot(current->second, [&](CanvasProject& next) { next.skills = std::move(skills); });
  }

  if (*tokenMoved && !legacy) return persistSnapshotsLocked({}, true);
  return Ok();
}

Status CanvasService::migrateLegacyCanvasProjects(const std::string& path, int64_t total) {
  auto in = canvasJSONStream::open(path);
  if (!in) return Fail(in.error());
  canvasJSONStream& s = **in;

  std::map<std::string, CanvasRecentProject> recent;
  for (const auto& stored : recentProjects_) {
    CanvasRecentProject entry = normalizeCanvasRecentProject(stored);
    if (!entry.id.empty()) recent[entry.id] = std::move(entry);
  }
  std::optional<CanvasProject> current;
  int64_t handled = 0;

  Status walked = s.walkObject(kCanvasStateNotObject, [&](const std::string& key) -> Status {
    if (key != "projects") return s.skipValue();
    return s.walkArray(kCanvasProjectsNotArray, [&]() -> Status {
      auto value = s.readValue();
      if (!value) return Fail(value.error());
      auto decoded = decodeLegacyCanvasProject(std::move(*value));
      if (!decoded) return Fail(decoded.error());
      // Records of the old single state file name the files of "generated" by their bare
      // names.
      CanvasProject project = normalizeCanvasProject(std::move(*decoded), canvasBareVersionAlwaysInGenerated);
      project.workspace.entries.clear();
      if (!project.id.empty()) {
        if (!checkCanvasProjectID(project.id)) {
          // An id that cannot name a file is left in the backup, not written anywhere.
          log::Warn("Canvas migration skips a project whose id cannot name a file: " + quote(project.id));
        } else {
          if (auto st = persistSnapshotsLocked({project}, false); !st) {
            return Fail(Error::Wrap(fmt::format("迁移 Canvas 项目 {} 失败: ", project.id), st.error()));
          }
          CanvasRecentProject summary = canvasRecentProjectFromProject(project);
          const std::string id = summary.id;
          if (auto it = recent.find(id); it != recent.end()) {
            it->second = mergeCanvasRecentProjectSummary(it->second, std::move(summary));
          } else {
            recent[id] = normalizeCanvasRecentProject(std::move(summary));
          }
          if (id == currentProjectID_) current = std::move(project);
        }
      }
      ++handled;
      if (sink_ != nullptr && (handled % kCanvasMigrationProgressStep == 0 || handled == total)) {
        sink_->Emit("canvas:state-migration-progress", json{{"completed", handled}, {"total", total}});
      }
      return Ok();
    });
  });
  if (!walked) return walked;

  recentProjects_.clear();
  for (auto& [id, entry] : recent) recentProjects_.push_back(std::move(entry));
  sortCanvasRecentProjects(recentProjects_);

  projects_.clear();
  projectCacheOrder_.clear();
  if (current) {
    const std::string id = TrimSpace(current->id);
    projects_[id] = std::move(*current);
    projectCacheOrder_.push_back(id);
  }
  return Ok();
}

}  // namespace quarnel::canvas
