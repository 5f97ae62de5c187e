// A speech runtime for tests, made under a connectors folder: the runtime's Python is a link
// to the machine's python3, the source, model and dependency list are small stand-ins, and the
// worker is a given script (the scripted fake worker by default), with a lock file that
// passes the integrity test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/paths.h"
#include "connectors/media_runtime.h"
#include "connectors/tts/tts_runtime.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors::testing {

inline std::string fakeTTSWorkerScript() {
  return quarnel::testing::ReadFileOrEmpty(quarnel::testing::TestSourceDir() +
                                           "/tests/connectors/fixtures/tts/fake_worker.py");
}

struct FakeTTSRuntime {
  std::string connectorsDir;
  std::string dir;

  explicit FakeTTSRuntime(const std::string& connectors, const std::string& worker = fakeTTSWorkerScript())
      : connectorsDir(connectors), dir(ttsRuntimeDir(connectors)) {
    using quarnel::testing::WriteFileOrDie;
    WriteFileOrDie(path::Join({ttsRepositoryDir(connectors), "third_party", "Matcha-TTS", "README.md"}), "matcha\n");
    WriteFileOrDie(path::Join({ttsModelDir(connectors), "cosyvoice3.yaml"}), "sample_rate: 24000\n");
    WriteFileOrDie(ttsRequirementsLockPath(connectors), "torch==2.3.1 --hash=sha256:00\n");
    WriteFileOrDie(ttsWorkerPath(connectors), worker);
    const std::string python = ttsPythonPath(connectors);
    WriteFileOrDie(python, "");
    ::unlink(python.c_str());
    const std::string system = quarnel::testing::FindOnPath("python3");
    if (::symlink(system.c_str(), python.c_str()) != 0) throw std::runtime_error("cannot link the runtime's python");
    WriteLock(GoodLock());
  }

  canvasTTSRuntimeLock GoodLock() const {
    canvasTTSRuntimeLock lock;
    lock.SchemaVersion = kTTSRuntimeLockSchemaVersion;
    lock.RuntimeVersion = kTTSRuntimeVersion;
    lock.Repository = kTTSRepository;
    lock.RepositoryCommit = kTTSRepositoryCommit;
    lock.ModelID = kTTSModelID;
    lock.ModelRevision = kTTSModelRevision;
    lock.DependencyLockSha256 = *fileSHA256(ttsRequirementsLockPath(connectorsDir));
    lock.WorkerSha256 = *fileSHA256(ttsWorkerPath(connectorsDir));
    lock.ModelConfigSha256 = *fileSHA256(path::Join({ttsModelDir(connectorsDir), "cosyvoice3.yaml"}));
    lock.InstalledAt = "2026-01-02T03:04:05Z";
    return lock;
  }
  void WriteLock(const canvasTTSRuntimeLock& lock) const {
    quarnel::testing::WriteFileOrDie(ttsRuntimeLockPath(connectorsDir), canvasTTSRuntimeLockToJSON(lock).dump(2));
  }
  // The fake worker's start-up behaviour (fake_mode.json beside it).
  void Mode(const json& mode) const {
    quarnel::testing::WriteFileOrDie(path::Join({dir, "fake_mode.json"}), mode.dump());
  }
  // One record per worker start, oldest first.
  std::vector<json> Starts() const {
    std::vector<json> out;
    const std::string text = quarnel::testing::ReadFileOrEmpty(path::Join({dir, "starts.log"}));
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) {
        if (auto j = ParseJSON(text.substr(at, nl - at))) out.push_back(*j);
      }
      at = nl + 1;
    }
    return out;
  }
};

}  // namespace quarnel::connectors::testing
