/*
 * Decides whether an app may use the two browser adapters and which pages it may open.
 * validateBrowserAutomation checks the manifest in both directions, first that each browser
 * permission has its profile, then that each profile has its permission. BrowserAutomationAllowed
 * is the shared test, called for each listed profile during validation and again by BrowserTarget
 * before it looks up a page. No state is kept between calls.
 */
#include "packages/manifest/browser.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "base/net/url.h"
#include "base/strings.h"
#include "packages/manifest/rules.h"

namespace quarnel::packages {

namespace {

constexpr std::string_view kMDACPermission = "browser.mdac.fill";
constexpr std::string_view kFormPrefillPermission = "browser.form.prefill";
constexpr size_t kMaxTargets = 16;
constexpr std::string_view kMinBrowserVersion = "1.8.0";
constexpr size_t kMaxTargetURLBytes = 2048;

// ^[a-zA-Z][a-zA-Z0-9_-]{0,63}$
bool validTargetID(std::string_view id) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (id.empty() || id.size() > 64 || !letter(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool anyTrimmedEquals(const std::vector<std::string>& entries, std::string_view wanted) {
  for (const auto& e : entries) {
    if (TrimSpace(e) == wanted) return true;
  }
  return false;
}

// An explicit HTTPS page: no user information, a lower-case host. Hosts with bytes outside
// ASCII are refused: their letter case cannot be checked byte by byte.
bool validTargetURL(const std::string& raw) {
  // The explicit length 5 keeps the leading NUL in the set; a view made from the bare literal
  // would stop there and be empty.
  if (raw.size() > kMaxTargetURLBytes || raw.find_first_of(std::string_view{"\0\r\n\\*", 5}) != std::string::npos) {
    return false;
  }
  auto u = net::ParseURL(raw);
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUser || !u->opaque.empty() || u->Hostname().empty()) {
    return false;
  }
  for (unsigned char c : u->host) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

bool BrowserAutomationAllowed(std::string_view profile, const Manifest& m) {
  std::string_view permission;
  if (profile == kFormPrefillProfile) {
    permission = kFormPrefillPermission;
  } else if (profile == kMDACRegistrationProfile) {
    permission = kMDACPermission;
  } else {
    return false;
  }
  if (!m.web() || !m.capabilities || !m.capabilities->browser) return false;
  return anyTrimmedEquals(m.capabilities->browser->profiles, profile) && anyTrimmedEquals(m.permissions, permission);
}

Status validateBrowserAutomation(const Manifest& m) {
  const BrowserCapabilitiesSpec* browser =
      m.capabilities && m.capabilities->browser ? &*m.capabilities->browser : nullptr;
  for (const auto& p : m.permissions) {
    // Past this check a known browser permission implies that browser is not null, which the
    // dereferences below depend on.
    if (p.starts_with("browser.") && ((p != kMDACPermission && p != kFormPrefillPermission) || !browser)) {
      return Fail("浏览器权限需要对应的宿主受控适配器声明，不支持通配权限");
    }
    if ((p == kMDACPermission && !anyTrimmedEquals(browser->profiles, kMDACRegistrationProfile)) ||
        (p == kFormPrefillPermission && !anyTrimmedEquals(browser->profiles, kFormPrefillProfile))) {
      return Fail("浏览器权限缺少对应的受控适配器");
    }
  }
  if (!browser) return Ok();
  if (browser->profiles.empty() || browser->profiles.size() > 2) return Fail("浏览器自动填写需要有效的宿主适配器声明");
  std::set<std::string_view> accepted;
  for (const auto& profile : browser->profiles) {
    // The profile is matched exactly against the known ids here, so an entry with surrounding
    // spaces fails even though the list comparison trims.
    if (accepted.contains(profile) || !BrowserAutomationAllowed(profile, m)) {
      return Fail("浏览器自动填写需要 runtime.web 和对应的适配器权限");
    }
    accepted.insert(profile);
    if (CompareVersions(m.minQuarnelVersion, kMinBrowserVersion) < 0) {
      return Fail(fmt::format("浏览器自动填写需要 minQuarnelVersion >= {}", kMinBrowserVersion));
    }
  }
  if (accepted.contains(kFormPrefillProfile)) {
    if (browser->targets.empty() || browser->targets.size() > kMaxTargets) {
      return Fail("通用表单预填需要声明 1 到 16 个固定页面目标");
    }
    std::set<std::string_view> ids;
    for (const auto& t : browser->targets) {
      // The id is inserted only once its form is valid, and a failed insert means an earlier
      // target already uses it.
      if (!validTargetID(t.id) || !ids.insert(t.id).second || !validTargetURL(t.url)) {
        return Fail("浏览器目标必须有唯一 ID 和明确的 HTTPS 页面 URL");
      }
    }
  } else if (!browser->targets.empty()) {
    return Fail("浏览器目标需要 form-prefill-v1");
  }
  return Ok();
}

std::optional<BrowserTargetSpec> BrowserTarget(std::string_view targetId, const Manifest& m) {
  // A true result also guarantees that the capabilities and browser records exist, so the loop can
  // dereference them unchecked.
  if (!BrowserAutomationAllowed(kFormPrefillProfile, m) || !validTargetID(targetId)) return std::nullopt;
  for (const auto& t : m.capabilities->browser->targets) {
    if (t.id != targetId) continue;
    auto parsed = net::ParseURL(t.url);
    if (!parsed) return std::nullopt;
    net::URL u = std::move(*parsed);
    if (u.path.empty()) u.path.push_back('/');
    // Drops the four characters of the default HTTPS port: "example.com:443" has 15, so erasing
    // from 11 leaves "example.com".
    if (u.Port() == "443" && u.host.ends_with(":443")) u.host.erase(u.host.size() - 4);
    return BrowserTargetSpec{t.id, u.String()};
  }
  return std::nullopt;
}

}  // namespace quarnel::packages
