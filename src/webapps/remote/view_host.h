// What the remote view controller needs of the application, handed to it at start: the
// shell's dialogs and opener, its log, and whether a shell exists yet. The controller never
// calls these on its own thread and never waits for them there: each dialog runs on a task
// of its own and its answer is posted back, so a page that keeps asking never stops the
// controller (or the program's main thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::webapps::remote {

// A question for the user: texts and buttons in the order shown; the default button is the
// one Enter presses, the cancel button what closing the dialog answers. With `textField`
// the dialog carries one text entry preset to `defaultText`.
struct RemoteMessageDialog {
  std::string kind = "info";  // "info", "warning" or "question"
  std::string title;
  std::string message;
  std::string detail;  // informative text under the message
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
  bool textField = false;
  std::string defaultText;
};

struct RemoteDialogAnswer {
  std::string button;  // the label chosen (the cancel button's when closed without a choice)
  std::string text;    // the entry's text, with textField
};

class RemoteViewHost {
 public:
  virtual ~RemoteViewHost() = default;
  // Whether the application has its shell (window or headless) yet.
  virtual bool HasShell() = 0;
  // Dialogs; each may block its (task) thread until the user answers. An empty path or list
  // is a cancellation; an error (a shell without dialogs) counts as one too.
  virtual Result<RemoteDialogAnswer> MessageDialog(const RemoteMessageDialog& dialog) = 0;
  virtual Result<std::string> SaveFileDialog(const std::string& defaultFilename) = 0;
  virtual Result<std::vector<std::string>> OpenFilesDialog(bool multiple) = 0;
  virtual Result<std::string> OpenFolderDialog() = 0;
  // Opens a URL in the user's default browser.
  virtual Status OpenURL(const std::string& url) = 0;
  virtual void LogWarning(std::string_view message) = 0;
};

}  // namespace quarnel::webapps::remote
