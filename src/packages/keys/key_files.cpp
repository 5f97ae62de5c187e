/*
 * Converts Ed25519 keys to and from text. The encoders pass straight through to the base crypto
 * functions; loading goes from file to text to ParseEd25519PrivateKey, which picks PEM or base64
 * by the prefix and keeps its working copies in SecretBytes.
 */
#include "packages/keys/key_files.h"

#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::packages {

Result<std::string> EncodeEd25519PrivateKeyPEM(const SecretBytes& privateKey) {
  return EncodeEd25519PrivateKeyPKCS8PEM(privateKey);
}

Result<std::string> EncodeEd25519PublicKeyPEM(std::string_view publicKey) {
  return EncodeEd25519PublicKeyPKIXPEM(publicKey);
}

Result<SecretBytes> ParseEd25519PrivateKey(std::string_view text) {
  SecretBytes trimmed(TrimSpace(text));
  if (trimmed.empty()) return Fail(Error("签名私钥不能为空"));
  if (HasPrefix(trimmed.view(), "-----BEGIN")) {
    auto block = DecodeFirstPEMBlock(trimmed.view());
    if (!block) return Fail(Error("无法解析签名私钥"));
    SecretBytes der(std::move(block->bytes));
    auto parsed = ParsePKCS8PrivateKeyDER(der.view());
    if (!parsed) return Fail(parsed.error());
    if (!parsed->ed25519) return Fail(Error("签名私钥必须为 Ed25519"));
    return std::move(parsed->key);
  }
  auto decoded = Base64Decode(trimmed.view());
  if (!decoded) return Fail(decoded.error());
  if (decoded->size() != 64) {
    // A value of the wrong length may still be key material, so it is wiped before the error is
    // returned.
    WipeBytes(*decoded);
    return Fail(Error("签名私钥长度不正确"));
  }
  // Building from a view copies the bytes, so the plain decoded string still holds the key and
  // needs its own wipe.
  SecretBytes key{std::string_view(*decoded)};
  WipeBytes(*decoded);
  return key;
}

Result<SecretBytes> LoadPrivateKeyFromFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  SecretBytes bytes(std::move(*text));
  return ParseEd25519PrivateKey(bytes.view());
}

}  // namespace quarnel::packages
