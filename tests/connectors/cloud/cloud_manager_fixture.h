// A real connector manager over a temporary folder with the recording loopback server: a
// ready cloud service whose examples are GET requests to given URLs, request jobs run to
// their end, and save jobs started or run to their end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/net/url.h"
#include "base/time.h"
#include "cloud_test_support.h"
#include "connectors/cloud/cloud_outputs.h"
#include "connectors/cloud/cloud_request.h"
#include "connectors/cloud/cloud_service.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors::testing {

using namespace std::chrono_literals;

// The product bound the tests lower 512 MiB to.
inline constexpr int64_t kCloudTestOutputBound = 65536;

class CloudManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("python3");
    ASSERT_EQ(server_.Start(dir_.Sub("record.jsonl")), "");
  }

  canvasConnectorManager& Make() {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir_.Sub("secrets");
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    o.httpCAFile = caFile_;
    o.clock = clock_;
    auto made = newCanvasConnectorManager(root_, [] {}, o);
    EXPECT_TRUE(made) << made.error().text();
    auto m = std::move(*made);
    canvasCloudLimits limits;
    limits.checkTimeout = 60s;
    limits.headTimeout = 30s;
    limits.maxOutputBytes = kCloudTestOutputBound;
    m->setCloudLimitsForTest(limits);
    std::filesystem::create_directories(project_);
    manager_ = std::move(m);
    return *manager_;
  }

  // A ready service "cloudmodels-main" whose examples are GET requests to the URLs, in order
  // ("request-1", ...), each sending the token as a bearer header.
  void Ready(canvasConnectorManager& m, const std::vector<std::string>& urls) {
    std::string instructions;
    for (const auto& u : urls) instructions += "curl '" + u + "' -H 'Authorization: Bearer {{token}}'\n";
    CanvasConnectorConfigRequest alias;
    alias.Alias = "main";
    ASSERT_TRUE(m.CreateCloudInstance(alias).status);
    CanvasCloudConfigRequest save;
    save.InstanceID = "cloudmodels-main";
    save.Instructions = instructions;
    save.Token = kToken;
    auto saved = m.SaveCloudConfig(save);
    ASSERT_TRUE(saved.status) << saved.status.error().text();
    ASSERT_TRUE(m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-main").status);
  }

  // Runs a request job of the example to its end; its id.
  std::string Request(canvasConnectorManager& m, const std::string& example, const std::string& key,
                      const std::string& canvas = "canvas-1") {
    cloudRequestInput in;
    in.ServiceID = "cloudmodels-main";
    in.ExampleID = example;
    in.IdempotencyKey = key;
    auto job = m.startCloudRequest(canvas, "p1", "Project", project_, in);
    EXPECT_TRUE(job) << job.error().text();
    if (!job) return "";
    EXPECT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
    return job->ID;
  }

  static cloudSaveOutputInput Save(const std::string& source, const std::string& encoding, const std::string& pointer,
                                   const std::string& path, const std::string& key) {
    return cloudSaveOutputInput{source, pointer, encoding, path, key};
  }

  Result<CanvasConnectorJob> Start(canvasConnectorManager& m, const cloudSaveOutputInput& in,
                                   const std::string& canvas = "canvas-1", const std::string& root = "") {
    return m.startCloudSaveOutput(canvas, "p1", "Project", root.empty() ? project_ : root, in);
  }

  // Starts the save and waits (generously) for its end.
  CanvasConnectorJob Run(canvasConnectorManager& m, const cloudSaveOutputInput& in) {
    auto job = Start(m, in);
    EXPECT_TRUE(job) << job.error().text();
    if (!job) return {};
    EXPECT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
    return m.jobs().Get("cloudmodels", "canvas-1", job->ID).value_or(CanvasConnectorJob{});
  }

  std::string FileURL(const std::string& file, const std::string& type, const std::string& scheme = "http") const {
    return server_.URL("/file?path=" + net::QueryEscape(file) + "&type=" + net::QueryEscape(type), scheme);
  }
  std::string BodyURL(const std::string& bytes, const std::string& type, const std::string& scheme = "http") const {
    return server_.URL("/body?type=" + net::QueryEscape(type) + "&b64=" + net::QueryEscape(Base64Encode(bytes)), scheme);
  }
  std::string SecondURL(const std::string& path, const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(server_.secondPort()) + path;
  }

  std::vector<Recorded> RequestsTo(const std::string& path) const {
    std::vector<Recorded> out;
    for (auto& r : server_.Requests()) {
      if (r.target.starts_with(path)) out.push_back(r);
    }
    return out;
  }

  static constexpr const char* kToken = "save-test-token";
  quarnel::testing::TempDir dir_;
  std::string root_ = dir_.Sub("connectors");
  std::string project_ = dir_.Sub("project");
  std::string caFile_;
  Clock* clock_ = nullptr;  // the manager's clock; none: the system clock
  EchoServer server_;
  std::unique_ptr<canvasConnectorManager> manager_;
};

}  // namespace quarnel::connectors::testing
