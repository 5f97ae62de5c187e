/*
 * Builds a JSON description of what a command may do at a permission level and which toolchains it
 * can find. The level is reduced to one question, full access or not, and that answer selects the
 * paired values. The first overload supplies a lookup through the executable resolver and hands
 * over to the second, which takes any lookup and so can run without the real one.
 */
#include "commands/capability.h"

#include "commands/environment.h"
#include "commands/runtime_error.h"

namespace quarnel::commands {

// The lookup captures its arguments by reference, which works because it is used only during this
// call.
commandRuntimeCapability commandRuntimeCapabilitySummary(const std::string& rootPath, int level) {
  return commandRuntimeCapabilitySummary(rootPath, level, [&](std::string_view name) {
    return resolveCommandRuntimeExecutableForPermission(rootPath, name, level).has_value();
  });
}

commandRuntimeCapability commandRuntimeCapabilitySummary(const std::string&, int level,
                                                         const std::function<bool(std::string_view)>& available) {
  // Each level that does not normalize to full access gets the restricted values.
  const bool full = normalizeCommandPermissionLevel(level) == kPermissionFullAccess;
  ordered_json direct;
  direct["pathPolicy"] = full ? "current_user_path" : "deterministic";
  direct["environment"] = full ? "current_user_environment" : "minimal_task_environment";
  direct["filesystemScope"] = full ? "host" : "canvas";
  direct["homeReadWrite"] = full;
  direct["home"] = ordered_json{{"read", full}, {"write", full}};
  direct["homeEnvironment"] = full ? "current_user_home" : "task_isolated";
  direct["network"] = full ? "allowed" : "loopback_only";
  direct["foregroundTimeout"] = "15m_max";
  direct["backgroundProcessTool"] = "a_runtime_process";
  direct["backgroundProcessToolCanonical"] = "start_runtime_process";
  direct["backgroundProcessToolAliases"] = ordered_json::array({"a_runtime_process"});
  direct["backgroundProcessOperations"] = ordered_json::array({"start", "get", "list", "read_logs", "stop"});
  direct["sandbox"] = full ? "host" : "sandbox_exec_required";
  direct["processTreeCleanup"] = "graceful_then_force";
  direct["hostCredentialsInherited"] = full;

  commandRuntimeCapability out;
  out.summary["direct"] = std::move(direct);
  out.summary["rootAliases"] = full ? ordered_json::array({"canvas", "home", "host"}) : ordered_json::array({"canvas"});
  out.toolchains = ordered_json::object();
  // The lookup runs once per listed name; a tool that is not found stays in the result with
  // available set to false.
  for (const char* name : kCommandRuntimeToolchains) {
    out.toolchains[name] = ordered_json{{"available", available(name)},
                                        {"source", "canvas_node_modules_then_managed_then_platform"}};
  }
  return out;
}

}  // namespace quarnel::commands
