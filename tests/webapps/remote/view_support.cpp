/*
 * Gives the remote view tests a scripted user, a local HTTPS site and a look into /proc.
 * ScriptedHost records each dialog or URL request and answers from what the test set beforehand,
 * with one mutex guarding both, since views ask from other threads than the test's. RemoteSite
 * starts the server, then publishes its key hash through an environment setting, so it must exist
 * before a browser that should trust it is started. The process helpers build on each other:
 * browsers are found by profile folder, widened to their sessions, then checked for listening
 * sockets.
 */
#include "webapps/remote/view_support.h"

#include <dirent.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/net/socket_table.h"
#include "base/strings.h"
#include "webapps/remote/cdp_browser.h"

namespace quarnel::webapps::remote::testing {

// ---- ScriptedHost ----

bool ScriptedHost::HasShell() {
  std::lock_guard lock(mu_);
  return shell_;
}

Result<RemoteDialogAnswer> ScriptedHost::MessageDialog(const RemoteMessageDialog& dialog) {
  std::lock_guard lock(mu_);
  // The question is recorded before an answer is picked, so WaitForDialogs also sees dialogs that
  // end up cancelled.
  asked_.push_back(dialog);
  cv_.notify_all();
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    // The first entry that is unbound or bound to this message wins. An entry bound to "Name?" is
    // passed over by a "Proceed?" dialog and stays queued.
    if (!it->first.empty() && it->first != dialog.message) continue;
    // Copied out first, because erase destroys the entry.
    auto a = it->second;
    answers_.erase(it);
    return a;
  }
  return RemoteDialogAnswer{dialog.cancelButton, ""};
}

Result<std::string> ScriptedHost::SaveFileDialog(const std::string& defaultFilename) {
  std::lock_guard lock(mu_);
  saveNames_.push_back(defaultFilename);
  cv_.notify_all();
  // Unlike the queued dialog answers, this one is not used up: each save dialog gets it until the
  // test sets another.
  return saveAnswer_;
}

Result<std::vector<std::string>> ScriptedHost::OpenFilesDialog(bool multiple) {
  std::lock_guard lock(mu_);
  openMultiples_.push_back(multiple);
  return openAnswer_;
}

Result<std::string> ScriptedHost::OpenFolderDialog() {
  std::lock_guard lock(mu_);
  ++folderDialogs_;
  return folderAnswer_;
}

Status ScriptedHost::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return Ok();
}

void ScriptedHost::LogWarning(std::string_view) {}

void ScriptedHost::QueueAnswer(RemoteDialogAnswer answer, std::string forMessage) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(std::move(forMessage), std::move(answer));
}
void ScriptedHost::SetShell(bool on) {
  std::lock_guard lock(mu_);
  shell_ = on;
}
void ScriptedHost::SetSaveAnswer(std::string path) {
  std::lock_guard lock(mu_);
  saveAnswer_ = std::move(path);
}
void ScriptedHost::SetOpenAnswer(std::vector<std::string> files) {
  std::lock_guard lock(mu_);
  openAnswer_ = std::move(files);
}
void ScriptedHost::SetFolderAnswer(std::string folder) {
  std::lock_guard lock(mu_);
  folderAnswer_ = std::move(folder);
}

std::vector<RemoteMessageDialog> ScriptedHost::WaitForDialogs(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so n = 0 returns a snapshot at once. After a timeout
  // the list may be shorter than n, so callers must check its size before indexing.
  cv_.wait_for(lock, limit, [&] { return asked_.size() >= n; });
  return asked_;
}
std::vector<std::string> ScriptedHost::SaveNames() {
  std::lock_guard lock(mu_);
  return saveNames_;
}
std::vector<bool> ScriptedHost::OpenMultiples() {
  std::lock_guard lock(mu_);
  return openMultiples_;
}
int ScriptedHost::FolderDialogs() {
  std::lock_guard lock(mu_);
  return folderDialogs_;
}
std::vector<std::string> ScriptedHost::OpenedURLs() {
  std::lock_guard lock(mu_);
  return opened_;
}

// ---- RemoteSite ----

RemoteSite::RemoteSite(const std::string& dir, std::string& error) {
  origin_ = quarnel::testing::TlsOrigin::Start(dir, error);
  // Start has reported the reason in error. origin_ stays null and the other methods dereference
  // it, so the caller must check error before using the site.
  if (!origin_) return;
  // The browser trusts the test certificate by its key's hash, and nothing else changes.
  auto spki = quarnel::testing::RunShell(
      fmt::format("openssl x509 -in '{}' -pubkey -noout | openssl pkey -pubin -outform der | "
                  "openssl dgst -sha256 -binary | base64",
                  origin_->certificates().certFile));
  if (!spki.ok()) {
    error = "openssl could not hash the test key";
    return;
  }
  // base64 ends its output with a newline, which must not become part of the hash. The setting is
  // kept as a member so that MapHost can extend it and keep the trust entry.
  setting_ = {{"spkiList", TrimSpace(spki.output)}};
  env_ = std::make_unique<quarnel::testing::ScopedEnv>(kRemoteWebTestBrowserEnv, EncodeJSON(setting_, -1));
}

void RemoteSite::MapHost(const std::string& host) {
  // There is one rule under this key, so a second call replaces the earlier mapping.
  setting_["hostResolverRules"] = fmt::format("MAP {} 127.0.0.1:{}", host, origin_->port());
  // The old ScopedEnv has to go first. A plain assignment would build the new one before
  // destroying the old, whose destructor would then run after the new value was set.
  env_.reset();
  env_ = std::make_unique<quarnel::testing::ScopedEnv>(kRemoteWebTestBrowserEnv, EncodeJSON(setting_, -1));
}

RemoteSite::~RemoteSite() = default;

std::string RemoteSite::URL(const std::string& path) const { return origin_->URL(path); }
std::string RemoteSite::OtherURL(const std::string& path) const {
  // Same server, routes and request log as URL(), but another host name, so a test can see whether
  // a page really crossed to the other origin.
  return fmt::format("https://localhost:{}{}", origin_->port(), path);
}
// No trailing slash, because declared origins are compared as exact text.
std::string RemoteSite::Origin() const { return fmt::format("https://127.0.0.1:{}", origin_->port()); }
void RemoteSite::SetRoutes(const json& routes) { origin_->SetRoutes(routes); }
std::vector<json> RemoteSite::Requests() const { return origin_->Requests(); }
void RemoteSite::ClearRequests() { origin_->ClearRequests(); }
int RemoteSite::port() const { return origin_->port(); }

// ---- Processes ----

std::vector<pid_t> BrowserProcessesUsing(const std::string& folder) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are digits throughout are processes: "self" fails at its first character,
    // "12x" at its last.
    if (end == e->d_name || *end != '\0') continue;
    std::string cmdline = quarnel::testing::ReadFileOrEmpty(fmt::format("/proc/{}/cmdline", pid));
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // This is a prefix match, so a folder prefix finds every profile whose path begins with it. A
    // process that exited in the meantime reads as empty and is skipped here.
    if (cmdline.find("--user-data-dir=" + folder) == std::string::npos) continue;
    std::string stat = quarnel::testing::ReadFileOrEmpty(fmt::format("/proc/{}/stat", pid));
    // The command name sits in parentheses and may itself contain ")", so the last one is
    // searched. The state letter follows after a space; Z marks a process that has ended but is
    // not yet reaped.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

std::vector<pid_t> BrowserTreeUsing(const std::string& folder) {
  std::set<pid_t> all;
  for (pid_t p : BrowserProcessesUsing(folder)) {
    all.insert(p);
    // Helper processes need not carry the profile flag, so the whole session is added. The set
    // removes the duplicates that arise when several matches share one session.
    for (pid_t m : sessionMembers(::getsid(p))) all.insert(m);
  }
  return {all.begin(), all.end()};
}

std::vector<pid_t> ListeningAmong(const std::vector<pid_t>& pids) {
  std::set<uint64_t> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    (void)net::ScanSocketTable(table, [&](const net::SocketTableRow& row) {
      // 0x0A is the listening state in the kernel's TCP tables. The inode links such a row to a
      // process's descriptor below.
      if (row.state == 0x0A) listening.insert(row.inode);
      return false;
    });
  }
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    const std::string fdDir = fmt::format("/proc/{}/fd", pid);
    DIR* d = ::opendir(fdDir.c_str());
    // The process has ended or its descriptors are not readable; it is left out of the result.
    if (d == nullptr) continue;
    bool listens = false;
    while (dirent* e = ::readdir(d)) {
      char target[256];
      // readlinkat writes no terminating NUL, so one byte is held back for it. Entries that are
      // not links, such as "." and "..", fail and are skipped.
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long inode = 0;
      // A socket descriptor links to text like "socket:[48213]", which yields inode 48213; files
      // and pipes do not match the pattern.
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1 && listening.count(inode) != 0) listens = true;
    }
    ::closedir(d);
    if (listens) out.push_back(pid);
  }
  return out;
}

std::string Page(const std::string& title, const std::string& body) {
  // Both texts go in unescaped, which lets tests pass markup and scripts as the body.
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

}  // namespace quarnel::webapps::remote::testing
