/*
 * Pulls facts out of parsed ComfyUI history JSON: the records in an answer and, for one record,
 * its success, workflow and creation time. A recursive walk first breaks the answer into records,
 * and the other readers then take one record at a time. Members are mostly reached through a
 * lookup that yields null for anything absent, so a missing part gives an empty result instead of
 * an exception. Times pass through decimal text to whole seconds and nanoseconds before they are
 * formatted.
 */
#include "connectors/compute/comfyui_history.h"

#include <cstdlib>

#include "base/json_exact.h"
#include "base/strings.h"
#include "base/time.h"

namespace quarnel::connectors {

namespace {

// Returns a reference into v, or to one lasting null when v is no object or lacks the key, so
// lookups can be chained without checks in between. The argument must outlive the result.
const json& comfyuiHistoryMember(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Walks depth first, with inherited carrying the name of the nearest enclosing member. Arrays pass
// it on unchanged, so {"abc": [{"prompt": ...}]} is filed under "abc".
void collectRecords(const json& v, const std::string& inherited, std::map<std::string, json>& out) {
  if (v.is_object()) {
    if (v.contains("prompt")) {
      const std::string id = firstNonEmptyString(
          {canvasComputeHistoryString(comfyuiHistoryMember(v, "prompt_id")), canvasComputeHistoryString(comfyuiHistoryMember(v, "id")), inherited});
      // A record without an id is dropped, and a later one with the same id replaces the earlier.
      // The walk ends here, so a "prompt" nested inside a record does not become a record of its
      // own.
      if (!id.empty()) out[id] = v;
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) collectRecords(it.value(), it.key(), out);
    return;
  }
  if (v.is_array()) {
    for (const auto& item : v) collectRecords(item, inherited, out);
  }
}

std::optional<json> findWorkflow(const json& v, int depth) {
  if (depth > 64) return std::nullopt;
  if (v.is_object()) {
    // A wrapper that leads to no workflow does not end the search: the next key is tried, then the
    // object itself as a graph.
    for (const char* key : {"prompt", "workflow", "graph"}) {
      if (!v.contains(key)) continue;
      if (auto found = findWorkflow(v.at(key), depth + 1)) return found;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      // One node is enough, and the whole object is returned, including members that are not
      // nodes.
      if (it.value().is_object() && it.value().contains("class_type") &&
          !canvasComputeHistoryString(it.value().at("class_type")).empty()) {
        return v;
      }
    }
    return std::nullopt;
  }
  if (v.is_array() && v.size() >= 3) return findWorkflow(v[2], depth + 1);
  return std::nullopt;
}

// Latest instant the system clock can hold (year 2262); later times give no text.
constexpr int64_t kMaxUnixSeconds = 9'200'000'000LL;

std::string formatUnix(int64_t seconds, int64_t nanos) {
  // Must come before the sum below, whose 64-bit nanosecond count ends near 9.22e9 seconds.
  if (seconds < 0 || seconds > kMaxUnixSeconds) return "";
  SystemTime t{std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                std::chrono::nanoseconds(nanos))};
  return FormatRFC3339NanoUTC(t);
}

// A number written as decimal text: the whole seconds and the nanoseconds (truncated) of its
// value, divided by 1000 first when `millis`; nullopt for text that is no plain number.
std::optional<std::pair<int64_t, int64_t>> splitDecimal(std::string_view text, bool millis) {
  // Digits are gathered without the point, and exponent tracks where it belongs. "1.7e9" gives
  // "17" with exponent -1 + 9 = 8, hence 1700000000; "1700000000123" with millis gets exponent -3,
  // hence 1700000000 seconds and 123000000 nanoseconds.
  std::string digits;
  int64_t exponent = 0;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) return std::nullopt;
  bool fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (fraction) --exponent;
    } else if (c == '.' && !fraction) {
      fraction = true;
    } else if (c == 'e' || c == 'E') {
      char* end = nullptr;
      std::string rest(text.substr(i + 1));
      long e = std::strtol(rest.c_str(), &end, 10);
      // The limit on the exponent also bounds the run of zeros added below.
      if (end == rest.c_str() || *end != '\0' || e > 1000 || e < -1000) return std::nullopt;
      exponent += e;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (millis) exponent -= 3;
  // value = digits × 10^exponent
  std::string whole, frac;
  if (exponent >= 0) {
    whole = digits + std::string(static_cast<size_t>(exponent), '0');
  } else {
    const int64_t point = static_cast<int64_t>(digits.size()) + exponent;
    if (point > 0) {
      whole = digits.substr(0, static_cast<size_t>(point));
      frac = digits.substr(static_cast<size_t>(point));
    } else {
      frac = std::string(static_cast<size_t>(-point), '0') + digits;
    }
  }
  while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  if (whole.empty()) whole = "0";
  // Keeps std::stoll in range: a longer number becomes a second count just past the limit, for
  // which formatUnix gives no text.
  if (whole.size() > 12) return std::make_pair(kMaxUnixSeconds + 1, int64_t{0});
  // Padding on the right keeps the scale: "5" after the point is 500000000 nanoseconds.
  frac = (frac + "000000000").substr(0, 9);
  return std::make_pair(std::stoll(whole), std::stoll(frac));
}

}  // namespace

std::string canvasComputeValueText(const json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  if (v.is_string()) return v.get<std::string>();
  return EncodeJSON(v, -1);
}

std::string canvasComputeHistoryString(const json& v) { return TrimSpace(canvasComputeValueText(v)); }

std::map<std::string, json> canvasComputeHistoryRecords(const json& v) {
  std::map<std::string, json> out;
  collectRecords(v, "", out);
  return out;
}

bool canvasComputeHistorySucceeded(const json& record) {
  const json& status = comfyuiHistoryMember(record, "status");
  if (status.is_object()) {
    const json& completed = comfyuiHistoryMember(status, "completed");
    // Only a boolean false counts here; a missing or differently typed value leaves the decision
    // to the status text and the outputs.
    if (completed.is_boolean() && !completed.get<bool>()) return false;
    const std::string s = ToLower(canvasComputeHistoryString(comfyuiHistoryMember(status, "status_str")));
    if (s == "error" || s == "failed" || s == "running") return false;
  }
  const json& outputs = comfyuiHistoryMember(record, "outputs");
  return outputs.is_object() && !outputs.empty();
}

std::optional<json> canvasComputeHistoryWorkflow(const json& record) {
  if (!record.is_object() || !record.contains("prompt")) return std::nullopt;
  return findWorkflow(record.at("prompt"), 0);
}

std::string canvasComputeHistoryCreatedAt(const json& record) {
  for (const char* key : {"created_at", "createdAt", "timestamp", "time"}) {
    // A key whose value gives no time does not hide the next one.
    if (auto t = canvasComputeFormatTimestamp(comfyuiHistoryMember(record, key)); !t.empty()) return t;
  }
  const json& messages = comfyuiHistoryMember(comfyuiHistoryMember(record, "status"), "messages");
  if (messages.is_array()) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!it->is_array() || it->size() < 2 || !(*it)[1].is_object()) continue;
      if (auto t = canvasComputeFormatTimestamp(comfyuiHistoryMember((*it)[1], "timestamp")); !t.empty()) return t;
    }
  }
  return "";
}

std::string canvasComputeFormatTimestamp(const json& v) {
  if (v.is_string()) {
    auto t = ParseRFC3339(TrimSpace(v.get<std::string>()));
    return t ? FormatRFC3339NanoUTC(*t) : "";
  }
  if (!v.is_number() && !IsExactJSONNumber(v)) return "";
  auto value = JSONNumberAsDouble(v);
  // The negated comparison refuses NaN along with zero and negatives. Below, 1700000000000 exceeds
  // 10^12 and is read as milliseconds, 1700000000 as seconds.
  if (!value || !(*value > 0)) return "";
  // The number is split on its digits (a double on its shortest text), so that the same
  // instant in seconds and in milliseconds gives one text and no rounding creeps in.
  auto parts = splitDecimal(IsExactJSONNumber(v) ? ExactJSONNumberText(v) : EncodeJSON(v, -1), *value > 1e12);
  if (!parts) return "";
  return formatUnix(parts->first, parts->second);
}

}  // namespace quarnel::connectors
