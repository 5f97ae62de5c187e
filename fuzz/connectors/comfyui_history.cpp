// A ComfyUI server's answers, read as the compute connector reads them: any bytes as a history
// answer (the records found anywhere in it, each one's success, workflow and creation time)
// and as a workflow (its size limit and the API-format rules). Each reader either gives a value
// or an error with a message.
#include "base/json.h"
#include "connectors/compute/comfyui_history.h"
#include "connectors/compute/compute_rules.h"
#include "fuzz_input.h"

QUARNEL_FUZZ_TARGET(comfyui_history) {
  using quarnel::fuzz::Broken;
  using namespace quarnel::connectors;
  auto workflow = canvasComputeWorkflowObjectFromBytes(input);
  if (workflow) {
    if (!workflow->object.is_object()) Broken("workflow that is not an object");
    auto st = validateCanvasComputeWorkflow(workflow->object);
    if (!st && st.error().text().empty()) Broken("workflow rule failure without a message");
  } else if (workflow.error().text().empty()) {
    Broken("workflow failure without a message");
  }
  quarnel::json doc = quarnel::json::parse(input, nullptr, false);
  if (doc.is_discarded()) return;
  for (const auto& [id, record] : canvasComputeHistoryRecords(doc)) {
    if (id.empty()) Broken("record without an id");
    (void)canvasComputeHistorySucceeded(record);
    if (auto wf = canvasComputeHistoryWorkflow(record)) {
      if (auto obj = canvasComputeWorkflowObject(*wf); obj) (void)validateCanvasComputeWorkflow(obj->object);
    }
    const std::string created = canvasComputeHistoryCreatedAt(record);
    (void)canvasComputeFormatTimestamp(created);
  }
  (void)canvasComputeValueText(doc);
  (void)canvasComputeHistoryString(doc);
  (void)canvasComputeFormatTimestamp(doc);
}
