#include "base/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/sha256_bounded.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"

namespace quarnel {
namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string FinishHex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

std::string SHA256Hex(std::string_view bytes) {
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return FinishHex(ctx.get());
}

std::string SHA256Sum(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HMACSHA256(std::string_view key, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), out, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct SHA256Hasher::State {
  DigestCtx ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}
SHA256Hasher::~SHA256Hasher() = default;
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

std::string SHA256Hasher::FinishHex() {
  std::string hex = quarnel::FinishHex(state_->ctx.get());
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
  return hex;
}

Result<FileDigest> fdSHA256(int fd, const std::string& pathForErrors) {
  SHA256Hasher hasher;
  std::vector<char> buf(1 << 16);
  FileDigest d;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", pathForErrors, errno));
    if (n == 0) break;
    hasher.Update(buf.data(), static_cast<size_t>(n));
    d.size += n;
  }
  d.hex = hasher.FinishHex();
  return d;
}

Result<FileDigest> fdSHA256(int fd, const std::string& pathForErrors, int64_t limit) {
  SHA256Hasher hasher;
  std::vector<char> buf(1 << 16);
  FileDigest d;
  while (d.size < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - d.size));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", pathForErrors, errno));
    if (n == 0) break;
    hasher.Update(buf.data(), static_cast<size_t>(n));
    d.size += n;
  }
  d.hex = hasher.FinishHex();
  return d;
}

Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  auto d = fdSHA256(fd, path);
  ::close(fd);
  if (!d) return Fail(d.error());
  return std::move(d->hex);
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Status checkGCMParams(std::string_view key, std::string_view nonce) {
  if (key.size() != kAESGCMKeySize) {
    return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
  if (nonce.size() != kAESGCMNonceSize) {
    return Fail("crypto/cipher: incorrect nonce length given to GCM");
  }
  return Ok();
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A context of AES-256-GCM with the key and the nonce set, to seal with or to open with.
Result<CipherCtx> gcmContext(std::string_view key, std::string_view nonce, bool seal) {
  const int enc = seal ? 1 : 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce), enc) != 1) {
    return Fail("crypto/aes: cannot initialise AES-256-GCM");
  }
  return ctx;
}

}  // namespace

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (auto st = checkGCMParams(key, nonce); !st) return Fail(st.error());
  auto made = gcmContext(key, nonce, /*seal=*/true);
  if (!made) return Fail(made.error());
  CipherCtx ctx = std::move(*made);
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) != 1) {
    return Fail("crypto/aes: cannot authenticate the additional data");
  }
  std::string out(plaintext.size() + kAESGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, bytesOf(plaintext), static_cast<int>(plaintext.size())) != 1) {
      return Fail("crypto/aes: encryption failed");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) return Fail("crypto/aes: encryption failed");
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize), dst + written) != 1) {
    return Fail("crypto/aes: cannot read the GCM tag");
  }
  out.resize(static_cast<size_t>(written) + kAESGCMTagSize);
  return out;
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (auto st = checkGCMParams(key, nonce); !st) return Fail(st.error());
  constexpr const char* kAuthFailed = "cipher: message authentication failed";
  if (sealed.size() < kAESGCMTagSize) return Fail(kAuthFailed);
  std::string_view body = sealed.substr(0, sealed.size() - kAESGCMTagSize);
  std::string tag(sealed.substr(body.size()));
  auto made = gcmContext(key, nonce, /*seal=*/false);
  if (!made) return Fail(made.error());
  CipherCtx ctx = std::move(*made);
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(kAuthFailed);
  }
  std::string out(body.size() + kAESGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, bytesOf(body), static_cast<int>(body.size())) != 1) {
      return Fail(kAuthFailed);
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAESGCMTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    return Fail(kAuthFailed);
  }
  written += len;
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace quarnel
