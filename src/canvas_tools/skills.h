// Skill names, ids and the install record of the global skills ("skill_registry.json" in the
// Canvas root). Scanning the skill folders and changing skills build on these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "canvas_model/types.h"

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

// ---- Skill records, folders and lists ----

using canvas::CanvasProjectSkill;

inline constexpr const char* kCanvasGlobalSkillsFolder = "global_skills";
inline constexpr const char* kCanvasSkillRegistryFile = "skill_registry.json";
inline constexpr const char* kCanvasProjectSkillPrefix = "skills";
inline constexpr const char* kCanvasGlobalSkillPrefix = "@global-skills";

struct parsedCanvasSkillID {
  std::string scope;  // empty when the id has no ":"
  std::string name;
  bool ok = false;
};
// A blank id gives nothing; an id without ":" gives its sanitised self as name (not ok);
// otherwise the normalised scope before the first ":" and the sanitised rest (ok).
parsedCanvasSkillID parseCanvasSkillID(std::string_view id);

// The registry key of a skill folder: its base name, trimmed and lower-cased.
std::string canvasSkillRegistryKey(std::string_view folder);
// The project's "skills" folder under its trimmed root path; empty for a blank root path.
std::string canvasSkillRootPath(std::string_view rootPath);

// The summary from a SKILL.md: the first "description:" line (any case, quotes removed),
// else the first heading without its "#" marks; empty when neither or unreadable.
std::string skillSummaryFromFile(const std::string& path);
// When the skill arrived: the folder's modification time, else its SKILL.md's, else now;
// RFC 3339 in local time without fractions.
std::string canvasSkillImportedAt(const std::string& folder, SystemTime now);

// Earlier skill records by every key they may be found under (id, directory, skill path,
// and the forms worked out from the name).
using canvasSkillLookup = std::map<std::string, CanvasProjectSkill>;
void registerCanvasSkillLookup(canvasSkillLookup& lookup, const CanvasProjectSkill& skill);
// Tries the id, the directory, the skill path and, for the project scope, the bare name.
std::optional<CanvasProjectSkill> findExistingCanvasSkill(const canvasSkillLookup& lookup, std::string_view scope,
                                                          std::string_view id, std::string_view directory,
                                                          std::string_view skillPath, std::string_view name);
// The skill with the entry's source, market id, names, version, times, sequence and hash;
// importedAt follows a non-blank installedAt.
CanvasProjectSkill applyCanvasSkillRegistryEntry(CanvasProjectSkill skill, const canvasSkillRegistryEntry& entry);

// The skills in a folder: every sub-folder (not a link) whose sanitised name holds a
// "SKILL.md", in name order; earlier records in the lookup give selection, name and import
// time. A missing folder gives an empty list; one that cannot be listed fails.
Result<std::vector<CanvasProjectSkill>> listCanvasSkillsFromRoot(const std::string& folder, std::string_view scope,
                                                                const canvasSkillLookup* lookup, SystemTime now);
// The same with every failure giving an empty list.
std::vector<CanvasProjectSkill> scanCanvasSkillsFromRoot(const std::string& folder, std::string_view scope,
                                                         const canvasSkillLookup* lookup, SystemTime now);

// Global skills before project skills; then higher install sequence, later import time
// (text order), lower-cased name.
void sortCanvasProjectSkills(std::vector<CanvasProjectSkill>& skills);

}  // namespace quarnel::canvas_tools
