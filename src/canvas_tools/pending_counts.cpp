/*
 * Counts pending proposals for three proposal types through one shared template.
 */
#include "canvas_tools/pending_counts.h"

#include "base/strings.h"

namespace quarnel::canvas_tools {

namespace {

// Requires only that the type has a text member `status`; an empty list gives 0.
template <class Proposal>
int64_t countPending(const std::vector<Proposal>& proposals) {
  int64_t n = 0;
  for (const auto& p : proposals) {
    // Trimming and lower-casing come first, so " Pending " counts.
    if (ToLower(TrimSpace(p.status)) == "pending") ++n;
  }
  return n;
}

}  // namespace

int64_t canvasPendingPatchCount(const std::vector<canvas::CanvasPatchProposal>& proposals) {
  return countPending(proposals);
}
int64_t canvasPendingImageEditCount(const std::vector<canvas::CanvasImageEditProposal>& proposals) {
  return countPending(proposals);
}
int64_t canvasPendingResultCount(const std::vector<canvas::CanvasImageResultProposal>& proposals) {
  return countPending(proposals);
}

}  // namespace quarnel::canvas_tools
