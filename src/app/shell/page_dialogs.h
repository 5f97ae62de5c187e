// Dialogs answered by the page when the shell has no window of its own: each request goes to
// the page as a "shell:dialog-requested" event and waits until the page answers it
// (ShellAnswerDialog), the caller gives up or the shell closes. The page lists what is still
// waiting after a reload, so a refresh loses no request. A pick is checked here as a native
// dialog would have made it: an absolute path of something that exists (a file for open, a
// folder for folders, an existing folder for a save; a folder dialog whose options allow
// creating folders also takes a folder that does not exist yet inside one that does), so the
// operations behind a dialog see the same answers in both shells.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

inline constexpr const char* kDialogRequestedEvent = "shell:dialog-requested";
// Sent when a request ends (answered, given up or closed), so every page showing it removes it.
inline constexpr const char* kDialogClosedEvent = "shell:dialog-closed";

// The kinds of a dialog request as the page sees them.
inline constexpr const char* kDialogOpenFile = "open-file";
inline constexpr const char* kDialogOpenFiles = "open-files";
inline constexpr const char* kDialogOpenDirectory = "open-directory";
inline constexpr const char* kDialogSaveFile = "save-file";
inline constexpr const char* kDialogMessage = "message";

// What a request answers when the shell closes while it waits.
inline constexpr const char* kDialogShellClosing = "Quarnel 正在退出";

// The request record of a file or folder dialog (without its id).
json fileDialogRequest(const char* kind, const DialogOptions& options);
// The request record of a message dialog (without its id).
json messageDialogRequest(const MessageDialogOptions& options);

// Checks the page's answer to a request of this record and turns it into the dialog's answer:
// a path (open-file, open-directory, save-file), a list of paths (open-files) or a button label
// (message); "", [] or null is a cancellation and answers "" / [] / the cancel button. A
// message with a text field answers {"button", "text"} (the page may send either form).
Result<json> checkDialogAnswer(const json& request, const json& answer);

class PageDialogs {
 public:
  // emit hands one event to the page (the shell's event channel).
  using EmitFn = std::function<void(const std::string& name, const json& payload)>;
  explicit PageDialogs(EmitFn emit);

  // Sends the request to the page and waits for its answer. gone, when set, is asked about
  // once a second and ends the wait (with an error) once it is true: the caller has given up.
  Result<json> Ask(json request, const std::function<bool()>& gone);

  // The waiting requests, oldest first, each with its "requestId".
  json Pending() const;
  // The page's answer; an answer the request cannot take is refused and the request keeps
  // waiting.
  Status Answer(const std::string& requestId, const json& answer);

  // Ends every waiting request with the given error; later requests fail with it at once.
  void Close(const std::string& reason);

 private:
  struct Request {
    std::string id;
    json record;
    bool done = false;
    Result<json> answer = json();
  };

  EmitFn emit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Request>> pending_;  // guarded by mu_, oldest first
  std::string closed_;                             // guarded by mu_; the reason once closed
};

}  // namespace quarnel::app
