// The interface's skill operations: importing a skill into the current project or the global
// store from a folder or a ZIP archive chosen in a dialog, deleting one, and choosing the
// skills the current project offers.
#pragma once

#include <string_view>

#include "app/shell/shell.h"

namespace quarnel::app {

class App;

// Where an import's source comes from and the dialog that asks for it.
struct skillImportSource {
  bool archive = false;
  DialogOptions dialog;
};

// The source kind trimmed and lower-cased: "zip" or "archive" asks for an archive, anything
// else (the empty text included) for a folder; global picks the global store's titles.
skillImportSource skillImportSourceFor(std::string_view kind, bool global);

// Adds CanvasImportProjectSkill, CanvasDeleteProjectSkill, CanvasSetProjectSkills,
// CanvasImportGlobalSkill and CanvasDeleteGlobalSkill. Each makes sure the engine exists first.
void bindCanvasSkillOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
