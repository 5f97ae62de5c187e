// Shared pieces of the remote view tests: a scripted host (dialog answers queued by the
// test, every question recorded), an HTTPS fixture site the browser trusts through the
// test-only setting, and the checks on the browser's process tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testlib/test_support.h"
#include "testlib/tls_origin.h"
#include "webapps/remote/view_host.h"

namespace quarnel::webapps::remote::testing {

using namespace std::chrono_literals;

class ScriptedHost : public RemoteViewHost {
 public:
  bool HasShell() override;
  Result<RemoteDialogAnswer> MessageDialog(const RemoteMessageDialog& dialog) override;
  Result<std::string> SaveFileDialog(const std::string& defaultFilename) override;
  Result<std::vector<std::string>> OpenFilesDialog(bool multiple) override;
  Result<std::string> OpenFolderDialog() override;
  Status OpenURL(const std::string& url) override;
  void LogWarning(std::string_view message) override;

  // Answers of the next message dialogs, in order; without one, the cancel button. With
  // `forMessage` the answer waits for a dialog with that message (others are cancelled), so a
  // closing page's late dialogs cannot take it.
  void QueueAnswer(RemoteDialogAnswer answer, std::string forMessage = "");
  void SetShell(bool on);
  void SetSaveAnswer(std::string path);
  void SetOpenAnswer(std::vector<std::string> files);
  void SetFolderAnswer(std::string folder);
  // Waits until `n` message dialogs were asked; the questions so far.
  std::vector<RemoteMessageDialog> WaitForDialogs(size_t n, std::chrono::milliseconds limit = 60s);
  std::vector<std::string> SaveNames();
  std::vector<bool> OpenMultiples();
  int FolderDialogs();
  std::vector<std::string> OpenedURLs();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool shell_ = true;
  std::deque<std::pair<std::string, RemoteDialogAnswer>> answers_;
  std::vector<RemoteMessageDialog> asked_;
  std::string saveAnswer_;
  std::vector<std::string> saveNames_;
  std::vector<std::string> openAnswer_;
  std::vector<bool> openMultiples_;
  std::string folderAnswer_;
  int folderDialogs_ = 0;
  std::vector<std::string> opened_;
};

// An HTTPS site on a free loopback port (127.0.0.1 and "localhost" in its certificate),
// trusted by the views' browsers for the fixture's life.
class RemoteSite {
 public:
  // Empty `error` on success.
  RemoteSite(const std::string& dir, std::string& error);
  ~RemoteSite();
  std::string URL(const std::string& path) const;       // https://127.0.0.1:<port><path>
  std::string OtherURL(const std::string& path) const;  // https://localhost:<port><path>: another site
  std::string Origin() const;
  void SetRoutes(const json& routes);
  // Browsers started from now on reach `host` (any port) at this site, the page seeing the
  // host without a port, as it would the real one.
  void MapHost(const std::string& host);
  std::vector<json> Requests() const;
  void ClearRequests();
  int port() const;

 private:
  std::unique_ptr<quarnel::testing::TlsOrigin> origin_;
  std::unique_ptr<quarnel::testing::ScopedEnv> env_;
  json setting_;
};

// The Chromium processes whose command line names `folder` (a profile folder).
std::vector<pid_t> BrowserProcessesUsing(const std::string& folder);
// The processes among `pids` that hold a listening TCP socket.
std::vector<pid_t> ListeningAmong(const std::vector<pid_t>& pids);
// The sessions' members of the browsers using `folder`.
std::vector<pid_t> BrowserTreeUsing(const std::string& folder);

// An HTML page with a title and a body.
std::string Page(const std::string& title, const std::string& body);

}  // namespace quarnel::webapps::remote::testing
