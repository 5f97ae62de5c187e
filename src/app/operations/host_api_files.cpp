// The host API's files and jobs: staged files, the open dialogs that stage what the user
// picks, chosen folders, the app's jobs and their logs, and getting result files out of the
// host's folders (export, reveal, open). A file an app names by path must lie in one of the
// host's managed folders or a folder the user chose, after its links are resolved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "app/launch/app_assets.h"
#include "app/operations/host_api.h"
#include "base/files.h"
#include "base/ids.h"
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

ChosenDirectory App::registerChosenDirectory(const std::string& p) {
  ChosenDirectory d;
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
  return json(registerChosenDirectory(*abs));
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

Result<ManagedFile> App::resolveManagedFilePath(std::string_view jobId, std::string_view fileRef,
                                                std::string_view sourcePath) {
  const std::string source = TrimSpace(sourcePath);
  if (!source.empty()) {
    auto eng = requireEngine();
    if (!eng) return Fail(eng.error());
    // The real path, links resolved, must lie in one of the host's managed folders or in a
    // folder the user chose; anything else could be any readable file of the user.
    auto real = path::EvalSymlinks(source);
    if (!real) return Fail(kPathOutsideManaged);
    std::vector<std::string> roots = {(*eng)->Files->stagingDir(), (*eng)->Runner->jobsDir(),
                                      path::Join({(*eng)->BaseDir, "ai_bridge", "generated"})};
    {
      std::shared_lock lock(chosenDirMu_);
      for (const auto& [id, d] : chosenDirectories_) roots.push_back(d.path);
    }
    for (const auto& root : roots) {
      auto realRoot = path::EvalSymlinks(root);
      if (!realRoot) continue;
      if (auto rel = inside(*realRoot, *real)) return ManagedFile{*realRoot, *rel, *real, path::Base(*real)};
    }
    // An installed app's own folder: below apps/<app id>.
    if ((*eng)->Packages) {
      if (auto apps = path::EvalSymlinks((*eng)->Packages->appsDir())) {
        if (auto rel = inside(*apps, *real); rel && rel->find('/') != std::string::npos) {
          const std::string appDir = path::Join({*apps, rel->substr(0, rel->find('/'))});
          return ManagedFile{appDir, rel->substr(rel->find('/') + 1), *real, path::Base(*real)};
        }
      }
    }
    return Fail(kPathOutsideManaged);
  }
  const std::string job = TrimSpace(jobId);
  if (job.empty()) return Fail(kNoJobOrSource);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto info = (*eng)->Runner->Get(job);
  if (!info) return Fail(info.error());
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
  auto file = resolveManagedFilePath(field(input, "jobId"), field(input, "fileRef"), field(input, "sourcePath"));
  if (!file) return Fail(file.error());
  std::string name = TrimSpace(field(input, "suggestedName"));
  if (name.empty()) name = file->name;
  std::string target;
  const std::string dirId = TrimSpace(field(input, "targetDirectoryId"));
  if (!dirId.empty()) {
    auto dir = chosenDirectoryByID(dirId);
    if (!dir) return Fail(dir.error());
    target = path::Join({dir->path, path::Base(name)});
  } else {
    auto s = windowShell();
    if (!s) return Fail(s.error());
    DialogOptions o;
    o.title = "导出文件";
    o.defaultFilename = path::Base(name);
    auto chosen = (*s)->SaveFileDialog(o);
    if (!chosen) return Fail(chosen.error());
    if (TrimSpace(*chosen).empty()) return json{{"ok", false}};
    target = TrimSpace(*chosen);
  }
  // The copy reads the descriptor opened beneath the checked folder, never the path again.
  UniqueFD root(::open(file->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", file->root, errno));
  UniqueFD src(openBeneath(root.get(), file->rel));
  if (!src.ok()) {
    if (errno == EXDEV || errno == ELOOP) return Fail(kPathOutsideManaged);
    return Fail(Error::System("open", file->path, errno));
  }
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return Fail(Error::System("stat", file->path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("不是普通文件: {}", file->path));
  if (auto copied = copyFromFD(src.get(), file->path, target); !copied) return Fail(copied.error());
  json out = {{"ok", true}, {"outputPath", target}, {"name", path::Base(target)}};
  struct stat written {};
  if (::stat(target.c_str(), &written) == 0 && written.st_size > 0) out["size"] = int64_t(written.st_size);
  return out;
}

Result<bool> App::RevealFile(const json& input) {
  auto file = resolveManagedFilePath(field(input, "jobId"), field(input, "fileRef"), field(input, "sourcePath"));
  if (!file) return Fail(file.error());
  if (auto st = revealInFileManager(file->path); !st) return Fail(st.error());
  return true;
}

Result<bool> App::OpenFile(const json& input) {
  auto file = resolveManagedFilePath(field(input, "jobId"), field(input, "fileRef"), field(input, "sourcePath"));
  if (!file) return Fail(file.error());
  const std::string url = fileURL(file->path);
  // Opening is left to the system: its failure is logged, not reported.
  Shell* s = shell();
  Status st = s != nullptr ? s->OpenURL(url) : openURLWithDesktop(url);
  if (!st) logWarning("open file failed: " + st.error().text());
  return true;
}

}  // namespace quarnel::app
