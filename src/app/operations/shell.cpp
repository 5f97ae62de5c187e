/*
 * Registers the handlers through which the page answers the shell's dialogs, browses folders and
 * asks for the window's state. The page first reads the pending dialogs, then answers one by its
 * request id; a new folder may be made only while such a dialog waits. Handlers that need the
 * shell ask the application for it on each call, since it may be null.
 */
#include "app/operations/shell.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/shell/folder_browser.h"
#include "app/shell/page_dialogs.h"

namespace quarnel::app {

void bindShellDialogOperations(App& app, OperationTable& b) {
  App* a = &app;
  bindOperation<>(b, "ShellPendingDialogs", [a]() -> Result<json> {
    Shell* s = a->shell();
    // Without a shell no dialog can be waiting, so this answers an empty list where the other
    // handlers report an error.
    return s != nullptr ? s->PendingDialogs() : json::array();
  });
  // The answer is a path, a list of paths, a button label, or "" / [] / null for a dialog
  // closed without a choice.
  b["ShellAnswerDialog"] = [a](const json& args) -> Result<json> {
    // Must come before args[0] and args[1] are read. The second argument is passed on undecoded
    // because its shape depends on the dialog.
    if (auto st = expectArgCount("ShellAnswerDialog", args, 2); !st) return Fail(st.error());
    auto id = argDecoder<std::string>::decode("ShellAnswerDialog", args[0], 0);
    if (!id) return Fail(id.error());
    Shell* s = a->shell();
    if (s == nullptr) return Fail(kWindowNotReady);
    return toAnswer(s->AnswerDialog(*id, args[1]));
  };
  bindOperation<std::string, bool>(b, "ShellListDirectory", [](const std::string& dir, bool showHidden) {
    auto listing = listFolderForPicker(dir, showHidden);
    if (!listing) return Result<json>(Fail(listing.error()));
    return Result<json>(json(*listing));
  });
  // "New folder" of a waiting folder or save dialog: made in the folder the dialog shows.
  bindOperation<std::string, std::string, std::string>(
      b, "ShellMakeDirectory", [a](const std::string& requestId, const std::string& dir, const std::string& name) {
        Shell* s = a->shell();
        if (s == nullptr) return Result<json>(Fail(kWindowNotReady));
        const json pending = s->PendingDialogs();
        // Both the id and the kind must match: the id of a waiting open-file dialog, for example,
        // is refused.
        const bool waiting = std::any_of(pending.begin(), pending.end(), [&](const json& r) {
          const std::string kind = r.value("kind", "");
          return r.value("requestId", "") == requestId && (kind == kDialogOpenDirectory || kind == kDialogSaveFile);
        });
        if (!waiting) return Result<json>(Fail(kNoPendingDialog));
        auto made = makeFolderForPicker(dir, name);
        if (!made) return Result<json>(Fail(made.error()));
        return Result<json>(json(*made));
      });
  bindOperation<>(b, "WindowStatus", [a]() -> Result<json> {
    Shell* s = a->shell();
    if (s == nullptr) return Fail(kWindowNotReady);
    return s->WindowStatus();
  });
}

}  // namespace quarnel::app
