// Skill names, ids and the install record of the global skills ("skill_registry.json" in the
// Canvas root). Scanning the skill folders and changing skills build on these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::canvas_tools {

// "global" when the trimmed, lower-cased scope is "global", else "project".
std::string normalizeCanvasSkillScope(std::string_view scope);
// Trimmed; every run of characters other than ASCII letters, digits, ".", "_" and "-" becomes
// one "_"; leading and trailing ".", "_" and "-" go; an empty result is "imported_skill".
std::string sanitizeCanvasSkillName(std::string_view name);
// The normalised scope, ":" and the sanitised name.
std::string canvasSkillID(std::string_view scope, std::string_view name);

// One installed global skill, keyed in the registry by its folder's trimmed, lower-cased name.
struct canvasSkillRegistryEntry {
  std::string directory;      // always
  std::string source;         // always
  std::string marketSkillId;  // omit
  std::string displayName;    // omit
  std::string version;        // omit
  std::string installedAt;    // always
  std::string updatedAt;      // omit
  uint64_t installSequence = 0;  // always
  std::string packageSha256;     // omit
};

struct canvasSkillRegistry {
  int schemaVersion = 1;
  uint64_t nextInstallSequence = 0;
  std::map<std::string, canvasSkillRegistryEntry> skills;
};

void to_json(ordered_json& j, const canvasSkillRegistryEntry& v);
void from_json(const json& j, canvasSkillRegistryEntry& v);
void to_json(ordered_json& j, const canvasSkillRegistry& v);
void from_json(const json& j, canvasSkillRegistry& v);

// Reads "skill_registry.json" of the Canvas root: a missing file gives the empty registry;
// a schema version below 1 becomes 1 and the next install sequence is raised to the largest
// installSequence of the entries. Any other failure reads "读取全局 Skill 安装档案失败: <cause>".
Result<canvasSkillRegistry> readCanvasSkillRegistry(const std::string& canvasRoot);

}  // namespace quarnel::canvas_tools
