/*
 * Decides which catalog entries this installation may use. The facts about the host are gathered
 * once per process, and applyCanvasConnectorEligibility holds a copy of each enabled entry against
 * them, in a fixed order of rules. The first rule that fails switches the entry off and supplies
 * the reason. Version rules compare dotted numbers, and the rollout rule uses a hash of the
 * connectors folder and the entry, so the answer stays the same between runs without stored state.
 */
#include "connectors/connector_eligibility.h"

#include <gnu/libc-version.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "runtimes/host_platform.h"

namespace quarnel::connectors {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Strips non-digits at both ends and reads the rest as a number: "17-beta" gives 17. What is still
// not a plain number, such as "3-rc1", gives 0, as do an empty part and one too large for int64.
int64_t versionPart(std::string_view part) {
  size_t b = 0, e = part.size();
  while (b < e && !isDigit(part[b])) ++b;
  while (e > b && !isDigit(part[e - 1])) --e;
  std::string_view digits = part.substr(b, e - b);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

std::vector<int64_t> versionParts(std::string_view v) {
  std::string t = TrimSpace(v);
  if (!t.empty() && t.front() == 'v') t.erase(0, 1);
  std::vector<int64_t> out;
  for (const auto& p : Split(t, ".")) out.push_back(versionPart(p));
  return out;
}

}  // namespace

std::string parseOSReleaseVersionID(std::string_view text) {
  for (const auto& raw : Split(text, "\n")) {
    std::string line = TrimSpace(raw);
    if (!HasPrefix(line, "VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=".
    std::string v = TrimSpace(line.substr(11));
    // Quotes go only as a matching pair, so "22.04" in either kind of quotes gives 22.04; the size
    // check keeps a lone quote from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    v = TrimSpace(v);
    return v.empty() ? "0" : v;
  }
  return "0";
}

std::string canvasConnectorCurrentOSVersion() {
  // The static is set on the first call, safely across threads, so a later change of the file is
  // not seen until restart.
  static const std::string version = [] {
    auto text = ReadFile("/etc/os-release");
    if (!text) text = ReadFile("/usr/lib/os-release");
    return text ? parseOSReleaseVersionID(*text) : std::string("0");
  }();
  return version;
}

const canvasConnectorPlatformFacts& currentCanvasConnectorPlatform() {
  static const canvasConnectorPlatformFacts facts = [] {
    canvasConnectorPlatformFacts f;
    f.clientVersion = EngineVersion();
    f.os = runtimes::HostOS();
    f.arch = runtimes::HostArch();
    f.osVersion = canvasConnectorCurrentOSVersion();
    f.minimumKey = "glibc";
    // This is the version of the C library running now, not of the headers the program was built
    // with.
    f.minimumCurrent = gnu_get_libc_version();
    return f;
  }();
  return facts;
}

// The two named ids depend on the host: on linux/arm64 "remotion" passes and "tts" does not, and
// systems other than linux and darwin refuse both.
bool canvasConnectorNativePlatformSupported(std::string_view connectorID,
                                            const canvasConnectorPlatformFacts& facts) {
  std::string id = ToLower(TrimSpace(connectorID));
  if (id != "tts" && id != "remotion") return true;
  if (facts.os == "linux") {
    if (id == "remotion") return facts.arch == "amd64" || facts.arch == "arm64";
    return facts.arch == "amd64";
  }
  // The macOS builds ship the speech and video runtimes for Apple silicon only.
  return facts.os == "darwin" && facts.arch == "arm64";
}

std::string firstUnsupportedCanvasConnectorCapability(const std::vector<std::string>& required) {
  const auto& caps = canvasConnectorClientCapabilities();
  for (const auto& r : required) {
    std::string c = ToLower(TrimSpace(r));
    // The requirement is lower-cased but the client's list is compared as it stands, so that list
    // must be kept in lower case.
    if (std::find(caps.begin(), caps.end(), c) == caps.end()) return c;
  }
  return "";
}

// The zero bytes keep the fields apart, so "ab" + "c" and "a" + "bc" hash differently. The first
// two hash bytes form a number from 0 to 65535, taken modulo 100: "1a2b" is 26 * 256 + 43 = 6699,
// bucket 99. A change to the seed would reshuffle installations in running rollouts.
int canvasConnectorRolloutBucket(std::string_view connectorsDir, const CanvasConnectorManifest& entry) {
  std::string seed = path::Clean(connectorsDir);
  seed.push_back('\0');
  seed += entry.ID;
  seed.push_back('\0');
  seed += entry.FeatureFlag;
  std::string hex = SHA256Hex(seed);
  int first = std::stoi(hex.substr(0, 2), nullptr, 16);
  int second = std::stoi(hex.substr(2, 2), nullptr, 16);
  return (first * 256 + second) % 100;
}

bool canvasConnectorOutsideRollout(std::string_view connectorsDir, const CanvasConnectorManifest& entry) {
  if (entry.RolloutPercentage >= 100) return false;
  // 0 without a feature flag means no rollout is set, so everyone is in; 0 with a flag leaves
  // everyone out, since every bucket is at least 0.
  if (entry.RolloutPercentage == 0 && TrimSpace(entry.FeatureFlag).empty()) return false;
  // At 30 percent buckets 0 to 29 are in. Raising the share keeps those and adds more.
  return canvasConnectorRolloutBucket(connectorsDir, entry) >= entry.RolloutPercentage;
}

// Parts compare as numbers and missing ones count as 0, so "1.10" is above "1.9" and "1.2" equals
// "1.2.0".
int compareCanvasConnectorVersion(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

std::vector<CanvasConnectorManifest> applyCanvasConnectorEligibility(
    const std::vector<CanvasConnectorManifest>& entries, std::string_view connectorsDir,
    const canvasConnectorPlatformFacts& facts) {
  std::vector<CanvasConnectorManifest> out = cloneCanvasConnectorCatalog(entries);
  for (auto& e : out) {
    // An entry that is already off is left as it is, with the reason it came with.
    if (!e.Enabled) continue;
    std::string reason;
    std::string minimum;
    if (e.MinimumOSVersions) {
      // A minimum given only under other keys does not apply to this host and leaves `minimum`
      // empty.
      if (auto it = e.MinimumOSVersions->find(facts.minimumKey); it != e.MinimumOSVersions->end()) {
        minimum = TrimSpace(it->second);
      }
    }
    std::string missingCap;
    // The order decides which reason is shown when several rules fail; rollout comes last, so its
    // reason appears only for an entry that is otherwise compatible.
    if (!e.MinClientVersion.empty() &&
        compareCanvasConnectorVersion(facts.clientVersion, e.MinClientVersion) < 0) {
      reason = "需要升级 Quarnel 至 " + e.MinClientVersion + " 或更高版本";
    } else if (!e.SupportedOS.empty() && !stringSliceContainsFold(e.SupportedOS, facts.os)) {
      reason = "当前操作系统不受此 Connector 支持";
    } else if (!e.SupportedArch.empty() && !stringSliceContainsFold(e.SupportedArch, facts.arch)) {
      reason = "当前处理器架构不受此 Connector 支持";
    } else if (!canvasConnectorNativePlatformSupported(e.ID, facts)) {
      reason = "当前操作系统与处理器组合不受此 Connector 支持";
    } else if (!minimum.empty() && compareCanvasConnectorVersion(facts.minimumCurrent, minimum) < 0) {
      reason = "需要 " + facts.minimumKey + " " + minimum + " 或更高版本";
    } else if (missingCap = firstUnsupportedCanvasConnectorCapability(e.RequiredCapabilities);
               !missingCap.empty()) {
      reason = "当前客户端缺少能力: " + missingCap;
    } else if (canvasConnectorOutsideRollout(connectorsDir, e)) {
      reason = "当前设备尚未进入此 Connector 的灰度范围";
    }
    if (!reason.empty()) {
      e.Enabled = false;
      e.CompatibilityReason = reason;
    }
  }
  return out;
}

}  // namespace quarnel::connectors
