/*
 * Computes a SHA-256 digest over pieces passed to Update and returns it as hexadecimal text. The
 * first HexDigest call ends the stream: the text is kept, later calls return it again, and later
 * updates are ignored.
 */
#include "base/sha256_stream.h"

#include <openssl/evp.h>

#include <cstdio>

namespace quarnel {

struct SHA256Stream::State {
  // Null when allocation failed; updates then do nothing and the digest is an empty string.
  EVP_MD_CTX* ctx = nullptr;
  std::string hex;  // set once the digest was taken
};

SHA256Stream::SHA256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx != nullptr) EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

SHA256Stream::~SHA256Stream() {
  if (state_->ctx != nullptr) EVP_MD_CTX_free(state_->ctx);
}

void SHA256Stream::Update(std::string_view bytes) {
  if (state_->ctx == nullptr || !state_->hex.empty() || bytes.empty()) return;
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string SHA256Stream::HexDigest() {
  // A finalised context cannot be finalised again without a new init, hence the stored text.
  if (!state_->hex.empty() || state_->ctx == nullptr) return state_->hex;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xaf becomes "af", and 32 bytes become 64 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  state_->hex = std::move(out);
  return state_->hex;
}

}  // namespace quarnel
