// The tools of an SSH connector instance: the catalogue per access level with the exact
// descriptions and input schemas, and the list an instance publishes with notes that show its
// allowed paths, applications and services. Pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_instance.h"
#include "connectors/connector_tools.h"

namespace quarnel::connectors {

// The tools the level (normalised first) offers, sorted by name in ascending byte order:
// 7 at "read_only", 14 at "file_management", 15 at "application_management", 16 at
// "full_server_access". Descriptions without scope notes.
CanvasConnectorToolList canvasSSHConnectorTools(std::string_view accessLevel);

// A list as a "%q" placeholder writes it: each entry quoted, separated by one space, inside
// square brackets ("[]" when empty).
std::string canvasSSHQuotedList(const std::vector<std::string>& entries);

}  // namespace quarnel::connectors
