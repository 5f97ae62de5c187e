// What an SSH connector instance lets agents touch below the full-server level: the allowed
// remote directories with their one-line descriptions, the allowed applications of process
// managers and the allowed system services. Pure rules, shared by instance creation,
// configuration and session start.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_instance.h"

namespace quarnel::connectors {

struct canvasSSHScopes {
  std::vector<std::string> paths;
  std::vector<std::string> apps;
  std::vector<std::string> services;
};

// Normalises the three lists in order (paths, apps, services); the first failing entry ends
// it with its message. Paths: trimmed, blanks and repeats dropped, absolute and single-line,
// cleaned lexically, repeats dropped again. Apps: "<manager>:<name>" with manager docker,
// podman, pm2 or supervisorctl. Services: a trailing ".service" dropped, a valid name.
Result<canvasSSHScopes> normalizeCanvasSSHScopes(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& apps,
                                                 const std::vector<std::string>& services);

// True when the allowed paths, apps and services are equal element by element, in order
// (descriptions are not compared).
bool canvasSSHScopesEqual(const canvasConnectorPersistedInstance& a, const canvasConnectorPersistedInstance& b);

// The descriptions of the (normalised) allowed paths: keys cleaned, entries for other paths
// and blank texts dropped; a text over 160 characters or not on one line fails the call.
Result<std::map<std::string, std::string>> normalizeCanvasSSHPathDescriptions(
    const std::vector<std::string>& allowedPaths, const std::map<std::string, std::string>& descriptions);

// An ASCII letter or digit, then letters, digits, "_", ".", "@", ":" and "-"; "all" in any
// case, "." and ".." refused.
bool canvasSSHValidApplicationTarget(std::string_view name);

// The input schema of the application tools; with `withAction` the start/stop/restart action.
ordered_json canvasSSHApplicationSchema(bool withAction);

}  // namespace quarnel::connectors
