// The phone bridge a harness drives: a service over a fresh folder of the scratch folder, not
// serving, its configuration naming a receive folder there, its events dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/event_sink.h"
#include "base/json.h"
#include "fuzz_input.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::fuzz {

class NullEventSink : public EventSink {
 public:
  void Emit(std::string_view, const json&) override {}
};

// `prepare` runs on the bridge's folder (base/phone_bridge) before the service starts, so that
// a harness can lay down the files the service reads when it starts.
struct FuzzBridge {
  NullEventSink sink;
  std::unique_ptr<phone_bridge::PhoneBridgeService> service;
  std::string base;
  std::string receiveDir;

  template <class Prepare>
  explicit FuzzBridge(Prepare prepare) {
    base = FreshDir("bridge");
    receiveDir = base + "/received";
    std::filesystem::create_directories(base + "/phone_bridge");
    json config = {{"enabled", false}, {"receiveDir", receiveDir}};
    WriteScratchFile("bridge/phone_bridge/config.json", config.dump());
    prepare(base + "/phone_bridge");
    phone_bridge::PhoneBridgeOptions options;
    options.listInterfaces = []() -> Result<std::vector<phone_bridge::NetInterface>> {
      return std::vector<phone_bridge::NetInterface>{};
    };
    options.preferredHost = [] { return std::string(); };
    options.listenAddress = "127.0.0.1";
    options.discoveryPort = 0;
    service = phone_bridge::NewPhoneBridgeService(base, &sink, options);
  }
  FuzzBridge() : FuzzBridge([](const std::string&) {}) {}
  ~FuzzBridge() { (void)service->Close(); }
};

}  // namespace quarnel::fuzz
