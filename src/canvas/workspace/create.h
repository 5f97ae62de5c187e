// Creation of the projects the user starts from the interface (web, Markdown, blank, image and
// the QNAPP starter) and the opening of a known project by id. A new project's folders and
// starter files are written before the project becomes visible to anyone, so that disk work
// needs no lock. CanvasService builds it; the interface operations call it; it reaches the
// Canvas only through CanvasService's public methods.
//
// Locks: none of its own. A creation takes the Canvas lock (CanvasCore::stateMutex()) for
// writing from the skill scan to the save (released while the state writer works); the
// opening takes the project's lock (canvasProjectLock) alone for its disk reads and the Canvas
// lock before and after them, never both. The lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasProjectCreation {
 public:
  explicit CanvasProjectCreation(CanvasService& canvas);
  CanvasProjectCreation(const CanvasProjectCreation&) = delete;
  CanvasProjectCreation& operator=(const CanvasProjectCreation&) = delete;

  // ---- New projects and opening (create.cpp) ----

  // Each makes a new project in its default folder and makes it current (cached, on the recent
  // list, saved and logged).
  Result<CanvasProject> CreateWebProject(std::string_view projectType, const std::vector<std::string>& locales);
  Result<CanvasProject> CreateBlankProject(const std::vector<std::string>& locales);
  Result<CanvasProject> CreateImageProject(const std::vector<std::string>& locales);
  // Opens a known project by id and makes it current; writes no log entry.
  Result<CanvasProject> OpenProjectRef(std::string_view canvasID);

  // ---- The QNAPP starter (qnapp_starter.cpp) ----

  // Creates a QNAPP canvas with its starter files in the first matching locale and makes it
  // current.
  Result<CanvasProject> CreateQNAppProject(const std::vector<std::string>& locales);

 private:
  // Constant after construction.
  CanvasService& canvas_;
};

}  // namespace quarnel::canvas
