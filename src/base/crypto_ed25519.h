// Ed25519 keys and signatures through OpenSSL 3: pure Ed25519 (no pre-hash, no context),
// private keys as 64 bytes (the 32-byte seed followed by the 32-byte public key), and the PEM
// key files: unencrypted PKCS #8 for private keys, PKIX SubjectPublicKeyInfo for public keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_bytes.h"

namespace quarnel {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// A fresh key pair from the system's random source.
Result<SecretBytes> GenerateEd25519PrivateKey();

// The 64-byte private key of a 32-byte seed (seed followed by its public key).
Result<SecretBytes> Ed25519PrivateKeyFromSeed(std::string_view seed);

// The public half stored in a 64-byte private key (its last 32 bytes).
std::string Ed25519PublicKeyOf(const SecretBytes& privateKey);

// Signs with the seed of a 64-byte private key. Any other length fails.
Result<std::string> Ed25519Sign(const SecretBytes& privateKey, std::string_view message);

// True when `signature` (64 bytes) is a valid signature of `message` under the 32-byte public
// key; false for any other length or a key OpenSSL refuses.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// One PEM block: its label and the decoded bytes.
struct PEMBlock {
  std::string label;
  std::string bytes;
};

// The first PEM block of the text: text before "-----BEGIN " is skipped, the body's base64 may
// be split over lines with surrounding white space, header lines ("Key: value") are skipped,
// and the block ends at the "-----END <label>-----" line. Nothing when no complete block is
// found. The decoded bytes are wiped by the caller when they are secret.
std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view text);

// A PEM block's text: "-----BEGIN <label>-----", the base64 in lines of 64, the END line.
std::string EncodePEMBlock(std::string_view label, std::string_view bytes);

// The PEM file of a 64-byte private key (label "PRIVATE KEY", PKCS #8 of the seed).
Result<std::string> EncodeEd25519PrivateKeyPKCS8PEM(const SecretBytes& privateKey);
// The PEM file of a 32-byte public key (label "PUBLIC KEY", PKIX).
Result<std::string> EncodeEd25519PublicKeyPKIXPEM(std::string_view publicKey);

// A parsed PKCS #8 private key: Ed25519 gives the 64-byte key; any other algorithm gives
// `ed25519` false and no key. DER that is not PKCS #8 fails with OpenSSL's reason.
struct PKCS8PrivateKey {
  bool ed25519 = false;
  SecretBytes key;
};
Result<PKCS8PrivateKey> ParsePKCS8PrivateKeyDER(std::string_view der);

// The 32-byte key of a PKIX public key (DER); another algorithm or bad DER fails.
Result<std::string> ParseEd25519PublicKeyPKIXDER(std::string_view der);

}  // namespace quarnel
