/*
 * Renders the JSON records of the canvas tools as plain text for the reader of a tool result. Each
 * exported renderer appends to one local string: field() looks a value up, canvasPrintValue()
 * turns it into text, and writeCanvasTextLine() drops the line when nothing is left to show. Code
 * that prints through canvasPrintValue() directly keeps the line instead and shows a missing value
 * as "<nil>". The connector section of the work context is built by a chain of private writers,
 * one block per connector. No state outlives a call, so the order in which the exported functions
 * are called does not matter.
 */
#include "canvas_tools/tool_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/strings.h"

namespace quarnel::canvas_tools {
namespace {

// A float in its default text form: the shortest digits that read back as the same value,
// in plain decimals while the decimal exponent lies in [-4, 6) and in exponent form
// ("1e+06", "2.5e-07", at least two exponent digits) outside that range.
std::string printFloat(double f) {
  // NaN and the infinities have to leave here: their to_chars form has no 'e', and the parsing
  // below depends on finding one.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";

  char buf[64];
  // Without a precision argument to_chars yields the shortest digits that read back exactly. That
  // is at most 17 digits plus sign, point and exponent, so the buffer cannot overflow and res.ec
  // needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"

  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  // Splits the text into bare digits and an exponent: 1234.5 arrives as "1.2345e+03" and becomes
  // digits "12345" with exp 3.
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(epos + 1);
  // from_chars does not accept a leading plus; left in place, it would make the parse fail and exp
  // stay 0.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  std::string out = neg ? "-" : "";
  // 1000000 has exp 6 and prints as "1e+06", while 999999.5 has exp 5 and stays "999999.5". At the
  // low end 0.0001 (exp -4) stays decimal and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Three cases follow. 0.00025 has digits "25" and point -3, giving "0." + "000" + "25". 1200 has
  // digits "12" and point 4, so two zeros are appended. 1234.5 has point 4 inside its five digits,
  // so the decimal point goes between them. Zero takes the middle case with digits "0" and point
  // 1.
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// The result points into the object, so it holds only while that object lives unchanged. A missing
// key and a non-object both give nullptr, but a key holding null gives a pointer to a null value;
// callers that care must test for both.
const json* field(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool isString(const json* v) { return v != nullptr && v->is_string(); }

bool isNonBlankString(const json* v) {
  return isString(v) && !TrimSpace(v->get_ref<const std::string&>()).empty();
}

bool isStringEqual(const json* v, std::string_view text) {
  return isString(v) && v->get_ref<const std::string&>() == text;
}

bool isObject(const json* v) { return v != nullptr && v->is_object(); }

// The elements of an array of strings, or nothing when the value is anything else (an empty
// array included).
std::optional<std::vector<std::string>> nonEmptyStrings(const json* v) {
  if (v == nullptr || !v->is_array() || v->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // One element of another type rejects the whole list, so a mixed array produces no line rather
    // than a shortened one.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A string value in double quotes with backslash escapes; any other value is printed first
// and quoted the same way, except that a missing or null value reads as "".
std::string quoteValue(const json* v) {
  if (v == nullptr || v->is_null()) return quote("");
  if (v->is_string()) return quote(v->get_ref<const std::string&>());
  return quote(canvasPrintValue(v));
}

void writeLine(std::string& out, std::string_view text) {
  out.append(text);
  out += '\n';
}

// Empty content still gets a line feed, so whatever marker follows starts on a line of its own.
void endWithLineFeed(std::string& out, std::string_view content) {
  out.append(content);
  if (content.empty() || content.back() != '\n') out += '\n';
}

constexpr std::string_view kCloudModelsInvocation =
    "  invocation=stable-mcp canonicalPrefix=cx_cloudmodels__ fallbackTool=a_cloudmodels "
    "workspace=current-canvas actions=generate_image,generate_video,generate_video_from_images,"
    "generate_3d,generate_speech,transcribe_audio,model_list,job_get,job_wait,job_cancel";
constexpr std::string_view kCloudModelsDiscovery =
    "  discovery=a_connector(action=discover,pattern=\"cx_cloudmodels__*\") "
    "genericCall=a_connector(action=call)";
constexpr std::string_view kComputeInvocation =
    "  invocation=stable-mcp canonicalPrefix=cx_compute__ fallbackTool=a_compute "
    "workspace=current-canvas cliRequired=false";

// The two fixed lines are written even when the summary or its services are missing. In a service
// line the quoted values read "" when absent, while default and use are printed bare and read
// "<nil>".
void writeCloudModelsLines(std::string& out, const json& item) {
  writeLine(out, kCloudModelsInvocation);
  writeLine(out, kCloudModelsDiscovery);
  const json* summary = field(item, "summary");
  const json* services = isObject(summary) ? field(*summary, "services") : nullptr;
  if (services == nullptr || !services->is_array()) return;
  for (const auto& service : *services) {
    if (!service.is_object()) continue;
    out += "  cloudService=" + quoteValue(field(service, "name"));
    out += " description=" + quoteValue(field(service, "description"));
    out += " capability=" + quoteValue(field(service, "capability"));
    out += " model=" + quoteValue(field(service, "modelId"));
    out += " profileId=" + quoteValue(field(service, "profileId"));
    out += " default=" + canvasPrintValue(field(service, "default"));
    out += " use=" + canvasPrintValue(field(service, "tool"));
    const json* imageToVideo = field(service, "imageToVideoTool");
    if (isString(imageToVideo) && !imageToVideo->get_ref<const std::string&>().empty()) {
      out += " imageToVideo=" + imageToVideo->get<std::string>() +
             "(firstFramePath,lastFramePath)";
    }
    out += " (not cx_compute__)\n";
  }
}

void writeComputeLines(std::string& out, const json& item) {
  writeLine(out, kComputeInvocation);
  const json* summary = field(item, "summary");
  if (!isObject(summary)) return;
  if (auto capabilities = nonEmptyStrings(field(*summary, "capabilities"))) {
    writeLine(out, "  capabilities=" + JoinStrings(*capabilities, ","));
  }
  if (auto actions = nonEmptyStrings(field(*summary, "actions"))) {
    writeLine(out, "  actions=" + JoinStrings(*actions, ","));
  }
}

// The heading line is written for every item, with "<nil>" for missing fields. The
// connector-specific blocks depend on either connectorId or id matching, and the two checks are
// independent of each other.
void writeConnectorItem(std::string& out, const json& item) {
  writeLine(out, "- " + canvasPrintValue(field(item, "id")) +
                     " state=" + canvasPrintValue(field(item, "state")) +
                     " access=" + canvasPrintValue(field(item, "effectivePermission")) +
                     " tools=" + canvasPrintValue(field(item, "toolCount")));
  const json* connectorId = field(item, "connectorId");
  const json* id = field(item, "id");
  if (isStringEqual(connectorId, "cloudmodels") || isStringEqual(id, "cloudmodels")) {
    writeCloudModelsLines(out, item);
  }
  if (isStringEqual(connectorId, "compute") || isStringEqual(id, "compute")) {
    writeComputeLines(out, item);
  }
  const json* receipt = field(item, "contextReceipt");
  // The receipt decides whether this line appears at all; a revision without a receipt is not
  // shown. Trimming serves only the blank test, and the receipt itself is printed unchanged.
  if (isNonBlankString(receipt)) {
    writeLine(out, "  contextRevision=" + canvasPrintValue(field(item, "contextRevision")) +
                       " contextReceipt=" + receipt->get<std::string>());
  }
  const json* aiContext = field(item, "aiContext");
  if (isNonBlankString(aiContext)) {
    writeLine(out, "  instructionsForAI:");
    // Trimming before the split keeps blank lines at either end of the text from turning into
    // indented empty ones.
    for (const auto& line : Split(TrimSpace(aiContext->get_ref<const std::string&>()), "\n")) {
      writeLine(out, "    " + line);
    }
  }
}

void writeConnectors(std::string& out, const json& connectors) {
  writeCanvasTextLine(out, "connectorToolManifestVersion",
                      field(connectors, "connectorToolManifestVersion"));
  const json* items = field(connectors, "items");
  if (items == nullptr || !items->is_array()) return;
  // The objects are gathered first so that the "connectors:" heading appears only when at least
  // one item follows it. The pointers refer into the caller's record, which outlives this call.
  std::vector<const json*> objects;
  for (const auto& item : *items) {
    if (item.is_object()) objects.push_back(&item);
  }
  if (objects.empty()) return;
  writeLine(out, "connectors:");
  for (const json* item : objects) writeConnectorItem(out, *item);
}

}  // namespace

// Strings come out raw, without quotes or escapes; callers needing a delimited value go through
// quoteValue(). Arrays and objects fall to the default case and are printed as JSON.
std::string canvasPrintValue(const json* value) {
  if (value == nullptr) return "<nil>";
  switch (value->type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return value->get<std::string>();
    case json::value_t::boolean:
      return value->get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(value->get<std::int64_t>());
    // Unsigned numbers have their own case because values above the int64 maximum would not
    // survive the signed read.
    case json::value_t::number_unsigned:
      return std::to_string(value->get<std::uint64_t>());
    case json::value_t::number_float:
      return printFloat(value->get<double>());
    default:
      return EncodeJSON(*value, -1);
  }
}

// Only absent, null and blank values are dropped: 0 and false still print, as in "offset: 0". A
// string whose text is "<nil>" is dropped too, since the test runs on the printed form.
void writeCanvasTextLine(std::string& out, std::string_view key, const json* value) {
  const std::string text = TrimSpace(canvasPrintValue(value));
  if (text.empty() || text == "<nil>") return;
  out.append(key);
  out += ": ";
  out += text;
  out += '\n';
}

// Entries that are not objects are skipped, but missing fields are not: an entry with id "a" and
// name "B" alone reads "a B <nil>". The outer trim removes the space left by an empty id or scope.
std::vector<std::string> canvasStringListFromSkillSummaries(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    if (!entry.is_object()) continue;
    out.push_back(TrimSpace(TrimSpace(canvasPrintValue(field(entry, "id"))) + " " +
                            TrimSpace(canvasPrintValue(field(entry, "name"))) + " " +
                            TrimSpace(canvasPrintValue(field(entry, "scope")))));
  }
  return out;
}

// A list made up of strings is kept as it is, blanks and surrounding spaces included. One element
// of another type switches the whole list to printing, trimming and dropping empties: ["b", 3,
// null] gives "3", "b". Both ways end sorted, so the input order is lost, and duplicates stay.
std::vector<std::string> canvasStringSliceFromAny(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  const bool allStrings =
      std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_string(); });
  for (const auto& e : value) {
    if (allStrings) {
      out.push_back(e.get<std::string>());
      continue;
    }
    std::string text = TrimSpace(canvasPrintValue(&e));
    if (text.empty() || text == "<nil>") continue;
    out.push_back(std::move(text));
  }
  // std::string compares its characters as unsigned bytes.
  std::sort(out.begin(), out.end());
  return out;
}

std::string canvasWorkContextToolText(const json& record) {
  if (record.is_null()) return "";
  std::string out;
  writeLine(out, "Quarnel work context");
  const json* canvas = field(record, "canvas");
  // Stands in for a missing canvas so that c always refers to something; each lookup on it then
  // finds nothing and its line is dropped. It must stay a named local because c may refer to it
  // until the function ends.
  const json empty = json::object();
  const json& c = isObject(canvas) ? *canvas : empty;
  writeCanvasTextLine(out, "canvasId", field(c, "id"));
  writeCanvasTextLine(out, "name", field(c, "name"));
  writeCanvasTextLine(out, "kind", field(c, "kind"));
  writeCanvasTextLine(out, "projectType", field(c, "projectType"));
  writeCanvasTextLine(out, "entryFile", field(c, "entryFile"));
  writeCanvasTextLine(out, "promptVersion", field(record, "promptVersion"));

  const json* preview = field(record, "preview");
  // The three preview values share one line, so a missing one shows as "<nil>" instead of removing
  // the line.
  if (isObject(preview)) {
    writeLine(out, "preview: ready=" + canvasPrintValue(field(*preview, "ready")) +
                       " mode=" + canvasPrintValue(field(*preview, "mode")) +
                       " buildErrors=" + canvasPrintValue(field(*preview, "buildErrors")));
  }

  const json* skillsValue = field(record, "selectedSkills");
  const auto skills =
      skillsValue ? canvasStringListFromSkillSummaries(*skillsValue) : std::vector<std::string>{};
  if (!skills.empty()) {
    writeLine(out, "selectedSkills:");
    for (const auto& s : skills) writeLine(out, "- " + s);
  }

  const json* connectors = field(record, "connectors");
  if (isObject(connectors)) writeConnectors(out, *connectors);
  return out;
}

// Any record but null yields at least the title line; the other lines appear only for values that
// are present.
std::string canvasConnectorContextConfirmationText(const json& record) {
  if (record.is_null()) return "";
  std::string out;
  writeLine(out, "Connector context confirmed");
  writeCanvasTextLine(out, "instanceId", field(record, "instanceId"));
  writeCanvasTextLine(out, "contextRevision", field(record, "contextRevision"));
  writeCanvasTextLine(out, "contextReceipt", field(record, "contextReceipt"));
  return out;
}

std::string canvasFileTreeToolText(const json& record) {
  if (record.is_null()) return "";
  std::string out;
  writeLine(out, "Quarnel canvas file tree");
  // The order of this list is the order of the output lines.
  for (std::string_view key : {"canvasId", "path", "offset", "total", "hasMore", "nextOffset"}) {
    writeCanvasTextLine(out, key, field(record, key));
  }
  // The heading is written even when no path follows, so an empty tree still reads as a listing.
  writeLine(out, "files:");
  const json* files = field(record, "files");
  if (files != nullptr) {
    for (const auto& path : canvasStringSliceFromAny(*files)) writeLine(out, "- " + path);
  }
  return out;
}

// Returns the text before and after the content rather than the joined result, so a caller can
// place a large content between the two without copying it here. A value also guarantees that
// record is an object whose "content" is a string, and canvasReadFileToolText() relies on that.
std::optional<std::pair<std::string, std::string>> canvasReadFileToolTextAround(const json& record) {
  const json* pathValue = field(record, "path");
  const json* content = field(record, "content");
  // A missing or null path counts as no path (its printed form "<nil>" is not a path).
  if (pathValue == nullptr || pathValue->is_null() || !isString(content)) return std::nullopt;
  const std::string path = TrimSpace(canvasPrintValue(pathValue));
  if (path.empty()) return std::nullopt;

  std::string out;
  writeLine(out, "Quarnel file read");
  writeCanvasTextLine(out, "canvasId", field(record, "canvasId"));
  // writeCanvasTextLine() takes a JSON value, so the trimmed path is wrapped in one that lives
  // through the call.
  const json pathJson = path;
  writeCanvasTextLine(out, "path", &pathJson);
  writeCanvasTextLine(out, "size", field(record, "size"));
  // The presence of the key alone marks a fragment, even when its value is null; then the position
  // lines and the reading hint are added.
  if (record.contains("nextOffset")) {
    for (std::string_view key :
         {"rootAlias", "offset", "nextOffset", "totalBytes", "revision", "eof", "partial"}) {
      writeCanvasTextLine(out, key, field(record, key));
    }
    writeLine(out,
              "This is a text fragment, not necessarily a complete JSON value or line. Continue "
              "with nextOffset and revision until eof=true.");
  }
  writeLine(out, "----- BEGIN FILE CONTENT -----");
  const std::string& text = content->get_ref<const std::string&>();
  // The end marker must start its own line: content "a" gets a line feed first, content "a\n" does
  // not, and empty content does. No line feed follows the marker.
  std::string after = text.empty() || text.back() != '\n' ? "\n" : "";
  after += "----- END FILE CONTENT -----";
  return std::pair{std::move(out), std::move(after)};
}

std::string canvasReadFileToolText(const json& record) {
  auto around = canvasReadFileToolTextAround(record);
  if (!around) return "";
  std::string out = std::move(around->first);
  // The pointer needs no check, because the function above returned a value only after finding a
  // string here.
  out += field(record, "content")->get_ref<const std::string&>();
  out += around->second;
  return out;
}

std::string canvasReadSelectedFilesToolText(const json& record, std::string_view title) {
  const json* files = field(record, "files");
  if (!isObject(files) || files->empty()) return "";
  std::string out;
  writeLine(out, "Quarnel read " + firstNonEmptyString({title, "files"}));
  writeCanvasTextLine(out, "canvasId", field(record, "canvasId"));

  // The object keeps its keys in a map ordered by bytes, so items() runs in that order.
  for (const auto& [key, entry] : files->items()) {
    if (!entry.is_object()) continue;
    const json* ok = field(entry, "ok");
    // Only a boolean true counts as success; a missing ok, a number or the string "true" leads to
    // the failure block.
    if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
      out += "----- BEGIN FILE: " + key + " -----\n";
      const json* content = field(entry, "content");
      // The conditional produces a temporary string that lives until the call returns, long enough
      // for the view passed on. Content that is missing or not a string leaves one empty line
      // between the markers.
      endWithLineFeed(out, isString(content) ? content->get_ref<const std::string&>() : "");
      out += "----- END FILE: " + key + " -----\n";
    } else {
      out += "----- READ FAILED: " + key + " -----\n";
      writeCanvasTextLine(out, "errorCode", field(entry, "errorCode"));
      writeCanvasTextLine(out, "message", field(entry, "message"));
    }
  }
  return out;
}

}  // namespace quarnel::canvas_tools
