/*
 * Turns skill scopes and names into ids and converts the install registry between its structs and
 * JSON. On reading, readCanvasSkillRegistry parses the file into a default registry, and the
 * from_json overloads overwrite only fields whose key is present and not null; the schema version
 * and sequence counter are then normalised. On writing, the to_json overloads build ordered
 * objects and leave out optional strings that are empty, which read back as empty.
 */
#include "canvas_tools/canvas_skills.h"

#include <stdexcept>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::canvas_tools {

namespace {

bool skillNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool skillNameEdge(char c) { return c == '.' || c == '_' || c == '-'; }

// Leaves out untouched when the key is missing or null, so defaults such as schemaVersion 1
// survive. A value of the wrong type throws from get_to.
template <class V>
void readKey(const json& j, const char* key, V& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// Without this check an array or a string would pass as a record with only defaults, because find
// on a non-object finds nothing.
void requireObject(const json& j, const char* record) {
  if (!j.is_object()) throw std::invalid_argument(std::string("json: cannot read ") + j.type_name() + " into " + record);
}

}  // namespace

std::string normalizeCanvasSkillScope(std::string_view scope) {
  return ToLower(TrimSpace(scope)) == "global" ? "global" : "project";
}

std::string sanitizeCanvasSkillName(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  std::string out;
  bool inRun = false;
  for (char c : trimmed) {
    if (skillNameChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      // Only the first character of a run adds "_", so "my  skill" gives "my_skill". A multi-byte
      // UTF-8 character is a run of foreign bytes and also ends as one "_".
      out.push_back('_');
      inRun = true;
    }
  }
  // Trimming comes after the replacement so that underscores made from edge characters go too:
  // "(demo)" becomes "_demo_", then "demo". A name like ".." ends empty and takes the fallback.
  size_t begin = 0;
  size_t end = out.size();
  while (begin < end && skillNameEdge(out[begin])) ++begin;
  while (end > begin && skillNameEdge(out[end - 1])) --end;
  out = out.substr(begin, end - begin);
  return out.empty() ? "imported_skill" : out;
}

// " Global " and "My Skill" give "global:My_Skill": the name keeps its case. Different names can
// share an id, as "a b" and "a/b" both do.
std::string canvasSkillID(std::string_view scope, std::string_view name) {
  return normalizeCanvasSkillScope(scope) + ":" + sanitizeCanvasSkillName(name);
}

void to_json(ordered_json& j, const canvasSkillRegistryEntry& v) {
  j = ordered_json::object();
  j["directory"] = v.directory;
  j["source"] = v.source;
  if (!v.marketSkillId.empty()) j["marketSkillId"] = v.marketSkillId;
  if (!v.displayName.empty()) j["displayName"] = v.displayName;
  if (!v.version.empty()) j["version"] = v.version;
  j["installedAt"] = v.installedAt;
  if (!v.updatedAt.empty()) j["updatedAt"] = v.updatedAt;
  j["installSequence"] = v.installSequence;
  if (!v.packageSha256.empty()) j["packageSha256"] = v.packageSha256;
}

void from_json(const json& j, canvasSkillRegistryEntry& v) {
  requireObject(j, "canvasSkillRegistryEntry");
  readKey(j, "directory", v.directory);
  readKey(j, "source", v.source);
  readKey(j, "marketSkillId", v.marketSkillId);
  readKey(j, "displayName", v.displayName);
  readKey(j, "version", v.version);
  readKey(j, "installedAt", v.installedAt);
  readKey(j, "updatedAt", v.updatedAt);
  readKey(j, "installSequence", v.installSequence);
  readKey(j, "packageSha256", v.packageSha256);
}

void to_json(ordered_json& j, const canvasSkillRegistry& v) {
  j = ordered_json::object();
  j["schemaVersion"] = v.schemaVersion;
  j["nextInstallSequence"] = v.nextInstallSequence;
  j["skills"] = ordered_json::object();
  for (const auto& [key, entry] : v.skills) j["skills"][key] = entry;
}

void from_json(const json& j, canvasSkillRegistry& v) {
  requireObject(j, "canvasSkillRegistry");
  readKey(j, "schemaVersion", v.schemaVersion);
  readKey(j, "nextInstallSequence", v.nextInstallSequence);
  readKey(j, "skills", v.skills);
}

Result<canvasSkillRegistry> readCanvasSkillRegistry(const std::string& canvasRoot) {
  canvasSkillRegistry registry;
  auto st = ReadJSONFile(path::Join({canvasRoot, "skill_registry.json"}), registry);
  if (!st) {
    if (st.error().IsNotExist()) return canvasSkillRegistry{};
    return Fail(Error::Wrap("读取全局 Skill 安装档案失败: ", st.error()));
  }
  if (registry.schemaVersion <= 0) registry.schemaVersion = 1;
  // Keeps the counter from lying below a recorded sequence: with 3 stored and an entry at 7 it
  // becomes 7, while a stored 9 stays 9.
  for (const auto& [key, entry] : registry.skills) {
    if (entry.installSequence > registry.nextInstallSequence) {
      registry.nextInstallSequence = entry.installSequence;
    }
  }
  return registry;
}

}  // namespace quarnel::canvas_tools
