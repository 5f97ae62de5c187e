/*
 * Passes a remote view's dialogs, links and warnings on to the application's shell and converts
 * the types on the way. Each method asks shell_ for the current shell anew, so one that appears
 * after this object was made is used from then on. While there is none, the dialogs and OpenURL
 * fail with a no-window error and warnings go to the process log.
 */
#include "app/shell/remote_view_host.h"

#include "base/log.h"

namespace quarnel::app {

MessageDialogOptions remoteViewDialogOptions(const webapps::remote::RemoteMessageDialog& dialog) {
  MessageDialogOptions o;
  o.kind = dialog.kind;
  o.title = dialog.message;
  o.message = dialog.detail;
  o.buttons = dialog.buttons;
  o.defaultButton = dialog.defaultButton;
  o.cancelButton = dialog.cancelButton;
  o.textField = dialog.textField;
  o.defaultText = dialog.defaultText;
  return o;
}

Result<webapps::remote::RemoteDialogAnswer> ShellRemoteViewHost::MessageDialog(const webapps::remote::RemoteMessageDialog& dialog) {
  Shell* shell = shell_();
  if (shell == nullptr) return Fail(kNoWindowMessageDialog);
  auto a = shell->MessageDialogWithText(remoteViewDialogOptions(dialog));
  if (!a) return Fail(a.error());
  return webapps::remote::RemoteDialogAnswer{a->button, a->text};
}

Result<std::string> ShellRemoteViewHost::SaveFileDialog(const std::string& defaultFilename) {
  Shell* shell = shell_();
  if (shell == nullptr) return Fail(kNoWindowDialog);
  DialogOptions o;
  o.defaultFilename = defaultFilename;
  o.canCreateDirectories = true;
  return shell->SaveFileDialog(o);
}

Result<std::vector<std::string>> ShellRemoteViewHost::OpenFilesDialog(bool multiple) {
  Shell* shell = shell_();
  if (shell == nullptr) return Fail(kNoWindowDialog);
  if (multiple) return shell->OpenMultipleFilesDialog(DialogOptions{});
  auto one = shell->OpenFileDialog(DialogOptions{});
  if (!one) return Fail(one.error());
  // The single-file dialog reports a cancellation as "", which becomes an empty list here.
  // Otherwise the caller would get a list of one blank path; a pick of "/a/b.txt" becomes
  // {"/a/b.txt"}.
  if (one->empty()) return std::vector<std::string>{};
  return std::vector<std::string>{*one};
}

Result<std::string> ShellRemoteViewHost::OpenFolderDialog() {
  Shell* shell = shell_();
  if (shell == nullptr) return Fail(kNoWindowDialog);
  return shell->OpenDirectoryDialog(DialogOptions{});
}

Status ShellRemoteViewHost::OpenURL(const std::string& url) {
  Shell* shell = shell_();
  if (shell == nullptr) return Fail(kNoWindowDialog);
  return shell->OpenURL(url);
}

void ShellRemoteViewHost::LogWarning(std::string_view message) {
  // A warning is not lost for want of a shell: it falls back to the general log.
  if (Shell* shell = shell_()) {
    shell->LogWarning(message);
  } else {
    log::Warn(message);
  }
}

}  // namespace quarnel::app
