// The application object's operations on files for apps and their results: staging input
// files (from the interface or a dialog), running and cancelling app command jobs, and
// opening, revealing, saving, copying and reading result files; opening web links.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/launch/assets.h"
#include "app/system/clipboard_images.h"
#include "app/system/remote_fetch.h"
#include "base/clipboard.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/system_open.h"
#include "engine/engine.h"

namespace quarnel::app {

namespace {

constexpr const char* kPathEmpty = "路径不能为空";

// Text made only of whitespace counts as blank too. The callers use this as a test only and go on
// with the untrimmed text.
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Shared by the two operations that stage a single file, so both answer the same record and pass a
// staging error on unchanged.
Result<json> stagedJSON(const Result<engine::StagedFile>& staged) {
  if (!staged) return Fail(staged.error());
  return json(*staged);
}

// A request that stages a chosen path under the app id, nothing else set.
engine::StageFileRequest chosenPathRequest(std::string_view appId, const std::string& path) {
  // The request holds its own copy of the app id, so it does not depend on the caller's
  // string_view staying valid.
  engine::StageFileRequest r;
  r.appId = std::string(appId);
  r.sourcePath = path;
  return r;
}

}  // namespace

// Chooses the file dialog for an app and never fails: without an engine, a package service, a
// readable manifest or a filter in it, the image dialog at the end is used. Callers that need the
// engine must check for it themselves, as both dialog operations do.
DialogOptions App::stageDialogOptions(std::string_view appId) {
  if (auto eng = requireEngine(); eng && (*eng)->Packages) {
    auto manifest = (*eng)->Packages->LoadManifest(std::string(appId));
    // The order of the tests matters, since each one guards the access after it. A manifest dialog
    // without filters is passed over entirely, its title included.
    if (manifest && manifest->fileDialog && !manifest->fileDialog->filters.empty()) {
      DialogOptions o;
      o.title = TrimSpace(manifest->fileDialog->title);
      // The title was trimmed first, so one made of spaces is also replaced by the general title
      // while the manifest's filters stay in use.
      if (o.title.empty()) o.title = "选择输入文件";
      for (const auto& f : manifest->fileDialog->filters) o.filters.push_back({f.displayName, f.pattern});
      return o;
    }
  }
  DialogOptions o;
  o.title = "选择输入图片";
  o.filters.push_back({"Images", "*.png;*.jpg;*.jpeg;*.webp;*.bmp;*.tif;*.tiff"});
  return o;
}

Result<json> App::FilesStage(const json& request) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  engine::StageFileRequest r;
  // get throws when the JSON does not fit the request type. Catching it here turns a malformed
  // request into an ordinary error that starts with the operation's name.
  try {
    r = request.get<engine::StageFileRequest>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("FilesStage: {}", e.what()));
  }
  // The purpose is set here and not taken from the request, so files from the interface and from
  // the dialogs are staged under the same one.
  return stagedJSON((*eng)->Files->stageWithPurpose(engine::kPurposeUserStaged, r));
}

// The engine and the window are both checked before the dialog opens, so the user is not asked for
// a file that could not be staged afterwards.
Result<json> App::FilesStageDialog(std::string_view appId) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto s = windowShell();
  if (!s) return Fail(s.error());
  auto chosen = (*s)->OpenFileDialog(stageDialogOptions(appId));
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
  return stagedJSON((*eng)->Files->stageWithPurpose(engine::kPurposeUserStaged, chosenPathRequest(appId, *chosen)));
}

Result<json> App::FilesStageDialogMultiple(std::string_view appId) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto s = windowShell();
  if (!s) return Fail(s.error());
  auto chosen = (*s)->OpenMultipleFilesDialog(stageDialogOptions(appId));
  if (!chosen) return Fail(chosen.error());
  // An empty list means the dialog was cancelled. It is answered as the cancellation error, so a
  // successful answer holds at least one staged file, in the dialog's order.
  if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
  json out = json::array();
  for (const std::string& p : *chosen) {
    // The first failure ends the call; files staged before it stay staged.
    auto staged = (*eng)->Files->stageWithPurpose(engine::kPurposeUserStaged, chosenPathRequest(appId, p));
    if (!staged) return Fail(staged.error());
    out.push_back(json(*staged));
  }
  return out;
}

Result<json> App::JobsRun(const json& request) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto r = engine::JobRequestFromJSON(request);
  if (!r) return Fail(r.error());
  // The job runs under the application's stop token, which lets a shutdown end it. Cancelling a
  // single job goes by its id through JobsCancel.
  auto info = (*eng)->RunJob(CancelToken(stopToken()), *r);
  if (!info) return Fail(info.error());
  return json(engine::ToJSON(*info));
}

Status App::JobsCancel(std::string_view jobId) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  return (*eng)->Runner->Cancel(std::string(jobId));
}

Status App::ResultsOpen(std::string_view p) {
  if (blank(p)) return Fail(kPathEmpty);
  // A result that is gone fails with the missing-file error, and an opener's failure comes back
  // to the page: "Open" reports what happened instead of answering success regardless.
  return openInDefaultApplication(std::string(p));
}

// The address is normalized first, and the normalized form is what gets opened, not the text from
// the page; an address that cannot be normalized opens nothing. Without a window the desktop's
// opener takes over, so this works before a shell exists.
Status App::OpenExternalURL(std::string_view url) {
  auto u = normalizeRemoteURL(url);
  if (!u) return Fail(u.error());
  Shell* s = shell();
  return s != nullptr ? s->OpenURL(u->String()) : openURLWithDesktop(u->String());
}

Status App::ResultsReveal(std::string_view p) {
  if (blank(p)) return Fail(kPathEmpty);
  return revealInFileManager(std::string(p));
}

// Answers the path the user chose, which can differ from the proposed name. For "/out/run1/a.png"
// the dialog proposes "a.png". The source file is first touched by the copy, after the choice.
Result<std::string> App::ResultsSaveAs(std::string_view p) {
  if (blank(p)) return Fail(kPathEmpty);
  auto s = windowShell();
  if (!s) return Fail(s.error());
  DialogOptions o;
  o.title = "保存结果文件";
  o.defaultFilename = path::Base(p);
  auto chosen = (*s)->SaveFileDialog(o);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kCancelledSave));
  if (auto st = copyFileLocal(std::string(p), *chosen); !st) return Fail(st.error());
  return *chosen;
}

Status App::ResultsCopyToClipboard(std::string_view p) {
  if (blank(p)) return Fail(kPathEmpty);
  return copyImageToClipboard(std::string(p));
}

Status App::ClipboardCopyText(std::string_view text) {
  // Blank text is refused before the clipboard is touched, so its contents survive. Other text is
  // copied exactly, with leading and trailing spaces kept.
  if (blank(text)) return Fail("文本不能为空");
  Shell* s = shell();
  return s != nullptr ? s->ClipboardSetText(std::string(text)) : clipboard::SetText(text);
}

Status App::ClipboardCopyImageDataURL(std::string_view dataURL) {
  if (blank(dataURL)) return Fail("图片数据不能为空");
  return copyImageDataURLToClipboard(dataURL);
}

Result<std::string> App::SaveImageDataURL(std::string_view suggestedName, std::string_view dataURL) {
  if (blank(dataURL)) return Fail("图片数据不能为空");
  auto s = windowShell();
  if (!s) return Fail(s.error());
  DialogOptions o;
  o.title = "保存图片";
  // Only the last element of the suggestion is used: "charts/q1.png" proposes "q1.png", so folders
  // in the name do not reach the dialog.
  o.defaultFilename = blank(suggestedName) ? std::string("image.png") : path::Base(suggestedName);
  auto chosen = (*s)->SaveFileDialog(o);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kCancelledSave));
  // The data is checked only now, after the choice; nothing is written when it is refused.
  auto bytes = decodeImageDataURL(dataURL);
  if (!bytes) return Fail(bytes.error());
  // The folder is made before the write, so a path typed into a folder that does not exist yet can
  // still be saved.
  if (auto st = MkdirAll(path::Dir(*chosen), 0755); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(*chosen, *bytes, 0644); !st) return Fail(st.error());
  return *chosen;
}

Result<std::string> App::ResultsReadDataURL(std::string_view p) {
  const std::string target(p);
  struct stat st {};
  // ResultDataURL reads the whole file: a bigger one is refused rather than risking the
  // program's memory.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > dataURLLimit_) {
    return Fail(dataURLTooLarge(target));
  }
  return ResultDataURL(target);
}

// The handlers hold this object's pointer, so it must outlive the table's use. FilesStage and
// JobsRun are bound with raw json because they decode their requests themselves and word their own
// errors.
void App::bindFileOperations(OperationTable& b) {
  bindOperation<std::string>(b, "RemotePageLoad", [this](const std::string& url) { return RemotePageLoad(url); });
  bindOperation<std::string>(b, "DownloadRemoteFile",
                             [this](const std::string& url) { return DownloadRemoteFile(url); });
  bindOperation<json>(b, "FilesStage", [this](const json& r) { return FilesStage(r); });
  bindOperation<std::string>(b, "FilesStageDialog", [this](const std::string& id) { return FilesStageDialog(id); });
  bindOperation<std::string>(b, "FilesStageDialogMultiple",
                             [this](const std::string& id) { return FilesStageDialogMultiple(id); });
  bindOperation<json>(b, "JobsRun", [this](const json& r) { return JobsRun(r); });
  bindOperation<std::string>(b, "JobsCancel", [this](const std::string& id) { return JobsCancel(id); });
  bindOperation<std::string>(b, "ResultsOpen", [this](const std::string& p) { return ResultsOpen(p); });
  bindOperation<std::string>(b, "OpenExternalURL", [this](const std::string& u) { return OpenExternalURL(u); });
  bindOperation<std::string>(b, "ResultsReveal", [this](const std::string& p) { return ResultsReveal(p); });
  bindOperation<std::string>(b, "ResultsSaveAs", [this](const std::string& p) { return ResultsSaveAs(p); });
  bindOperation<std::string>(b, "ResultsCopyToClipboard",
                             [this](const std::string& p) { return ResultsCopyToClipboard(p); });
  bindOperation<std::string>(b, "ClipboardCopyText", [this](const std::string& t) { return ClipboardCopyText(t); });
  bindOperation<std::string>(b, "ClipboardCopyImageDataURL",
                             [this](const std::string& d) { return ClipboardCopyImageDataURL(d); });
  // Both arguments are strings, so the compiler cannot catch a swap: the suggested name comes
  // first and the data URL second.
  bindOperation<std::string, std::string>(
      b, "SaveImageDataURL",
      [this](const std::string& name, const std::string& d) { return SaveImageDataURL(name, d); });
  bindOperation<std::string>(b, "ResultsReadDataURL", [this](const std::string& p) { return ResultsReadDataURL(p); });
}

}  // namespace quarnel::app
