// The templates every new project starts from: a template locale chosen from the locale
// candidates of the interface ("en-US" or "zh-CN"), a default project name per project type,
// and a starting workspace whose only file is a localized starter page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "canvas_model/types.h"

namespace quarnel::canvas {

// Walks the candidates in order: the first that starts with "en" (trimmed, lower-cased) gives
// "en-US"; one that starts with "zh" ends the walk with "zh-CN"; no match gives "zh-CN".
std::string normalizeCanvasTemplateLocale(const std::vector<std::string>& candidates);

// The default name of a new project of the type (trimmed, lower-cased) in the normalised locale.
std::string canvasDefaultProjectName(std::string_view projectType, std::string_view locale);

// The starter page of the normalised locale: a fragment without document head.
std::string canvasStarterPageHTML(std::string_view locale);

// A fresh starting workspace for the normalised locale (new maps on every call): tab
// "image", "index.html" holding the starter page, and the image defaults.
CanvasWorkspaceState defaultCanvasWorkspaceStateForLocale(std::string_view locale);

}  // namespace quarnel::canvas
