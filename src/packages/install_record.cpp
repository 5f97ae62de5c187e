/*
 * Builds install records and turns a record's signature facts into the source texts shown for an
 * app. The decision runs from the strongest evidence to the weakest: no verified signature, a key
 * in the active trusted set, this machine's own signing identity, then an unknown key. One
 * function gathers the keys and identity, another decides from those inputs alone, and a last one
 * copies the outcome onto the app.
 */
#include "packages/install_record.h"

#include <chrono>

#include "base/strings.h"
#include "base/time.h"

namespace quarnel::packages {

InstallRecord newInstallRecord(std::string packageSha256, int64_t formatVersion, std::string payloadSha256,
                               std::string signingKeyId, bool signatureVerified, const InstalledApp& app) {
  InstallRecord r;
  r.appId = app.appId;
  r.name = app.name;
  r.version = app.version;
  // The cast drops the fraction of a second, which keeps the text at whole seconds.
  r.installedAt = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(SystemClock().Now()));
  r.qnappFormatVersion = formatVersion;
  r.sourcePackageSha256 = std::move(packageSha256);
  r.payloadSha256 = std::move(payloadSha256);
  // Stored as given; the functions below trim it whenever they compare or show it.
  r.signingKeyId = std::move(signingKeyId);
  r.signatureVerified = signatureVerified;
  r.installPath = app.path;
  return r;
}

// Looks up only what the decision needs: nothing for an unsigned record, and the local identity
// only when the key is not in the trusted set.
InstallSource describeInstallSource(const InstallRecord& record, const QNAppSignerService& signer) {
  const std::string keyId = TrimSpace(record.signingKeyId);
  // Empty inputs are enough here, because the callee tests this same condition before it looks at
  // them.
  if (!record.signatureVerified || keyId.empty()) return describeInstallSourceFrom(record, {}, std::nullopt);
  const auto keys = activeTrustedSigningKeys();
  if (keys.contains(keyId)) return describeInstallSourceFrom(record, keys, std::nullopt);
  auto identity = signer.loadIdentity();
  // An identity that fails to load counts as none, so the app ends as signed_unknown instead of
  // raising an error.
  return describeInstallSourceFrom(record, keys,
                                   identity ? std::optional<QNAppSignerIdentity>(std::move(*identity)) : std::nullopt);
}

InstallSource describeInstallSourceFrom(const InstallRecord& record, const TrustedKeyMap& keys,
                                        const std::optional<QNAppSignerIdentity>& identity) {
  const std::string keyId = TrimSpace(record.signingKeyId);
  if (!record.signatureVerified || keyId.empty()) {
    return {"unsigned", "未签名", "", "该应用来自旧格式或未签名包，Quarnel 没有可验证的发布者信息。",
            "未签名应用只建议在你确认来源可靠时使用。"};
  }
  // Tested before the local identity, so a key found in both places gets the trusted wording and
  // an empty warning.
  if (auto it = keys.find(keyId); it != keys.end()) {
    const TrustedSigningKey& key = it->second;
    const std::string role = TrimSpace(key.publisherRole);
    const std::string label = trustedSigningLabel(key);
    // keyId is known to be non-empty here and closes the list as the last resort.
    std::string name = firstNonEmptyString({key.kolDisplayName, key.displayName, key.publisherId, keyId});
    if (role == "kol") return {"kol", label, std::move(name), "该应用使用受信 KOL 发布者密钥签名。", ""};
    if (role == "official") return {"official", label, std::move(name), "该应用使用 Quarnel 官方受信密钥签名。", ""};
    // Roles are compared exactly after trimming, so "KOL" or an empty role lands here too.
    return {"trusted", label, std::move(name), "该应用使用受信发布者密钥签名。", ""};
  }
  if (identity && TrimSpace(identity->keyId) == keyId) {
    const QNAppSignerIdentity& id = *identity;
    const std::string role = TrimSpace(id.publisherRole);
    if (role == "kol") {
      return {"kol", firstNonEmptyString({id.labelText, id.displayName, "KOL"}),
              firstNonEmptyString({id.labelText, id.displayName, id.publisherId, keyId}),
              "该应用由当前设备的 KOL 发布者身份签发，并通过本机公钥校验。",
              "这是本机签发结果。若要在其他设备上保持相同标签，还需要同步受信公钥。"};
    }
    // The displayed name is fixed for this role; only the label can come from the identity.
    if (role == "official") {
      return {"official", firstNonEmptyString({id.labelText, "官方"}), "Quarnel 官方",
              "该应用由当前设备的官方发布者身份签发，并通过本机公钥校验。",
              "这是本机签发结果。若要在其他设备上显示为官方来源，还需要同步受信公钥。"};
    }
    // Label and name prefer opposite fields: labelText "A" with displayName "B" gives label "A"
    // and name "B", where the kol case above gives "A" for both.
    return {"self_signed", firstNonEmptyString({id.labelText, id.displayName, "自签"}),
            firstNonEmptyString({id.displayName, id.labelText, id.publisherId, keyId}),
            "该应用由当前设备自签，仅代表来源可追溯，不代表官方认证。",
            "自签应用适合私域分发，不等同于 Quarnel 官方认证。"};
  }
  // With no publisher details to draw on, the trimmed key id itself serves as the name.
  return {"signed_unknown", "未受信", keyId, "该应用带有签名，但当前设备找不到对应的受信发布者信息。",
          "如果这本来应当是受信应用，请刷新授权状态并确认本机签名身份是否已同步。"};
}

void applyInstallSource(InstalledApp& app, const InstallRecord& record, const QNAppSignerService& signer) {
  app.signingKeyId = TrimSpace(record.signingKeyId);
  // Copied whatever the lookup finds, so an app can be signature-verified and still have the
  // status signed_unknown.
  app.signatureVerified = record.signatureVerified;
  InstallSource s = describeInstallSource(record, signer);
  // All five texts are assigned, empty ones included, so no warning from an earlier call survives.
  app.sourceStatus = std::move(s.status);
  app.sourceLabel = std::move(s.label);
  app.sourceDisplayName = std::move(s.displayName);
  app.sourceSummary = std::move(s.summary);
  app.sourceWarning = std::move(s.warning);
}

}  // namespace quarnel::packages
