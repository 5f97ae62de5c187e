// Readers of ComfyUI history records: the records of any history answer, a value's text,
// whether a run succeeded, its API-format workflow and its creation time.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace quarnel::connectors {

// A value as text for comparisons: a string as it is, null or absent as "", anything else
// as its compact JSON text (an exact number as its digits).
std::string canvasComputeValueText(const json& v);
// The same, trimmed.
std::string canvasComputeHistoryString(const json& v);

// Every object with a "prompt" member, found anywhere in the value, by prompt id: its
// "prompt_id", its "id" or the name of the member holding it (the first that is not blank).
std::map<std::string, json> canvasComputeHistoryRecords(const json& v);

// Succeeded unless status.completed is false, status.status_str is "error", "failed" or
// "running" (any case, trimmed), or "outputs" is not an object with a member.
bool canvasComputeHistorySucceeded(const json& record);

// The API-format workflow under the record's "prompt": nested "prompt", "workflow" or
// "graph" members, the third element of ComfyUI's prompt list, or the object itself when one
// of its members is a node with a non-blank "class_type".
std::optional<json> canvasComputeHistoryWorkflow(const json& record);

// The first time of created_at, createdAt, timestamp, time, then of the status messages
// from the last; "" when none.
std::string canvasComputeHistoryCreatedAt(const json& record);

// An RFC 3339 string, or a positive Unix time (milliseconds above 10^12), as UTC RFC 3339
// with nanoseconds; "" for anything else.
std::string canvasComputeFormatTimestamp(const json& v);

}  // namespace quarnel::connectors
