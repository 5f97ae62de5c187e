// The write rule of chat canvases: in a WeChat or WhatsApp canvas the only file anyone may
// create, change, rename or remove is the analysis page "analysis.html" in the canvas folder.
// Every file-writing operation asks this one check before it touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// "微信" for type "wechat", "WhatsApp" for "whatsapp", "" for every other type (exact match).
std::string canvasChatPlatformWord(std::string_view projectType);

// Projects of other types always pass. In a chat canvas the root alias must normalise to
// "canvas" (else WRITE_NOT_ALLOWED "<word>画布不允许 AI 修改 Canvas 目录以外的文件", failed path
// the trimmed alias) and every path, normalised (its path error is returned), must be exactly
// "analysis.html" (else WRITE_NOT_ALLOWED "<word>画布只允许 AI 修改 analysis.html", failed path
// the normalised path). The first refusal decides; nothing is changed.
Status ensureWeChatCanvasMutationAllowed(std::string_view rootAlias, const std::vector<std::string>& paths,
                                         const CanvasProject& project);

}  // namespace quarnel::canvas
