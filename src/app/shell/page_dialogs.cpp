/*
 * Turns dialog options into JSON requests, holds the calling thread until an answer arrives and
 * vets that answer before the caller sees it. Ask queues a Request under mu_, announces it and
 * sleeps on cv_. Answer, which must come from another thread, runs the page's reply through
 * checkDialogAnswer and marks the request done; Close marks it done with an error. Whoever sets
 * done first under mu_ settles the result, and later ones leave it alone. Ask itself takes the
 * request out of pending_ and then announces its end.
 */
#include "app/shell/page_dialogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::app {

namespace {

constexpr const char* kPickInvalid = "所选路径无效";
constexpr const char* kPickNotAbsolute = "所选路径必须是绝对路径";
constexpr const char* kPickNotFile = "所选项目不是文件";
constexpr const char* kPickNotFolder = "所选项目不是文件夹";
constexpr const char* kPickNoFolder = "保存位置所在的文件夹不存在";
constexpr const char* kPickNoParent = "所选文件夹的上一级文件夹不存在";
constexpr const char* kPickIsFolder = "不能保存为一个文件夹";
constexpr const char* kAnswerShape = "对话框的回答格式不正确";
constexpr const char* kAnswerNoButton = "对话框没有这个按钮";
constexpr const char* kCallerGone = "对话框的调用方已放弃等待";

// A filter "*.sqlite;*.db" goes out both as written and split into ["*.sqlite", "*.db"].
json filtersJSON(const std::vector<FileFilter>& filters) {
  json out = json::array();
  for (const FileFilter& f : filters) {
    json patterns = json::array();
    for (const std::string& p : fileFilterPatterns(f.pattern)) patterns.push_back(p);
    out.push_back(json{{"displayName", f.displayName}, {"pattern", f.pattern}, {"patterns", patterns}});
  }
  return out;
}

// A path the page picked, cleaned: absolute, without NUL, as a native dialog answers.
Result<std::string> pickedPath(const json& v) {
  if (!v.is_string()) return Fail(kAnswerShape);
  const std::string& p = v.get_ref<const std::string&>();
  // c_str() ends at a NUL, so the disk checks would look at a shorter path than the one returned.
  if (p.find('\0') != std::string::npos || p.empty()) return Fail(kPickInvalid);
  if (!path::IsAbs(p)) return Fail(kPickNotAbsolute);
  return path::Clean(p);
}

Result<std::string> pickedFile(const json& v) {
  auto p = pickedPath(v);
  if (!p) return p;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes and the link's own path is the
  // answer.
  if (::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kPickNotFile);
  return p;
}

// A folder that exists; with `mayCreate` (the operation makes the folder it is given) also a
// typed folder that does not exist yet, in a folder that does, as the desktop's chooser takes.
Result<std::string> pickedFolder(const json& v, bool mayCreate) {
  auto p = pickedPath(v);
  if (!p) return p;
  if (dirExists(*p)) return p;
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as taken and is refused. Only ENOENT
  // means the name is free; a failure such as EACCES is refused too.
  if (!mayCreate || ::lstat(p->c_str(), &st) == 0 || errno != ENOENT) return Fail(kPickNotFolder);
  if (!dirExists(path::Dir(*p))) return Fail(kPickNoParent);
  return p;
}

Result<std::string> pickedSaveTarget(const json& v) {
  auto p = pickedPath(v);
  if (!p) return p;
  if (*p == "/") return Fail(kPickIsFolder);
  // An existing file is accepted as the target; a folder of that name is not.
  if (dirExists(*p)) return Fail(kPickIsFolder);
  if (!dirExists(path::Dir(*p))) return Fail(kPickNoFolder);
  return p;
}

bool isCancel(const json& answer) {
  return answer.is_null() || (answer.is_string() && answer.get_ref<const std::string&>().empty()) ||
         (answer.is_array() && answer.empty());
}

}  // namespace

json fileDialogRequest(const char* kind, const DialogOptions& options) {
  return json{{"kind", kind},
              {"title", options.title},
              {"defaultDirectory", options.defaultDirectory},
              {"defaultFilename", options.defaultFilename},
              {"filters", filtersJSON(options.filters)},
              {"canCreateDirectories", options.canCreateDirectories}};
}

json messageDialogRequest(const MessageDialogOptions& options) {
  json request{{"kind", kDialogMessage},
               {"messageKind", options.kind},
               {"title", options.title},
               {"message", options.message},
               {"buttons", options.buttons},
               {"defaultButton", options.defaultButton},
               {"cancelButton", options.cancelButton}};
  if (options.textField) {
    request["textField"] = true;
    request["defaultText"] = options.defaultText;
  }
  return request;
}

Result<json> checkDialogAnswer(const json& request, const json& answer) {
  const std::string kind = request.value("kind", "");
  if (kind == kDialogOpenFiles) {
    if (isCancel(answer)) return json::array();
    if (!answer.is_array()) return Fail(kAnswerShape);
    json out = json::array();
    for (const json& item : answer) {
      // One bad pick refuses the whole list, so the caller never gets part of a selection.
      auto p = pickedFile(item);
      if (!p) return Fail(p.error());
      out.push_back(*p);
    }
    return out;
  }
  if (kind == kDialogMessage) {
    const bool withText = request.value("textField", false);
    if (isCancel(answer)) {
      json cancel = request.value("cancelButton", "");
      // With cancelButton "No", a null answer gives {"button": "No", "text": ""} when there is a
      // text field and plain "No" otherwise.
      return withText ? json{{"button", cancel}, {"text", ""}} : cancel;
    }
    // A dialog with a text field takes {"button", "text"}; a bare label keeps its text empty.
    json button = answer;
    std::string text;
    if (withText && answer.is_object()) {
      // An object without "button" leaves null here, which the string check below refuses rather
      // than taking it as a cancellation.
      button = answer.contains("button") ? answer["button"] : json();
      // value() throws when the key holds another type, so a text that is not a string is turned
      // into an error first.
      if (answer.contains("text") && !answer["text"].is_string()) return Fail(kAnswerShape);
      text = answer.value("text", "");
    }
    if (!button.is_string()) return Fail(kAnswerShape);
    const json& buttons = request["buttons"];
    if (std::find(buttons.begin(), buttons.end(), button) == buttons.end()) return Fail(kAnswerNoButton);
    return withText ? json{{"button", button}, {"text", text}} : button;
  }
  if (isCancel(answer)) return json("");
  Result<std::string> p = kind == kDialogOpenFile        ? pickedFile(answer)
                          : kind == kDialogOpenDirectory ? pickedFolder(answer, request.value("canCreateDirectories", false))
                          : kind == kDialogSaveFile      ? pickedSaveTarget(answer)
                                                         : Result<std::string>(Fail(kAnswerShape));
  if (!p) return Fail(p.error());
  return json(*p);
}

PageDialogs::PageDialogs(EmitFn emit) : emit_(std::move(emit)) {}

Result<json> PageDialogs::Ask(json request, const std::function<bool()>& gone) {
  auto id = RandomHexToken(12);
  if (!id) return Fail(id.error());
  auto r = std::make_shared<Request>();
  r->id = *id;
  request["requestId"] = r->id;
  r->record = request;
  {
    std::lock_guard lock(mu_);
    if (!closed_.empty()) return Fail(closed_);
    // Queued before the event goes out, so an answer sent as soon as the page sees the event finds
    // its request.
    pending_.push_back(r);
  }
  emit_(kDialogRequestedEvent, request);

  Result<json> answer = json();
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // The predicate covers an answer that came before the wait began, as well as spurious
      // wake-ups.
      if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return r->done; })) break;
      // gone is the caller's code and may take its time; without the lock, Answer, Pending and
      // Close can go on meanwhile.
      lock.unlock();
      const bool caller_gone = gone && gone();
      lock.lock();
      // An answer that arrived while the lock was released wins over the caller having given up.
      if (r->done) break;
      if (caller_gone) {
        r->done = true;
        r->answer = Fail(kCallerGone);
        break;
      }
    }
    // Answer may still hold its own shared_ptr to the request, so the erase does not free it under
    // that thread.
    std::erase(pending_, r);
    answer = r->answer;
  }
  emit_(kDialogClosedEvent, json{{"requestId", r->id}});
  return answer;
}

json PageDialogs::Pending() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& r : pending_) {
    // A finished request stays in the list until its Ask wakes and erases it, so it is skipped
    // here.
    if (!r->done) out.push_back(r->record);
  }
  return out;
}

Status PageDialogs::Answer(const std::string& requestId, const json& answer) {
  std::shared_ptr<Request> r;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : pending_) {
      if (p->id == requestId && !p->done) r = p;
    }
  }
  if (!r) return Fail(kNoPendingDialog);
  // Checked outside the lock: a pick is looked up on disk.
  auto checked = checkDialogAnswer(r->record, answer);
  if (!checked) return Fail(checked.error());
  std::lock_guard lock(mu_);
  // The request may have been given up, closed or answered from another page during the disk
  // check, so done is tested again.
  if (r->done) return Fail(kNoPendingDialog);
  r->done = true;
  r->answer = std::move(*checked);
  // All waiting Ask calls share cv_, so each must be woken to test its own done flag; notify_one
  // could wake the wrong one.
  cv_.notify_all();
  return Ok();
}

void PageDialogs::Close(const std::string& reason) {
  std::lock_guard lock(mu_);
  // An empty closed_ means still open to Ask, so an empty reason is replaced by the default text.
  closed_ = reason.empty() ? std::string(kDialogShellClosing) : reason;
  for (const auto& r : pending_) {
    if (r->done) continue;
    r->done = true;
    r->answer = Fail(closed_);
  }
  cv_.notify_all();
}

}  // namespace quarnel::app
