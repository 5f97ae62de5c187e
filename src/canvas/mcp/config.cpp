/*
 * Turns the Canvas MCP configuration into JSON and back, supplies its defaults and brings a given
 * configuration into one consistent state. A single walk over the keys serves both the writer and
 * the reader, so the two cannot drift apart. The normaliser works in dependent steps: the
 * permission level before its consent, the exclusive modes before the transport, the preferred
 * port before the origin port that may fall back on it. Making a token is the one step that can
 * fail there and in the defaults; both then return the error instead of a configuration.
 */
#include "canvas/mcp/config.h"

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/tunnel/token.h"
#include "canvas_model/json_walk.h"

namespace quarnel::mcp {

namespace {

// Counted in code points, not bytes, so that shortening a name does not split a UTF-8 sequence.
constexpr size_t kCanvasMCPNameMaxRunes = 64;

// The keys of the stored configuration, walked by the writer and by the reader.
template <class F, canvas::Walked<CanvasMCPConfig> V>
void configFields(F& f, V& v) {
  // `v` is const when writing and mutable when reading. Renaming a key here changes both
  // directions at once, so configurations stored under the old key would no longer fill the field.
  f.always("enabled", v.Enabled);
  f.always("officialEnabled", v.OfficialEnabled);
  f.omit("officialServerUrl", v.OfficialServerURL);
  f.omit("officialTokenExpiresAt", v.OfficialTokenExpiresAt);
  f.omit("officialLastReachableAt", v.OfficialLastReachableAt);
  f.omit("officialChatgptMcpName", v.OfficialChatGPTMCPName);
  f.omit("officialGeminiMcpName", v.OfficialGeminiMCPName);
  f.always("customEnabled", v.CustomEnabled);
  f.omit("customChatgptMcpName", v.CustomChatGPTMCPName);
  f.omit("customGeminiMcpName", v.CustomGeminiMCPName);
  f.always("autoApprove", v.AutoApprove);
  f.omit("permissionLevel", v.PermissionLevel);
  f.omit("permissionSemanticsVersion", v.PermissionSemanticsVersion);
  f.omit("fullAccessConfirmed", v.FullAccessConfirmed);
  f.omit("fullAccessConsentVersion", v.FullAccessConsentVersion);
  f.omit("fullAccessConfirmedAt", v.FullAccessConfirmedAt);
  f.always("preferredPort", v.PreferredPort);
  f.always("currentPort", v.CurrentPort);
  f.always("token", v.Token);
  f.omit("publicUrl", v.PublicURL);
  f.always("publicVerified", v.PublicVerified);
  f.omit("publicVerifiedAt", v.PublicVerifiedAt);
  f.omit("publicLastError", v.PublicLastError);
  f.omit("customGeminiPublicUrl", v.CustomGeminiPublicURL);
  f.always("customGeminiPublicVerified", v.CustomGeminiPublicVerified);
  f.omit("customGeminiPublicVerifiedAt", v.CustomGeminiPublicVerifiedAt);
  f.omit("customGeminiPublicLastError", v.CustomGeminiPublicLastError);
  f.omit("currentConnectionMode", v.CurrentConnectionMode);
  f.omit("customConnectionTransport", v.CustomConnectionTransport);
  f.always("cloudflareEnabled", v.CloudflareEnabled);
  f.omit("cloudflareTunnelName", v.CloudflareTunnelName);
  f.omit("cloudflareRunCommand", v.CloudflareRunCommand);
  f.omit("cloudflareTunnelToken", v.CloudflareTunnelToken);
  f.omit("cloudflareOriginHost", v.CloudflareOriginHost);
  f.omit("cloudflareOriginPort", v.CloudflareOriginPort);
  f.omit("cloudflareLastError", v.CloudflareLastError);
}

// A template because json and ordered_json are different types that need the same keys.
template <class J>
void writeConfig(J& j, const CanvasMCPConfig& v) {
  auto w = canvas::CanvasJSONWriting(j);
  configFields(w, v);
}

template <class J>
void readConfig(const J& j, CanvasMCPConfig& v) {
  auto r = canvas::CanvasJSONReading(j, "CanvasMCPConfig");
  configFields(r, v);
}

// Covers 0x00 to 0x1F, then DEL and the C1 range, 0x7F to 0x9F. A tab (0x09) is inside; an
// ordinary space (0x20) is not and is left to the white-space test.
bool controlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The three consent fields are cleared together so that no partial confirmation remains. The
// permission level is left to the caller.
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

// The token is made first, so a failure returns before anything else is built. The three mode
// switches stay false, which agrees with the "local_only" mode set below.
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
  // The same number that the normaliser stamps.
  c.PermissionSemanticsVersion = 3;
  c.PreferredPort = kCanvasMCPDefaultPort;
  c.Token = std::move(*token);
  c.CurrentConnectionMode = "local_only";
  c.CloudflareOriginHost = kCanvasCloudflareOriginHost;
  c.CloudflareOriginPort = kCanvasMCPDefaultPort;
  return c;
}

// Splits the name into words, joins them with single spaces, strips leading "@" signs, cuts the
// length and falls back to the default. "  @@My<tab>Canvas " gives the words "@@My" and "Canvas",
// then "@@My Canvas", and ends as "My Canvas". Trimming after each "@" lets "@ @name" lose both
// signs.
std::string normalizeCanvasMCPName(std::string_view name) {
  // Control characters become spaces; white-space runs collapse into single spaces.
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < name.size()) {
    const DecodedRune r = DecodeRune(name.substr(i));
    // The source bytes are copied rather than the decoded rune, so the kept text is not encoded
    // anew.
    const std::string_view bytes = name.substr(i, r.size);
    i += r.size;
    if (controlRune(r.rune) || IsSpaceRune(r.rune)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied explicitly before the next
      // word starts.
      word.clear();
    } else {
      word.append(bytes);
    }
  }
  // The last word has no separator after it and would be lost without this.
  if (!word.empty()) words.push_back(std::move(word));
  std::string out = JoinStrings(words, " ");

  while (HasPrefix(out, "@")) out = TrimSpace(std::string_view(out).substr(1));

  // `cut` advances by whole runes and so stops on a rune boundary, at the 64th rune or at the end
  // of the text.
  size_t runes = 0;
  size_t cut = 0;
  while (cut < out.size() && runes < kCanvasMCPNameMaxRunes) {
    cut += DecodeRune(std::string_view(out).substr(cut)).size;
    ++runes;
  }
  // The cut can fall just behind a space: 63 letters, a space and more text leave 64 code points
  // ending in that space, and trimming gives 63.
  if (cut < out.size()) out = TrimSpace(std::string_view(out).substr(0, cut));

  // A name made up of "@" signs, spaces or control characters has nothing left by now.
  return out.empty() ? std::string(kCanvasMCPDefaultName) : out;
}

// Case and outer spaces do not matter, so " Managed " gives "cloudflare_managed". An empty result
// lets the normaliser infer the transport from other fields.
std::string normalizeCanvasCustomConnectionTransport(std::string_view transport) {
  const std::string t = ToLower(TrimSpace(transport));
  if (t == "public" || t == "external" || t == "custom_public_tunnel") return "external";
  if (t == "managed" || t == "cloudflare" || t == "cloudflare_managed" || t == "cloudflare_managed_tunnel") {
    return "cloudflare_managed";
  }
  return "";
}

// An unknown level, such as 9, or the 0 of a record without the key becomes 5 and so cannot turn
// into full access.
int normalizeCanvasPermissionLevel(int level) { return (level == 1 || level == 6) ? level : 5; }

bool canvasFullAccessConfirmationTimeValid(std::string_view text) {
  const std::string t = TrimSpace(text);
  return !t.empty() && ParseRFC3339(t).has_value();
}

Result<CanvasMCPConfig> normalizeCanvasMCPConfig(CanvasMCPConfig c) {
  // Zero and negative ports count as unset. This has to precede the origin port below, which
  // relies on a preferred port of at least 1.
  if (c.PreferredPort < 1) c.PreferredPort = kCanvasMCPDefaultPort;

  // Settled before the consent check, which compares with 6 and would otherwise see unknown
  // levels.
  c.PermissionLevel = normalizeCanvasPermissionLevel(c.PermissionLevel);
  c.PermissionSemanticsVersion = 3;

  c.OfficialChatGPTMCPName = normalizeCanvasMCPName(c.OfficialChatGPTMCPName);
  c.OfficialGeminiMCPName = normalizeCanvasMCPName(c.OfficialGeminiMCPName);
  c.CustomChatGPTMCPName = normalizeCanvasMCPName(c.CustomChatGPTMCPName);
  c.CustomGeminiMCPName = normalizeCanvasMCPName(c.CustomGeminiMCPName);

  c.FullAccessConfirmedAt = TrimSpace(c.FullAccessConfirmedAt);
  if (c.PermissionLevel != 6) {
    // Leaving level 6 discards the consent, so returning to 6 later needs a new confirmation
    // instead of reviving the old one.
    clearFullAccess(c);
  } else if (!c.FullAccessConfirmed || c.FullAccessConsentVersion != 2 ||
             !canvasFullAccessConfirmationTimeValid(c.FullAccessConfirmedAt)) {
    // Full access stands only with its complete, current confirmation.
    c.PermissionLevel = 5;
    // Level 6 with consent version 1, for example, comes out as level 5 with all three consent
    // fields blank.
    clearFullAccess(c);
  }

  // The hosted relay wins when both modes were set.
  if (c.OfficialEnabled) {
    c.CustomEnabled = false;
    c.CloudflareEnabled = false;
  }
  if (c.CustomEnabled) c.OfficialEnabled = false;

  c.CustomConnectionTransport = normalizeCanvasCustomConnectionTransport(c.CustomConnectionTransport);
  // With the relay on, or with neither custom mode on, a transport has no meaning; clearing it
  // keeps an old choice from returning when a mode is switched on later.
  if (c.OfficialEnabled || (!c.CustomEnabled && !c.CloudflareEnabled)) {
    c.CustomConnectionTransport.clear();
  } else if (c.CustomConnectionTransport.empty()) {
    // Reached when no known transport was stored, so an explicit choice is not overruled. The
    // managed tunnel is tested first. With CustomEnabled and PublicVerified set and a blank mode
    // the result is "external"; with no such evidence the field stays empty.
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
  // Trimmed before the test below, so a command of spaces alone counts as absent and leaves the
  // tunnel token as it is.
  c.CloudflareRunCommand = TrimSpace(c.CloudflareRunCommand);
  c.CloudflareTunnelToken = TrimSpace(c.CloudflareTunnelToken);
  c.OfficialLastReachableAt = TrimSpace(c.OfficialLastReachableAt);
  c.CustomGeminiPublicURL = TrimSpace(c.CustomGeminiPublicURL);
  c.CustomGeminiPublicVerifiedAt = TrimSpace(c.CustomGeminiPublicVerifiedAt);
  c.CustomGeminiPublicLastError = TrimSpace(c.CustomGeminiPublicLastError);

  if (!c.CloudflareRunCommand.empty()) {
    // A run command takes precedence over the token field: if no token can be extracted from it,
    // the stored one is cleared.
    c.CloudflareTunnelToken = extractCanvasCloudflareToken(c.CloudflareRunCommand).value_or("");
  }

  c.CloudflareOriginHost = kCanvasCloudflareOriginHost;
  // An unset origin port follows the port being served, else the preferred one. With origin 0 and
  // current port 3000 it becomes 3000; with current port 0 as well it takes the preferred port.
  if (c.CloudflareOriginPort < 1) c.CloudflareOriginPort = c.CurrentPort >= 1 ? c.CurrentPort : c.PreferredPort;
  return c;
}

}  // namespace quarnel::mcp
