// A python3 webhook stub on 127.0.0.1 that records each request (see webhook_stub.py).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/script_server.h"
#include "testlib/test_support.h"

namespace quarnel::notify_bridge {

// A python3 webhook stub recording each request (see support/webhook_stub.py).
class WebhookStub {
 public:
  // The routes map a path to its answer and reach the script as a JSON argument. If the script
  // does not start, the constructor throws, so a finished stub has a running server.
  explicit WebhookStub(const json& routes = json::object()) {
    record_ = dir_.Sub("requests.jsonl");
    testing::WriteFileOrDie(record_, "");
    auto started = testing::ScriptServer::Start({"python3", ::quarnel::testing::TestSourceDir() + "/tests/notify_bridge/support/webhook_stub.py",
                                        "--record", record_, "--routes", routes.dump()},
                                       "LISTENING ");
    if (!started) throw std::runtime_error(started.error().text());
    server_ = std::move(*started);
  }
  // The text is put straight behind the port, so it must begin with a slash.
  std::string URL(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + pathAndQuery;
  }
  // {method, path, contentType, body (decoded)}, oldest first.
  std::vector<json> requests() const {
    // Reads the record file anew on each call, so the list holds all requests since construction.
    std::vector<json> out;
    for (const auto& line : Split(testing::ReadFileOrEmpty(record_), "\n")) {
      if (TrimSpace(line).empty()) continue;
      json j = json::parse(line);
      // The script records the body in Base64; decoding it here lets tests compare the exact
      // bytes.
      j["body"] = *Base64Decode(j["body"].get<std::string>());
      out.push_back(std::move(j));
    }
    return out;
  }

 private:
  // Declared before the server and so destroyed after it: the folder outlives the process that
  // writes into it.
  testing::TempDir dir_;
  std::string record_;
  std::unique_ptr<testing::ScriptServer> server_;
};

}  // namespace quarnel::notify_bridge
