// Ed25519 key files of the developer signer: PKCS #8 private keys and PKIX public keys in
// PEM, and private keys given as text (PEM or base64 of the 64-byte key).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_bytes.h"

namespace quarnel::packages {

// The PEM file ("PRIVATE KEY") of a 64-byte private key.
Result<std::string> EncodeEd25519PrivateKeyPEM(const SecretBytes& privateKey);
// The PEM file ("PUBLIC KEY") of a 32-byte public key.
Result<std::string> EncodeEd25519PublicKeyPEM(std::string_view publicKey);

// A private key from text: trimmed; empty gives "签名私钥不能为空". Text beginning with a PEM
// BEGIN marker: its first block ("无法解析签名私钥" when none), parsed as PKCS #8 (a parse
// failure unchanged), Ed25519 only ("签名私钥必须为 Ed25519"). Otherwise standard base64 of
// exactly 64 bytes ("签名私钥长度不正确"; a decoding failure unchanged).
Result<SecretBytes> ParseEd25519PrivateKey(std::string_view text);

// Reads the whole file (a read failure unchanged) and parses it as above.
Result<SecretBytes> LoadPrivateKeyFromFile(const std::string& path);

}  // namespace quarnel::packages
