// The trusted signing keys built into the program, and the set of active keys packages are
// verified against.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packages/json_record.h"

namespace quarnel::packages {

// One entry of qnapp_trusted_keys.json.
struct TrustedSigningKey {
  std::string keyId;
  std::string algorithm;        // "Ed25519"; informative
  std::string publicKeyBase64;  // standard base64 of the 32-byte public key
  std::string status;           // "revoked" removes the key; any other value is active
  std::string publisherRole;    // "official" or "kol"
  std::string publisherId;
  std::string displayName;
  std::string kolDisplayName;
  std::string labelText;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("keyId", s.keyId, kAlways);
    v("algorithm", s.algorithm, kAlways);
    v("publicKeyBase64", s.publicKeyBase64, kAlways);
    v("status", s.status, kAlways);
    v("publisherRole", s.publisherRole, kIfSet);
    v("publisherId", s.publisherId, kIfSet);
    v("displayName", s.displayName, kIfSet);
    v("kolDisplayName", s.kolDisplayName, kIfSet);
    v("labelText", s.labelText, kIfSet);
  }
};

struct TrustedSigningKeys {
  std::vector<TrustedSigningKey> trustedSigningKeys;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("trustedSigningKeys", s.trustedSigningKeys, kAlways);
  }
};

// Key id to key; each caller gets its own copy.
using TrustedKeyMap = std::map<std::string, TrustedSigningKey>;

// The embedded file's bytes.
std::string_view embeddedTrustedKeysFile();

// The embedded file's entries in file order; a decoding failure is returned unchanged.
Result<std::vector<TrustedSigningKey>> loadTrustedSigningKeys();

// The active set of a list of entries: every entry whose status is not exactly "revoked",
// a later entry replacing an earlier one with the same id.
TrustedKeyMap activeKeysOf(std::vector<TrustedSigningKey> keys);

// The override map when one is set, else every embedded entry whose status is not exactly
// "revoked" (a later entry replaces an earlier one with the same id). A broken embedded file
// gives an empty set. Decoded afresh on every call.
TrustedKeyMap activeTrustedSigningKeys();

// Replaces the active set for the whole process (nothing in the program sets it; tests do).
// nullopt removes the override.
void setTrustedSigningKeysOverride(std::optional<TrustedKeyMap> keys);

// Sets an override for its lifetime and restores the previous state after.
class ScopedTrustedSigningKeysOverride {
 public:
  explicit ScopedTrustedSigningKeysOverride(TrustedKeyMap keys);
  ~ScopedTrustedSigningKeysOverride();
  ScopedTrustedSigningKeysOverride(const ScopedTrustedSigningKeysOverride&) = delete;
  ScopedTrustedSigningKeysOverride& operator=(const ScopedTrustedSigningKeysOverride&) = delete;

 private:
  std::optional<TrustedKeyMap> previous_;
};

// The key's 32-byte public key; bad base64 or another length gives
// "当前 Quarnel 不信任该应用包签名密钥".
Result<std::string> decodeTrustedPublicKey(const TrustedSigningKey& key);

}  // namespace quarnel::packages
