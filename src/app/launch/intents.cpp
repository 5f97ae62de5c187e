// The application object's launch intents: storing them, announcing them to the window,
// handing them to the interface, and the ways they arrive after the first start (a second
// start, a file or URL opened with the program).
#include <algorithm>

#include "app/app.h"
#include "app/launch/launch_intents.h"
#include "base/log.h"
#include "base/strings.h"
#include "packages/package_manager.h"

namespace quarnel::app {

namespace {

// The scheme and host of an absolute URL ("scheme://[userinfo@]host[:port][/...]"), or
// nullopt when the text is not one.
std::optional<std::pair<std::string, std::string>> urlSchemeAndHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no host, so "mailto:x" gives "mailto" and an empty host instead of
  // nullopt.
  if (!HasPrefix(rest, "//")) return std::pair{std::string(scheme), std::string()};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so it ends at "]": "[::1]:80" gives "[::1]".
  if (HasPrefix(host, "[")) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (size_t c = host.find(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  return std::pair{std::string(scheme), std::string(host)};
}

}  // namespace

// There is one slot: a later valid id replaces one not yet consumed, while a blank or invalid id
// leaves it as it was.
void App::queueLaunchIntent(std::string_view app_id) {
  std::string id = TrimSpace(app_id);
  if (id.empty() || !packages::IsValidAppID(id)) return;
  std::lock_guard lock(launchMu_);
  pendingLaunchAppID_ = std::move(id);
}

void App::queueWeChatImportIntent(const std::vector<std::string>& paths) {
  std::optional<std::vector<std::string>> normalized = normalizeWeChatArchiveList(paths);
  if (!normalized || normalized->empty()) return;
  std::lock_guard lock(launchMu_);
  for (std::string& p : *normalized) {
    // Each path is added before the next is looked up, so repeats are dropped within one list as
    // well as across calls, and the first arrival keeps its place.
    if (std::find(pendingWeChatArchives_.begin(), pendingWeChatArchives_.end(), p) ==
        pendingWeChatArchives_.end()) {
      pendingWeChatArchives_.push_back(std::move(p));
    }
  }
}

// Queues before emitting, so an interface that misses the event can still fetch the intent with
// ShellConsumeLaunchIntent. Emitting does not empty the slot, and without a shell the intent just
// waits there.
void App::dispatchLaunchIntent(std::string_view app_id) {
  queueLaunchIntent(app_id);
  if (shell() == nullptr) return;
  Emit(kEventLaunchApp, json(ShellLaunchIntent{std::string(app_id)}));
}

void App::dispatchWeChatImportIntent(const std::vector<std::string>& paths) {
  queueWeChatImportIntent(paths);
  if (shell() == nullptr) return;
  Emit(kEventImportWeChat, json(WeChatImportIntent{paths}));
}

ShellLaunchIntent App::ShellConsumeLaunchIntent() {
  std::lock_guard lock(launchMu_);
  // Taking and clearing happen under one lock, so an intent is handed out once; the next call gets
  // an empty id unless another was queued.
  ShellLaunchIntent intent{std::exchange(pendingLaunchAppID_, std::string())};
  return intent;
}

WeChatImportIntent App::ShellConsumeWeChatImportIntent() {
  std::lock_guard lock(launchMu_);
  WeChatImportIntent intent;
  // Hands over the whole list and leaves it empty, after which the same archive can be queued
  // again.
  if (!pendingWeChatArchives_.empty()) intent.paths = std::exchange(pendingWeChatArchives_, {});
  return intent;
}

Status App::HandleSecondInstanceLaunch(const std::vector<std::string>& args) {
  Result<StartupOptions> parsed = parseStartupOptions(args);
  // The window comes forward before the parse result is examined, so a second start with bad
  // arguments still shows the program.
  restoreMainWindow();
  if (!parsed) return Fail(parsed.error());
  if (!parsed->app_id.empty()) dispatchLaunchIntent(parsed->app_id);
  if (!parsed->archives.empty()) dispatchWeChatImportIntent(parsed->archives);
  return Ok();
}

void App::HandleFileOpen(std::string_view path) {
  // Going through the startup parser gives an opened file the same treatment as a command-line
  // import. Here a failure returns before the window is touched.
  Result<StartupOptions> parsed = parseStartupOptions({"--import-wechat", std::string(path)});
  if (!parsed || parsed->archives.empty()) return;
  restoreMainWindow();
  dispatchWeChatImportIntent(parsed->archives);
}

void App::HandleURLOpen(std::string_view url) {
  auto parts = urlSchemeAndHost(TrimSpace(url));
  // Scheme and host match without regard to case, and the rest of the URL is not used: the
  // archives come from pendingWeChatShareArchives.
  if (!parts || !EqualFold(parts->first, "quarnel") || !EqualFold(parts->second, "wechat-share")) {
    log::Info("ignoring opened URL that is not the chat share link");
    return;
  }
  restoreMainWindow();
  dispatchPendingWeChatShares();
}

// Stores the shared archives without an event, for the interface to consume later. A failed lookup
// is logged and leaves the queue unchanged.
void App::queuePendingWeChatShares() {
  auto archives = pendingWeChatShareArchives();
  if (!archives) {
    logWarning("share inbox: " + archives.error().text());
    return;
  }
  if (!archives->empty()) queueWeChatImportIntent(*archives);
}

// The announcing counterpart of queuePendingWeChatShares; when nothing is pending, no event goes
// out.
void App::dispatchPendingWeChatShares() {
  auto archives = pendingWeChatShareArchives();
  if (!archives) {
    logWarning("share inbox: " + archives.error().text());
    return;
  }
  if (!archives->empty()) dispatchWeChatImportIntent(*archives);
}

}  // namespace quarnel::app
