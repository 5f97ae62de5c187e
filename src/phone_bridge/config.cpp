/*
 * Turns the bridge's settings between JSON and a record and brings each value into its permitted
 * range. JSON is laid over an existing record by the merge, which checks types only; the
 * normalising step then builds a fresh record from the defaults and applies the range and folder
 * rules. That step comes in two forms over the same rules: one stops at the first failure, the
 * other keeps the default for what failed. No state is shared between calls.
 */
#include "phone_bridge/config.h"

#include "base/paths.h"
#include "base/strings.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

PhoneBridgeConfig defaultPhoneBridgeConfig() {
  PhoneBridgeConfig c;
  c.receiveDir = defaultPhoneBridgeReceiveDir();
  return c;
}

ordered_json phoneBridgeConfigToJSON(const PhoneBridgeConfig& c) {
  ordered_json j = ordered_json::object();
  if (c.transferConfigVersion != 0) j["transferConfigVersion"] = c.transferConfigVersion;
  j["enabled"] = c.enabled;
  j["port"] = c.port;
  j["receiveDir"] = c.receiveDir;
  // Normalising clears the host, so this key appears only for a record whose host was set
  // afterwards.
  if (!c.host.empty()) j["host"] = c.host;
  if (!c.locale.empty()) j["locale"] = c.locale;
  j["autoPortSwitch"] = c.autoPortSwitch;
  j["allowQNAPP"] = c.allowQNAPP;
  if (c.qrCodeTTLSeconds != 0) j["qrCodeTTLSeconds"] = c.qrCodeTTLSeconds;
  if (c.maxFileSizeMB != 0) j["maxFileSizeMB"] = c.maxFileSizeMB;
  if (c.sendTaskTTLMinute != 0) j["sendTaskTTLMinute"] = c.sendTaskTTLMinute;
  return j;
}

namespace {

// A JSON integer that fits T; a float with no fraction counts, as a JSON reader of integer
// fields takes it.
template <class T>
bool integerValue(const json& v, T& out) {
  if (v.is_number_integer()) {
    // Unsigned values are compared as uint64_t, since one above the int64_t maximum would turn
    // negative if read as signed. For an int field 3000000000 is refused rather than wrapped.
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(u);
      return true;
    }
    const auto i = v.get<int64_t>();
    // On refusal out is left unchanged, which lets the merge keep the field's earlier value.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  return false;
}

}  // namespace

// A missing or null key leaves its field alone. A bad value does not stop the merge: the later
// keys are still applied, and only the first bad key is named in the error.
Status mergePhoneBridgeConfigJSON(const json& j, PhoneBridgeConfig& c) {
  if (!j.is_object()) return Fail("json: cannot unmarshal into PhoneBridgeConfig");
  std::string bad;
  auto intKey = [&](const char* key, auto& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // The conversion stands first in the condition so that it also runs after an earlier key has
    // failed.
    if (!integerValue(*it, field) && bad.empty()) bad = key;
  };
  auto boolKey = [&](const char* key, bool& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_boolean()) field = it->get<bool>();
    else if (bad.empty()) bad = key;
  };
  auto textKey = [&](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) field = it->get<std::string>();
    else if (bad.empty()) bad = key;
  };
  // The order of these calls decides which key is reported: with port and locale both bad, the
  // error names port.
  intKey("transferConfigVersion", c.transferConfigVersion);
  boolKey("enabled", c.enabled);
  intKey("port", c.port);
  textKey("receiveDir", c.receiveDir);
  textKey("host", c.host);
  textKey("locale", c.locale);
  boolKey("autoPortSwitch", c.autoPortSwitch);
  boolKey("allowQNAPP", c.allowQNAPP);
  intKey("qrCodeTTLSeconds", c.qrCodeTTLSeconds);
  intKey("maxFileSizeMB", c.maxFileSizeMB);
  intKey("sendTaskTTLMinute", c.sendTaskTTLMinute);
  if (!bad.empty()) return Fail(fmt::format("json: cannot unmarshal the value of {} into PhoneBridgeConfig", quote(bad)));
  return Ok();
}

std::string defaultPhoneBridgeReceiveDir() {
  return path::Join({userHomeDirOrTemp(), "Downloads", "QuarnelData", "PhoneBridge"});
}

std::string legacyPhoneBridgeReceiveDir() {
  return path::Join({userHomeDirOrTemp(), "Downloads", "QuarnelPhoneBridge"});
}

// A blank value is not legacy; normalizeReceiveDir tests for blank itself.
bool isLegacyPhoneBridgeDefaultReceiveDir(const std::string& dir) {
  const std::string trimmed = TrimSpace(dir);
  if (trimmed.empty()) return false;
  // The unexpanded spellings are matched first, with either separator, so they are recognised even
  // when the home folder cannot be expanded.
  if (trimmed == "~/Downloads/QuarnelPhoneBridge" || trimmed == "~\\Downloads\\QuarnelPhoneBridge") return true;
  auto expanded = ExpandHomePath(trimmed);
  // A failed expansion only means "not legacy" here; normalizeReceiveDir expands the path again
  // and returns the error.
  if (!expanded) return false;
  return sameCleanPath(*expanded, legacyPhoneBridgeReceiveDir());
}

namespace {

// One rule per key, in the record's order; each takes the input and writes the output.
Status normalizeReceiveDir(const PhoneBridgeConfig& in, PhoneBridgeConfig& out) {
  // Only the setting moves from the legacy folder to the new default; files in the old folder are
  // not touched here.
  if (TrimSpace(in.receiveDir).empty() || isLegacyPhoneBridgeDefaultReceiveDir(in.receiveDir)) {
    out.receiveDir = defaultPhoneBridgeReceiveDir();
    return Ok();
  }
  auto expanded = ExpandHomePath(in.receiveDir);
  if (!expanded) return Fail(expanded.error());
  out.receiveDir = expanded->empty() ? defaultPhoneBridgeReceiveDir() : *expanded;
  return Ok();
}

Status normalizeMaxFileSize(const PhoneBridgeConfig& in, PhoneBridgeConfig& out) {
  if (in.maxFileSizeMB > 0) {
    // Fails before writing to out, so the default limit that the caller put there remains. Zero
    // and negative sizes do not fail; they select the default.
    if (in.maxFileSizeMB > kMaxFileSizeMBLimit) return Fail("单文件大小上限无效");
    out.maxFileSizeMB = in.maxFileSizeMB;
  } else {
    out.maxFileSizeMB = kDefaultMaxFileSizeMB;
  }
  return Ok();
}

// Every rule that cannot fail.
void normalizeTotalKeys(const PhoneBridgeConfig& in, PhoneBridgeConfig& out) {
  // Stamped with the current version whatever the input said.
  out.transferConfigVersion = kTransferConfigVersion;
  out.enabled = in.enabled;
  // Port 0 becomes 21853 and 70000 becomes 65535.
  out.port = in.port <= 0 ? kDefaultPort : (in.port > 65535 ? 65535 : in.port);
  // The host is filled in at run time, so a value that came in with the settings is dropped.
  out.host.clear();
  out.locale = TrimSpace(in.locale).empty() ? "zh-CN" : phoneBridgePreferredLocale(in.locale);
  out.autoPortSwitch = in.autoPortSwitch;
  out.allowQNAPP = in.allowQNAPP;
  out.qrCodeTTLSeconds = in.qrCodeTTLSeconds > 0 ? in.qrCodeTTLSeconds : kDefaultQRCodeTTLSeconds;
  out.sendTaskTTLMinute = in.sendTaskTTLMinute > 0 ? in.sendTaskTTLMinute : kDefaultSendTaskTTLMinute;
}

}  // namespace

Result<PhoneBridgeConfig> normalizePhoneBridgeConfig(const PhoneBridgeConfig& in) {
  PhoneBridgeConfig out = defaultPhoneBridgeConfig();
  normalizeTotalKeys(in, out);
  // The two rules that can fail, in the record's order (receiveDir comes before
  // maxFileSizeMB).
  if (auto st = normalizeReceiveDir(in, out); !st) return Fail(st.error());
  if (auto st = normalizeMaxFileSize(in, out); !st) return Fail(st.error());
  return out;
}

// Relies on both fallible rules leaving out untouched when they fail: the default already in place
// then remains.
PhoneBridgeConfig normalizeStoredPhoneBridgeConfig(const PhoneBridgeConfig& in) {
  PhoneBridgeConfig out = defaultPhoneBridgeConfig();
  normalizeTotalKeys(in, out);
  (void)normalizeReceiveDir(in, out);   // on failure the default folder stays
  (void)normalizeMaxFileSize(in, out);  // on failure the default limit stays
  return out;
}

int64_t phoneBridgeMaxFileBytes(const PhoneBridgeConfig& c) {
  // The upper clamp keeps the product within int64_t: the largest limit gives 2^63 - 2^20 bytes. A
  // size of 0 or less counts as 1 MiB.
  const int64_t mb = std::min(std::max<int64_t>(1, c.maxFileSizeMB), kMaxFileSizeMBLimit);
  return mb * 1048576;
}

}  // namespace quarnel::phone_bridge
