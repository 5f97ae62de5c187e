#include "base/crypto_ed25519.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"

namespace quarnel {

void WipeBytes(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

SecretBytes::SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes) {}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { WipeBytes(other.bytes_); }
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    WipeBytes(bytes_);
    bytes_ = std::move(other.bytes_);
    WipeBytes(other.bytes_);
  }
  return *this;
}

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// OpenSSL's reason for the last failure, or the fallback; the queue is cleared.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

const unsigned char* cryptoEd25519BytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::string pub(kEd25519PublicKeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return Fail(opensslError("ed25519: cannot read the public key"));
  }
  return pub;
}

// The 64-byte private key held by an OpenSSL key.
Result<SecretBytes> privateKeyOf(EVP_PKEY* key) {
  std::string seed(kEd25519SeedSize, '\0');
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.data()), &len) != 1 ||
      len != kEd25519SeedSize) {
    WipeBytes(seed);
    return Fail(opensslError("ed25519: cannot read the private key"));
  }
  auto pub = rawPublicKey(key);
  if (!pub) {
    WipeBytes(seed);
    return Fail(pub.error());
  }
  seed += *pub;
  return SecretBytes(std::move(seed));
}

Result<PKey> keyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(Error("ed25519: bad seed length"));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, cryptoEd25519BytesOf(seed), seed.size()), EVP_PKEY_free);
  if (!key) return Fail(opensslError("ed25519: cannot load the private key"));
  return key;
}

}  // namespace

Result<SecretBytes> GenerateEd25519PrivateKey() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return Fail(opensslError("ed25519: key generation failed"));
  PKey key(raw, EVP_PKEY_free);
  return privateKeyOf(key.get());
}

Result<SecretBytes> Ed25519PrivateKeyFromSeed(std::string_view seed) {
  auto key = keyFromSeed(seed);
  if (!key) return Fail(key.error());
  return privateKeyOf(key->get());
}

std::string Ed25519PublicKeyOf(const SecretBytes& privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) return {};
  return std::string(privateKey.view().substr(kEd25519SeedSize));
}

Result<std::string> Ed25519Sign(const SecretBytes& privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519PrivateKeySize) return Fail(Error("ed25519: bad private key length"));
  auto key = keyFromSeed(privateKey.view().substr(0, kEd25519SeedSize));
  if (!key) return Fail(key.error());
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, cryptoEd25519BytesOf(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail(opensslError("ed25519: signing failed"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, cryptoEd25519BytesOf(publicKey), publicKey.size()),
           EVP_PKEY_free);
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), cryptoEd25519BytesOf(signature), signature.size(), cryptoEd25519BytesOf(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(kBegin, pos);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + 1;
    // The marker starts the text or a line.
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at, eol - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.ends_with("-----") || line.size() < kBegin.size() + 5) continue;
    std::string label(line.substr(kBegin.size(), line.size() - kBegin.size() - 5));
    const std::string end = "-----END " + label + "-----";
    size_t endAt = text.find(end, eol);
    if (endAt == std::string_view::npos) continue;
    if (text[endAt - 1] != '\n') continue;
    std::string body;
    for (std::string_view rest = text.substr(eol + 1, endAt - eol - 1); !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (l.find(':') != std::string_view::npos) continue;  // a header line
      for (char c : l) {
        if (c != ' ' && c != '\t' && c != '\r') body += c;
      }
    }
    auto bytes = Base64Decode(body);
    if (!bytes) continue;
    return PEMBlock{std::move(label), std::move(*bytes)};
  }
}

std::string EncodePEMBlock(std::string_view label, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  WipeBytes(b64);
  return out;
}

Result<std::string> EncodeEd25519PrivateKeyPKCS8PEM(const SecretBytes& privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) return Fail(Error("ed25519: bad private key length"));
  auto key = keyFromSeed(privateKey.view().substr(0, kEd25519SeedSize));
  if (!key) return Fail(key.error());
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key->get(), &der);
  if (len <= 0) return Fail(opensslError("ed25519: PKCS #8 encoding failed"));
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  std::string pem = EncodePEMBlock("PRIVATE KEY", bytes);
  WipeBytes(bytes);
  return pem;
}

Result<std::string> EncodeEd25519PublicKeyPKIXPEM(std::string_view publicKey) {
  if (publicKey.size() != kEd25519PublicKeySize) return Fail(Error("ed25519: bad public key length"));
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, cryptoEd25519BytesOf(publicKey), publicKey.size()),
           EVP_PKEY_free);
  if (!key) return Fail(opensslError("ed25519: cannot load the public key"));
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return Fail(opensslError("ed25519: PKIX encoding failed"));
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return EncodePEMBlock("PUBLIC KEY", bytes);
}

Result<PKCS8PrivateKey> ParsePKCS8PrivateKeyDER(std::string_view der) {
  const unsigned char* p = cryptoEd25519BytesOf(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Fail(opensslError("x509: failed to parse private key"));
  PKey key(EVP_PKCS82PKEY(info), EVP_PKEY_free);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Fail(opensslError("x509: failed to parse private key"));
  PKCS8PrivateKey out;
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return out;
  auto priv = privateKeyOf(key.get());
  if (!priv) return Fail(priv.error());
  out.ed25519 = true;
  out.key = std::move(*priv);
  return out;
}

Result<std::string> ParseEd25519PublicKeyPKIXDER(std::string_view der) {
  const unsigned char* p = cryptoEd25519BytesOf(der);
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key) return Fail(opensslError("x509: failed to parse public key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail(Error("x509: not an Ed25519 public key"));
  return rawPublicKey(key.get());
}

}  // namespace quarnel
