#include "connectors/connector_approval.h"

namespace quarnel::connectors {

namespace {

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
  return true;
}

std::optional<bool> approvalDecisionSlot::peek() const {
  std::lock_guard lock(mu_);
  return decision_;
}

}  // namespace quarnel::connectors
