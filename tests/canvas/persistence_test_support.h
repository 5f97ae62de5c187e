// Shared pieces of the persistence tests: a state-file writer that counts, blocks and fails
// writes, a service factory with a fake clock, and the peer that reaches the locked
// operations.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/time.h"
#include "canvas/service/project_cache.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/disk_test_support.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// Reaches the operations that run under the service lock.
struct PersistenceTestPeer {
  static Status persist(CanvasService& s, const std::vector<CanvasProject>& projects, bool global) {
    std::unique_lock lock(s.mu_);
    return s.persistSnapshotsLocked(projects, global);
  }
  // Persists and reports whether mu_ was still held on return (another task could not take it).
  static Status persistCheckingHeld(CanvasService& s, const std::vector<CanvasProject>& projects, bool global,
                                    bool& heldOnReturn) {
    std::unique_lock lock(s.mu_);
    Status st = s.persistSnapshotsLocked(projects, global);
    bool other = true;
    std::thread([&] {
      other = s.mu_.try_lock_shared();
      if (other) s.mu_.unlock_shared();
    }).join();
    heldOnReturn = !other;
    return st;
  }
  // Stores the project in the cache as an operation does: store, touch, persist.
  static Status store(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    s.projects_[p.id] = p;
    s.touchRecentLocked(p);
    return s.persistSnapshotsLocked({p}, true);
  }
  // The same, calling `underLock` right after mu_ is taken.
  static Status storeWith(CanvasService& s, const CanvasProject& p, const std::function<void()>& underLock) {
    std::unique_lock lock(s.mu_);
    underLock();
    s.projects_[p.id] = p;
    s.touchRecentLocked(p);
    return s.persistSnapshotsLocked({p}, true);
  }
  static void putCached(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    s.projects_[p.id] = p;
    s.markProjectLoadedLocked(p.id);
  }
  static Result<CanvasProject> load(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    return s.loadProjectStateLocked(id);
  }
  static Result<CanvasProject> byID(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    return s.projectByIDLocked(id);
  }
  static Result<CanvasProject> current(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    return s.currentProjectLocked();
  }
  static void setCurrent(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    s.currentProjectID_ = id;
  }
  static std::vector<std::string> cacheOrder(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.projectCacheOrder_;
  }
  static std::vector<std::string> cachedIDs(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    std::vector<std::string> ids;
    for (const auto& [id, p] : s.projects_) ids.push_back(id);
    return ids;
  }
  static bool hasSnapshot(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.projectStateSnapshots_.contains(id);
  }
  static bool inFlight(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    return s.projectStateInFlight_.contains(id);
  }
  static uint64_t revisionOf(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    auto it = s.projectStateRevisions_.find(id);
    return it == s.projectStateRevisions_.end() ? 0 : it->second;
  }
  static void setMCPActive(CanvasService& s, const std::string& id, int n) {
    std::lock_guard lock(s.callRecord_->callRecordMu_);
    if (n == 0) {
      s.callRecord_->mcpActiveByCanvas_.erase(id);
    } else {
      s.callRecord_->mcpActiveByCanvas_[id] = n;
    }
  }
  static void trim(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    s.trimLoadedProjectsLocked();
  }
  static void appendLog(CanvasService& s, CanvasLogEntry e) {
    std::unique_lock lock(s.mu_);
    s.callRecord().appendLogLocked(std::move(e));
  }
  // Appends as a finished MCP call records itself: the entry takes its place under the call
  // record lock, its event is let out after that lock is released.
  static void appendLogAsACall(CanvasService& s, CanvasLogEntry e) {
    std::shared_lock lock(s.mu_);
    s.callRecord().appendLogLocked(std::move(e));
  }
  // True while no one lets call-record events out.
  static bool callRecordEmitterIdle(CanvasService& s) {
    std::lock_guard lock(s.callRecord_->callRecordEmitter_.eventOrderMu_);
    return !s.callRecord_->callRecordEmitter_.eventEmitterActive_;
  }
  static size_t logCount(CanvasService& s) {
    std::lock_guard lock(s.callRecord_->callRecordMu_);
    return s.callRecord_->logs_.size();
  }
  // True once the log persister has taken every entry (it is not idle with one pending).
  static bool logPersisterSettled(CanvasService& s) {
    CanvasLogPersister& p = *s.logPersister_;
    std::lock_guard lock(p.logPersistMu_);
    return !p.logPersistIdle_ || p.logPersistEntries_ == p.logPersistHandled_;
  }
  static Status stopLogPersister(CanvasService& s) { return s.logPersister_->stopLogPersister(); }
  static void setRecent(CanvasService& s, std::vector<CanvasRecentProject> list) {
    std::unique_lock lock(s.mu_);
    s.recentProjects_ = std::move(list);
  }
  static std::vector<CanvasRecentProject> storedRecent(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.recentProjects_;
  }
  static std::vector<CanvasRecentProject> summaries(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.recentProjectSummariesLocked();
  }
  static void touch(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    s.projects_[p.id] = p;
    s.touchRecentLocked(p);
  }
  static void editConfig(CanvasService& s, const std::function<void(mcp::CanvasMCPConfig&)>& edit) {
    std::unique_lock lock(s.mu_);
    edit(s.config_);
  }
  static void setMCPRuntime(CanvasService& s, bool started, int port, int activeCalls) {
    std::unique_lock lock(s.mu_);
    s.mcpServer().mcpStarted_ = started;
    s.config_.CurrentPort = port;
    std::lock_guard record(s.callRecord_->callRecordMu_);
    s.callRecord_->mcpActiveCalls_ = activeCalls;
  }
  static std::vector<CanvasProjectSkill> scanGlobal(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    return s.skills().scanGlobalSkillsLocked();
  }
  static std::vector<CanvasProjectSkill> scanProject(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    return s.skills().scanProjectSkillsLocked(p);
  }
  static void invalidateGlobalSkills(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    s.skills().globalSkillsLoaded_ = false;
  }
  static Status registerGlobal(CanvasService& s, const std::string& folder, const std::string& source,
                               const std::string& marketID, bool keep) {
    std::unique_lock lock(s.mu_);
    return s.skills().registerGlobalSkillLocked(folder, source, marketID, "", "", " ABCDEF ", keep);
  }
};

namespace persistence_testing {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The permission bits of a path (0 when it is missing): the one helper of the disk tests, so
// that tests of both kinds compiled together see one function.
using disk_testing::modeOf;

inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Waits (polling, generous limit) until the condition holds; false when it never did.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// A state-file writer for tests: writes the real file, counts writes per file name, records
// the order, and can hold writes at a gate or fail the writes of chosen files.
class WriteProbe {
 public:
  canvasStateWriteFunc func() {
    return [this](const std::string& path, const ordered_json& payload, const JSONTexts& texts) {
      return write(path, payload, texts);
    };
  }

  Status write(const std::string& path, const ordered_json& payload, const JSONTexts& texts = {}) {
    const std::string name = path::Base(path);
    {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !closed_; });
      if (failing_.contains(name)) {
        ++failed_;
        return Fail("disk full");
      }
    }
    Status st = writeJSONFileAtomic(path, payload, texts);
    std::lock_guard lock(mu_);
    ++counts_[name];
    order_.push_back(name);
    cv_.notify_all();
    return st;
  }

  // Writes wait at the gate while it is closed.
  void closeGate() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void openGate() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  void failFile(const std::string& name, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failing_.insert({name, true});
    } else {
      failing_.erase(name);
    }
  }
  int count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : counts_) n += v;
    return n;
  }
  void reset() {
    std::lock_guard lock(mu_);
    counts_.clear();
    order_.clear();
    started_ = 0;
  }
  // Waits until `n` writes have started (they may be held at the gate).
  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= n; });
  }
  bool waitCount(const std::string& name, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return counts_[name] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, bool> failing_;
  std::map<std::string, int> counts_;
  std::vector<std::string> order_;
  int started_ = 0;
  int failed_ = 0;
};

// Every test runs in a fresh home and base folder with a fake clock.
class PersistenceTest : public ::testing::Test {
 protected:
  PersistenceTest() : homeEnv_("HOME", home.path()) {}

  std::string base() const { return dir.Sub("b"); }
  std::string root() const { return dir.Sub("b/canvas"); }
  std::string statePath() const { return root() + "/state.json"; }
  std::string projectFile(const std::string& id) const { return root() + "/project_state/" + id + ".json"; }

  Result<std::unique_ptr<CanvasService>> build(EventSink* sink = nullptr) {
    CanvasServiceOptions options;
    options.clock = &clock;
    options.writeStateFile = probe.func();
    return NewCanvasService(base(), sink, std::move(options));
  }
  std::unique_ptr<CanvasService> make(EventSink* sink = nullptr) {
    auto made = build(sink);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    return made ? std::move(*made) : nullptr;
  }

  static CanvasProject project(const std::string& id, const std::string& name = "") {
    CanvasProject p;
    p.id = id;
    p.name = name.empty() ? id : name;
    p.kind = "web";
    p.projectType = "html";
    p.createdAt = "2026-01-01T00:00:00Z";
    p.updatedAt = "2026-01-01T00:00:00Z";
    p.lastOpenedAt = "2026-01-01T00:00:00Z";
    p.workspace.tab = "html";
    return p;
  }

  json readJSON(const std::string& p) const {
    auto parsed = ParseJSON(ReadFileOrEmpty(p));
    return parsed ? *parsed : json();
  }

  TempDir home;
  TempDir dir;
  FakeClock clock{SystemTime(std::chrono::seconds(1'800'000'000))};
  WriteProbe probe;

 private:
  ScopedEnv homeEnv_;
};

}  // namespace persistence_testing
}  // namespace quarnel::canvas
