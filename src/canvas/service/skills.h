// The skills of the Canvas: the skill registry (the install record of the global skills,
// R/skill_registry.json), the global skill list, kept as a cache in step with the registry,
// the skill list of a canvas (its own skills and the global ones, with the user's selection
// kept), and the skill changes of the interface (selection, imports from a folder or a ZIP
// archive into a canvas or into the global skills, deletions, and the install and removal of
// market skills).
//
// Locks: none of its own. Its state is guarded by the Canvas lock
// (CanvasCore::stateMutex()); each skill change of the interface holds that lock for
// writing from its first check to its answer and leaves the registry, the cached global list
// and the loaded projects consistent (see the lock order at the top of
// canvas/service/core.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "canvas/service/bootstrap.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_model/types.h"
#include "canvas_tools/skills.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasSkills {
 public:
  explicit CanvasSkills(CanvasService& canvas);
  CanvasSkills(const CanvasSkills&) = delete;
  CanvasSkills& operator=(const CanvasSkills&) = delete;

  // ---- Registry and lists (skill_registry.cpp) ----

  // Construction step: reads the registry file of the Canvas root; takes the Canvas lock for
  // writing to store it.
  Status loadSkillRegistry();
  // A copy of the global skill registry. Takes the Canvas lock for reading.
  canvas_tools::canvasSkillRegistry skillRegistry() const;

  // The global skills, scanned when the cache is invalid and answered from it afterwards.
  // Requires the Canvas lock for writing unless the list is cached (globalSkillsCachedLocked).
  std::vector<CanvasProjectSkill> scanGlobalSkillsLocked();
  // The project's and the global skills with the project's earlier selection kept. Requires
  // the Canvas lock for writing.
  std::vector<CanvasProjectSkill> scanProjectSkillsLocked(const CanvasProject& project);
  // Whether the global skill list is cached (filling it changes the registry). Requires the
  // Canvas lock (either mode).
  bool globalSkillsCachedLocked() const { return globalSkillsLoaded_; }
  // The global skills as the cache holds them; nothing when they must be scanned first.
  // Requires the Canvas lock (either mode).
  std::optional<std::vector<CanvasProjectSkill>> cachedGlobalSkillsLocked() const;
  // The project's skills, scanned from its folder, and the given global ones, with the
  // project's earlier selection kept. Needs no lock.
  std::vector<CanvasProjectSkill> projectSkillsWithGlobals(const CanvasProject& project,
                                                           std::vector<CanvasProjectSkill> globals) const;

  // ---- Skill changes of the interface (skill_registry_ops.cpp); each takes the Canvas lock
  // for writing ----
  Result<CanvasProject> SetProjectSkills(const std::vector<std::string>& ids);
  Result<CanvasProject> DeleteProjectSkill(std::string_view id);
  Result<CanvasProject> ImportProjectSkillFromDirectory(std::string_view folder);
  Result<CanvasProject> ImportProjectSkillFromArchive(std::string_view archive);
  Result<CanvasBootstrap> ImportGlobalSkillFromDirectory(std::string_view folder);
  Result<CanvasBootstrap> ImportGlobalSkillFromArchive(std::string_view archive);
  Result<CanvasBootstrap> DeleteGlobalSkill(std::string_view id);
  Result<CanvasBootstrap> InstallMarketGlobalSkillFromArchive(const MarketSkillInstallRequest& request);
  Result<CanvasBootstrap> UninstallMarketGlobalSkill(std::string_view marketID);

 private:
  friend struct PersistenceTestPeer;               // the persistence tests' own way in
  friend struct canvasToolOperations::testAccess;  // the tool operation tests' own way in

  // The steps the skill changes share (skill_registry_ops.cpp).
  struct skillOps;

  // Recomputes the skill list of every cached web project (nothing is persisted). Requires
  // the Canvas lock for writing.
  void refreshProjectSkillViewsLocked();
  // Writes the registry file. Requires the Canvas lock for writing.
  Status saveSkillRegistryLocked();
  // Records (or updates) the registry entry of a global skill folder and writes the registry.
  // Requires the Canvas lock for writing.
  Status registerGlobalSkillLocked(const std::string& folder, std::string_view source, std::string_view marketSkillID,
                                   std::string_view displayName, std::string_view version,
                                   std::string_view packageSHA256, bool keepSequence);

  // Constant after construction.
  CanvasService& canvas_;

  // Guarded by the Canvas lock (CanvasCore::stateMutex()).
  std::vector<CanvasProjectSkill> globalSkillsCache_;    // guarded by the Canvas lock
  bool globalSkillsLoaded_ = false;                      // guarded by the Canvas lock
  canvas_tools::canvasSkillRegistry skillRegistry_;      // guarded by the Canvas lock
};

}  // namespace quarnel::canvas
