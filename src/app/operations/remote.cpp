// The application object's remote page loads and downloads: the fetches of remote_fetch.h
// bound to the application's stop and, for downloads, the shell's save dialog.
#include "app/app.h"
#include "app/system/remote_fetch.h"

namespace quarnel::app {

Result<json> App::RemotePageLoad(std::string_view url) {
  auto page = loadRemotePage(url, stopToken());
  if (!page) return Fail(page.error());
  return json(*page);
}

Result<std::string> App::DownloadRemoteFile(std::string_view url) {
  return downloadRemoteFile(url, stopToken(), [this](const DialogOptions& options) -> Result<std::string> {
    auto s = windowShell();
    if (!s) return Fail(s.error());
    return (*s)->SaveFileDialog(options);
  });
}

}  // namespace quarnel::app
