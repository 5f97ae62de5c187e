/*
 * Serializes pending approvals, shortens their argument text, numbers them, and stores the single
 * decision for each.
 */
#include "connectors/connector_approval.h"

#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// One body for both JSON types: ordered_json keeps the members in the order assigned here, while
// plain json sorts them.
template <class J>
void writeApproval(J& j, const CanvasConnectorApproval& v) {
  j = J::object();
  j["id"] = v.ID;
  j["connectorId"] = v.ConnectorID;
  j["connectorName"] = v.ConnectorName;
  j["toolName"] = v.ToolName;
  j["publicName"] = v.PublicName;
  if (!v.Arguments.empty()) j["arguments"] = v.Arguments;
  j["createdAt"] = v.CreatedAt;
}

}  // namespace

void to_json(ordered_json& j, const CanvasConnectorApproval& v) { writeApproval(j, v); }
void to_json(json& j, const CanvasConnectorApproval& v) { writeApproval(j, v); }

bool approvalDecisionSlot::offer(bool approved) {
  {
    std::lock_guard lock(mu_);
    if (decision_.has_value()) return false;
    decision_ = approved;
  }
  cv_.notify_all();
  // The decision is stored first, so a waiter woken by the stop finds it with peek. Stop callbacks
  // run on this thread; holding `mu_` here would deadlock one that calls peek.
  arrived_.request_stop();
  return true;
}

std::optional<bool> approvalDecisionSlot::peek() const {
  std::lock_guard lock(mu_);
  return decision_;
}

std::string canvasConnectorApprovalArguments(std::string_view arguments) {
  std::string text = TrimSpace(arguments);
  if (text.size() <= kConnectorApprovalArgumentsMaxBytes) return text;
  size_t cut = kConnectorApprovalArgumentsMaxBytes;
  // Byte `cut` is the first one left out: while it continues a character, that character
  // began before the cut and goes too.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026";
  return text;
}

std::pair<uint64_t, std::string> canvasConnectorApprovalIDs::next(int64_t unixNanos) {
  std::lock_guard lock(mu_);
  uint64_t n = unixNanos > 0 ? static_cast<uint64_t>(unixNanos) : 0;
  // With 100 issued last, a clock reading of 90 gives 101.
  if (n <= last_) n = last_ + 1;
  last_ = n;
  return {n, "connector-approval-" + std::to_string(n)};
}

}  // namespace quarnel::connectors
