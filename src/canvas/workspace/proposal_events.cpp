// Proposal events: a proposal that waits for the user ends the canvas's activity session and
// asks the user through a toast with approve and reject actions; a decided proposal is
// announced to the interface.
#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/proposals.h"
#include "notify_bridge/toast_payload.h"

namespace quarnel::canvas {

namespace {

// Announces proposals to the interface through the service's event sink. A new proposal sends a
// toast that carries both possible answers, then an event with the same id, client and time; a
// decided one sends a single event with its status. Both paths first drop blank ids and end the
// activity session of the canvas, and only then look for a sink, so the session ends even when
// nobody listens.
std::string proposalKindLabel(std::string_view kind) {
  const std::string k = TrimSpace(kind);
  if (k == "patch") return "代码改动";
  if (k == "image_edit") return "图片编辑";
  if (k == "image_result") return "图片结果";
  // Matching ignores outer blanks but not case, so "Patch" gets this general label as well. The
  // label appears in the toast text alone; the events carry the kind as it was given.
  return "画布变更";
}

}  // namespace

void CanvasProposals::emitCanvasProposalCreatedLocked(std::string_view rawID, std::string_view kind,
                                                      std::string_view sourceClient, std::string_view createdAt,
                                                      const CanvasProject& project) {
  const std::string proposalID = TrimSpace(rawID);
  if (proposalID.empty()) return;
  canvas_.callRecord().completeMCPActivitySessionLocked(project.id, "proposal_created");
  EventSink* const sink = canvas_.sink();
  if (sink == nullptr) return;
  std::string client = TrimSpace(sourceClient);
  if (client.empty()) client = "MCP 客户端";
  // The proposal's own time wins over the clock. The value is fixed once, so the toast and the
  // event below show the same moment.
  const std::string at = firstNonEmptyString({createdAt, FormatRFC3339(canvas_.clock().Now())});

  notify_bridge::notificationToastPayload toast;
  toast.Title = "Canvas MCP 待审批";
  toast.Content = fmt::format("当前画布《{}》收到来自 {} 的{}，请确认是否落地。", project.name, client, proposalKindLabel(kind));
  toast.Level = "info";
  toast.SourceType = "canvas";
  toast.SourceAppID = "quarnel.canvas";
  toast.SourceAppName = "Canvas MCP";
  toast.CreatedAt = at;
  toast.ActionType = "canvas-proposal-approve";
  toast.ActionLabel = "批准";
  // The two payloads differ only in the decision, whose words are the ones decideProposalLocked
  // accepts. The ids travel inside, so an answer does not depend on which canvas is open by then.
  toast.ActionPayload = json{{"proposalId", proposalID}, {"canvasId", project.id}, {"decision", "approve"}};
  toast.SecondaryActionType = "canvas-proposal-reject";
  toast.SecondaryActionLabel = "拒绝";
  toast.SecondaryActionPayload = json{{"proposalId", proposalID}, {"canvasId", project.id}, {"decision", "reject"}};
  toast.ProposalID = proposalID;
  toast.CanvasID = project.id;
  sink->Emit(notify_bridge::kNotificationToastEvent, json(toast.toJSON()));

  // Sent after the toast and whatever becomes of it, with the raw kind and the canvas details for
  // code that has no use for display text.
  sink->Emit("canvas:proposal-created", json{{"proposalId", proposalID},
                                             {"proposalKind", std::string(kind)},
                                             {"canvasId", project.id},
                                             {"canvasName", project.name},
                                             {"canvasKind", project.kind},
                                             {"sourceClient", client},
                                             {"createdAt", at}});
}

void CanvasProposals::emitCanvasProposalUpdatedLocked(std::string_view rawID, std::string_view kind,
                                                      std::string_view status, const CanvasProject& project) {
  const std::string proposalID = TrimSpace(rawID);
  if (proposalID.empty()) return;
  canvas_.callRecord().completeMCPActivitySessionLocked(project.id, "proposal_updated");
  EventSink* const sink = canvas_.sink();
  if (sink == nullptr) return;
  // The status is the user's decision, not its effect: an image result that was approved but
  // failed to import is announced as "approved", and the failure is found in the project's
  // proposal record. The time is that of the event, read from the clock here.
  sink->Emit("canvas:proposal-updated", json{{"proposalId", proposalID},
                                             {"proposalKind", std::string(kind)},
                                             {"canvasId", project.id},
                                             {"canvasName", project.name},
                                             {"canvasKind", project.kind},
                                             {"status", std::string(status)},
                                             {"updatedAt", FormatRFC3339(canvas_.clock().Now())}});
}

}  // namespace quarnel::canvas
