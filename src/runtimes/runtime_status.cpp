/*
 * Turns a runtime's probe into a stored JSON record and builds the list view from those records. A
 * probe result passes through recordRuntimeStatus, which stamps and saves it; runtimeListStatus
 * later reads it back and swaps in the current Node components, without writing the merged result
 * to disk. Record access and log appends have a mutex each, and neither is held while a probe
 * runs. The health check drops the lookup caches before it probes, then saves once more because
 * the Node check can overrule the probe.
 */
#include "runtimes/runtime_status.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/system_open.h"
#include "base/time.h"
#include "runtimes/managed_node.h"
#include "runtimes/python_env.h"
#include "runtimes/tool_cache.h"
#include "runtimes/windows_maintenance.h"

namespace quarnel::runtimes {
namespace {

// Bounds the managed Node check of RuntimeHealthCheck; the probe that follows does not receive
// this token.
constexpr auto kHealthCheckLimit = std::chrono::seconds(90);

// Around writing a status file and around reading one for the list view.
std::mutex g_status_mu;
// Around one append to any runtime log, rotation included.
std::mutex g_log_mu;

void StatusAppendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

std::string StatusDir(const std::string& baseDir) { return path::Join({baseDir, "runtimes/status"}); }

// The stored record of a row when the file is readable, small enough, decodes and names
// the row.
std::optional<PlatformRuntime> ReadValidStatus(const std::string& baseDir, const std::string& id) {
  const std::string file = runtimeStatusPath(baseDir, id);
  if (file.empty()) return std::nullopt;
  std::string data;
  {
    // The lock spans the size test and the read, so a save from this process cannot fall between
    // them. Parsing works on the private copy, after the lock is released.
    std::lock_guard lock(g_status_mu);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Tested before reading so that an oversized file is not loaded. A file of exactly 1048576
    // bytes still passes; one byte more makes the record count as absent.
    if (static_cast<std::uint64_t>(st.st_size) > kRuntimeStatusFileLimit) return std::nullopt;
    auto read = ReadFile(file);
    if (!read) return std::nullopt;
    data = std::move(*read);
  }
  // Tested again on the bytes actually read, since another process may have enlarged the file
  // after the stat.
  if (data.size() > kRuntimeStatusFileLimit) return std::nullopt;
  auto parsed = ParseJSON(data);
  if (!parsed) return std::nullopt;
  // The conversion throws when a field does not fit the record's type; catching it here makes such
  // a record look absent instead of breaking the list view.
  try {
    PlatformRuntime r = parsed->get<PlatformRuntime>();
    // A file copied or renamed from another runtime must not answer for this one.
    if (r.id != id) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// runtimeListStatus uses this set to strip stored Node entries before it adds the fresh ones. A
// key that is fresh but absent here would show up twice: once from the record, once live.
bool isNodeComponentKey(const std::string& id) {
  return id == "node" || id == "npm" || id == "windows-command-sandbox" || id == "windows-boot-prepare" ||
         id == "windows-sandbox-setup";
}

std::string runtimeStatusPath(const std::string& baseDir, const std::string& id) {
  if (baseDir.empty() || id.empty()) return "";
  return path::Join({StatusDir(baseDir), id + ".json"});
}

void saveRuntimeStatus(const std::string& baseDir, const PlatformRuntime& r) {
  // Without this test runtimeStatusPath would answer an empty path below.
  if (baseDir.empty() || r.id.empty()) return;
  // Encoded before the lock is taken, so the mutex covers only the file work.
  ordered_json j = r;
  const std::string data = EncodeJSON(j, -1);
  std::lock_guard lock(g_status_mu);
  const std::string dir = StatusDir(baseDir);
  if (!MkdirAll(dir, 0700)) return;
  // Whole or not at all, also across a crash or a power loss; a failure keeps the old record.
  (void)WriteFileAtomic(runtimeStatusPath(baseDir, r.id), data, 0600);
}

// Takes the record by value: the stamped copy is returned even when saving it failed, so the
// caller still sees the probe's result.
PlatformRuntime recordRuntimeStatus(const std::string& baseDir, PlatformRuntime r) {
  r.checkedAt = FormatRFC3339Nano(SystemClock().Now());
  saveRuntimeStatus(baseDir, r);
  return r;
}

std::vector<PlatformRuntime> detectRuntimeStatuses(
    const std::string& baseDir, const std::vector<platformRuntimeSpec>& specs,
    const std::function<PlatformRuntime(const platformRuntimeSpec&)>& probe) {
  std::vector<PlatformRuntime> out;
  // Each row is saved before the next probe starts, so an interrupted run leaves the finished rows
  // up to date.
  for (const auto& spec : specs) out.push_back(recordRuntimeStatus(baseDir, probe(spec)));
  return out;
}

PlatformRuntime checkPlatformRuntime(const std::string& baseDir, const platformRuntimeSpec& spec) {
  return recordRuntimeStatus(baseDir, probePlatformRuntime(spec));
}

// Merges two sources: non-Node entries come from the stored record, Node entries from
// NodeComponentStates. The status is then derived again, because the stored one may rest on Node
// components that have changed since.
PlatformRuntime runtimeListStatus(const std::string& baseDir, const platformRuntimeSpec& spec) {
  std::optional<PlatformRuntime> stored = ReadValidStatus(baseDir, spec.ID);
  const bool valid = stored.has_value();
  PlatformRuntime r;
  if (valid) {
    r = std::move(*stored);
  } else {
    r = runtimeRecordFromSpec(spec);
    r.status = kRuntimeUnchecked;
    // With no record there is no Python state to show, so the canvas support row gets a
    // placeholder; the Node states are appended further down.
    if (spec.ID == kCanvasSupportRuntimeID) r.componentStates = {{"python", "", kRuntimeUnchecked, "", ""}};
  }
  // The other runtimes have no Node part to refresh, so their record is returned as it was stored.
  if (spec.ID != kCanvasSupportRuntimeID && spec.ID != kVideoRuntimeID) return r;

  std::vector<ComponentState> fresh = NodeComponentStates();
  std::vector<std::string> missing;
  for (const auto& m : r.missingComponents) {
    if (!isNodeComponentKey(m)) missing.push_back(m);
  }
  std::vector<ComponentState> states;
  for (const auto& s : r.componentStates) {
    if (!isNodeComponentKey(s.id)) states.push_back(s);
  }
  std::vector<std::string> parts;
  // Drops the old Node labels from the version text. With "Python 3.11 / Node v20.1.0 / npm
  // v10.2.0" only "Python 3.11" stays; lower-casing makes the match cover both the probe's "Node "
  // and the "node " written below.
  for (const auto& raw : Split(r.version, " / ")) {
    std::string part = TrimSpace(raw);
    std::string lower = ToLower(part);
    if (part.empty() || HasPrefix(lower, "node ") || HasPrefix(lower, "npm ") || HasPrefix(part, "windows-")) {
      continue;
    }
    parts.push_back(part);
  }
  for (const auto& s : fresh) {
    states.push_back(s);
    // Anything but installed counts as missing, so one such Node component is enough to turn a
    // stored installed status into repair required.
    if (s.status != kComponentInstalled) missing.push_back(s.id);
    if (!s.version.empty()) parts.push_back(s.id + " " + s.version);
  }
  r.componentStates = std::move(states);
  r.missingComponents.clear();
  for (const auto& m : missing) StatusAppendUnique(r.missingComponents, m);
  r.version = JoinStrings(parts, " / ");
  // A stored record gets its status from the merged missing list alone. Without a record the row
  // stays unchecked even if the Node components are all present, since the other parts were never
  // probed.
  if (valid) {
    r.status = r.missingComponents.empty() ? kRuntimeInstalled : kRuntimeRepairRequired;
    r.hint = runtimeHint(spec.Hint, r.status, r.missingComponents);
  } else {
    r.status = kRuntimeUnchecked;
    r.hint.clear();
  }
  return r;
}

// The id becomes a folder name, so only keys of the catalogue get a path.
Result<std::string> runtimeLogDir(const std::string& baseDir, const std::string& id) {
  auto specs = runtimeSpecByID();
  if (specs.find(id) == specs.end()) return Fail(fmt::format("unknown runtime: {}", id));
  return path::Join({baseDir, "runtimes/logs", id});
}

void appendRuntimeLog(const std::string& baseDir, const std::string& id, const std::string& stream,
                      const std::string& line) {
  if (baseDir.empty()) return;
  auto dir = runtimeLogDir(baseDir, id);
  if (!dir) return;
  // Size test, rotation and write form one step. Otherwise two threads could both see a full log,
  // and the second rotation would replace the previous log with a nearly empty one.
  std::lock_guard lock(g_log_mu);
  if (!MkdirAll(*dir, 0700)) return;
  const std::string file = path::Join({*dir, "runtime.log"});
  struct stat st {};
  // Tested before the append, so a log may exceed the limit by its last entry: at exactly 1048576
  // bytes it still takes one more, and the append after that rotates.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRuntimeLogRotateBytes) {
    // Only one earlier log is kept; the one before it is deleted. If the rename fails, the open
    // below simply goes on appending to the old file.
    const std::string previous = file + ".previous";
    (void)::unlink(previous.c_str());
    (void)::rename(file.c_str(), previous.c_str());
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string entry =
      fmt::format("{} [{}] {}\n", FormatRFC3339(SystemClock().Now()), stream, TrimSpace(line));
  size_t off = 0;
  // A write may take only part of the entry or be interrupted by a signal; the loop resumes at the
  // offset. Any other error gives up on the rest of the entry.
  while (off < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + off, entry.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

Status RuntimeOpenLogs(const std::string& baseDir, const std::string& id) {
  auto dir = runtimeLogDir(baseDir, id);
  if (!dir) return Fail(dir.error());
  // Created first, so that a runtime that has not logged anything yet still has a folder to show.
  if (auto st = MkdirAll(*dir, 0700); !st) return st;
  return revealInFileManager(*dir);
}

Result<PlatformRuntime> RuntimeHealthCheck(const std::string& baseDir, const std::string& id) {
  auto specs = runtimeSpecByID();
  auto it = specs.find(id);
  if (it == specs.end()) return Fail("unknown runtime");
  const CancelToken cancel = CancelToken().WithTimeout(kHealthCheckLimit);
  // Both caches are dropped so that the probe looks at the present state instead of repeating an
  // earlier answer.
  InvalidatePythonCache();
  InvalidateToolLookupCache();
  // Stays Ok for runtimes without a Node part, which then keep the probe's own status.
  Status nodeCheck = Ok();
  if (id == kCanvasSupportRuntimeID || id == kVideoRuntimeID) nodeCheck = CheckManagedNode(cancel);
  PlatformRuntime r = checkPlatformRuntime(baseDir, it->second);
  if (!nodeCheck) {
    // A failed Node check outranks the probe, even one that found everything installed, and its
    // error text replaces the hint.
    r.status = kRuntimeRepairRequired;
    r.hint = nodeCheck.error().text();
    appendRuntimeLog(baseDir, id, "error", nodeCheck.error().text());
  } else {
    appendRuntimeLog(baseDir, id, kProgressSystem, "Health check: " + r.status);
  }
  // checkPlatformRuntime has already saved the probe's result; this second save stores the status
  // and hint changed above.
  saveRuntimeStatus(baseDir, r);
  return r;
}

Result<PlatformRuntime> RuntimeRemoveWindowsSandboxSetup(const std::string& baseDir) {
  std::stop_source stop;
  // Nothing here signals the stop source, so the removal cannot be cancelled. The record is
  // refreshed only after a successful removal.
  if (auto st = RemoveWindowsSandboxSetup(stop.get_token()); !st) return Fail(st.error());
  appendRuntimeLog(baseDir, kCanvasSupportRuntimeID, kProgressSystem, "Windows Anthropic SRT setup removed");
  return checkPlatformRuntime(baseDir, runtimeSpecByID().at(kCanvasSupportRuntimeID));
}

}  // namespace quarnel::runtimes
