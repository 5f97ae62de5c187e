// The MCP server's stored configuration and its status answer, held against the hand-written
// writer and reader they were written and read with before (kept below, frozen, as the
// reference the walk of their keys must match byte for byte and message for message).
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/mcp/config.h"
#include "canvas/mcp/status.h"
#include "testlib/json_variants.h"

namespace quarnel {
namespace {
namespace reference {

using canvas::CanvasMCPActiveCanvasStatus;
using canvas::CanvasMCPStatus;
using mcp::CanvasMCPConfig;

// Declared ahead because the vector overload in StatusWriter calls it, while its body in turn uses
// StatusWriter. Argument-dependent lookup does not search this namespace, so without the
// declaration the call would not compile.
template <class J>
void oldWriteActive(J& j, const CanvasMCPActiveCanvasStatus& v);

// Sets keys on a JSON object under two rules: always writes the value whatever it is, and omit
// leaves the key out when the value is empty. Overload resolution on the field's type decides what
// empty means. Which of the two a field uses is part of the frozen format.
template <class J>
struct StatusWriter {
  // A reference, so each call changes the caller's object directly; that object must outlive the
  // writer.
  J& j;
  // Zero, false and the empty string are written too, for example "activeCalls":0.
  template <class V>
  void always(const char* key, const V& v) { j[key] = v; }
  void omit(const char* key, const std::string& v) { if (!v.empty()) j[key] = v; }
  // Zero alone counts as empty; a negative number is still written.
  void omit(const char* key, int v) { if (v != 0) j[key] = v; }
  // Without this overload a bool would be promoted to int, and true would come out as 1.
  void omit(const char* key, bool v) { if (v) j[key] = v; }
  // Handles lists of active canvases: each item goes through oldWriteActive, so V has to be a type
  // that function accepts.
  template <class V>
  void omit(const char* key, const std::vector<V>& v) {
    // An empty list leaves no key at all, rather than an empty array.
    if (v.empty()) return;
    J arr = J::array();
    for (const auto& item : v) {
      J one = J::object();
      oldWriteActive(one, item);
      arr.push_back(std::move(one));
    }
    j[key] = std::move(arr);
  }
};

// Replaces whatever j held with one active canvas record. The id and the call count are always
// present and the other four keys appear when set, so a record with id "d", no calls and nothing
// else becomes {"canvasId":"d","activeCalls":0}.
template <class J>
void oldWriteActive(J& j, const CanvasMCPActiveCanvasStatus& v) {
  j = J::object();
  StatusWriter<J> w{j};
  w.always("canvasId", v.CanvasID);
  w.always("activeCalls", v.ActiveCalls);
  w.omit("toolName", v.ToolName);
  w.omit("updatedAt", v.UpdatedAt);
  w.omit("sessionActive", v.SessionActive);
  w.omit("sessionExpiresAt", v.SessionExpiresAt);
}

// With ordered_json the keys come out in the order of these statements, so that order is part of
// the bytes being compared and must not be rearranged. With plain json the keys are sorted and the
// order here has no effect.
template <class J>
void oldWriteStatus(J& j, const CanvasMCPStatus& v) {
  j = J::object();
  StatusWriter<J> w{j};
  w.always("localRunning", v.LocalRunning);
  w.omit("localUrl", v.LocalURL);
  w.omit("localBaseUrl", v.LocalBaseURL);
  w.omit("localErrorCode", v.LocalErrorCode);
  w.omit("occupiedPort", v.OccupiedPort);
  w.omit("occupiedPid", v.OccupiedPID);
  w.omit("publicUrl", v.PublicURL);
  w.always("publicVerified", v.PublicVerified);
  w.omit("customGeminiPublicUrl", v.CustomGeminiPublicURL);
  w.always("customGeminiPublicVerified", v.CustomGeminiPublicVerified);
  w.omit("customGeminiPublicVerifiedAt", v.CustomGeminiPublicVerifiedAt);
  w.omit("customGeminiPublicLastError", v.CustomGeminiPublicLastError);
  w.omit("permissionLevel", v.PermissionLevel);
  w.omit("currentCanvasId", v.CurrentCanvasID);
  w.omit("currentCanvasKind", v.CurrentCanvasKind);
  w.omit("currentCanvasName", v.CurrentCanvasName);
  w.always("accessScope", v.AccessScope);
  w.always("writeStrategy", v.WriteStrategy);
  w.omit("recentCallAt", v.RecentCallAt);
  w.omit("recentTool", v.RecentTool);
  // Left out at zero here, although the same key inside an active canvas record is always written.
  w.omit("activeCalls", v.ActiveCalls);
  w.omit("activeCanvases", v.ActiveCanvases);
  w.always("connectionMode", v.ConnectionMode);
  w.omit("lastError", v.LastError);
  w.always("cloudflareInstalled", v.CloudflareInstalled);
  w.omit("cloudflareBinaryPath", v.CloudflareBinaryPath);
  w.omit("cloudflareVersion", v.CloudflareVersion);
  w.always("cloudflareRunning", v.CloudflareRunning);
  w.always("cloudflareManagedRunning", v.CloudflareManagedRunning);
  w.always("cloudflareProcessDetected", v.CloudflareProcessDetected);
  w.always("cloudflareTokenSaved", v.CloudflareTokenSaved);
  w.omit("cloudflareOriginUrl", v.CloudflareOriginURL);
  w.omit("cloudflareTunnelName", v.CloudflareTunnelName);
  w.omit("cloudflareLastError", v.CloudflareLastError);
  w.always("customRuntimeRestoreState", v.CustomRuntimeRestoreState);
  w.omit("customRuntimeRestoreError", v.CustomRuntimeRestoreError);
}

// Follows the same scheme as the status writer, with two local helpers for optional text and
// numbers and direct assignment for the keys that are always present. Statement order again fixes
// the key order under ordered_json.
template <class J>
void oldWriteConfig(J& j, const CanvasMCPConfig& v) {
  j = J::object();
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  auto number = [&](const char* key, int n) {
    if (n != 0) j[key] = n;
  };
  j["enabled"] = v.Enabled;
  j["officialEnabled"] = v.OfficialEnabled;
  text("officialServerUrl", v.OfficialServerURL);
  text("officialTokenExpiresAt", v.OfficialTokenExpiresAt);
  text("officialLastReachableAt", v.OfficialLastReachableAt);
  text("officialChatgptMcpName", v.OfficialChatGPTMCPName);
  text("officialGeminiMcpName", v.OfficialGeminiMCPName);
  j["customEnabled"] = v.CustomEnabled;
  text("customChatgptMcpName", v.CustomChatGPTMCPName);
  text("customGeminiMcpName", v.CustomGeminiMCPName);
  j["autoApprove"] = v.AutoApprove;
  number("permissionLevel", v.PermissionLevel);
  number("permissionSemanticsVersion", v.PermissionSemanticsVersion);
  // The one boolean of this record that is dropped when false; the others are written either way.
  if (v.FullAccessConfirmed) j["fullAccessConfirmed"] = true;
  number("fullAccessConsentVersion", v.FullAccessConsentVersion);
  text("fullAccessConfirmedAt", v.FullAccessConfirmedAt);
  // Both of these ports are written even at 0, unlike cloudflareOriginPort further down.
  j["preferredPort"] = v.PreferredPort;
  j["currentPort"] = v.CurrentPort;
  // Written even when empty, whereas the record's other strings are then left out.
  j["token"] = v.Token;
  text("publicUrl", v.PublicURL);
  j["publicVerified"] = v.PublicVerified;
  text("publicVerifiedAt", v.PublicVerifiedAt);
  text("publicLastError", v.PublicLastError);
  text("customGeminiPublicUrl", v.CustomGeminiPublicURL);
  j["customGeminiPublicVerified"] = v.CustomGeminiPublicVerified;
  text("customGeminiPublicVerifiedAt", v.CustomGeminiPublicVerifiedAt);
  text("customGeminiPublicLastError", v.CustomGeminiPublicLastError);
  text("currentConnectionMode", v.CurrentConnectionMode);
  text("customConnectionTransport", v.CustomConnectionTransport);
  j["cloudflareEnabled"] = v.CloudflareEnabled;
  text("cloudflareTunnelName", v.CloudflareTunnelName);
  text("cloudflareRunCommand", v.CloudflareRunCommand);
  text("cloudflareTunnelToken", v.CloudflareTunnelToken);
  text("cloudflareOriginHost", v.CloudflareOriginHost);
  number("cloudflareOriginPort", v.CloudflareOriginPort);
  text("cloudflareLastError", v.CloudflareLastError);
}

// Fills v key by key and leaves a field untouched when its key is absent or null, so the result
// depends on what v held before. If a value has the wrong type the exception leaves at once, with
// the earlier fields already set.
template <class J>
void oldReadConfig(const J& j, CanvasMCPConfig& v) {
  // Null is refused here as well, although a null under a single key is accepted. An array gives
  // "json: cannot read array into CanvasMCPConfig"; this wording is part of what the test
  // compares.
  if (!j.is_object()) {
    throw std::invalid_argument(std::string("json: cannot read ") + j.type_name() + " into CanvasMCPConfig");
  }
  auto r = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // A mismatched type, such as a string for a port, makes the JSON library throw; the error is
    // passed on unchanged because its text is compared too.
    it->get_to(out);
  };
  // The reading order decides which error is reported: if both enabled and token hold the wrong
  // type, the message is about enabled.
  r("enabled", v.Enabled);
  r("officialEnabled", v.OfficialEnabled);
  r("officialServerUrl", v.OfficialServerURL);
  r("officialTokenExpiresAt", v.OfficialTokenExpiresAt);
  r("officialLastReachableAt", v.OfficialLastReachableAt);
  r("officialChatgptMcpName", v.OfficialChatGPTMCPName);
  r("officialGeminiMcpName", v.OfficialGeminiMCPName);
  r("customEnabled", v.CustomEnabled);
  r("customChatgptMcpName", v.CustomChatGPTMCPName);
  r("customGeminiMcpName", v.CustomGeminiMCPName);
  r("autoApprove", v.AutoApprove);
  r("permissionLevel", v.PermissionLevel);
  r("permissionSemanticsVersion", v.PermissionSemanticsVersion);
  r("fullAccessConfirmed", v.FullAccessConfirmed);
  r("fullAccessConsentVersion", v.FullAccessConsentVersion);
  r("fullAccessConfirmedAt", v.FullAccessConfirmedAt);
  r("preferredPort", v.PreferredPort);
  r("currentPort", v.CurrentPort);
  r("token", v.Token);
  r("publicUrl", v.PublicURL);
  r("publicVerified", v.PublicVerified);
  r("publicVerifiedAt", v.PublicVerifiedAt);
  r("publicLastError", v.PublicLastError);
  r("customGeminiPublicUrl", v.CustomGeminiPublicURL);
  r("customGeminiPublicVerified", v.CustomGeminiPublicVerified);
  r("customGeminiPublicVerifiedAt", v.CustomGeminiPublicVerifiedAt);
  r("customGeminiPublicLastError", v.CustomGeminiPublicLastError);
  r("currentConnectionMode", v.CurrentConnectionMode);
  r("customConnectionTransport", v.CustomConnectionTransport);
  r("cloudflareEnabled", v.CloudflareEnabled);
  r("cloudflareTunnelName", v.CloudflareTunnelName);
  r("cloudflareRunCommand", v.CloudflareRunCommand);
  r("cloudflareTunnelToken", v.CloudflareTunnelToken);
  r("cloudflareOriginHost", v.CloudflareOriginHost);
  r("cloudflareOriginPort", v.CloudflareOriginPort);
  r("cloudflareLastError", v.CloudflareLastError);
}


}  // namespace reference

using canvas::CanvasMCPActiveCanvasStatus;
using canvas::CanvasMCPStatus;
using mcp::CanvasMCPConfig;

// Gives each field that the frozen writer knows a value that is not empty, zero or false, so that
// no key is omitted. The strings differ from one another, as do the numbers, so two such fields
// written under each other's keys would show up. A new field needs a value here to be covered.
CanvasMCPConfig fullConfig() {
  CanvasMCPConfig c;
  c.Enabled = c.OfficialEnabled = c.CustomEnabled = c.AutoApprove = c.FullAccessConfirmed = true;
  c.PublicVerified = c.CustomGeminiPublicVerified = c.CloudflareEnabled = true;
  c.OfficialServerURL = "https://relay";
  c.OfficialTokenExpiresAt = "t1";
  c.OfficialLastReachableAt = "t2";
  c.OfficialChatGPTMCPName = "Chat";
  c.OfficialGeminiMCPName = "Gem";
  c.CustomChatGPTMCPName = "Chat2";
  c.CustomGeminiMCPName = "Gem2";
  c.PermissionLevel = 6;
  c.PermissionSemanticsVersion = 3;
  c.FullAccessConsentVersion = 2;
  c.FullAccessConfirmedAt = "t3";
  c.PreferredPort = 20777;
  c.CurrentPort = 20778;
  c.Token = "tok";
  c.PublicURL = "https://pub";
  c.PublicVerifiedAt = "t4";
  c.PublicLastError = "e1";
  c.CustomGeminiPublicURL = "https://gem";
  c.CustomGeminiPublicVerifiedAt = "t5";
  c.CustomGeminiPublicLastError = "e2";
  c.CurrentConnectionMode = "custom";
  c.CustomConnectionTransport = "tunnel";
  c.CloudflareTunnelName = "tn";
  c.CloudflareRunCommand = "run";
  c.CloudflareTunnelToken = "tt";
  c.CloudflareOriginHost = "127.0.0.1";
  c.CloudflareOriginPort = 20779;
  c.CloudflareLastError = "e3";
  return c;
}

// The status counterpart of fullConfig: each optional key has a value, so the frozen writer emits
// its complete key list.
CanvasMCPStatus fullStatus() {
  CanvasMCPStatus s;
  s.LocalRunning = s.PublicVerified = s.CustomGeminiPublicVerified = s.CloudflareInstalled = true;
  s.CloudflareRunning = s.CloudflareManagedRunning = s.CloudflareProcessDetected = s.CloudflareTokenSaved = true;
  s.LocalURL = "http://127.0.0.1:1/mcp";
  s.LocalBaseURL = "http://127.0.0.1:1";
  s.LocalErrorCode = "E";
  s.OccupiedPort = 1;
  s.OccupiedPID = 2;
  s.PublicURL = "https://pub";
  s.CustomGeminiPublicURL = "https://gem";
  s.CustomGeminiPublicVerifiedAt = "t";
  s.CustomGeminiPublicLastError = "e";
  s.PermissionLevel = 5;
  s.CurrentCanvasID = "c";
  s.CurrentCanvasKind = "web";
  s.CurrentCanvasName = "n";
  s.AccessScope = "scope";
  s.WriteStrategy = "direct";
  s.RecentCallAt = "r";
  s.RecentTool = "tool";
  s.ActiveCalls = 3;
  // The first entry fills every field and the second leaves the optional ones empty, so one list
  // exercises both outcomes of omit.
  s.ActiveCanvases = {{"c", 2, "tool", "u", true, "x"}, {"d", 0, "", "", false, ""}};
  s.ConnectionMode = "local";
  s.LastError = "last";
  s.CloudflareBinaryPath = "/bin/x";
  s.CloudflareVersion = "1";
  s.CloudflareOriginURL = "http://o";
  s.CloudflareTunnelName = "tn";
  s.CloudflareLastError = "ce";
  s.CustomRuntimeRestoreState = "ok";
  s.CustomRuntimeRestoreError = "re";
  return s;
}

// Writes one record twice, through the type's own JSON conversion and through the frozen writer
// passed as old, and returns both results under the case name. old can be anything callable with
// an ordered_json and the record.
template <class Record, class Old>
quarnel::testing::JSONWriteCase writeCase(const char* name, const Record& record, Old old) {
  // This implicit conversion is the code under test; ordered_json keeps its key order for the
  // comparison.
  ordered_json table = record;
  ordered_json frozen;
  old(frozen, record);
  return {name, table, frozen};
}

TEST(CanvasMCPRecordsCodec, RecordsWriteTheSameBytes) {
  // The lambdas fix the JSON type, because the bare name of a function template cannot be deduced
  // as writeCase's Old argument.
  auto config = [](ordered_json& j, const CanvasMCPConfig& c) { reference::oldWriteConfig(j, c); };
  auto status = [](ordered_json& j, const CanvasMCPStatus& s) { reference::oldWriteStatus(j, s); };
  auto active = [](ordered_json& j, const CanvasMCPActiveCanvasStatus& a) { reference::oldWriteActive(j, a); };
  // Each record type is tried full and default-constructed: the full one checks names, order and
  // values, the default one checks which keys are dropped. The temporaries passed here live until
  // the call ends, and writeCase keeps JSON rather than references to them.
  quarnel::testing::ExpectSameBytes({
      writeCase("config", fullConfig(), config),
      writeCase("config empty", CanvasMCPConfig{}, config),
      writeCase("status", fullStatus(), status),
      writeCase("status empty", CanvasMCPStatus{}, status),
      writeCase("active canvas", fullStatus().ActiveCanvases[0], active),
      writeCase("active canvas empty", CanvasMCPActiveCanvasStatus{}, active),
  });
  // The unordered form writes the same keys.
  json unordered = fullConfig();
  json frozen;
  reference::oldWriteConfig(frozen, fullConfig());
  // Plain json sorts its keys, so this compares names and values whatever the order of writing.
  EXPECT_EQ(unordered.dump(), frozen.dump());
}

// A reading: the library's or the reader's exception text, or the record read, written.
std::string readConfig(const json& in, bool frozen) {
  // Both readers start from a fresh default record, so keys they skip end up with equal values.
  CanvasMCPConfig c;
  try {
    if (frozen) {
      reference::oldReadConfig(in, c);
    } else {
      in.get_to(c);
    }
  } catch (const std::exception& e) {
    // Turns a failure into a comparable string. A written record starts with a brace, so the
    // prefix keeps the two outcomes apart.
    return std::string("error: ") + e.what();
  }
  ordered_json out;
  // The frozen writer is used for both readers, so a difference in the output comes from the
  // reading and not from the writing.
  reference::oldWriteConfig(out, c);
  return out.dump();
}

// Starts from the text of the full record, so every key the frozen reader looks up is present and
// not null. readConfig is passed as a pointer, and its bool selects which of the two readers runs.
TEST(CanvasMCPRecordsCodec, ConfigReadsTheSame) {
  quarnel::testing::ExpectSameReadings({{"config", ordered_json(fullConfig()).dump(), &readConfig}});
}

}  // namespace
}  // namespace quarnel
