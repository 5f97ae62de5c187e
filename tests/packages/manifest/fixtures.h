// Small manifests the manifest tests start from, as JSON values a case then edits.
#pragma once

#include <string>

#include "base/json.h"
#include "packages/manifest/validate.h"

namespace quarnel::packages::testing {

// A valid app that runs one local command.
inline json commandApp() {
  return json{{"schemaVersion", 1},
              {"appId", "demo.app"},
              {"name", "Demo"},
              {"version", "1.0.0"},
              {"entry", "index.html"},
              {"commands", {{"run", {{"executable", "python3"}, {"baseArgs", {"main.py"}}}}}}};
}

// A valid web app: a Python backend, no commands.
inline json webApp() {
  json j = commandApp();
  j.erase("commands");
  j["minQuarnelVersion"] = "1.8.0";
  j["runtime"] = {{"web", {{"executable", "python3"}, {"args", {"server.py"}}}}};
  return j;
}

// A valid remote website.
inline json remoteApp() {
  return json{{"schemaVersion", 1},
              {"appId", "demo.site"},
              {"name", "Site"},
              {"version", "1.0.0"},
              {"minQuarnelVersion", "1.7.9"},
              {"runtime", {{"remoteWeb", {{"url", "https://example.com/app"}}}}},
              {"permissions", {"web.network"}}};
}

// ParseManifest's error text for the JSON, "" when the manifest is accepted.
inline std::string parseError(const json& j) {
  auto m = ParseManifest(j.dump());
  return m ? std::string() : m.error().text();
}

}  // namespace quarnel::packages::testing
