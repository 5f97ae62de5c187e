// A remote view's answers to its page: the page's dialogs and file inputs through the host's
// dialogs, and downloads saved where the user says.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "webapps/remote/controller.h"
#include "webapps/remote/view.h"
#include "webapps/remote/view_policy.h"

namespace quarnel::webapps::remote {

// ---- Dialogs and file inputs ----

void QNRemoteView::onDialog(const json& params, const std::string& session) {
  const std::string type = params.value("type", "alert");
  // Leaving is accepted without asking, so a page cannot hold up a navigation or a close with its
  // own question; no host dialog or task is started.
  if (type == "beforeunload") {
    sendTo(session, "Page.handleJavaScriptDialog", {{"accept", true}});
    return;
  }
  const std::string ok = text("确定", "OK");
  const std::string cancel = text("取消", "Cancel");
  RemoteMessageDialog d;
  d.kind = type == "alert" ? "info" : "question";
  d.message = params.value("message", "");
  if (type == "alert") {
    d.buttons = {ok};
    d.defaultButton = ok;
    // Closing an alert's dialog counts as pressing its one button, since no other answer exists.
    d.cancelButton = ok;
  } else {
    d.buttons = {ok, cancel};
    d.defaultButton = ok;
    d.cancelButton = cancel;
  }
  if (type == "prompt") {
    d.textField = true;
    d.defaultText = params.value("defaultPrompt", "");
  }
  // The two steps below share this slot: the first fills it on a task thread, where the host's
  // dialog may block, and the second reads it back on the controller thread. It stays empty when
  // the host fails.
  auto answer = std::make_shared<std::optional<RemoteDialogAnswer>>();
  auto host = c_.host();
  const uint64_t gen = generation_;
  c_.task(
      [host, d, answer] {
        auto r = host->MessageDialog(d);
        if (!r) {
          host->LogWarning("page dialog: " + r.error().message());
          return;
        }
        *answer = *r;
      },
      [this, gen, session, answer, ok, type, alive = alive_] {
        // An answer after the page was closed or cleared goes nowhere.
        if (alive.expired() || gen != generation_ || browser == nullptr) return;
        // The page's script is paused until it gets a reply, so a failed dialog is answered too:
        // an alert as accepted, a confirm or prompt as declined. For a prompt, accept therefore
        // implies that the answer holds a value, which the next line relies on.
        const bool accept = type == "alert" || (answer->has_value() && (*answer)->button == ok);
        json reply = {{"accept", accept}};
        if (type == "prompt" && accept) reply["promptText"] = (*answer)->text;
        sendTo(session, "Page.handleJavaScriptDialog", reply);
      });
}

// Works in three hops: the browser describes the input, the host asks the user on a task thread,
// and the chosen paths go back to the session that raised the event. The record may be closed or
// its page detached between hops, so each return checks again.
void QNRemoteView::onFileChooser(const json& params, const std::string& session) {
  const int node = params.value("backendNodeId", 0);
  const bool multiple = params.value("mode", "") == "selectMultiple";
  const uint64_t gen = generation_;
  // Whether the input asks for a folder is an attribute of the input itself.
  sendTo(session, "DOM.describeNode", {{"backendNodeId", node}},
         [this, gen, session, node, multiple, alive = alive_](Result<json> described) {
           // The token is tested first because generation_ is itself a member of the record, which
           // may be gone by now.
           if (alive.expired() || gen != generation_) return;
           bool folder = false;
           if (described && described->contains("node")) {
             const json attrs = (*described)["node"].value("attributes", json::array());
             // Attributes come as one flat list of name, value, name, value, so a step of two
             // looks at names alone: in ["type", "file", "webkitdirectory", ""] the match is at i
             // = 2. If the node could not be described, the plain file dialog is used.
             for (size_t i = 0; i < attrs.size(); i += 2) {
               if (attrs[i].is_string() && attrs[i].get<std::string>() == "webkitdirectory") folder = true;
             }
           }
           auto files = std::make_shared<std::vector<std::string>>();
           auto host = c_.host();
           c_.task(
               [host, folder, multiple, files] {
                 if (folder) {
                   auto r = host->OpenFolderDialog();
                   if (!r) host->LogWarning("file input: " + r.error().message());
                   if (r && !r->empty()) files->push_back(*r);
                 } else {
                   auto r = host->OpenFilesDialog(multiple);
                   if (!r) host->LogWarning("file input: " + r.error().message());
                   if (r) *files = *r;
                 }
               },
               [this, gen, session, node, files, alive] {
                 // An empty list means a cancelled or failed dialog; nothing is sent and the input
                 // keeps the files it had.
                 if (alive.expired() || gen != generation_ || files->empty()) return;
                 sendTo(session, "DOM.setFileInputFiles", {{"files", *files}, {"backendNodeId", node}});
               });
         });
}

// ---- Downloads ----

void QNRemoteView::onDownloadBegin(const json& params) {
  const std::string guid = params.value("guid", "");
  if (guid.empty()) return;
  if (params.value("frameId", "") == targetId && navInFlight_ && beforeNavigation_) {
    // The main-frame navigation turned into a download: no document came of it, so the
    // view keeps the state and document it had.
    navInFlight_ = false;
    state = beforeNavigation_->state;
    error = beforeNavigation_->error;
    documentID = beforeNavigation_->documentID;
  }
  Download d;
  d.guid = guid;
  // The site's own suggestion when its response named the file, else the browser's.
  std::string suggested = params.value("suggestedFilename", "");
  if (auto named = offeredNames_.find(remoteCanonicalURL(params.value("url", ""))); named != offeredNames_.end()) {
    suggested = named->second;
    offeredNames_.erase(named);
  }
  d.name = remoteDownloadName(suggested);
  // Recorded before the dialog opens, because progress events may arrive while the user is still
  // choosing. The dialog's answer and the browser's completion can come in either order; asked and
  // finished note which has happened, and the later one calls finishDownload.
  downloads_[guid] = d;
  auto chosen = std::make_shared<std::string>();
  auto host = c_.host();
  const uint64_t gen = generation_;
  c_.task(
      [host, name = d.name, chosen] {
        auto r = host->SaveFileDialog(name);
        if (!r) {
          host->LogWarning("download: " + r.error().message());
          return;
        }
        *chosen = *r;
      },
      [this, gen, guid, chosen, alive = alive_] {
        if (alive.expired() || gen != generation_) return;
        auto it = downloads_.find(guid);
        // The download was cancelled or failed while the dialog was open, so the chosen path has
        // no use.
        if (it == downloads_.end()) return;
        Download& d = it->second;
        // Set even when no destination was chosen: a completion that outruns the cancel below then
        // still reaches finishDownload, which removes the file.
        d.asked = true;
        d.destination = *chosen;
        if (d.destination.empty()) {
          // No destination: the download is cancelled, no problem reported.
          if (d.finished) {
            if (browser != nullptr) ::unlink(path::Join({browser->downloads.path(), guid}).c_str());
            downloads_.erase(it);
          } else {
            // Marked before the cancel is sent, and the entry kept, so that the "canceled" event
            // can tell this from a failure and shows no problem.
            d.cancelledByUs = true;
            json cancel = {{"guid", guid}};
            if (!contextId.empty()) cancel["browserContextId"] = contextId;
            send("Browser.cancelDownload", cancel);
          }
          return;
        }
        if (d.finished) finishDownload(guid);
      });
}

void QNRemoteView::onDownloadProgress(const json& params) {
  const std::string guid = params.value("guid", "");
  auto it = downloads_.find(guid);
  if (it == downloads_.end()) return;
  const std::string st = params.value("state", "");
  if (st == "completed") {
    it->second.finished = true;
    if (it->second.asked) finishDownload(guid);
  } else if (st == "canceled") {
    // Read before the erase, which destroys the entry.
    const bool ours = it->second.cancelledByUs;
    downloads_.erase(it);
    if (browser != nullptr) ::unlink(path::Join({browser->downloads.path(), guid}).c_str());
    // The browser reports every failure as a cancellation.
    if (!ours) setProblem(text(kDownloadFailedZh, kDownloadFailedEn));
  }
}

// Moves a completed download from the browser's private folder, where it is named by its guid, to
// the user's path. Call it only once the dialog has answered and the file is complete. The entry
// is erased before the move, so a second call for the same guid does nothing.
void QNRemoteView::finishDownload(const std::string& guid) {
  auto it = downloads_.find(guid);
  if (it == downloads_.end() || browser == nullptr) return;
  const std::string from = path::Join({browser->downloads.path(), guid});
  const std::string to = it->second.destination;
  downloads_.erase(it);
  if (to.empty()) {
    // The save was declined and the download completed before our cancel reached the
    // browser: the file goes, as a cancelled download's would, with no problem shown.
    ::unlink(from.c_str());
    return;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  // A rename cannot cross file systems, for example to a USB drive, so the file is copied there
  // and the private one removed after the copy succeeded.
  if (errno == EXDEV) {
    if (auto st = copyFile(from, to); st) {
      ::unlink(from.c_str());
      return;
    } else {
      log::Warn("remote view download: " + st.error().message());
    }
  } else {
    log::Warn("remote view download: " + Error::System("rename", to, errno).message());
  }
  ::unlink(from.c_str());
  // Both failure branches end here with the private file already removed, so trying again means
  // downloading again.
  setProblem(text(kDownloadFailedZh, kDownloadFailedEn));
}

}  // namespace quarnel::webapps::remote
