// Remote path authorisation and the application tools of an SSH session.
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <deque>

#include "base/paths.h"
#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_results.h"
#include "connectors/ssh/ssh_provider.h"
#include "connectors/ssh_scopes.h"

namespace quarnel::connectors {

namespace {

// Counts every link followed in one walk, those met inside link targets included. The 41st fails,
// which ends a cycle such as a link to itself.
constexpr int kMaxRemoteLinks = 40;

// `p` equals `base` or lies below it.
bool within(std::string_view p, std::string_view base) {
  // The comparison is plain text, so callers pass cleaned paths. Base `/srv/app/` is cut to
  // `/srv/app`, which matches itself and `/srv/app/x`; the slash added below keeps `/srv/app2`
  // out.
  std::string b(base);
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (p == b) return true;
  // Root keeps its slash; adding another would give `//`, which no cleaned path starts with.
  if (b == "/") return HasPrefix(p, "/");
  return HasPrefix(p, b + "/");
}

bool singleLineAbsolute(std::string_view p) {
  // The explicit length 3 keeps the NUL in the search set, which would otherwise end before its
  // first character.
  return !p.empty() && p[0] == '/' && p.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string stripServiceSuffix(std::string_view target) {
  if (target.size() >= 8 && HasSuffix(target, ".service")) return std::string(target.substr(0, target.size() - 8));
  return std::string(target);
}

}  // namespace

bool canvasSSHPathWithin(std::string_view p, std::string_view base) { return within(p, base); }

// Walks from the root one element at a time, replacing links by their targets. With `/srv/cur/log`
// and `cur` linking to `v2`, the queue becomes `srv`, `v2`, `log` and the walk restarts, giving
// `/srv/v2/log`.
Result<std::string> canvasSSHProvider::resolveRemotePath(std::string_view path) {
  std::string cleaned = path::Clean(path);
  std::string_view rest = cleaned;
  if (HasPrefix(rest, "/")) rest.remove_prefix(1);
  std::deque<std::string> elements;
  for (auto& e : Split(rest, "/")) elements.push_back(e);
  std::string current = "/";
  int links = 0;
  while (!elements.empty()) {
    std::string element = std::move(elements.front());
    elements.pop_front();
    const std::string candidate = path::Join({current, element});
    auto entry = lstatEntry(candidate);
    if (!entry) return Fail(Error::Wrap("检查远程路径失败: ", Error(entry.error()).MarkNetwork()));
    // Nothing exists here, so no element below can be a link and the rest is appended unwalked.
    // Paths still to be created can thus be resolved.
    if (!*entry) {
      std::vector<std::string> parts{candidate};
      for (auto& e : elements) parts.push_back(e);
      return path::JoinAll(parts);
    }
    const uint32_t type = (*entry)->mode & S_IFMT;
    if (type == S_IFLNK) {
      if (++links > kMaxRemoteLinks) return Fail("远程路径中的符号链接过多");
      auto target = readLink(candidate);
      if (!target) return Fail(Error(target.error()).MarkNetwork());
      std::string t = *target;
      // A relative target counts from the directory holding the link, not from the link itself.
      if (t.empty() || t[0] != '/') t = path::Join({current, t});
      t = path::Clean(t);
      std::string_view tv = t;
      if (HasPrefix(tv, "/")) tv.remove_prefix(1);
      auto parts = Split(tv, "/");
      // Pushing in reverse order leaves the target's elements in sequence, ahead of those not yet
      // walked.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) elements.push_front(*it);
      // The target is absolute by now and may itself pass through links, so the walk begins again
      // at the root.
      current = "/";
      continue;
    }
    if (!elements.empty() && type != S_IFDIR) return Fail("远程路径的父级不是目录");
    current = candidate;
  }
  return current;
}

// Returns the resolved path, not the given one. Below full access, the path may be written through
// an allowed directory's configured name or its resolved location, but the resolved path decides:
// with `/srv/app` allowed, `/srv/app/x` linking to `/etc` is refused unless another entry covers
// `/etc`.
Result<std::string> canvasSSHProvider::authorizedPath(std::string_view given) {
  const std::string trimmed = TrimSpace(given);
  if (!singleLineAbsolute(trimmed)) {
    return Fail(scopeError(code::kSSHPathNotAllowed, "请使用授权目录中的远程绝对路径"));
  }
  const std::string p = path::Clean(trimmed);
  if (accessLevel_ == "full_server_access") return resolveRemotePath(p);
  for (const std::string& allowed : allowedPaths_) {
    const bool lexical = within(p, allowed);
    auto resolvedAllowed = resolveRemotePath(allowed);
    if (!resolvedAllowed) {
      // A directory that cannot be resolved matters only if the path lies under its configured
      // name; otherwise the remaining entries still get their turn.
      if (lexical) return Fail(resolvedAllowed.error());
      continue;
    }
    if (!lexical && !within(p, *resolvedAllowed)) continue;
    auto resolved = resolveRemotePath(p);
    if (!resolved) return Fail(resolved.error());
    if (within(*resolved, *resolvedAllowed)) return *resolved;
  }
  return Fail(scopeError(code::kSSHPathNotAllowed,
                         "该路径不在授权目录范围内；请在连接器设置中配置允许访问的目录 PATH"));
}

// Expects a resolved path, since it is compared with the resolved allowed directories. Root is
// protected at every access level; the allowed directories themselves only below full access.
bool canvasSSHProvider::protectedDirectory(std::string_view resolved) {
  if (resolved == "/") return true;
  if (accessLevel_ == "full_server_access") return false;
  for (const std::string& allowed : allowedPaths_) {
    auto r = resolveRemotePath(allowed);
    if (!r) return true;  // fail safe
    if (*r == resolved) return true;
  }
  return false;
}

// Names the entry itself instead of what it links to: only the parent is resolved and the last
// element is put back. If `/srv/app/cur` links to `v2`, authorizedPath gives `/srv/app/v2` and
// this gives `/srv/app/cur`.
Result<std::string> canvasSSHProvider::authorizedEntryPath(std::string_view given) {
  auto resolved = authorizedPath(given);
  if (!resolved) return Fail(resolved.error());
  // A link to a protected directory comes back as that directory, so protectedDirectory still
  // recognises the result.
  if (protectedDirectory(*resolved)) return *resolved;
  const std::string cleaned = path::Clean(TrimSpace(given));
  auto parent = resolveRemotePath(path::Dir(cleaned));
  if (!parent) return Fail(parent.error());
  return path::Join({*parent, path::Base(cleaned)});
}

Result<std::string> canvasSSHProvider::applicationCommand(std::string_view manager, std::string_view target,
                                                          std::string_view action) {
  // The action goes into the command line unquoted, so it must be one of these words.
  static const std::vector<std::string_view> kActions{"status", "logs", "health", "start", "stop", "restart"};
  if (!canvasSSHValidApplicationTarget(target) ||
      std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return Fail("应用名称或操作无效");
  }
  const bool manage = action == "start" || action == "stop" || action == "restart";
  if (manage && accessLevel_ != "application_management" && accessLevel_ != "full_server_access") {
    return Fail(newCanvasConnectorAccessLevelError(instanceID_, "server.apps.manage", accessLevel_));
  }
  const bool full = accessLevel_ == "full_server_access";
  const std::string a(action);
  if (manager == "systemd" || manager == "service") {
    // Allowed services are matched without the suffix: `nginx` and `nginx.service` both need the
    // entry `nginx`.
    const std::string name = stripServiceSuffix(target);
    if (!full && std::find(allowedServices_.begin(), allowedServices_.end(), name) == allowedServices_.end()) {
      return Fail(scopeError(code::kSSHApplicationNotAllowed, "该服务不在授权服务范围内"));
    }
    const std::string T = canvasSSHQuote(name);
    const std::string U = canvasSSHQuote(name + ".service");
    // Both managers read their logs from the journal.
    if (action == "logs") return "journalctl --no-pager -n 200 -u " + U;
    if (manager == "systemd") {
      if (action == "status") return "systemctl --no-pager status -- " + U;
      if (action == "health") return "systemctl --no-pager is-active -- " + U;
      return "systemctl --no-pager " + a + " -- " + U;
    }
    if (action == "status" || action == "health") return "service " + T + " status";
    return "service " + T + " " + a;
  }
  // The manager name also becomes an unquoted command word, hence the fixed list.
  if (manager != "docker" && manager != "podman" && manager != "pm2" && manager != "supervisorctl") {
    return Fail("应用管理器无效");
  }
  const std::string m(manager);
  // Entries carry the manager, so `docker:web` does not permit `podman:web`.
  const std::string entry = m + ":" + std::string(target);
  if (!full && std::find(allowedApps_.begin(), allowedApps_.end(), entry) == allowedApps_.end()) {
    return Fail(scopeError(code::kSSHApplicationNotAllowed, "该应用不在授权应用范围内"));
  }
  const std::string T = canvasSSHQuote(target);
  if (m == "docker" || m == "podman") {
    if (action == "status" || action == "health") return m + " inspect --format '{{json .State}}' -- " + T;
    if (action == "logs") return m + " logs --tail 200 -- " + T;
    return m + " " + a + " -- " + T;
  }
  if (m == "pm2") {
    if (action == "status" || action == "health") return "pm2 describe " + T;
    // Without `--nostream` pm2 keeps following the log and the command would run into its time
    // limit.
    if (action == "logs") return "pm2 logs " + T + " --lines 200 --nostream";
    // Both `start` and `restart` send `pm2 restart`.
    return std::string(action == "stop" ? "pm2 stop " : "pm2 restart ") + T;
  }
  if (action == "status" || action == "health") return "supervisorctl status " + T;
  if (action == "logs") return "supervisorctl tail " + T + " stdout";
  return "supervisorctl " + a + " " + T;
}

Result<mcp::ToolResult> canvasSSHProvider::application(const canvasConnectorCallContext& ctx,
                                                       std::string_view toolName, const json& arguments) {
  // `server.apps.status` gives `status`. The `min` keeps substr from throwing on a shorter name,
  // which gives an empty action that applicationCommand refuses.
  std::string action(toolName.substr(std::min(toolName.size(), std::string_view("server.apps.").size())));
  auto text = [&](const char* key) -> std::string {
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (action == "manage") {
    action = text("action");
    if (action != "start" && action != "stop" && action != "restart") {
      return Fail("应用管理只允许 start、stop 或 restart");
    }
  }
  const std::string target = text("target");
  auto line = applicationCommand(text("manager"), target, action);
  if (!line) return Fail(line.error());
  auto r = runCommand(ctx, *line, std::chrono::seconds(30));
  // Fails only when the command did not run to an exit status. A non-zero exit is a normal result,
  // reported in `exitCode`.
  if (!r.status) return Fail(r.status.error());
  json map{{"stdout", r.stdoutText},
           {"stderr", r.stderrText},
           {"exitCode", r.exitCode},
           {"action", action},
           {"target", target}};
  // Set only when output was cut; the text then holds the beginning of the stream.
  if (r.stdoutTruncated) map["stdoutTruncated"] = true;
  if (r.stderrTruncated) map["stderrTruncated"] = true;
  return canvasSSHResult(map);
}

}  // namespace quarnel::connectors
