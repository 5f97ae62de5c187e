/*
 * Checks how a Canvas MCP configuration is created with defaults and how normalization repairs one
 * that was loaded or edited. The tests start from a small valid configuration, change the fields
 * under study, pass it through normalization and compare what comes out. The cases cover the
 * permission level with its consent fields, the choice of connection transport, display names,
 * token and ports, and the tunnel token read from a stored command. They share no state, so they
 * can run in any order.
 */
#include "canvas/mcp/config.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/strings.h"

namespace quarnel::mcp {
namespace {

// The token is not blank and the ports are set, so normalization has no reason to replace them. A
// test that changes one field then sees the effect of that field alone.
CanvasMCPConfig base() {
  CanvasMCPConfig c;
  c.Token = "token-1";
  c.PreferredPort = 20777;
  c.CloudflareOriginPort = 20777;
  return c;
}

// If normalization fails, the expectation records it and an empty configuration is returned, so
// the calling test goes on without reading a result that is not there.
CanvasMCPConfig norm(const CanvasMCPConfig& c) {
  auto out = normalizeCanvasMCPConfig(c);
  EXPECT_TRUE(out.has_value());
  return out.value_or(CanvasMCPConfig{});
}

// regex_match has to cover the whole string, so the 13 characters of the prefix must be followed
// by exactly 32 lower-case hex digits, with no blanks around them.
bool isCanvasToken(const std::string& t) { return std::regex_match(t, std::regex("canvas-token-[0-9a-f]{32}")); }

TEST(CanvasMCPConfig, Defaults) {
  auto c = defaultCanvasMCPConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Enabled);
  EXPECT_EQ(c->PermissionLevel, 5);
  EXPECT_EQ(c->PermissionSemanticsVersion, 3);
  EXPECT_EQ(c->PreferredPort, 20777);
  EXPECT_EQ(c->CloudflareOriginPort, 20777);
  EXPECT_EQ(c->CloudflareOriginHost, "127.0.0.1");
  EXPECT_EQ(c->CurrentConnectionMode, "local_only");
  EXPECT_EQ(c->OfficialChatGPTMCPName, "Quarnel");
  EXPECT_EQ(c->CustomGeminiMCPName, "Quarnel");
  EXPECT_TRUE(isCanvasToken(c->Token)) << c->Token;
  // A second call must produce a different token, so the default is generated each time and is not
  // a constant.
  EXPECT_NE(c->Token, defaultCanvasMCPConfig()->Token);

  // ordered_json keeps the order of writing, which is why begin() can be used to check the first
  // key. Unset text and false flags such as publicUrl and fullAccessConfirmed are left out, while
  // a zero currentPort is written.
  ordered_json j = *c;
  EXPECT_EQ(j.begin().key(), "enabled");
  EXPECT_EQ(j["currentPort"], 0) << "always written";
  EXPECT_FALSE(j.contains("publicUrl"));
  EXPECT_FALSE(j.contains("fullAccessConfirmed"));
  auto back = json::parse(j.dump()).get<CanvasMCPConfig>();
  EXPECT_EQ(back.Token, c->Token);
  EXPECT_EQ(back.CloudflareOriginPort, 20777);
}

TEST(CanvasMCPConfig, PermissionLevels) {
  // Levels outside the known ones, including zero and negative values, all become 5.
  for (int level : {0, 2, 3, 4, 7, -1}) {
    CanvasMCPConfig c = base();
    c.PermissionLevel = level;
    EXPECT_EQ(norm(c).PermissionLevel, 5) << level;
  }
  // Level 1 is kept, but the consent given with it is cleared although it would be valid for level
  // 6. Consent therefore cannot lie stored under a lower level and take effect later.
  CanvasMCPConfig one = base();
  one.PermissionLevel = 1;
  one.FullAccessConfirmed = true;
  one.FullAccessConsentVersion = 2;
  one.FullAccessConfirmedAt = "2024-01-01T00:00:00Z";
  CanvasMCPConfig n = norm(one);
  EXPECT_EQ(n.PermissionLevel, 1);
  EXPECT_FALSE(n.FullAccessConfirmed);
  EXPECT_EQ(n.FullAccessConsentVersion, 0);
  EXPECT_EQ(n.FullAccessConfirmedAt, "");
  EXPECT_EQ(n.PermissionSemanticsVersion, 3);

  struct Case {
    bool confirmed;
    int version;
    std::string at;
    int want;
  };
  // Level 6 survives only with the confirmation, consent version 2 and an RFC 3339 time, together.
  // Blanks around the time are trimmed, and offsets and nine fraction digits are accepted; a space
  // in place of the T is not. Any miss lowers the level to 5 and clears all three fields.
  const Case cases[] = {
      {true, 2, " 2001-02-03T04:05:06+08:00 ", 6},
      {true, 2, "2030-01-01T00:00:00.123456789Z", 6},
      {true, 1, "2024-01-01T00:00:00Z", 5},
      {false, 2, "2024-01-01T00:00:00Z", 5},
      {true, 2, "yesterday", 5},
      {true, 2, "2024-01-01 00:00:00", 5},
      {true, 2, "  ", 5},
  };
  for (const Case& c : cases) {
    CanvasMCPConfig in = base();
    in.PermissionLevel = 6;
    in.FullAccessConfirmed = c.confirmed;
    in.FullAccessConsentVersion = c.version;
    in.FullAccessConfirmedAt = c.at;
    CanvasMCPConfig out = norm(in);
    EXPECT_EQ(out.PermissionLevel, c.want) << c.at;
    if (c.want == 6) {
      EXPECT_EQ(out.FullAccessConfirmedAt, TrimSpace(c.at));
    } else {
      EXPECT_FALSE(out.FullAccessConfirmed);
      EXPECT_EQ(out.FullAccessConsentVersion, 0);
      EXPECT_EQ(out.FullAccessConfirmedAt, "");
    }
  }
}

TEST(CanvasMCPConfig, ModesAndTransport) {
  // With every mode switched on, the official one wins: the custom and Cloudflare flags are
  // cleared and the transport is emptied.
  CanvasMCPConfig both = base();
  both.OfficialEnabled = true;
  both.CustomEnabled = true;
  both.CloudflareEnabled = true;
  both.CustomConnectionTransport = "external";
  CanvasMCPConfig o = norm(both);
  EXPECT_TRUE(o.OfficialEnabled);
  EXPECT_FALSE(o.CustomEnabled);
  EXPECT_FALSE(o.CloudflareEnabled);
  EXPECT_EQ(o.CustomConnectionTransport, "");

  struct Case {
    bool custom, cloudflare, verified, geminiVerified;
    std::string mode, transport, want;
  };
  // An empty transport is worked out from the mode text or the flags. In row 2 the Cloudflare flag
  // outweighs a verified public address. An unknown transport such as carrier-pigeon counts as
  // empty, so row 9 still gives external through the verified flag. Without custom or Cloudflare,
  // row 11 drops even a valid transport.
  const Case cases[] = {
      {true, false, true, false, "", "", "external"},
      {true, true, true, false, "", "", "cloudflare_managed"},
      {true, false, false, true, "", "", "external"},
      {true, false, false, false, " Custom_Public_Tunnel ", "", "external"},
      {true, false, false, false, "CLOUDFLARE_MANAGED_TUNNEL", "", "cloudflare_managed"},
      {true, false, false, false, "local_only", "", ""},
      {true, false, false, false, "", "  Cloudflare ", "cloudflare_managed"},
      {true, false, false, false, "", " PUBLIC ", "external"},
      {true, false, true, false, "", "carrier-pigeon", "external"},
      {true, false, false, false, "", "carrier-pigeon", ""},
      {false, false, true, false, "", "external", ""},
      {false, true, false, false, "", "", "cloudflare_managed"},
  };
  for (const Case& c : cases) {
    CanvasMCPConfig in = base();
    in.CustomEnabled = c.custom;
    in.CloudflareEnabled = c.cloudflare;
    in.PublicVerified = c.verified;
    in.CustomGeminiPublicVerified = c.geminiVerified;
    in.CurrentConnectionMode = c.mode;
    in.CustomConnectionTransport = c.transport;
    CanvasMCPConfig out = norm(in);
    EXPECT_EQ(out.CustomConnectionTransport, c.want) << c.mode << "|" << c.transport;
    EXPECT_EQ(out.CurrentConnectionMode, c.mode) << "passes through";
  }
}

TEST(CanvasMCPConfig, Names) {
  struct Case {
    std::string in, want;
  };
  const std::string seventy(70, 'n');
  const std::string chinese70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "画";
    return s;
  }();
  std::string chinese64;
  for (int i = 0; i < 64; ++i) chinese64 += "画";
  // The limit is 64 characters, not bytes, so 64 three-byte characters fit. The literal is split
  // after \x01 because the following d would be read as another hex digit. In the last row the cut
  // at 64 leaves a trailing blank, which is trimmed to give 63.
  const Case cases[] = {
      {seventy, std::string(64, 'n')},
      {chinese70, chinese64},
      {"@@ x", "x"},
      {"  @ @team  ", "team"},
      {"a\tb\nc\x01" "d\u0085e", "a b c d e"},
      {"   ", "Quarnel"},
      {"@@@", "Quarnel"},
      {"", "Quarnel"},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCanvasMCPName(c.in), c.want) << c.in;

  CanvasMCPConfig in = base();
  in.OfficialChatGPTMCPName = "@@ x";
  in.CustomGeminiMCPName = "\t";
  CanvasMCPConfig out = norm(in);
  EXPECT_EQ(out.OfficialChatGPTMCPName, "x");
  EXPECT_EQ(out.OfficialGeminiMCPName, "Quarnel");
  EXPECT_EQ(out.CustomGeminiMCPName, "Quarnel");
}

TEST(CanvasMCPConfig, TokenPortsAndTrimming) {
  CanvasMCPConfig blank = base();
  // Only a blank token is replaced by a new one. A token with blanks around it is kept exactly as
  // it stands.
  blank.Token = "   ";
  EXPECT_TRUE(isCanvasToken(norm(blank).Token));
  CanvasMCPConfig padded = base();
  padded.Token = "  my-token ";
  EXPECT_EQ(norm(padded).Token, "  my-token ");

  CanvasMCPConfig zero = base();
  zero.PreferredPort = 0;
  zero.CurrentPort = 0;
  zero.CloudflareOriginPort = 0;
  zero.CloudflareOriginHost = "0.0.0.0";
  CanvasMCPConfig z = norm(zero);
  EXPECT_EQ(z.PreferredPort, 20777);
  EXPECT_EQ(z.CloudflareOriginPort, 20777);
  EXPECT_EQ(z.CloudflareOriginHost, "127.0.0.1");

  // An origin port of 0 is filled from the port being served, 20780, ahead of the preferred 20777.
  CanvasMCPConfig serving = base();
  serving.CurrentPort = 20780;
  serving.CloudflareOriginPort = 0;
  EXPECT_EQ(norm(serving).CloudflareOriginPort, 20780);
  serving.CloudflareOriginPort = 30000;
  EXPECT_EQ(norm(serving).CloudflareOriginPort, 30000) << "a set origin port stays";

  CanvasMCPConfig text = base();
  text.CloudflareTunnelName = " tunnel ";
  text.CustomGeminiPublicURL = " https://g.example/mcp ";
  text.PublicURL = " https://c.example/mcp ";
  text.PublicLastError = " err ";
  CanvasMCPConfig t = norm(text);
  EXPECT_EQ(t.CloudflareTunnelName, "tunnel");
  EXPECT_EQ(t.CustomGeminiPublicURL, "https://g.example/mcp");
  EXPECT_EQ(t.PublicURL, " https://c.example/mcp ") << "left as it is";
  EXPECT_EQ(t.PublicLastError, " err ");
}

TEST(CanvasMCPConfig, LegacyTunnelCommand) {
  // A command that carries no token empties the stored token, whereas a token stored without any
  // command is kept and trimmed.
  CanvasMCPConfig useless = base();
  useless.CloudflareRunCommand = " cloudflared tunnel list ";
  useless.CloudflareTunnelToken = "abcdefgh12345678";
  CanvasMCPConfig u = norm(useless);
  EXPECT_EQ(u.CloudflareRunCommand, "cloudflared tunnel list");
  EXPECT_EQ(u.CloudflareTunnelToken, "");

  CanvasMCPConfig run = base();
  run.CloudflareRunCommand = "cloudflared tunnel run --token eyJhIjoiYiJ9abc";
  EXPECT_EQ(norm(run).CloudflareTunnelToken, "eyJhIjoiYiJ9abc");

  CanvasMCPConfig tokenOnly = base();
  tokenOnly.CloudflareTunnelToken = " legacy-token-1234 ";
  EXPECT_EQ(norm(tokenOnly).CloudflareTunnelToken, "legacy-token-1234") << "no command: the token stays";
}

}  // namespace
}  // namespace quarnel::mcp
