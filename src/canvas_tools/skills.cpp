/*
 * Names, lists and looks up skills, which are folders holding a SKILL.md, under a global or a
 * project scope. Raw names and scopes go through the normalising helpers first, so ids and lookup
 * keys built in different places compare equal. listCanvasSkillsFromRoot turns a folder into
 * records and, given a lookup filled by registerCanvasSkillLookup, carries over selection, name
 * and import time. The install registry is read separately and merged into a record by
 * applyCanvasSkillRegistryEntry. sortCanvasProjectSkills orders by the merged values, so it has to
 * run after that merge.
 */
#include "canvas_tools/skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::canvas_tools {

namespace {

// Plain ranges keep the test independent of the locale, and each byte of a non-ASCII UTF-8
// character fails it.
bool skillNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool skillNameEdge(char c) { return c == '.' || c == '_' || c == '-'; }

// An absent or null key leaves out untouched, so the defaults of the struct stand; a value of the
// wrong type makes get_to throw.
template <class V>
void readKey(const json& j, const char* key, V& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// Calling find on a JSON value that is not an object gives end, so without this check an array
// would read as a record full of defaults instead of failing.
void requireObject(const json& j, const char* record) {
  if (!j.is_object()) throw std::invalid_argument(std::string("json: cannot read ") + j.type_name() + " into " + record);
}

}  // namespace

std::string normalizeCanvasSkillScope(std::string_view scope) {
  return ToLower(TrimSpace(scope)) == "global" ? "global" : "project";
}

// For example " .My Skill (v2)! " is trimmed, becomes ".My_Skill_v2_" in the loop and leaves as
// "My_Skill_v2". Sanitising a result again gives the same text, so callers may pass names that are
// already clean.
std::string sanitizeCanvasSkillName(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  std::string out;
  bool inRun = false;
  for (char c : trimmed) {
    if (skillNameChar(c)) {
      out.push_back(c);
      // A literal underscore ends the run too, so "a _b" becomes "a__b": only replaced characters
      // collapse.
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  // The edges go after the replacement, since a replaced first or last character leaves an
  // underscore there. It also keeps "." and ".." from coming out as folder names; both end as
  // "imported_skill".
  size_t begin = 0;
  size_t end = out.size();
  while (begin < end && skillNameEdge(out[begin])) ++begin;
  while (end > begin && skillNameEdge(out[end - 1])) --end;
  out = out.substr(begin, end - begin);
  return out.empty() ? "imported_skill" : out;
}

// Neither part can contain a colon of its own, so parseCanvasSkillID splits the id back into the
// same scope and name.
std::string canvasSkillID(std::string_view scope, std::string_view name) {
  return normalizeCanvasSkillScope(scope) + ":" + sanitizeCanvasSkillName(name);
}

void to_json(ordered_json& j, const canvasSkillRegistryEntry& v) {
  j = ordered_json::object();
  j["directory"] = v.directory;
  j["source"] = v.source;
  // Reading leaves an omitted key at its empty default, so writing and reading an entry gives the
  // same values.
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
  for (const auto& [key, entry] : registry.skills) {
    // With a stored counter of 3 and entries numbered 5 and 2, the counter ends at 5, not 6; it
    // never drops below a number already recorded.
    if (entry.installSequence > registry.nextInstallSequence) {
      registry.nextInstallSequence = entry.installSequence;
    }
  }
  return registry;
}

// ---- Skill records, folders and lists ----

parsedCanvasSkillID parseCanvasSkillID(std::string_view id) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) return {};
  const size_t colon = trimmed.find(':');
  if (colon == std::string::npos) return {"", sanitizeCanvasSkillName(trimmed), false};
  // Only the first colon splits: "a:b:c" gives the scope "project", because "a" is not "global",
  // and the name "b_c".
  return {normalizeCanvasSkillScope(trimmed.substr(0, colon)), sanitizeCanvasSkillName(trimmed.substr(colon + 1)), true};
}

std::string canvasSkillRegistryKey(std::string_view folder) { return ToLower(TrimSpace(path::Base(folder))); }

std::string canvasSkillRootPath(std::string_view rootPath) {
  const std::string root = TrimSpace(rootPath);
  // Joining a blank root would otherwise give a path not tied to any project.
  if (root.empty()) return "";
  return path::Join({root, kCanvasProjectSkillPrefix});
}

// The whole file is searched for a description before any heading is considered, so a description
// below the first heading still wins.
std::string skillSummaryFromFile(const std::string& file) {
  auto content = ReadFile(file);
  if (!content) return "";
  const std::vector<std::string> lines = Split(*content, "\n");
  for (const auto& line : lines) {
    const std::string trimmed = TrimSpace(line);
    if (trimmed.size() >= 12 && ToLower(trimmed.substr(0, 12)) == "description:") {
      std::string rest = TrimSpace(trimmed.substr(12));
      size_t begin = rest.find_first_not_of("\"'");
      // A description that is present but blank or only quotes ends the search with an empty
      // summary; the heading is not used instead.
      if (begin == std::string::npos) return "";
      size_t end = rest.find_last_not_of("\"'");
      return rest.substr(begin, end - begin + 1);
    }
  }
  for (const auto& line : lines) {
    const std::string trimmed = TrimSpace(line);
    if (!HasPrefix(trimmed, "#")) continue;
    const size_t begin = trimmed.find_first_not_of('#');
    if (begin == std::string::npos) return "";
    return TrimSpace(trimmed.substr(begin));
  }
  return "";
}

namespace {

// The modification time of the path itself (links not followed), if it can be read.
std::optional<SystemTime> modTime(const std::string& p, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A later skill replaces an earlier one under the same key, so the order of registration decides
// ties. Blank keys are dropped, as they would match unrelated records.
void addLookupKey(canvasSkillLookup& lookup, std::string_view key, const CanvasProjectSkill& skill) {
  const std::string trimmed = TrimSpace(key);
  if (!trimmed.empty()) lookup[trimmed] = skill;
}

std::string skillPrefix(std::string_view scope) {
  return normalizeCanvasSkillScope(scope) == "global" ? kCanvasGlobalSkillPrefix : kCanvasProjectSkillPrefix;
}

}  // namespace

std::string canvasSkillImportedAt(const std::string& folder, SystemTime now) {
  if (auto t = modTime(folder, false)) return FormatRFC3339(*t);
  if (auto t = modTime(path::Join({folder, "SKILL.md"}), true)) return FormatRFC3339(*t);
  return FormatRFC3339(now);
}

// Files the skill under its stored keys and under keys rebuilt from its folder name. A project
// skill with directory "/skills/Icon Set/" is also found as "project:Icon_Set", "skills/Icon_Set",
// "skills/Icon_Set/SKILL.md" and "Icon_Set".
void registerCanvasSkillLookup(canvasSkillLookup& lookup, const CanvasProjectSkill& skill) {
  addLookupKey(lookup, skill.id, skill);
  addLookupKey(lookup, skill.directory, skill);
  addLookupKey(lookup, skill.skillPath, skill);

  std::string scope = normalizeCanvasSkillScope(skill.scope);
  std::string name;
  std::string dir = TrimSpace(skill.directory);
  const size_t first = dir.find_first_not_of('/');
  const size_t last = dir.find_last_not_of('/');
  dir = first == std::string::npos ? "" : dir.substr(first, last - first + 1);
  std::string base = dir.empty() ? "" : path::Base(dir);
  // Without a usable folder name the id supplies the name, and its scope overrides the record's
  // own scope if the id has a colon.
  if (base.empty() || base == ".") {
    parsedCanvasSkillID parsed = parseCanvasSkillID(skill.id);
    if (parsed.ok) scope = parsed.scope;
    name = parsed.name;
  } else {
    name = sanitizeCanvasSkillName(base);
  }
  if (name.empty()) return;
  const std::string prefix = skillPrefix(scope);
  addLookupKey(lookup, canvasSkillID(scope, name), skill);
  addLookupKey(lookup, path::Join({prefix, name}), skill);
  addLookupKey(lookup, path::Join({prefix, name, "SKILL.md"}), skill);
  // Global skills get no bare-name key, so they cannot displace a project skill of the same name;
  // findExistingCanvasSkill tries the bare name under the same condition.
  if (scope == "project") addLookupKey(lookup, name, skill);
}

std::optional<CanvasProjectSkill> findExistingCanvasSkill(const canvasSkillLookup& lookup, std::string_view scope,
                                                          std::string_view id, std::string_view directory,
                                                          std::string_view skillPath, std::string_view name) {
  std::vector<std::string> keys = {TrimSpace(id), TrimSpace(directory), TrimSpace(skillPath)};
  if (normalizeCanvasSkillScope(scope) == "project" && !TrimSpace(name).empty()) keys.push_back(TrimSpace(name));
  for (const auto& key : keys) {
    if (key.empty()) continue;
    if (auto it = lookup.find(key); it != lookup.end()) return it->second;
  }
  return std::nullopt;
}

// Blank entry fields overwrite the skill's values as well. The id, name, scope, directory and
// selection stay as they were.
CanvasProjectSkill applyCanvasSkillRegistryEntry(CanvasProjectSkill skill, const canvasSkillRegistryEntry& entry) {
  skill.source = TrimSpace(entry.source);
  skill.marketSkillId = TrimSpace(entry.marketSkillId);
  skill.displayName = TrimSpace(entry.displayName);
  skill.version = TrimSpace(entry.version);
  skill.installedAt = TrimSpace(entry.installedAt);
  skill.updatedAt = TrimSpace(entry.updatedAt);
  skill.installSequence = entry.installSequence;
  skill.packageSha256 = TrimSpace(entry.packageSha256);
  if (!skill.installedAt.empty()) skill.importedAt = skill.installedAt;
  return skill;
}

Result<std::vector<CanvasProjectSkill>> listCanvasSkillsFromRoot(const std::string& folder, std::string_view scope,
                                                                const canvasSkillLookup* lookup, SystemTime now) {
  namespace fs = std::filesystem;
  std::vector<CanvasProjectSkill> skills;
  if (TrimSpace(folder).empty()) return skills;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return skills;
    return Fail(Error::System("open", folder, ec.value()));
  }
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end iterator, which stops the loop; the check
  // of ec after the loop is what reports that failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::System("readdirent", folder, ec.value()));
    std::error_code statErr;
    // symlink_status looks at the link itself, so a link to a folder is not listed. An entry whose
    // status cannot be read is skipped.
    if (fs::is_directory(it->symlink_status(statErr)) && !statErr) names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Error::System("readdirent", folder, ec.value()));
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());

  const std::string normalizedScope = normalizeCanvasSkillScope(scope);
  const std::string prefix = skillPrefix(normalizedScope);
  for (const auto& entryName : names) {
    const std::string name = sanitizeCanvasSkillName(entryName);
    const std::string skillFile = path::Join({folder, name, "SKILL.md"});
    if (!fileExists(skillFile)) continue;
    CanvasProjectSkill skill;
    skill.id = canvasSkillID(normalizedScope, name);
    skill.scope = normalizedScope;
    skill.name = name;
    // This is a logical path built on the scope's prefix, such as "@global-skills/name", and not
    // the place on disk given by folder.
    skill.directory = prefix + "/" + name;
    skill.skillPath = skill.directory + "/SKILL.md";
    skill.summary = skillSummaryFromFile(skillFile);
    skill.importedAt = canvasSkillImportedAt(path::Join({folder, entryName}), now);
    if (lookup != nullptr) {
      if (auto earlier = findExistingCanvasSkill(*lookup, normalizedScope, skill.id, skill.directory,
                                                 skill.skillPath, skill.name)) {
        // Selection is taken over even when false, while a blank earlier name or import time
        // leaves the fresh value in place.
        skill.selected = earlier->selected;
        if (!TrimSpace(earlier->name).empty()) skill.name = earlier->name;
        if (!TrimSpace(earlier->importedAt).empty()) skill.importedAt = earlier->importedAt;
      }
    }
    skills.push_back(std::move(skill));
  }
  return skills;
}

std::vector<CanvasProjectSkill> scanCanvasSkillsFromRoot(const std::string& folder, std::string_view scope,
                                                         const canvasSkillLookup* lookup, SystemTime now) {
  auto skills = listCanvasSkillsFromRoot(folder, scope, lookup, now);
  return skills ? std::move(*skills) : std::vector<CanvasProjectSkill>{};
}

void sortCanvasProjectSkills(std::vector<CanvasProjectSkill>& skills) {
  // Records equal on every criterion keep their incoming order. The sequence is compared before
  // the time, so a skill with sequence 5 comes before a newer one of the same scope with sequence
  // 0.
  std::stable_sort(skills.begin(), skills.end(), [](const CanvasProjectSkill& a, const CanvasProjectSkill& b) {
    const bool ga = a.scope == "global";
    const bool gb = b.scope == "global";
    if (ga != gb) return ga;
    if (a.installSequence != b.installSequence) return a.installSequence > b.installSequence;
    if (a.importedAt != b.importedAt) return a.importedAt > b.importedAt;
    return ToLower(a.name) < ToLower(b.name);
  });
}

}  // namespace quarnel::canvas_tools
