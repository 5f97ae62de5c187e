// Plain-text renderings of the Canvas reading tools' records, for AI clients that show only a
// tool's text content. A renderer never fails and never changes the record; an empty text
// leaves the tool result to the structured record alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quarnel::canvas_tools {

// A value in its default text form: a string as it is, a number in decimal (shortest form), a
// boolean as true/false, null or a missing value (nullptr) as "<nil>"; arrays and objects as
// compact JSON.
std::string canvasPrintValue(const json* value);

// Appends "key: value\n" with the printed value trimmed, unless that is empty or "<nil>".
void writeCanvasTextLine(std::string& out, std::string_view key, const json* value);

// For an array of objects, one text per object: its printed id, name and scope (each
// trimmed) joined by blanks, trimmed; anything else gives an empty list.
std::vector<std::string> canvasStringListFromSkillSummaries(const json& value);
// For an array of strings a copy sorted by bytes; for an array of other values each printed
// and trimmed, empty and "<nil>" ones dropped, sorted by bytes; anything else an empty list.
std::vector<std::string> canvasStringSliceFromAny(const json& value);

// The renderers; each returns "" for a null (missing) record.
std::string canvasWorkContextToolText(const json& record);
std::string canvasConnectorContextConfirmationText(const json& record);
std::string canvasFileTreeToolText(const json& record);
std::string canvasReadFileToolText(const json& record);
// The same text in the two pieces around the file's text (the record's "content"), for a
// writer that puts that text in from elsewhere; none where the text above is empty.
std::optional<std::pair<std::string, std::string>> canvasReadFileToolTextAround(const json& record);
std::string canvasReadSelectedFilesToolText(const json& record, std::string_view title);

}  // namespace quarnel::canvas_tools
