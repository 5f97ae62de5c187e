#include "canvas/mcp/config.h"

#include <stdexcept>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/tunnel/token.h"

namespace quarnel::mcp {

namespace {

constexpr size_t kCanvasMCPNameMaxRunes = 64;

template <class J>
void writeConfig(J& j, const CanvasMCPConfig& v) {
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
  if (v.FullAccessConfirmed) j["fullAccessConfirmed"] = true;
  number("fullAccessConsentVersion", v.FullAccessConsentVersion);
  text("fullAccessConfirmedAt", v.FullAccessConfirmedAt);
  j["preferredPort"] = v.PreferredPort;
  j["currentPort"] = v.CurrentPort;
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

template <class J>
void readConfig(const J& j, CanvasMCPConfig& v) {
  if (!j.is_object()) {
    throw std::invalid_argument(std::string("json: cannot read ") + j.type_name() + " into CanvasMCPConfig");
  }
  auto r = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    it->get_to(out);
  };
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

bool controlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

void clearFullAccess(CanvasMCPConfig& c) {
  c.FullAccessConfirmed = false;
  c.FullAccessConsentVersion = 0;
  c.FullAccessConfirmedAt.clear();
}

Result<std::string> newCanvasMCPToken() { return randomID("canvas-token"); }

}  // namespace

void to_json(ordered_json& j, const CanvasMCPConfig& v) { writeConfig(j, v); }
void to_json(json& j, const CanvasMCPConfig& v) { writeConfig(j, v); }
void from_json(const json& j, CanvasMCPConfig& v) { readConfig(j, v); }
void from_json(const ordered_json& j, CanvasMCPConfig& v) { readConfig(j, v); }

Result<CanvasMCPConfig> defaultCanvasMCPConfig() {
  auto token = newCanvasMCPToken();
  if (!token) return Fail(token.error());
  CanvasMCPConfig c;
  c.Enabled = true;
  c.OfficialChatGPTMCPName = kCanvasMCPDefaultName;
  c.OfficialGeminiMCPName = kCanvasMCPDefaultName;
  c.CustomChatGPTMCPName = kCanvasMCPDefaultName;
  c.CustomGeminiMCPName = kCanvasMCPDefaultName;
  c.PermissionLevel = 5;
  c.PermissionSemanticsVersion = 3;
  c.PreferredPort = kCanvasMCPDefaultPort;
  c.Token = std::move(*token);
  c.CurrentConnectionMode = "local_only";
  c.CloudflareOriginHost = kCanvasCloudflareOriginHost;
  c.CloudflareOriginPort = kCanvasMCPDefaultPort;
  return c;
}

std::string normalizeCanvasMCPName(std::string_view name) {
  // Control characters become spaces; white-space runs collapse into single spaces.
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < name.size()) {
    const DecodedRune r = DecodeRune(name.substr(i));
    const std::string_view bytes = name.substr(i, r.size);
    i += r.size;
    if (controlRune(r.rune) || IsSpaceRune(r.rune)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(bytes);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string out = JoinStrings(words, " ");

  while (HasPrefix(out, "@")) out = TrimSpace(std::string_view(out).substr(1));

  size_t runes = 0;
  size_t cut = 0;
  while (cut < out.size() && runes < kCanvasMCPNameMaxRunes) {
    cut += DecodeRune(std::string_view(out).substr(cut)).size;
    ++runes;
  }
  if (cut < out.size()) out = TrimSpace(std::string_view(out).substr(0, cut));

  return out.empty() ? std::string(kCanvasMCPDefaultName) : out;
}

std::string normalizeCanvasCustomConnectionTransport(std::string_view transport) {
  const std::string t = ToLower(TrimSpace(transport));
  if (t == "public" || t == "external" || t == "custom_public_tunnel") return "external";
  if (t == "managed" || t == "cloudflare" || t == "cloudflare_managed" || t == "cloudflare_managed_tunnel") {
    return "cloudflare_managed";
  }
  return "";
}

int normalizeCanvasPermissionLevel(int level) { return (level == 1 || level == 6) ? level : 5; }

bool canvasFullAccessConfirmationTimeValid(std::string_view text) {
  const std::string t = TrimSpace(text);
  return !t.empty() && ParseRFC3339(t).has_value();
}

Result<CanvasMCPConfig> normalizeCanvasMCPConfig(CanvasMCPConfig c) {
  if (c.PreferredPort < 1) c.PreferredPort = kCanvasMCPDefaultPort;

  c.PermissionLevel = normalizeCanvasPermissionLevel(c.PermissionLevel);
  c.PermissionSemanticsVersion = 3;

  c.OfficialChatGPTMCPName = normalizeCanvasMCPName(c.OfficialChatGPTMCPName);
  c.OfficialGeminiMCPName = normalizeCanvasMCPName(c.OfficialGeminiMCPName);
  c.CustomChatGPTMCPName = normalizeCanvasMCPName(c.CustomChatGPTMCPName);
  c.CustomGeminiMCPName = normalizeCanvasMCPName(c.CustomGeminiMCPName);

  c.FullAccessConfirmedAt = TrimSpace(c.FullAccessConfirmedAt);
  if (c.PermissionLevel != 6) {
    clearFullAccess(c);
  } else if (!c.FullAccessConfirmed || c.FullAccessConsentVersion != 2 ||
             !canvasFullAccessConfirmationTimeValid(c.FullAccessConfirmedAt)) {
    // Full access stands only with its complete, current confirmation.
    c.PermissionLevel = 5;
    clearFullAccess(c);
  }

  // The hosted relay wins when both modes were set.
  if (c.OfficialEnabled) {
    c.CustomEnabled = false;
    c.CloudflareEnabled = false;
  }
  if (c.CustomEnabled) c.OfficialEnabled = false;

  c.CustomConnectionTransport = normalizeCanvasCustomConnectionTransport(c.CustomConnectionTransport);
  if (c.OfficialEnabled || (!c.CustomEnabled && !c.CloudflareEnabled)) {
    c.CustomConnectionTransport.clear();
  } else if (c.CustomConnectionTransport.empty()) {
    const std::string mode = TrimSpace(c.CurrentConnectionMode);
    if (c.CloudflareEnabled || EqualFold(mode, "cloudflare_managed_tunnel")) {
      c.CustomConnectionTransport = "cloudflare_managed";
    } else if (c.CustomEnabled &&
               (c.PublicVerified || c.CustomGeminiPublicVerified || EqualFold(mode, "custom_public_tunnel"))) {
      c.CustomConnectionTransport = "external";
    }
  }

  // A blank token is replaced; a non-blank one stays exactly as it is, spaces included.
  if (TrimSpace(c.Token).empty()) {
    auto token = newCanvasMCPToken();
    if (!token) return Fail(token.error());
    c.Token = std::move(*token);
  }

  c.CloudflareTunnelName = TrimSpace(c.CloudflareTunnelName);
  c.CloudflareRunCommand = TrimSpace(c.CloudflareRunCommand);
  c.CloudflareTunnelToken = TrimSpace(c.CloudflareTunnelToken);
  c.OfficialLastReachableAt = TrimSpace(c.OfficialLastReachableAt);
  c.CustomGeminiPublicURL = TrimSpace(c.CustomGeminiPublicURL);
  c.CustomGeminiPublicVerifiedAt = TrimSpace(c.CustomGeminiPublicVerifiedAt);
  c.CustomGeminiPublicLastError = TrimSpace(c.CustomGeminiPublicLastError);

  if (!c.CloudflareRunCommand.empty()) {
    c.CloudflareTunnelToken = extractCanvasCloudflareToken(c.CloudflareRunCommand).value_or("");
  }

  c.CloudflareOriginHost = kCanvasCloudflareOriginHost;
  if (c.CloudflareOriginPort < 1) c.CloudflareOriginPort = c.CurrentPort >= 1 ? c.CurrentPort : c.PreferredPort;
  return c;
}

}  // namespace quarnel::mcp
