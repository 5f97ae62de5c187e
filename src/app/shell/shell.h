// The desktop shell as the application object sees it: one window over the built-in
// interface, an event channel to that window, and a log. The headless shell serves the
// interface over loopback HTTP; a windowed shell shows the same interface in a web view.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/binding_status.h"
#include "app/shell/interface_handover.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

// One operation the interface may call: the JSON array of its positional arguments in, its
// result (null for none) or its error out.
using BoundOperation = std::function<Result<json>(const json& args)>;
// The operations bound to the window, by name.
using OperationTable = std::map<std::string, BoundOperation>;

// The pieces of one long text argument, read as the request's body arrives: each call gives
// the next piece (valid until the next call), an empty piece at the end of the text, or the
// failure of reading or decoding the body.
using TextPieces = std::function<Result<std::string_view>()>;
// An operation whose last argument may be far larger than a request body held whole (an
// archive sent as a data URL): `args` holds the other arguments, in order, and the text comes
// in pieces. The shell serves it from a streamed body; called directly it is the same
// operation as the table's entry of that name.
// `after` holds the arguments that follow the text (a JSON array), filled once `text` gave
// its empty end piece.
using StreamedOperation = std::function<Result<json>(const json& args, const TextPieces& text, const json& after)>;
struct StreamedBinding {
  size_t textIndex = 0;  // the text's position among the arguments
  StreamedOperation run;
  size_t trailingCount = 0;  // the arguments after the text
};
using StreamedOperationTable = std::map<std::string, StreamedBinding>;

// The answers of dialogs the user closed without a choice, each failed as
// userCancelled(text). The interface treats a failure whose text contains "取消" as a
// cancellation and shows no error for it.
inline constexpr const char* kCancelledChoose = "已取消选择";
inline constexpr const char* kCancelledSave = "已取消保存";
inline constexpr const char* kCancelledImport = "已取消导入";
inline constexpr const char* kCancelledExport = "已取消导出";
// A choice the user cancelled: the text under the cancellation's code, so that the binding
// answers it as the caller's own doing.
inline Error userCancelled(std::string text) { return Error(kCancelledCode, std::move(text)); }
// What every dialog answers where there is no window to show it in; never a cancellation.
inline constexpr const char* kNoWindowDialog = "Quarnel 正在无窗口模式下运行，无法显示文件对话框";

// One filter of a file dialog: its display name and its patterns, separated by ";"
// ("*.sqlite;*.db").
struct FileFilter {
  std::string displayName;
  std::string pattern;
};
// Splits a filter's pattern list at ";", dropping blank patterns.
std::vector<std::string> fileFilterPatterns(std::string_view pattern);

// The options of a file or folder dialog. Flags not set are off.
struct DialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
  bool canCreateDirectories = false;
  bool resolvesAliases = false;  // a macOS notion; no meaning on Linux
};

// What every message dialog answers where there is no window to show it in.
inline constexpr const char* kNoWindowMessageDialog = "Quarnel 正在无窗口模式下运行，无法显示对话框";

// The answer to a dialog request that is not (or no longer) waiting.
inline constexpr const char* kNoPendingDialog = "对话框不存在或已关闭";

// The options of a message dialog: its kind ("info", "warning", "error" or "question"), texts
// and buttons in the order shown. The default button is the one Enter presses; the cancel
// button is what closing the dialog without a choice answers.
struct MessageDialogOptions {
  std::string kind = "info";
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
  // One line of text under the message, preset to defaultText (a web page's prompt); its
  // text comes back with MessageDialogWithText.
  bool textField = false;
  std::string defaultText;
};

// The answer of a message dialog with its text field: the button chosen and the text.
struct MessageDialogAnswer {
  std::string button;
  std::string text;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Hands one event to the window: the event name with the payload as its single argument.
  virtual void EmitEvent(const std::string& name, const json& payload) = 0;

  // The window's full-screen state.
  virtual Result<bool> IsFullscreen() = 0;
  // Enters (true) or leaves (false) full screen.
  virtual Status SetFullscreen(bool on) = 0;
  // Opens the print dialog of the window.
  virtual Status Print() = 0;
  // Sets the window title.
  virtual Status SetTitle(const std::string& title) = 0;
  // Shows the application and its window and brings the window out of the minimised state.
  virtual void ShowWindow() = 0;

  // The shell's log.
  virtual void LogError(std::string_view message) = 0;
  virtual void LogWarning(std::string_view message) = 0;

  // Asks the shell to end its run; the program then shuts the application object down.
  virtual void Quit() = 0;

  // True when some interface listens for the events handed to EmitEvent, so that a prompt
  // reaches the user. A window always does.
  virtual bool InterfaceAttached() { return true; }

  // Native dialogs, attached to the main window; each blocks its caller until the user
  // answers. An empty answer means the user cancelled. A shell without a window answers
  // every dialog with the kNoWindowDialog error.
  virtual Result<std::string> OpenFileDialog(const DialogOptions& options);
  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(const DialogOptions& options);
  virtual Result<std::string> OpenDirectoryDialog(const DialogOptions& options);
  virtual Result<std::string> SaveFileDialog(const DialogOptions& options);
  // A message dialog; answers the label of the button chosen, the cancel button's label
  // (empty when there is none) when the dialog is closed without a choice.
  virtual Result<std::string> MessageDialog(const MessageDialogOptions& options);
  // The same with the text of its text field (textField); a shell that cannot show one
  // answers the button with the default text.
  virtual Result<MessageDialogAnswer> MessageDialogWithText(const MessageDialogOptions& options);

  // The dialogs that wait for the page's answer, oldest first (a shell whose dialogs are
  // native has none), and the page's answer to one of them.
  virtual json PendingDialogs() { return json::array(); }
  virtual Status AnswerDialog(const std::string& requestId, const json& answer);

  // What the shell shows: whether it has a window, its title, and the like.
  virtual json WindowStatus() const { return json::object(); }
  // The interface's loopback port and per-launch secret, for the program an update starts
  // (see interface_handover.h); nullopt for a shell that serves none.
  virtual std::optional<InterfaceHandover> Handover() const { return std::nullopt; }

  // Opens a URL with the desktop's default application (a browser for web addresses, the
  // file's application for file URLs). Without a window this runs the desktop's opener.
  virtual Status OpenURL(const std::string& url);
  // Puts the text on the clipboard exactly as given. Without a window this goes through the
  // session's clipboard tool (base/clipboard).
  virtual Status ClipboardSetText(const std::string& text);
};

}  // namespace quarnel::app
