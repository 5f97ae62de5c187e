/*
 * Decides from a project's type and the named targets whether a write may go ahead, without
 * reading the disk or keeping any state. The platform word does double duty: an empty one means
 * the project is no chat canvas and passes, any other opens the refusal text. The root alias is
 * judged before the paths.
 */
#include "canvas/workspace/chat_write_guard.h"

#include "base/strings.h"
#include "canvas_tools/mcp_error.h"
#include "chat_import/chat_records.h"
#include "canvas_tools/relative_path.h"
#include "commands/environment.h"

namespace quarnel::canvas {

std::string canvasChatPlatformWord(std::string_view projectType) {
  const auto* words = chat_import::chatPlatformWordsExact(projectType);
  return words != nullptr ? words->userWord : "";
}

Status ensureWeChatCanvasMutationAllowed(std::string_view rootAlias, const std::vector<std::string>& paths,
                                         const CanvasProject& project) {
  const std::string word = canvasChatPlatformWord(project.projectType);
  if (word.empty()) return Ok();
  if (commands::normalizeCommandRootAlias(rootAlias) != "canvas") {
    return Fail(canvas_tools::newCanvasMCPError("WRITE_NOT_ALLOWED", word + "画布不允许 AI 修改 Canvas 目录以外的文件",
                                                false, TrimSpace(rootAlias)));
  }
  // An empty list passes. The whole relative path must match, so "sub/analysis.html" is refused.
  for (const auto& p : paths) {
    auto rel = canvas_tools::normalizeCanvasRelativePath(p);
    if (!rel) return Fail(rel.error());
    if (*rel != "analysis.html") {
      return Fail(canvas_tools::newCanvasMCPError("WRITE_NOT_ALLOWED", word + "画布只允许 AI 修改 analysis.html", false,
                                                  *rel));
    }
  }
  return Ok();
}

}  // namespace quarnel::canvas
