/*
 * Binds the skill operations to the Canvas service. An import runs in three steps: the kind is
 * turned into a source with its dialog, the user picks a path, and the path goes to the archive or
 * the folder import of the project or global store. Deleting and selecting skills need no dialog
 * and are forwarded directly.
 */
#include "app/operations/skills.h"

#include <string>
#include <vector>

#include "app/bind_args.h"
#include "app/operations/canvas_forward.h"
#include "base/strings.h"

namespace quarnel::app {

skillImportSource skillImportSourceFor(std::string_view kind, bool global) {
  // Normalised before comparing: " ZIP " becomes "zip" and asks for an archive, while "rar" falls
  // through to the folder dialog.
  const std::string k = ToLower(TrimSpace(kind));
  skillImportSource s;
  s.archive = k == "zip" || k == "archive";
  if (s.archive) {
    s.dialog.title = global ? "选择全局 Skill 压缩包" : "选择 Skill 压缩包";
    s.dialog.filters.push_back({"ZIP 压缩包", "*.zip"});
  } else {
    s.dialog.title = global ? "选择全局 Skill 文件夹" : "选择 Skill 文件夹";
  }
  return s;
}

namespace {

// The source chosen in the import's dialog: the dialog's error unchanged, "已取消选择" for
// no answer.
Result<std::string> chooseSkillSource(App& app, const skillImportSource& source) {
  Shell* shell = app.shell();
  if (shell == nullptr) return Fail(kWindowNotReady);
  auto chosen = source.archive ? shell->OpenFileDialog(source.dialog) : shell->OpenDirectoryDialog(source.dialog);
  if (!chosen) return Fail(chosen.error());
  // A closed dialog comes back as success with an empty path, so it is turned into a cancellation
  // here and never reaches the import.
  if (TrimSpace(*chosen).empty()) return Fail(userCancelled(kCancelledChoose));
  return chosen;
}

}  // namespace

void bindCanvasSkillOperations(App& app, OperationTable& b) {
  using canvas::CanvasService;
  using S = std::string;
  bindOperation<S>(b, "CanvasImportProjectSkill", [&app](const S& kind) -> Result<json> {
    // Done before the dialog opens, so the user is not asked to choose a source when the engine
    // cannot be had.
    if (auto st = app.ensureEngine(); !st) return Fail(st.error());
    const auto source = skillImportSourceFor(kind, false);
    auto chosen = chooseSkillSource(app, source);
    if (!chosen) return Fail(chosen.error());
    // The lambda borrows source and chosen by reference, so it must run before this handler
    // returns.
    return forwardToCanvas(app, [&](CanvasService& c) {
      return source.archive ? c.skills().ImportProjectSkillFromArchive(*chosen)
                            : c.skills().ImportProjectSkillFromDirectory(*chosen);
    });
  });
  bindOperation<S>(b, "CanvasDeleteProjectSkill", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) { return c.skills().DeleteProjectSkill(id); });
  });
  bindOperation<std::vector<S>>(b, "CanvasSetProjectSkills", [&app](const std::vector<S>& ids) {
    return forwardToCanvas(app, [&](CanvasService& c) { return c.skills().SetProjectSkills(ids); });
  });
  bindOperation<S>(b, "CanvasImportGlobalSkill", [&app](const S& kind) -> Result<json> {
    if (auto st = app.ensureEngine(); !st) return Fail(st.error());
    const auto source = skillImportSourceFor(kind, true);
    auto chosen = chooseSkillSource(app, source);
    if (!chosen) return Fail(chosen.error());
    return forwardToCanvas(app, [&](CanvasService& c) {
      return source.archive ? c.skills().ImportGlobalSkillFromArchive(*chosen)
                            : c.skills().ImportGlobalSkillFromDirectory(*chosen);
    });
  });
  bindOperation<S>(b, "CanvasDeleteGlobalSkill", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) { return c.skills().DeleteGlobalSkill(id); });
  });
}

}  // namespace quarnel::app
