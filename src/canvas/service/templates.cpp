/*
 * Supplies the localized names and contents a new project starts with. Each public function that
 * takes a locale reduces it to one of two languages through the same normalisation, so callers may
 * pass a raw locale. The workspace builder embeds the starter page, which is picked from two
 * constant fragments.
 */
#include "canvas/service/templates.h"

#include "base/strings.h"

namespace quarnel::canvas {

namespace {

constexpr std::string_view kStarterPageEN =
    "<main style=\"min-height:100vh;display:grid;place-items:center;padding:32px;background:#eef2ff;"
    "color:#111827;font-family:Inter, 'Segoe UI', 'PingFang SC', 'Microsoft YaHei', sans-serif;"
    "text-align:center;\">\n"
    "  <div>\n"
    "    <h1 style=\"margin:0 0 14px;font-size:44px\">My HTML Canvas</h1>\n"
    "    <p style=\"margin:0;font-size:18px;line-height:1.7\">Preview, edit, and ask AI to improve this canvas.</p>\n"
    "  </div>\n"
    "</main>\n";

constexpr std::string_view kStarterPageZH =
    "<main style=\"min-height:100vh;display:grid;place-items:center;padding:32px;background:#eef2ff;"
    "color:#111827;font-family:'PingFang SC', 'Microsoft YaHei', sans-serif;"
    "text-align:center;\">\n"
    "  <div>\n"
    "    <h1 style=\"margin:0 0 14px;font-size:44px\">我的HTML画布</h1>\n"
    "    <p style=\"margin:0;font-size:18px;line-height:1.7\">这里可以预览、修改，也可以让 AI 帮你优化。</p>\n"
    "  </div>\n"
    "</main>\n";

bool isEnglish(std::string_view locale) {
  // Wraps the single locale as a candidate list, so "EN-gb" counts as English and an empty or
  // unknown locale as Chinese.
  return normalizeCanvasTemplateLocale({std::string(locale)}) == "en-US";
}

}  // namespace

std::string normalizeCanvasTemplateLocale(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    const std::string value = ToLower(TrimSpace(candidate));
    // Only the prefix counts, and a candidate in another language is passed over: "fr-FR" followed
    // by "en-GB" gives "en-US".
    if (HasPrefix(value, "en")) return "en-US";
    if (HasPrefix(value, "zh")) return "zh-CN";
  }
  return "zh-CN";
}

std::string canvasDefaultProjectName(std::string_view projectType, std::string_view locale) {
  const bool en = isEnglish(locale);
  const std::string type = ToLower(TrimSpace(projectType));
  if (type == "blank") return en ? "New Blank Project" : "新建空白项目";
  if (type == "qnapp") return en ? "New QNAPP Canvas" : "新建QNAPP画布";
  if (type == "image") return en ? "New Image Canvas" : "新建图片画布";
  if (type == "markdown") return en ? "New Markdown Canvas" : "新建Markdown画布";
  // Unknown and empty types also end here and are named as HTML canvases.
  return en ? "New HTML Canvas" : "新建HTML画布";
}

std::string canvasStarterPageHTML(std::string_view locale) {
  return std::string(isEnglish(locale) ? kStarterPageEN : kStarterPageZH);
}

CanvasWorkspaceState defaultCanvasWorkspaceStateForLocale(std::string_view locale) {
  CanvasWorkspaceState ws;
  ws.tab = "image";
  ws.htmlFile = "index.html";
  // The key must match htmlFile above, since that name selects the page within the map.
  ws.html["index.html"] = canvasStarterPageHTML(locale);
  ws.pm.resultMode = "image";
  ws.pm.tool = "rect";
  ws.pm.z = 1;
  ws.pm.w = 900;
  // The workspace is a fresh local value, so changing one project's defaults cannot affect
  // another's.
  ws.pm.h = 520;
  ws.pm.next = 1;
  ws.pm.imageSettings.removeBg = true;
  ws.pm.imageSettings.depth = "standard";
  ws.pm.imageSettings.smooth = 5;
  return ws;
}

}  // namespace quarnel::canvas
