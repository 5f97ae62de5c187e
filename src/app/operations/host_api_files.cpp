// The host API's files and jobs: staged files, the open dialogs that stage what the user
// picks, chosen folders, the app's jobs and their logs, and getting result files out of the
// host's folders (export, reveal, open). A file an app names must be its own: a job of the
// app, or a path that lies (links resolved) in the app's folder, its staged files, its jobs'
// folders, its generated media or a folder the user chose for it. An export writes through
// descriptors, never follows a link at its destination, and replaces a file only after the
// save dialog asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "app/launch/assets.h"
#include "app/operations/host_api.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/open_beneath.h"
#include "base/resource_entries.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/system_open.h"
#include "base/time.h"
#include "engine/engine.h"

namespace quarnel::app {

namespace {

constexpr const char* kNoJobOrSource = "缺少 jobId 或 sourcePath";
constexpr const char* kNoResultFiles = "任务没有可导出的结果文件";

std::string field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> listField(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The path relative to root when it lies strictly inside it.
std::optional<std::string> inside(const std::string& root, const std::string& target) {
  auto rel = path::Rel(root, target);
  if (!rel || *rel == "." || *rel == ".." || HasPrefix(*rel, "../")) return std::nullopt;
  return *rel;
}

}  // namespace

void to_json(json& j, const ChosenDirectory& d) {
  j = {{"id", d.id}, {"path", d.path}, {"name", d.name}, {"writable", d.writable}, {"createdAt", d.createdAt}};
}

std::vector<FileFilter> fileFiltersFromAccept(const std::vector<std::string>& accept) {
  std::vector<std::string> patterns;
  auto add = [&](const std::string& p) {
    if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
  };
  for (const auto& raw : accept) {
    const std::string e = ToLower(TrimSpace(raw));
    if (HasPrefix(e, ".")) add("*" + e);
    else if (e == "image/*") {
      for (const char* p : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.bmp", "*.tif", "*.tiff"}) add(p);
    } else if (e == "application/json") add("*.json");
    else if (e == "text/csv") add("*.csv");
    else if (e == "text/plain") {
      add("*.txt");
      add("*.md");
    }
  }
  if (patterns.empty()) return {};
  std::string joined;
  for (const auto& p : patterns) joined += (joined.empty() ? "" : ";") + p;
  return {FileFilter{"Accepted Files", joined}};
}

Result<std::string> safeJoinWithin(std::string_view root, const std::vector<std::string>& parts) {
  auto abs = path::Abs(root);
  if (!abs) return Fail(abs.error());
  std::vector<std::string> all{*abs};
  all.insert(all.end(), parts.begin(), parts.end());
  const std::string joined = path::JoinAll(all);
  auto rel = path::Rel(*abs, joined);
  if (!rel || *rel == ".." || HasPrefix(*rel, "../")) return Fail(kPathOutsideManaged);
  return joined;
}

bool directoryWritable(const std::string& dir) {
  if (!MkdirAll(dir, 0755)) return false;
  std::string probe = path::Join({dir, ".quarnel-write-check-XXXXXX"});
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  const bool closed = ::close(fd) == 0;
  const bool removed = ::unlink(probe.c_str()) == 0;
  return closed && removed;
}

std::string randomDirectoryID() {
  auto id = randomID("dir");
  return id ? *id : std::string();
}

// ---- staged files and dialogs ----

Result<json> App::GetStagedFile(std::string_view id) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto f = (*eng)->Files->Get(std::string(id));
  if (!f) return Fail(f.error());
  return json(*f);
}

Result<bool> App::RemoveStagedFile(std::string_view id) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (auto st = (*eng)->Files->Remove(std::string(id)); !st) return Fail(st.error());
  return true;
}

namespace {

// The open dialog of ChooseFile(s): the app's staging options when an app id is given, the
// given title over them, "选择文件" without any, and the accept list's filter over the app's.
DialogOptions chooseFileDialogOptions(App& app, const json& options) {
  const std::string appId = TrimSpace(field(options, "appId"));
  DialogOptions o;
  o.title = TrimSpace(field(options, "title"));
  if (!appId.empty()) {
    const std::string title = o.title;
    o = app.stageDialogOptions(appId);
    if (!title.empty()) o.title = title;
  }
  if (o.title.empty()) o.title = "选择文件";
  if (auto filters = fileFiltersFromAccept(listField(options, "accept")); !filters.empty()) o.filters = filters;
  return o;
}

engine::StageFileRequest chosenFileRequest(const json& options, const std::string& path) {
  engine::StageFileRequest r;
  r.appId = TrimSpace(field(options, "appId"));
  r.sourcePath = path;
  return r;
}

}  // namespace

Result<json> App::ChooseFile(const json& options) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto s = windowShell();
  if (!s) return Fail(s.error());
  auto chosen = (*s)->OpenFileDialog(chooseFileDialogOptions(*this, options));
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return json(nullptr);
  auto staged = (*eng)->Files->stageWithPurpose(engine::kPurposeUserStaged, chosenFileRequest(options, *chosen));
  if (!staged) return Fail(staged.error());
  return json(*staged);
}

Result<json> App::ChooseFiles(const json& options) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto s = windowShell();
  if (!s) return Fail(s.error());
  auto chosen = (*s)->OpenMultipleFilesDialog(chooseFileDialogOptions(*this, options));
  if (!chosen) return Fail(chosen.error());
  json out = json::array();
  for (const std::string& p : *chosen) {
    // The first failure ends the call; files staged before it stay staged.
    auto staged = (*eng)->Files->stageWithPurpose(engine::kPurposeUserStaged, chosenFileRequest(options, p));
    if (!staged) return Fail(staged.error());
    out.push_back(json(*staged));
  }
  return out;
}

ChosenDirectory App::registerChosenDirectory(const std::string& p, const std::string& appId) {
  ChosenDirectory d;
  d.appId = appId;
  d.id = randomDirectoryID();
  d.path = p;
  d.name = path::Base(p);
  d.writable = directoryWritable(p);
  d.createdAt = FormatRFC3339(std::chrono::system_clock::now());
  std::unique_lock lock(chosenDirMu_);
  chosenDirectories_[d.id] = d;
  return d;
}

Result<ChosenDirectory> App::chosenDirectoryByID(std::string_view id) {
  std::shared_lock lock(chosenDirMu_);
  auto it = chosenDirectories_.find(TrimSpace(id));
  if (it == chosenDirectories_.end()) return Fail(fmt::format("未找到已授权目录: {}", id));
  return it->second;
}

Result<json> App::ChooseDirectory(const json& options) {
  auto s = windowShell();
  if (!s) return Fail(s.error());
  DialogOptions o;
  o.title = TrimSpace(field(options, "title"));
  if (o.title.empty()) o.title = "选择目录";
  const std::string defaultPath = TrimSpace(field(options, "defaultPath"));
  if (!defaultPath.empty() && dirExists(defaultPath)) o.defaultDirectory = defaultPath;
  o.canCreateDirectories = true;
  auto chosen = (*s)->OpenDirectoryDialog(o);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return json(nullptr);
  auto abs = path::Abs(*chosen);
  if (!abs) return Fail(abs.error());
  // Recorded for the app that asked: its file paths may lie in the folder, no other app's.
  return json(registerChosenDirectory(*abs, TrimSpace(field(options, "appId"))));
}

// ---- jobs ----

Result<json> App::JobsGet(std::string_view id) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto info = (*eng)->Runner->Get(std::string(id));
  if (!info) return Fail(info.error());
  return json(job_model::ToJSON(*info));
}

Result<json> App::JobsList(const json& filter) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto f = job_model::JobFilterFromJSON(filter);
  if (!f) return Fail(f.error());
  auto jobs = (*eng)->Runner->List(*f);
  if (!jobs) return Fail(jobs.error());
  json out = json::array();
  for (const auto& j : *jobs) out.push_back(json(job_model::ToJSON(j)));
  return out;
}

Result<json> App::GetJobLogs(std::string_view id) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto logs = (*eng)->Runner->GetLogs(std::string(id));
  if (!logs) return Fail(logs.error());
  return json(job_model::ToJSON(*logs));
}

// ---- result files ----

namespace {

// The folders whose files are the app's own: its installed folder, its staged files, its
// jobs' folders, its generated media and the folders the user chose for it.
std::vector<std::string> ownRoots(engine::Engine& eng, const std::string& appId,
                                  const std::vector<std::string>& chosenForApp) {
  std::vector<std::string> roots;
  if (eng.Packages) roots.push_back(path::Join({eng.Packages->appsDir(), appId}));
  roots.push_back(path::Join({eng.Files->stagingDir(), appId}));
  job_model::JobFilter filter;
  filter.appId = appId;
  if (auto jobs = eng.Runner->List(filter)) {
    for (const auto& job : *jobs) {
      if (job.appId == appId && validResourceAppID(job.id)) roots.push_back(path::Join({eng.Runner->jobsDir(), job.id}));
    }
  }
  roots.push_back(path::Join({eng.BaseDir, "ai_bridge", "generated", appId}));
  roots.insert(roots.end(), chosenForApp.begin(), chosenForApp.end());
  return roots;
}

// Where an export writes: the folder opened (links in its own path followed: the user picked
// it) and the name created beneath it without following a link at it (openat2 with
// RESOLVE_NO_SYMLINKS, O_NOFOLLOW where the kernel lacks it). `exclusive`: an existing name
// fails (with *taken set) and is left as it is; otherwise it is truncated, which only the
// save dialog's question allows.
Result<UniqueFD> createExportTarget(const std::string& dir, const std::string& name, bool exclusive,
                                    bool* taken = nullptr) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(fmt::format("导出文件名无效: {}", name));
  }
  UniqueFD folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return Fail(Error::System("open", dir, errno));
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFD out(openBeneathNoLinks(folder.get(), name, flags, 0644));
  if (!out.ok()) {
    const int err = errno;
    if (taken != nullptr) *taken = err == EEXIST;
    if (err == ELOOP) return Fail(fmt::format("导出目标是链接，未写入: {}", name));
    return Fail(Error::System("open", path::Join({dir, name}), err));
  }
  return out;
}

}  // namespace

Result<ManagedFile> App::resolveManagedFilePath(std::string_view appIdText, std::string_view jobId,
                                                std::string_view fileRef, std::string_view sourcePath) {
  // Only an app's own files are reachable, so the app must be named (the frame host gives
  // the launch's app id).
  const std::string appId = TrimSpace(appIdText);
  if (appId.empty() || !validResourceAppID(appId)) return Fail(kPathOutsideManaged);
  const std::string source = TrimSpace(sourcePath);
  if (!source.empty()) {
    auto eng = requireEngine();
    if (!eng) return Fail(eng.error());
    // The real path, links resolved, must lie in one of the app's own folders; anything else
    // could be another app's file or any readable file of the user.
    auto real = path::EvalSymlinks(source);
    if (!real) return Fail(kPathOutsideManaged);
    std::vector<std::string> chosen;
    {
      std::shared_lock lock(chosenDirMu_);
      for (const auto& [id, d] : chosenDirectories_) {
        if (d.appId == appId) chosen.push_back(d.path);
      }
    }
    for (const auto& root : ownRoots(**eng, appId, chosen)) {
      auto realRoot = path::EvalSymlinks(root);
      if (!realRoot) continue;
      if (auto rel = inside(*realRoot, *real)) return ManagedFile{*realRoot, *rel, *real, path::Base(*real)};
    }
    return Fail(kPathOutsideManaged);
  }
  const std::string job = TrimSpace(jobId);
  if (job.empty()) return Fail(kNoJobOrSource);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto info = (*eng)->Runner->Get(job);
  if (!info) return Fail(info.error());
  if (info->appId != appId) return Fail(kPathOutsideManaged);
  std::string ref = TrimSpace(fileRef);
  if (ref.empty()) {
    if (info->files.empty()) return Fail(kNoResultFiles);
    ref = info->files.front().fileRef;
  }
  auto joined = safeJoinWithin(info->outputDir, {ref});
  if (!joined) return Fail(joined.error());
  auto root = path::Abs(info->outputDir);
  if (!root) return Fail(root.error());
  auto rel = path::Rel(*root, *joined);
  if (!rel) return Fail(rel.error());
  return ManagedFile{*root, *rel, *joined, path::Base(*joined)};
}

Result<json> App::ExportFile(const json& input) {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  auto file = resolveManagedFilePath(field(input, "appId"), field(input, "jobId"), field(input, "fileRef"),
                                     field(input, "sourcePath"));
  if (!file) return Fail(file.error());
  std::string name = TrimSpace(field(input, "suggestedName"));
  if (name.empty()) name = file->name;
  name = path::Base(name);

  // A chosen folder must be one the user chose for this app.
  std::optional<ChosenDirectory> dir;
  const std::string dirId = TrimSpace(field(input, "targetDirectoryId"));
  if (!dirId.empty()) {
    auto chosen = chosenDirectoryByID(dirId);
    if (!chosen) return Fail(chosen.error());
    if (chosen->appId != TrimSpace(field(input, "appId"))) return Fail(fmt::format("未找到已授权目录: {}", dirId));
    dir = std::move(*chosen);
  }

  // The source: the descriptor opened beneath the checked folder, never the path again.
  UniqueFD root(::open(file->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", file->name, errno));
  UniqueFD src(openBeneath(root.get(), file->rel));
  if (!src.ok()) {
    if (errno == EXDEV || errno == ELOOP) return Fail(kPathOutsideManaged);
    return Fail(Error::System("open", file->rel, errno));
  }
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return Fail(Error::System("stat", file->rel, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("不是普通文件: {}", file->rel));

  // The destination: a chosen folder of the app takes a new name without a question; a name
  // that is there already, and every export without a folder, go through the save dialog,
  // which asks before it replaces a file.
  std::string targetDir;
  std::string targetName;
  std::optional<UniqueFD> out;
  std::string dialogFolder;
  if (dir) {
    if (auto made = MkdirAll(dir->path, 0755); !made) return Fail(made.error());
    bool taken = false;
    auto created = createExportTarget(dir->path, name, true, &taken);
    if (created) {
      out = std::move(*created);
      targetDir = dir->path;
      targetName = name;
    } else if (taken) {
      dialogFolder = dir->path;  // the name is taken: the user decides in the dialog
    } else {
      return Fail(created.error());
    }
  }
  if (!out) {
    auto s = windowShell();
    if (!s) return Fail(s.error());
    DialogOptions o;
    o.title = "导出文件";
    o.defaultFilename = name;
    if (!dialogFolder.empty()) o.defaultDirectory = dialogFolder;
    auto chosen = (*s)->SaveFileDialog(o);
    if (!chosen) return Fail(chosen.error());
    if (TrimSpace(*chosen).empty()) return json{{"ok", false}};
    const std::string target = TrimSpace(*chosen);
    targetDir = path::Dir(target);
    targetName = path::Base(target);
    auto created = createExportTarget(targetDir, targetName, false);
    if (!created) return Fail(created.error());
    out = std::move(*created);
  }
  const std::string target = path::Join({targetDir, targetName});
  if (auto copied = copyBetweenFDs(src.get(), file->rel, out->get(), target); !copied) return Fail(copied.error());
  struct stat written {};
  const bool sized = ::fstat(out->get(), &written) == 0;
  if (::close(out->release()) != 0) return Fail(Error::System("close", target, errno));
  json answer = {{"ok", true}, {"outputPath", target}, {"name", targetName}};
  if (sized && written.st_size > 0) answer["size"] = int64_t(written.st_size);
  return answer;
}

Result<bool> App::RevealFile(const json& input) {
  auto file = resolveManagedFilePath(field(input, "appId"), field(input, "jobId"), field(input, "fileRef"),
                                     field(input, "sourcePath"));
  if (!file) return Fail(file.error());
  if (auto st = revealInFileManager(file->path); !st) {
    // As with opening: the app hears which of its files, the log keeps the whole answer.
    logWarning("reveal file failed: " + st.error().text());
    return Fail(fmt::format("显示文件失败: {}", file->rel));
  }
  return true;
}

Result<bool> App::OpenFile(const json& input) {
  auto file = resolveManagedFilePath(field(input, "appId"), field(input, "jobId"), field(input, "fileRef"),
                                     field(input, "sourcePath"));
  if (!file) return Fail(file.error());
  const std::string url = fileURL(file->path);
  // The system's opener failing is the call's failure: the app is told, not only the log.
  Shell* s = shell();
  Status st = s != nullptr ? s->OpenURL(url) : openURLWithDesktop(url);
  if (!st) {
    // The app is told which of its files, by its path within its folder; the log keeps the
    // opener's whole answer.
    logWarning("open file failed: " + st.error().text());
    return Fail(fmt::format("打开文件失败: {}", file->rel));
  }
  return true;
}

}  // namespace quarnel::app
