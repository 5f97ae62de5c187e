// The QNAPP starter project: the six files a new QNAPP canvas starts with (manifest, page,
// style sheet, page script, localisation script and a logo drawn from the app id).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// "canvas-qnapp-" and the trimmed project id without its leading "canvas-".
std::string canvasQNAPPAppID(std::string_view projectID);

// The app.json record of the starter, keys in the format's order.
ordered_json canvasQNAPPManifest(std::string_view locale, const CanvasProject& project);

// Relative path to file text for the six starter files of the project in the locale
// (normalised again here).
std::map<std::string, std::string> canvasQNAPPStarterFiles(std::string_view locale, const CanvasProject& project);

// The page skeleton with its `lang` set to the locale.
std::string canvasQNAPPStarterIndexHTML(std::string_view locale);

// The numbers the logo of an app id is drawn from: the 32-bit FNV-1a hash of the trimmed id,
// the palette row and the seven shape values.
struct canvasQNAPPLogoShape {
  uint32_t hash = 0;
  int row = 0;
  int x0 = 0, x1 = 0, y1 = 0, cx = 0, cy = 0, r = 0, yl = 0;
};
canvasQNAPPLogoShape canvasQNAPPLogoShapeFor(std::string_view appID);

// The 256 by 256 SVG logo of the app id.
std::string canvasQNAPPStarterLogoSVG(std::string_view appID);

// The fixed texts of the starter (qnapp_starter_files.cpp).
std::string_view canvasQNAPPIndexTemplate();
std::string_view canvasQNAPPStyles();
std::string_view canvasQNAPPScriptTemplate();
std::string_view canvasQNAPPI18nScript();

}  // namespace quarnel::canvas
