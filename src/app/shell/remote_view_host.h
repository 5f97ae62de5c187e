// The host the remote view controller gets from the application: the shell's own dialogs,
// opener and log, reached through whatever shell the application has at the time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.h"
#include "webapps/remote/view_host.h"

namespace quarnel::app {

class ShellRemoteViewHost : public webapps::remote::RemoteViewHost {
 public:
  // shell answers the application's shell, or nullptr before start-up.
  explicit ShellRemoteViewHost(std::function<Shell*()> shell) : shell_(std::move(shell)) {}

  bool HasShell() override { return shell_() != nullptr; }
  Result<webapps::remote::RemoteDialogAnswer> MessageDialog(const webapps::remote::RemoteMessageDialog& dialog) override;
  Result<std::string> SaveFileDialog(const std::string& defaultFilename) override;
  Result<std::vector<std::string>> OpenFilesDialog(bool multiple) override;
  Result<std::string> OpenFolderDialog() override;
  Status OpenURL(const std::string& url) override;
  void LogWarning(std::string_view message) override;

 private:
  std::function<Shell*()> shell_;
};

// The message dialog a remote view's question becomes: its message as the dialog's heading
// and its informative text under it.
MessageDialogOptions remoteViewDialogOptions(const webapps::remote::RemoteMessageDialog& dialog);

}  // namespace quarnel::app
