#include "app/operations/shell.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/shell/folder_browser.h"

namespace quarnel::app {

void bindShellDialogOperations(App& app, OperationTable& b) {
  App* a = &app;
  bindOperation<>(b, "ShellPendingDialogs", [a]() -> Result<json> {
    Shell* s = a->shell();
    return s != nullptr ? s->PendingDialogs() : json::array();
  });
  // The answer is a path, a list of paths, a button label, or "" / [] / null for a dialog
  // closed without a choice.
  b["ShellAnswerDialog"] = [a](const json& args) -> Result<json> {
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
  bindOperation<>(b, "WindowStatus", [a]() -> Result<json> {
    Shell* s = a->shell();
    if (s == nullptr) return Fail(kWindowNotReady);
    return s->WindowStatus();
  });
}

}  // namespace quarnel::app
