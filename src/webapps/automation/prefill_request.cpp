/*
 * Turns the app's JSON text into a checked PrefillRequest, orders its fields into dependency
 * batches, writes requests back as JSON and decodes the adapter's answers. Parser and decoder both
 * read objects through members(), and each reports a broken rule with one fixed error that does
 * not tell which rule it was. ParsePrefillRequest first judges each field alone, then the links
 * between fields, and last runs prefillBatches to find cycles. decodePrefillResult checks the
 * script's totals for type only and counts them afresh from the field entries.
 */
#include "webapps/automation/prefill_request.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/secret_bytes.h"
#include "base/strings.h"
#include "packages/json_record.h"

namespace quarnel::webapps::automation {

namespace {

using packages::JsonNode;
using Kind = JsonNode::Kind;

constexpr std::array<std::string_view, 15> kKinds = {"text", "search", "email", "tel", "number",
                                                      "url", "date", "datetime-local", "time", "month",
                                                      "week", "textarea", "select", "checkbox", "radio"};
// Only "filled" counts towards Filled and OK; the other statuses are accepted and passed on.
constexpr std::array<std::string_view, 9> kPrefillRequestStatuses = {"available", "filled", "missing", "ambiguous", "protected",
                                                        "blocked", "option-missing", "invalid", "mismatch"};
// The empty entry lets an answer carry "code" as an empty string, which then means the same as
// leaving it out.
constexpr std::array<std::string_view, 4> kPrefillRequestCodes = {"", "FORM_CHANGED", "DOMAIN_DENIED", "MANUAL_REQUIRED"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The members of an object, each key once and every key among `known`; none otherwise.
std::optional<std::vector<std::pair<std::string_view, const JsonNode*>>> members(
    const JsonNode& node, std::initializer_list<std::string_view> known) {
  // The returned views and pointers refer into this node, so it must outlive the list. Absent keys
  // are not reported here; callers have to test for the ones they require.
  if (node.kind != Kind::kObject) return std::nullopt;
  std::vector<std::pair<std::string_view, const JsonNode*>> out;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : node.members) {
    if (std::find(known.begin(), known.end(), key) == known.end() || !seen.insert(key).second) return std::nullopt;
    out.emplace_back(key, &value);
  }
  return out;
}

// On failure `out` may already hold the items before the bad one, so callers drop the whole field.
// Repeated strings are let through for the caller to judge.
bool stringList(const JsonNode& node, std::vector<std::string>& out) {
  if (node.kind != Kind::kArray) return false;
  for (const auto& item : node.items) {
    if (item.kind != Kind::kString) return false;
    out.push_back(item.text);
  }
  return true;
}

// Accepts the number 1 whether the parser stored it as signed or unsigned; the string "1" is
// refused.
bool integerOne(const JsonNode& node) {
  return (node.kind == Kind::kInt && node.integer == 1) || (node.kind == Kind::kUint && node.unsignedInteger == 1);
}

std::optional<PrefillField> parseField(const JsonNode& node) {
  auto m = members(node, {"key", "selector", "kind", "value", "match", "dependsOn", "events"});
  if (!m) return std::nullopt;
  PrefillField f;
  // Held back until the loop ends, because its required type depends on "kind", which may come
  // later in the object.
  const JsonNode* value = nullptr;
  for (const auto& [key, v] : *m) {
    if (key == "value") {
      value = v;
    } else if (key == "dependsOn") {
      if (!stringList(*v, f.DependsOn)) return std::nullopt;
    } else if (key == "events") {
      if (!stringList(*v, f.Events)) return std::nullopt;
    } else {
      if (v->kind != Kind::kString) return std::nullopt;
      (key == "key" ? f.Key : key == "selector" ? f.Selector : key == "kind" ? f.Kind : f.Match) = v->text;
    }
  }
  // These tests also catch absent keys: a "key", "selector" or "kind" that was left out is still
  // empty here and fails.
  if (!validPrefillIdentifier(f.Key) || !validPrefillSelector(f.Selector) || !in(kKinds, f.Kind)) return std::nullopt;
  if (f.DependsOn.size() > kPrefillMaxDependsOn) return std::nullopt;
  if (!f.Match.empty() && f.Match != "exact" && f.Match != "case-insensitive") return std::nullopt;
  std::set<std::string> events;
  for (const auto& e : f.Events) {
    // Three names, each at most once, so a field carries no more than three events.
    if ((e != "input" && e != "change" && e != "blur") || !events.insert(e).second) return std::nullopt;
  }
  if (value == nullptr) return std::nullopt;
  f.HasValue = true;
  if (f.boolean()) {
    // Letter case means nothing for a boolean, so "case-insensitive" is refused with a checkbox or
    // radio, while "exact" may stay.
    if (value->kind != Kind::kBool || f.Match == "case-insensitive") return std::nullopt;
    f.BoolValue = value->boolean;
  } else {
    // The limit counts bytes, not characters: 8192 bytes pass and 8193 fail. A NUL is refused
    // anywhere in the text.
    if (value->kind != Kind::kString || value->text.size() > kPrefillValueLimit ||
        value->text.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    f.TextValue = value->text;
  }
  return f;
}

}  // namespace

bool validPrefillSelector(std::string_view selector) {
  // Trimming serves the blank test alone; the length limit applies to the selector with its outer
  // white space.
  if (TrimSpace(selector).empty() || selector.size() > kPrefillSelectorLimit) return false;
  // The explicit length 3 is needed: without it the literal would end at its leading NUL and the
  // search set would be empty.
  return selector.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validPrefillIdentifier(std::string_view id) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The empty test must come before id[0]. So "a" and "a-1" pass, while "1a" and "_a" fail on the
  // first character.
  if (id.empty() || id.size() > 64 || !letter(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

Result<PrefillRequest> ParsePrefillRequest(std::string_view text) {
  auto bad = [] { return Fail(kBrowserPayloadInvalid); };
  // Measured before parsing, so oversized text never reaches the parser.
  if (text.size() > kPrefillRequestLimit) return bad();
  // One value and nothing but white space after it: the parser refuses trailing text.
  auto node = packages::ParseJsonNode(text);
  if (!node) return bad();
  auto m = members(*node, {"schemaVersion", "target", "scope", "fields"});
  if (!m) return bad();
  PrefillRequest r;
  // Stays false when "schemaVersion" is absent, which makes the key required. r.SchemaVersion
  // keeps its default of 1, the one version accepted.
  bool version = false;
  const JsonNode* fields = nullptr;
  for (const auto& [key, v] : *m) {
    if (key == "schemaVersion") {
      version = integerOne(*v);
    } else if (key == "fields") {
      fields = v;
    } else {
      if (v->kind != Kind::kString) return bad();
      (key == "target" ? r.Target : r.Scope) = v->text;
    }
  }
  if (!version || !validPrefillIdentifier(r.Target) || !validPrefillSelector(r.Scope)) return bad();
  if (fields == nullptr || fields->kind != Kind::kArray || fields->items.empty() ||
      fields->items.size() > kPrefillMaxFields) {
    return bad();
  }
  std::set<std::string> keys;
  for (const auto& item : fields->items) {
    auto f = parseField(item);
    if (!f || !keys.insert(f->Key).second) {
      // A field with a repeated key parsed well but is not yet in r, so wiping r would miss its
      // value.
      if (f) WipeBytes(f->TextValue);
      wipePrefillValues(r);
      return bad();
    }
    r.Fields.push_back(std::move(*f));
  }
  // A second pass, because a field may depend on one listed after it and `keys` is complete only
  // now. Unknown names, the field's own key and repeats are refused.
  for (const auto& f : r.Fields) {
    std::set<std::string> deps;
    for (const auto& d : f.DependsOn) {
      if (!keys.count(d) || d == f.Key || !deps.insert(d).second) {
        wipePrefillValues(r);
        return bad();
      }
    }
  }
  // Run only for its verdict: two fields that depend on each other pass the checks above and fail
  // here. The batches are dropped and built again when the form is filled.
  if (!prefillBatches(r.Fields)) {
    wipePrefillValues(r);
    return bad();
  }
  return r;
}

// Takes fields in passes. With a, b needing a, c needing nothing and d needing b, the batches are
// {a, c}, {b} and {d}. An empty list gives no batches.
Result<std::vector<std::vector<PrefillField>>> prefillBatches(const std::vector<PrefillField>& fields) {
  std::vector<std::vector<PrefillField>> batches;
  std::set<std::string> placed;
  std::vector<bool> taken(fields.size(), false);
  size_t left = fields.size();
  while (left > 0) {
    std::vector<PrefillField> batch;
    std::vector<size_t> now;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (taken[i]) continue;
      const bool ready = std::all_of(fields[i].DependsOn.begin(), fields[i].DependsOn.end(),
                                     [&](const std::string& d) { return placed.count(d) != 0; });
      if (ready) now.push_back(i);
    }
    // A pass that places nothing can never make progress, as with a cycle or a dependency absent
    // from the list. Without this exit the loop would not end.
    if (now.empty()) return Fail(kBrowserPayloadInvalid);
    // Keys are placed only after the scan is over; placing them during it would let a field share
    // a batch with the field it depends on.
    for (size_t i : now) {
      taken[i] = true;
      placed.insert(fields[i].Key);
      batch.push_back(fields[i]);
    }
    left -= now.size();
    batches.push_back(std::move(batch));
  }
  return batches;
}

ordered_json prefillRequestJSON(const PrefillRequest& request) {
  ordered_json fields = ordered_json::array();
  for (const auto& f : request.Fields) {
    ordered_json j = {{"key", f.Key}, {"selector", f.Selector}, {"kind", f.Kind}};
    // Follows HasValue, not the value, so an unchecked box is still sent as false and an empty
    // text as "".
    if (f.HasValue) {
      if (f.boolean()) {
        j["value"] = f.BoolValue;
      } else {
        j["value"] = f.TextValue;
      }
    }
    if (!f.Match.empty()) j["match"] = f.Match;
    if (!f.DependsOn.empty()) j["dependsOn"] = f.DependsOn;
    if (!f.Events.empty()) j["events"] = f.Events;
    fields.push_back(std::move(j));
  }
  return ordered_json{{"schemaVersion", request.SchemaVersion},
                      {"target", request.Target},
                      {"scope", request.Scope},
                      {"fields", std::move(fields)}};
}

void wipePrefillValues(PrefillRequest& request) {
  for (auto& f : request.Fields) {
    // Overwritten first, because clear() alone only resets the length and can leave the characters
    // in the buffer. Boolean values are left as they are.
    WipeBytes(f.TextValue);
    f.TextValue.clear();
  }
}

Result<MDACResult> decodePrefillResult(std::string_view answer, const std::vector<PrefillField>& sent) {
  auto bad = [] { return Fail(kBrowserResultInvalid); };
  if (answer.size() > kAutomationResultLimit) return bad();
  auto node = packages::ParseJsonNode(answer);
  if (!node) return bad();
  auto m = members(*node, {"ok", "code", "fields", "filled", "manualRequired"});
  if (!m) return bad();
  MDACResult r;
  std::set<std::string> sentKeys;
  for (const auto& f : sent) sentKeys.insert(f.Key);
  std::set<std::string> reported;
  for (const auto& [key, v] : *m) {
    // Checked for type only; the script's own verdict is dropped and worked out below.
    if (key == "ok" || key == "manualRequired") {
      if (v->kind != Kind::kBool) return bad();
    } else if (key == "filled") {
      if (v->kind != Kind::kInt && v->kind != Kind::kUint) return bad();
    } else if (key == "code") {
      if (v->kind != Kind::kString || !in(kPrefillRequestCodes, v->text)) return bad();
      r.Code = v->text;
    } else {
      if (v->kind != Kind::kArray) return bad();
      for (const auto& item : v->items) {
        auto entry = members(item, {"field", "status"});
        if (!entry) return bad();
        MDACFieldResult fr;
        for (const auto& [k, ev] : *entry) {
          if (ev->kind != Kind::kString) return bad();
          (k == "field" ? fr.Field : fr.Status) = ev->text;
        }
        // An entry lacking "field" or "status" also ends here, since the empty string is neither a
        // sent key nor a listed status.
        if (!sentKeys.count(fr.Field) || !reported.insert(fr.Field).second || !in(kPrefillRequestStatuses, fr.Status)) return bad();
        r.Fields.push_back(std::move(fr));
      }
    }
  }
  r.Filled = static_cast<int>(std::count_if(r.Fields.begin(), r.Fields.end(),
                                            [](const MDACFieldResult& f) { return f.Status == "filled"; }));
  // With three fields sent, three reported and two filled, Filled is 2 and OK is false. A field
  // left out of the answer makes OK false as well.
  r.OK = r.Code.empty() && r.Fields.size() == sent.size() && r.Filled == static_cast<int>(sent.size());
  r.ManualRequired = true;
  return r;
}

}  // namespace quarnel::webapps::automation
