// Shared pieces of the connector management tests: a manager over a prepared folder, a
// session that counts its closes, and an SSH provider whose server the test controls.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "testlib/test_support.h"

namespace quarnel::connectors::testing {

// A session that only counts its closes.
class CountingClient final : public canvasConnectorRuntimeClient {
 public:
  // The counter is borrowed, not owned: it must outlive the client, and the test can still read it
  // after the client is gone.
  explicit CountingClient(std::atomic<int>* closes) : closes_(closes) {}
  Result<json> CallTool(const canvasConnectorCallContext&, std::string_view, std::string_view) override {
    return json::object();
  }
  Status Close() override {
    // Counts calls rather than closed sessions, so closing twice shows up as 2.
    ++*closes_;
    return Ok();
  }
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext&) override {
    return CanvasConnectorToolList{};
  }

 private:
  std::atomic<int>* closes_;
};

// An SSH server as the provider sees it: its host key's fingerprint and whether SFTP works.
// Opening checks the instance's trusted fingerprint the way the real client does.
struct FakeSSHServer {
  // Guards the plain fields below, which the factory and open sessions read. The two counters are
  // atomic and are raised or read without needing it.
  std::mutex mu;
  std::string fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  bool sftpWorks = true;
  std::string connectError;  // when set, opening fails with it
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  canvasSSHCredential lastCredential;

  class Session final : public canvasSSHSession {
   public:
    // Keeps a bare pointer, so the server object must outlive the sessions opened from it.
    explicit Session(FakeSSHServer* server) : server_(server) {}
    Result<json> CallTool(const canvasConnectorCallContext&, std::string_view, std::string_view) override {
      return json::object();
    }
    Status Close() override {
      ++server_->closed;
      return Ok();
    }
    Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext&) override {
      return CanvasConnectorToolList{};
    }
    std::string Fingerprint() const override {
      // Reports the server's present fingerprint, not the one seen at opening, so a key changed by
      // the test shows in a session that is already open.
      std::lock_guard lock(server_->mu);
      return server_->fingerprint;
    }
    std::string ServerVersion() const override { return "SSH-2.0-OpenSSH_9.2p1"; }
    Result<std::string> RealPath(const canvasConnectorCallContext&, std::string_view) override {
      std::lock_guard lock(server_->mu);
      // SFTP can fail on its own: opening the session still succeeds, and only this call reports
      // the error.
      if (!server_->sftpWorks) return Fail("subsystem request failed on channel 0");
      return std::string("/home/deploy");
    }

   private:
    FakeSSHServer* server_;
  };

  // The returned function captures this server by address, so the server must outlive whatever
  // holds the function.
  canvasConnectorManager::SSHProviderFactory factory() {
    return [this](const canvasConnectorCallContext&, const canvasConnectorPersistedInstance& instance,
                  const canvasSSHCredential& credential) -> Result<std::shared_ptr<canvasSSHSession>> {
      std::lock_guard lock(mu);
      // Attempts are counted and the credential recorded before the checks, so a refused opening
      // also raises opened. No session exists then, so closed may stay lower.
      ++opened;
      lastCredential = credential;
      // The order decides which error wins: a set connectError hides the trust checks, as an
      // unreachable server shows no key. An empty trusted fingerprint then means the key was never
      // accepted, which is a different error from a mismatch.
      if (!connectError.empty()) return Fail(Error(code::kSSHTCPUnreachable, connectError));
      if (instance.TrustedFingerprint.empty()) return Fail(canvasSSHHostKeyTrustError(fingerprint));
      if (instance.TrustedFingerprint != fingerprint) {
        return Fail(canvasSSHHostKeyMismatchError(instance.TrustedFingerprint, fingerprint));
      }
      return std::make_shared<Session>(this);
    };
  }
};

// Opens a manager over files that Registry and State have written. changes is declared before m
// because the manager's callback raises it, so it must still exist while the manager is being
// destroyed.
struct ManagerFixture {
  quarnel::testing::TempDir dir;
  std::string root = dir.Sub("connectors");
  std::atomic<int> changes{0};
  std::unique_ptr<canvasConnectorManager> m;

  void Registry(const json& items) const {
    quarnel::testing::WriteFileOrDie(root + "/registry/catalog.json",
                                     json{{"schemaVersion", 2}, {"items", items}}.dump());
  }
  void State(const json& instances) const {
    quarnel::testing::WriteFileOrDie(root + "/state.json",
                                     json{{"schemaVersion", 5}, {"instances", instances}}.dump());
  }
  canvasConnectorManager& Make() {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir.Sub("secrets");
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    // The callback lets a test count how often the manager reports a change.
    auto made = newCanvasConnectorManager(root, [this] { ++changes; }, o);
    // A manager that did not open fails the test here rather than as a null reference.
    if (!made) throw std::runtime_error("the connector manager did not open: " + made.error().text());
    m = std::move(*made);
    return *m;
  }
  // Reads the file back from disk, so it shows what was really saved. Text that does not parse
  // gives a null value instead of an exception.
  json SavedState() const {
    auto j = ParseJSON(quarnel::testing::ReadFileOrEmpty(root + "/state.json"));
    return j ? *j : json();
  }
  canvasConnectorCallContext Ctx() const { return {CancelToken(), "", std::nullopt}; }
};

// Matches a part of a single log line; text that spans two lines is not found.
inline bool logHas(const CanvasConnector& item, std::string_view text) {
  for (const auto& line : item.Logs) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Prefers the code of the connector error inside err and falls back to err's own code when there
// is none, so tests can compare both kinds in one way.
inline std::string codeOf(const Error& err) {
  auto c = asCanvasConnectorError(err);
  return c ? c->Code : err.code();
}

}  // namespace quarnel::connectors::testing
