// The skill registry of the Canvas (the install record of the global skills) and the skill
// lists: the global list, kept as a cache in step with the registry, and the list of a canvas
// (its own skills and the global ones, with the user's selection kept). Part of CanvasSkills
// (canvas/service/skills.h).
#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/skills.h"

namespace quarnel::canvas {

using canvas_tools::canvasSkillRegistryEntry;
using canvas_tools::canvasSkillRegistryKey;

// Keeps three views of the global skills in agreement: the folder on disk, the registry and an
// in-memory list. A scan lists the folder, applies registry entries to the skills it finds,
// registers new folders, drops entries whose folder is gone and caches the sorted result. A canvas
// list joins those globals with the skills in the project's own folder and carries over the user's
// earlier choices. The registry is guarded by the core's state mutex, which callers of the Locked
// methods must already hold.
CanvasSkills::CanvasSkills(CanvasService& canvas) : canvas_(canvas) {}

Status CanvasSkills::loadSkillRegistry() {
  // Read before the lock is taken, so the disk does not hold up other users of the state. On
  // failure the registry in memory stays as it was.
  auto registry = canvas_tools::readCanvasSkillRegistry(canvas_.rootDir());
  if (!registry) return Fail(registry.error());
  std::unique_lock lock(canvas_.core().stateMutex());
  skillRegistry_ = std::move(*registry);
  return Ok();
}

// Returns a copy, so the caller can use it after the lock is released.
canvas_tools::canvasSkillRegistry CanvasSkills::skillRegistry() const {
  std::shared_lock lock(canvas_.core().stateMutex());
  return skillRegistry_;
}

Status CanvasSkills::saveSkillRegistryLocked() {
  skillRegistry_.schemaVersion = 1;
  ordered_json encoded = skillRegistry_;
  return writeJSONFileAtomic(path::Join({canvas_.rootDir(), canvas_tools::kCanvasSkillRegistryFile}), encoded);
}

Status CanvasSkills::registerGlobalSkillLocked(const std::string& folder, std::string_view source,
                                               std::string_view marketSkillID, std::string_view displayName,
                                               std::string_view version, std::string_view packageSHA256,
                                               bool keepSequence) {
  const std::string key = canvasSkillRegistryKey(folder);
  // Such a key names no folder of its own, so an entry under it could not be matched to a skill.
  if (key.empty() || key == ".") return Fail("Skill 安装目录无效");
  const std::string now = FormatRFC3339NanoUTC(canvas_.clock().Now());
  canvasSkillRegistryEntry entry;
  auto existing = skillRegistry_.skills.find(key);
  // Starting from the stored entry keeps its sequence and install time when they are not renewed
  // below.
  if (existing != skillRegistry_.skills.end()) entry = existing->second;
  // An unknown key gets a number even with keepSequence. If the counter stands at 7 and the entry
  // has 3, keepSequence leaves 3; without it the entry gets 8 and moves to the front of the global
  // list.
  if (existing == skillRegistry_.skills.end() || !keepSequence) {
    entry.installSequence = ++skillRegistry_.nextInstallSequence;
    entry.installedAt = now;
  }
  // Covers a kept entry that was stored without an install time.
  if (TrimSpace(entry.installedAt).empty()) entry.installedAt = now;
  entry.directory = path::Base(folder);
  entry.source = firstNonEmptyString({TrimSpace(source), "local"});
  entry.marketSkillId = TrimSpace(marketSkillID);
  entry.displayName = TrimSpace(displayName);
  entry.version = TrimSpace(version);
  entry.updatedAt = now;
  // Lower-cased so that one hash written in either case is stored as the same text.
  entry.packageSha256 = ToLower(TrimSpace(packageSHA256));
  skillRegistry_.skills[key] = std::move(entry);
  return saveSkillRegistryLocked();
}

std::vector<CanvasProjectSkill> CanvasSkills::scanGlobalSkillsLocked() {
  // Once a scan has succeeded, later calls get a copy of the cached list and do not look at the
  // disk.
  if (globalSkillsLoaded_) return globalSkillsCache_;
  const SystemTime now = canvas_.clock().Now();
  auto listed = canvas_tools::listCanvasSkillsFromRoot(
      path::Join({canvas_.rootDir(), canvas_tools::kCanvasGlobalSkillsFolder}), "global", nullptr, now);
  if (!listed) {
    // The folder is there but cannot be read. Without a listing nothing tells which skills
    // are gone, so every registry entry (market ids, install sequences, hashes) is kept, the
    // list is empty as for any unreadable skill folder, and the cache stays invalid so the
    // next call looks again.
    return {};
  }

  std::vector<CanvasProjectSkill> skills = std::move(*listed);
  std::set<std::string> seen;
  std::vector<size_t> unregistered;
  bool changed = false;
  for (size_t i = 0; i < skills.size(); ++i) {
    const std::string key = canvasSkillRegistryKey(skills[i].directory);
    seen.insert(key);
    if (auto entry = skillRegistry_.skills.find(key); entry != skillRegistry_.skills.end()) {
      skills[i] = canvas_tools::applyCanvasSkillRegistryEntry(std::move(skills[i]), entry->second);
    } else {
      unregistered.push_back(i);
    }
  }
  // Numbers are given in import order, oldest first, because the final sort puts the highest
  // number on top. With the counter at 4, skills imported in January and February get 5 and 6, and
  // February's is listed first.
  std::stable_sort(unregistered.begin(), unregistered.end(), [&](size_t a, size_t b) {
    if (skills[a].importedAt != skills[b].importedAt) return skills[a].importedAt < skills[b].importedAt;
    return ToLower(skills[a].name) < ToLower(skills[b].name);
  });
  for (size_t i : unregistered) {
    CanvasProjectSkill& skill = skills[i];
    canvasSkillRegistryEntry entry;
    entry.installSequence = ++skillRegistry_.nextInstallSequence;
    entry.directory = path::Base(skill.directory);
    entry.source = "local";
    entry.displayName = skill.name;
    // The skill's own import time is kept as its install time; the scan time stands in only when
    // it is blank.
    entry.installedAt = firstNonEmptyString({TrimSpace(skill.importedAt), FormatRFC3339NanoUTC(now)});
    entry.updatedAt = entry.installedAt;
    skill = canvas_tools::applyCanvasSkillRegistryEntry(std::move(skill), entry);
    skillRegistry_.skills[canvasSkillRegistryKey(skill.directory)] = std::move(entry);
    changed = true;
  }
  // `|=` always runs the erase, where `||` would skip it once something was registered. New
  // entries survive, since the first loop put their keys in `seen`.
  changed |= std::erase_if(skillRegistry_.skills, [&](const auto& item) { return !seen.contains(item.first); }) > 0;
  if (changed) (void)saveSkillRegistryLocked();  // written again with the next save

  std::stable_sort(skills.begin(), skills.end(), [](const CanvasProjectSkill& a, const CanvasProjectSkill& b) {
    if (a.installSequence != b.installSequence) return a.installSequence > b.installSequence;
    return ToLower(a.name) < ToLower(b.name);
  });
  globalSkillsCache_ = skills;
  globalSkillsLoaded_ = true;
  return skills;
}

// No value means that no scan has succeeded yet, which differs from an empty list. This never
// reads the disk.
std::optional<std::vector<CanvasProjectSkill>> CanvasSkills::cachedGlobalSkillsLocked() const {
  if (!globalSkillsLoaded_) return std::nullopt;
  return globalSkillsCache_;
}

std::vector<CanvasProjectSkill> CanvasSkills::scanProjectSkillsLocked(const CanvasProject& project) {
  return projectSkillsWithGlobals(project, scanGlobalSkillsLocked());
}

std::vector<CanvasProjectSkill> CanvasSkills::projectSkillsWithGlobals(const CanvasProject& project,
                                                                       std::vector<CanvasProjectSkill> globals) const {
  canvas_tools::canvasSkillLookup lookup;
  // The project's previous skills are indexed first, so that both the globals and the folder scan
  // below can find their earlier state.
  for (const auto& skill : project.skills) canvas_tools::registerCanvasSkillLookup(lookup, skill);

  for (auto& skill : globals) {
    auto earlier = canvas_tools::findExistingCanvasSkill(lookup, "global", skill.id, skill.directory,
                                                         skill.skillPath, skill.name);
    // A global skill this canvas has not listed before keeps the values from the global scan.
    if (!earlier) continue;
    skill.selected = earlier->selected;
    // A non-blank name or import time from the earlier entry wins over the registry's; a blank one
    // must not erase what the scan found.
    if (!TrimSpace(earlier->name).empty()) skill.name = earlier->name;
    if (!TrimSpace(earlier->importedAt).empty()) skill.importedAt = earlier->importedAt;
  }
  std::vector<CanvasProjectSkill> skills = canvas_tools::scanCanvasSkillsFromRoot(
      canvas_tools::canvasSkillRootPath(project.rootPath), "project", &lookup, canvas_.clock().Now());
  skills.insert(skills.end(), std::make_move_iterator(globals.begin()), std::make_move_iterator(globals.end()));
  canvas_tools::sortCanvasProjectSkills(skills);
  return skills;
}

// Needs the state lock held exclusively, because it replaces snapshots in their slots. Once the
// global list is cached, each further project costs only a scan of its own folder.
void CanvasSkills::refreshProjectSkillViewsLocked() {
  for (auto& [id, project] : canvas_.core().projectsLocked()) {
    if (project->kind != "web") continue;
    std::vector<CanvasProjectSkill> skills = scanProjectSkillsLocked(*project);
    // The skills are computed from the old snapshot before the copy is changed, and readers that
    // hold that snapshot keep their old list.
    changeCanvasProjectSnapshot(project, [&](CanvasProject& next) { next.skills = std::move(skills); });
  }
}

}  // namespace quarnel::canvas
