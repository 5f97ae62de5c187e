// Project previews: what the preview of one project is (an inline document, the address of
// the project's loopback static server, or nothing with a message), and the tests behind that
// choice. The service's side (starting, reusing and stopping the servers, usage marks and
// release) is CanvasPreviews (canvas/preview/previews.h), in canvas/preview/project_preview.cpp.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "canvas_model/types.h"

namespace quarnel::canvas {

// Preview servers listen from the MCP preferred port plus this offset (20 ports).
inline constexpr int kCanvasPreviewPortOffset = 30;

// True for the chat canvases: project type "wechat" or "whatsapp" (trimmed, any case).
bool isChatCanvasProjectType(std::string_view projectType);
// "WhatsApp" for "whatsapp", "微信" for every other type.
std::string chatCanvasLabel(std::string_view projectType);

// A name counts as HTML when, trimmed and lower-cased, it ends in ".html" or ".htm". True when
// the entry file, the workspace's HTML file, a workspace file entry's path or a key of the
// workspace `html` map counts.
bool canvasProjectHasHTMLPreviewEntry(const CanvasProject& project);
// True when the workspace lists a file entry or its `html` map has a non-blank key.
bool canvasProjectHasStaticPreviewEntry(const CanvasProject& project);
// The compatibility document over the workspace `html` map: the page under "index.html" (or,
// when that is blank, under another ".html" key) with every ".css" text inserted in a style
// block before the first "</head>" (any case), or in front of the page without one. Empty
// when there is no page text.
std::string buildHTMLPreviewDoc(const canvasTextMap& html);

// One interface preview query in flight; `released` is set (under the Canvas lock) when the
// interface releases the preview while the query runs.
struct canvasPreviewRequest {
  bool released = false;
};

}  // namespace quarnel::canvas
