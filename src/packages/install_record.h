// The install record left beside every installed app, and the install source derived from
// it afresh on every load and preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "packages/installed_app.h"
#include "packages/json_record.h"
#include "packages/signer.h"

namespace quarnel::packages {

// <base>/installed/<appId>.install.json.
struct InstallRecord {
  std::string appId;
  std::string name;
  std::string version;
  std::string installedAt;  // RFC 3339 in UTC, whole seconds
  int64_t qnappFormatVersion = 0;  // 2 for a signed container, 1 for a ZIP package
  std::string sourcePackageSha256;
  std::string payloadSha256;
  std::string signingKeyId;  // as the container's meta stores it
  bool signatureVerified = false;
  std::string installPath;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("appId", s.appId, kAlways);
    v("name", s.name, kAlways);
    v("version", s.version, kAlways);
    v("installedAt", s.installedAt, kAlways);
    v("qnappFormatVersion", s.qnappFormatVersion, kAlways);
    v("sourcePackageSha256", s.sourcePackageSha256, kAlways);
    v("payloadSha256", s.payloadSha256, kAlways);
    v("signingKeyId", s.signingKeyId, kIfSet);
    v("signatureVerified", s.signatureVerified, kAlways);
    v("installPath", s.installPath, kAlways);
  }
};

// The five texts shown beside an app about where it came from.
struct InstallSource {
  std::string status;  // official, kol, trusted, self_signed, signed_unknown, unsigned
  std::string label;
  std::string displayName;
  std::string summary;
  std::string warning;
};

// A record made now for an installed app.
InstallRecord newInstallRecord(std::string packageSha256, int64_t formatVersion, std::string payloadSha256,
                               std::string signingKeyId, bool signatureVerified, const InstalledApp& app);

// The description from the facts it depends on: the active trusted keys and this machine's
// identity (nothing when it does not load).
InstallSource describeInstallSourceFrom(const InstallRecord& record, const TrustedKeyMap& activeKeys,
                                        const std::optional<QNAppSignerIdentity>& localIdentity);

// Reads only the record's signatureVerified and signingKeyId; consults the active trusted
// keys and, for another key, this machine's identity as `signer` loads it. Never fails.
InstallSource describeInstallSource(const InstallRecord& record, const QNAppSignerService& signer);

// Sets the app's signing key id (trimmed), signatureVerified and the five source texts.
void applyInstallSource(InstalledApp& app, const InstallRecord& record, const QNAppSignerService& signer);

}  // namespace quarnel::packages
