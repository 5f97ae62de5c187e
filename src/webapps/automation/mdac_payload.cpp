/*
 * Holds the rules for the registration form's data: which page address is accepted, which payload
 * may be sent and which answers are believed. One field table drives the payload check, the answer
 * check and the early and late split of the fill. Payload and answer are parsed into a JsonNode
 * tree and copied out only as their entries pass, and one bad entry refuses the whole text.
 * Payload values are personal data, so the parsed tree and a refused payload are wiped before
 * their memory is released.
 */
#include "webapps/automation/mdac_payload.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "base/net/url.h"
#include "base/secret_bytes.h"
#include "base/strings.h"
#include "packages/json_record.h"
#include "webapps/automation/mdac_registration.h"

namespace quarnel::webapps::automation {

// The number is a limit in bytes, not characters, so non-ASCII text reaches it sooner. The
// trailing true marks region, accommodationCity and accommodationPostcode, which the fill applies
// again in every settle round. The table's size is also the exact member count a payload must
// have.
const std::array<MDACFieldRule, 22> kMDACFields = {{
    {"name", false, 60},
    {"passNo", false, 12},
    {"nationality", true, 3},
    {"pob", true, 3},
    {"dob", false, 10},
    {"sex", true, 1},
    {"passExpDte", false, 10},
    {"email", false, 100},
    {"confirmEmail", false, 100},
    {"region", true, 10, true},
    {"mobile", false, 12},
    {"arrDt", false, 10},
    {"depDt", false, 10},
    {"vesselNm", false, 30},
    {"trvlMode", true, 1},
    {"embark", true, 3},
    {"accommodationStay", true, 2},
    {"accommodationState", true, 2},
    {"accommodationCity", true, 10, true},
    {"accommodationAddress1", false, 100},
    {"accommodationAddress2", false, 100},
    {"accommodationPostcode", false, 5, true},
}};

namespace {

using packages::JsonNode;
using Kind = JsonNode::Kind;

// Of these only "filled" counts towards a complete form.
constexpr std::array<std::string_view, 8> kStatuses = {"available", "filled",         "missing", "ambiguous",
                                                        "blocked",   "option-missing", "invalid", "mismatch"};
constexpr std::array<std::string_view, 5> kCodes = {"", "FORM_CHANGED", "DOMAIN_DENIED", "NAVIGATION_CHANGED",
                                                     "MANUAL_REQUIRED"};

bool fieldKey(std::string_view key) {
  return std::any_of(kMDACFields.begin(), kMDACFields.end(), [&](const MDACFieldRule& f) { return f.Key == key; });
}

// Wipes every text a parsed tree holds (keys included) when it goes.
struct NodeWiper {
  // A reference, so the wiper must be declared after the tree it wipes and go before it.
  JsonNode& node;
  ~NodeWiper() { wipe(node); }
  static void wipe(JsonNode& n) {
    WipeBytes(n.text);
    for (auto& item : n.items) wipe(item);
    for (auto& [key, value] : n.members) {
      WipeBytes(key);
      wipe(value);
    }
  }
};

// "dd/mm/yyyy" of a day that exists; its (year, month, day).
std::optional<std::tuple<int, unsigned, unsigned>> dayOf(std::string_view s) {
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return std::nullopt;
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int y = num(6, 4);
  const unsigned m = static_cast<unsigned>(num(3, 2));
  const unsigned d = static_cast<unsigned>(num(0, 2));
  // Two-digit day and month with a four-digit year always format back to the same text once
  // the day exists.
  if (!std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)).ok()) {
    return std::nullopt;
  }
  // Year first, so that comparing two tuples compares the dates in time order.
  return std::tuple{y, m, d};
}

}  // namespace

bool mdacRegistrationURL(std::string_view raw, bool port443) {
  auto u = net::ParseURL(raw);
  if (!u || u->scheme != "https" || u->hasUser) return false;
  if (u->Hostname() != kMDACRegistrationHost) return false;
  // A port is refused unless it is 443 and the caller allows that; port 8443 fails either way.
  if (const std::string port = u->Port(); !port.empty() && !(port443 && port == "443")) return false;
  // Compares the host as written too, so a spelling that only matches once it is split into name
  // and port is refused.
  if (u->host != kMDACRegistrationHost && !(port443 && u->host == std::string(kMDACRegistrationHost) + ":443")) {
    return false;
  }
  if (u->path != kMDACRegistrationPath) return false;
  // The raw text is searched as well, because a bare "#" at the end leaves an empty fragment.
  if (!u->fragment.empty() || !u->rawFragment.empty() || raw.find('#') != std::string_view::npos) return false;
  return u->rawQuery == kMDACRegistrationQuery || u->rawQuery == std::string(kMDACRegistrationQuery) + "=";
}

bool IsMDACRegistrationURL(std::string_view url) { return mdacRegistrationURL(url, false); }

// Overwrites the values and keeps the entries; the keys are only field names.
void wipeMDACValues(MDACPayload& payload) {
  for (auto& [key, value] : payload) WipeBytes(value);
}

void wipeMDACPayload(MDACPayload& payload) {
  // Must come before clear(), which releases the memory without overwriting it.
  wipeMDACValues(payload);
  payload.clear();
}

Result<MDACPayload> ValidateMDACPayload(std::string_view text) {
  auto bad = [] { return Fail(kBrowserPayloadInvalid); };
  // Tested before parsing, so oversized text costs no parse.
  if (text.size() > kMDACPayloadLimit) return bad();
  auto parsed = packages::ParseJsonNode(text);
  if (!parsed) return bad();
  NodeWiper wiper{*parsed};
  const JsonNode& node = *parsed;
  // The right count here, together with the loop's refusal of unknown and repeated keys, proves
  // that every field is present. The p.at() calls below rely on that and cannot throw.
  if (node.kind != Kind::kObject || node.members.size() != kMDACFields.size()) return bad();

  MDACPayload p;
  // From here on p may hold values, so refusals go through this instead of bad().
  auto refuse = [&] {
    wipeMDACPayload(p);
    return bad();
  };
  for (const auto& [key, value] : node.members) {
    // A repeated key leaves a field missing, an unknown one is not a field.
    if (value.kind != Kind::kString || !fieldKey(key) || p.count(key)) return refuse();
    p.emplace(key, value.text);
  }
  for (const auto& rule : kMDACFields) {
    const std::string& v = p.at(std::string(rule.Key));
    if (v.size() > rule.MaxBytes || v.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return refuse();
    }
    // The second address line is the one field that may be blank, yet its key must still be there.
    if (rule.Key != "accommodationAddress2" && TrimSpace(v).empty()) return refuse();
  }
  auto dob = dayOf(p.at("dob"));
  auto passExp = dayOf(p.at("passExpDte"));
  auto arr = dayOf(p.at("arrDt"));
  auto dep = dayOf(p.at("depDt"));
  if (!dob || !passExp || !arr || !dep) return refuse();
  // Leaving on the day of arrival is allowed. With arrival on 10/05/2025, a passport expiring that
  // same day is refused, and so is a birth date of that day.
  if (*dep < *arr || !(*passExp > *arr) || !(*dob < *arr)) return refuse();
  if (p.at("email") != p.at("confirmEmail")) return refuse();
  // The caller now owns the values and has to wipe them.
  return p;
}

Result<MDACResult> decodeMDACResult(std::string_view answer) {
  auto bad = [] { return Fail(kBrowserResultInvalid); };
  if (answer.size() > kMDACAnswerLimit) return bad();
  auto node = packages::ParseJsonNode(answer);
  if (!node || node->kind != Kind::kObject) return bad();
  MDACResult r;
  std::set<std::string> keys;
  std::set<std::string> reported;
  for (const auto& [key, v] : node->members) {
    if (!keys.insert(key).second) return bad();
    // These two, like "filled" below, are checked for their type only; their values are worked out
    // again at the end from the fields and the code.
    if (key == "ok" || key == "manualRequired") {
      if (v.kind != Kind::kBool) return bad();
    } else if (key == "filled") {
      if (v.kind != Kind::kInt && v.kind != Kind::kUint) return bad();
    } else if (key == "code") {
      if (v.kind != Kind::kString || std::find(kCodes.begin(), kCodes.end(), v.text) == kCodes.end()) return bad();
      r.Code = v.text;
    } else if (key == "fields") {
      if (v.kind != Kind::kArray || v.items.size() > kMDACFields.size()) return bad();
      for (const auto& item : v.items) {
        if (item.kind != Kind::kObject) return bad();
        MDACFieldResult fr;
        std::set<std::string> entryKeys;
        for (const auto& [k, ev] : item.members) {
          // Refuses a third key, a repeated one and a value that is not text; the size test after
          // the loop then catches a missing one.
          if ((k != "field" && k != "status") || !entryKeys.insert(k).second || ev.kind != Kind::kString) return bad();
          (k == "field" ? fr.Field : fr.Status) = ev.text;
        }
        // Each field may be reported once, so a repeated entry cannot raise the count of filled
        // fields.
        if (entryKeys.size() != 2 || !fieldKey(fr.Field) || !reported.insert(fr.Field).second ||
            std::find(kStatuses.begin(), kStatuses.end(), fr.Status) == kStatuses.end()) {
          return bad();
        }
        r.Fields.push_back(std::move(fr));
      }
    } else {
      return bad();
    }
  }
  r.Filled = static_cast<int>(std::count_if(r.Fields.begin(), r.Fields.end(),
                                            [](const MDACFieldResult& f) { return f.Status == "filled"; }));
  // With 21 fields "filled" and one "mismatch", Filled is 21 and OK is false. An empty object
  // decodes without error but is not OK either, since no field was reported.
  r.OK = r.Code.empty() && r.Fields.size() == kMDACFields.size() &&
         r.Filled == static_cast<int>(kMDACFields.size());
  // Set whatever the answer said, even when the form is complete.
  r.ManualRequired = true;
  return r;
}

}  // namespace quarnel::webapps::automation
