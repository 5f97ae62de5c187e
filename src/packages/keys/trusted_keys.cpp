/*
 * Supplies the signing keys in force, either from a process-wide override or from the embedded
 * file with revoked entries dropped. The override lives in function-local statics behind one
 * mutex, and both the plain setter and the scoped class change it through exchangeOverride.
 */
#include "packages/keys/trusted_keys.h"

#include <mutex>

#include "base/crypto_ed25519.h"
#include "base/encoding.h"

namespace quarnel::packages {

namespace {

std::mutex& overrideMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by overrideMutex().
std::optional<TrustedKeyMap>& overrideKeys() {
  static std::optional<TrustedKeyMap> keys;
  return keys;
}

std::optional<TrustedKeyMap> exchangeOverride(std::optional<TrustedKeyMap> keys) {
  std::lock_guard lock(overrideMutex());
  std::optional<TrustedKeyMap> previous = std::move(overrideKeys());
  // The moved-from optional still counts as set, so this assignment is what makes nullopt clear
  // the override.
  overrideKeys() = std::move(keys);
  return previous;
}

}  // namespace

Result<std::vector<TrustedSigningKey>> loadTrustedSigningKeys() {
  auto file = DecodeRecordJSON<TrustedSigningKeys>(embeddedTrustedKeysFile());
  if (!file) return Fail(file.error());
  return std::move(file->trustedSigningKeys);
}

TrustedKeyMap activeTrustedSigningKeys() {
  {
    std::lock_guard lock(overrideMutex());
    // The map is copied while the lock is held, so a later exchange cannot change what the caller
    // got.
    if (overrideKeys()) return *overrideKeys();
  }
  auto keys = loadTrustedSigningKeys();
  if (!keys) return {};
  return activeKeysOf(std::move(*keys));
}

TrustedKeyMap activeKeysOf(std::vector<TrustedSigningKey> keys) {
  TrustedKeyMap active;
  for (auto& key : keys) {
    if (key.status == "revoked") continue;
    // The id is copied first so that the map key does not refer into the entry being moved.
    std::string id = key.keyId;
    active.insert_or_assign(std::move(id), std::move(key));
  }
  return active;
}

void setTrustedSigningKeysOverride(std::optional<TrustedKeyMap> keys) { (void)exchangeOverride(std::move(keys)); }

ScopedTrustedSigningKeysOverride::ScopedTrustedSigningKeysOverride(TrustedKeyMap keys)
    : previous_(exchangeOverride(std::move(keys))) {}

// Each scope puts back the state it found, so nested scopes must end in reverse order.
ScopedTrustedSigningKeysOverride::~ScopedTrustedSigningKeysOverride() { (void)exchangeOverride(std::move(previous_)); }

Result<std::string> decodeTrustedPublicKey(const TrustedSigningKey& key) {
  auto bytes = Base64Decode(key.publicKeyBase64);
  if (!bytes || bytes->size() != kEd25519PublicKeySize) return Fail(Error("当前 Quarnel 不信任该应用包签名密钥"));
  return std::move(*bytes);
}

}  // namespace quarnel::packages
