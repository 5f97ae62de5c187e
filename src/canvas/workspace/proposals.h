// The proposals of AI clients and the interface's annotations on image canvases: the user's
// decision on a proposal (a patch written beneath the project root with a version, an image
// result imported, an image edit's status changed), the annotation changes of the main image,
// and the events that ask the user about a proposal and announce its outcome. CanvasService
// builds it; the MCP proposal tools call it; it reaches the Canvas only through
// CanvasService's public methods.
//
// Locks: none of its own. A decision runs under the Canvas lock (CanvasCore::stateMutex())
// held for writing from the lookup to the save, which it lets go only while the state writer
// works and while a preview server stops. The lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <string_view>

#include "base/error.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

class CanvasService;
// The interface's annotation record (canvas/workspace/proposal_decisions.h).
struct CanvasAnnotationUpsertRequest;

class CanvasProposals {
 public:
  explicit CanvasProposals(CanvasService& canvas);
  CanvasProposals(const CanvasProposals&) = delete;
  CanvasProposals& operator=(const CanvasProposals&) = delete;

  // ---- Decisions and annotations (proposal_decisions.cpp) ----

  // Adds the annotation to the current image canvas's main image, or replaces the one with its
  // id; saved, no event and no log entry. Takes the Canvas lock.
  Result<CanvasProject> UpsertAnnotation(const CanvasAnnotationUpsertRequest& request);
  // The user's decision ("approve" or "reject", any case) on a proposal. Takes the Canvas lock.
  Result<CanvasProject> DecideProposal(std::string_view proposalID, std::string_view decision);
  // Decides a proposal of a cached project: a patch writes its files beneath the project root
  // and records a version, an image result is imported, an image edit changes only its status;
  // then the project is stored, logged, saved and announced. Requires the Canvas lock for
  // writing (released while the state writer works and while a preview server stops).
  Result<CanvasProject> decideProposalLocked(std::string_view proposalID, std::string_view decision,
                                             bool userConfirmed);
  // A copy of the cached project holding a proposal of that id, whatever its status. Requires
  // the Canvas lock.
  Result<CanvasProject> proposalProjectLocked(std::string_view proposalID) const;

  // ---- Proposal events (proposal_events.cpp) ----

  // Ends the canvas's activity session and asks the user: "notification-bridge:toast", then
  // "canvas:proposal-created". A blank id does nothing. Requires the Canvas lock for writing.
  void emitCanvasProposalCreatedLocked(std::string_view proposalID, std::string_view proposalKind,
                                       std::string_view sourceClient, std::string_view createdAt,
                                       const CanvasProject& project);
  // Ends the activity session and emits "canvas:proposal-updated". A blank id does nothing.
  // Requires the Canvas lock for writing.
  void emitCanvasProposalUpdatedLocked(std::string_view proposalID, std::string_view proposalKind,
                                       std::string_view status, const CanvasProject& project);

 private:
  // Writes one file of an approved patch: the chat-canvas rule, the path inside the root with
  // its links resolved, then the write made beneath the root's handle (temporary file and
  // rename). A way out fails with SYMLINK_OUTSIDE_PROJECT. Needs no lock of its own.
  Status writePatchFileBeneathRootLocked(std::string_view path, std::string_view text, const CanvasProject& project);

  // Constant after construction.
  CanvasService& canvas_;
};

}  // namespace quarnel::canvas
