// Secrets at rest of the bridges (AI, data, notification): one sealing scheme, told apart
// by a fixed label per bridge.
//
// A sealed value is standard base64 (with padding) of a 12-byte random nonce followed by the
// AES-256-GCM ciphertext and its 16-byte tag, with no additional data. The key is the
// SHA-256 digest of the bridge's label followed by the installation's bridge sealing
// secret: 64 hexadecimal digits kept in the file secret store, made once on first use and
// never replaced. The secret never leaves this machine, so a sealed file copied elsewhere
// cannot be opened there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_store.h"

namespace quarnel {

// The secret-store item that holds the bridge sealing secret.
inline constexpr std::string_view kBridgeSealService = "quarnel-bridges";
inline constexpr std::string_view kBridgeSealAccount = "seal-key";

// The source of the bridge sealing secret: an item of a secret store.
class BridgeSealingSecret {
 public:
  // The item in `store`.
  explicit BridgeSealingSecret(SecretStore store) : store_(std::move(store)) {}

  // The secret's text. A missing item is made first: 32 bytes from getrandom written as 64
  // hexadecimal digits, created exclusively, so that of two first users one secret wins and
  // both use it. An unreadable store, or an item that holds only blanks, fails.
  Result<std::string> Get() const;

  const SecretStore& store() const { return store_; }

 private:
  SecretStore store_;
};

// The two messages of a bridge's opening failures.
struct SealedSecretMessages {
  std::string invalid;     // the decoded data is shorter than a nonce
  std::string cannotOpen;  // authentication failed: another label or secret, damaged data
};

// Seals `plain` under SHA-256(label || secret). A failure of the source is returned as is.
Result<std::string> sealSecret(const BridgeSealingSecret& source, std::string_view label,
                               std::string_view plain);

// Opens what sealSecret made: a base64 decoding failure is returned as is, a failure of
// the source too; data shorter than a nonce gives messages.invalid, anything that does not
// open gives messages.cannotOpen.
Result<std::string> openSealedSecret(const BridgeSealingSecret& source, std::string_view label,
                                     std::string_view sealed, const SealedSecretMessages& messages);

}  // namespace quarnel
