// Shared pieces of the projects-on-disk tests: a service in a fresh base folder with a fake
// clock and a recording event sink, and the peer that stores projects the way the creating
// operations do.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/service/project.h"
#include "canvas/canvas_service.h"
#include "canvas_tools/mcp_error.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

struct DiskTestPeer {
  // Caches the project, makes it current, touches the recent list and writes its state files.
  static Status add(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    s.projects_[p.id] = p;
    s.currentProjectID_ = p.id;
    s.touchRecentLocked(p);
    return s.persistSnapshotsLocked({p}, true);
  }
  static Status initManaged(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    return s.initializeManagedProjectLocked(p);
  }
  static Status initBlank(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    return s.initializeBlankProjectLocked(p);
  }
  static CanvasProject cached(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    auto it = s.projects_.find(id);
    return it == s.projects_.end() ? CanvasProject{} : *it->second;
  }
  static std::string currentID(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.currentProjectID_;
  }
  static void clearCurrent(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    s.currentProjectID_.clear();
  }
  static Result<std::pair<bool, CanvasProject>> refresh(CanvasService& s, const CanvasProject& p) {
    std::unique_lock lock(s.mu_);
    return s.projectFiles().refreshImageProjectFromDiskLocked(p);
  }
};

namespace disk_testing {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

inline bool pathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The message of a Canvas MCP error record, else the error's text.
inline std::string messageOf(const Error& e) { return canvas_tools::canvasMCPErrorMessage(e); }
inline std::string codeOf(const Error& e) {
  auto rec = canvas_tools::asCanvasMCPError(e);
  return rec ? rec->ErrorCode : "";
}

// Every test runs with its own home and base folder, a fake clock and a recording sink.
class DiskTest : public ::testing::Test {
 protected:
  DiskTest() : homeEnv_("HOME", home.path()) {}

  void SetUp() override {
    CanvasServiceOptions options;
    options.clock = &clock;
    auto made = NewCanvasService(dir.Sub("base"), &sink, std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service = std::move(*made);
  }
  void TearDown() override {
    if (service) (void)service->Close();
  }

  // A web project of the type whose files live in `root`, cached and current.
  CanvasProject addWebProject(const std::string& id, const std::string& type, const std::string& root) {
    CanvasProject p;
    p.id = id;
    p.name = id;
    p.kind = "web";
    p.projectType = type;
    p.rootPath = root;
    p.createdAt = p.updatedAt = p.lastOpenedAt = "2026-01-01T00:00:00+00:00";
    p.workspace.tab = "html";
    p.preview.mode = "none";
    EXPECT_TRUE(MkdirAll(root, 0755));
    auto st = DiskTestPeer::add(*service, p);
    EXPECT_TRUE(st) << st.error().text();
    return p;
  }
  // A managed project in its project directory: blank projects get the directory alone,
  // QNAPP and chat projects the whole layout.
  CanvasProject addManagedProject(const std::string& id, const std::string& type) {
    auto root = service->directories().projectDir(id);
    EXPECT_TRUE(root.has_value());
    CanvasProject p;
    p.id = id;
    p.name = id;
    p.kind = "web";
    p.projectType = type;
    p.rootPath = *root;
    p.createdAt = p.updatedAt = p.lastOpenedAt = "2026-01-01T00:00:00+00:00";
    p.workspace.tab = type;
    p.preview.mode = "none";
    auto init = type == "blank" ? DiskTestPeer::initBlank(*service, p) : DiskTestPeer::initManaged(*service, p);
    EXPECT_TRUE(init) << init.error().text();
    auto st = DiskTestPeer::add(*service, p);
    EXPECT_TRUE(st) << st.error().text();
    return p;
  }

  TempDir home;
  TempDir dir;
  FakeClock clock{SystemTime(std::chrono::seconds(1'800'000'000))};
  RecordingSink sink;
  std::unique_ptr<CanvasService> service;

 private:
  ScopedEnv homeEnv_;
};

}  // namespace disk_testing
}  // namespace quarnel::canvas
