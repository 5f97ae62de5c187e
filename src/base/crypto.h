// Digests and HMAC through OpenSSL, written as lower-case hexadecimal, and AES-256-GCM sealing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// SHA-256 of the bytes: 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);
// SHA-256 of the bytes: the 32 raw digest bytes.
std::string SHA256Sum(std::string_view bytes);

// HMAC-SHA256 of the bytes under the key: the 32 raw digest bytes.
std::string HMACSHA256(std::string_view key, std::string_view bytes);

// SHA-256 of a file's bytes, streamed, as 64 lower-case hexadecimal digits. An open or read
// error comes back unchanged ("open <p>: ...", errno kept).
Result<std::string> fileSHA256(const std::string& path);

// The same from an open descriptor, read from its current offset to the end; also gives the
// number of bytes hashed.
struct FileDigest {
  std::string hex;
  int64_t size = 0;
};
Result<FileDigest> fdSHA256(int fd, const std::string& pathForErrors);

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.
inline constexpr size_t kAESGCMKeySize = 32;
inline constexpr size_t kAESGCMNonceSize = 12;
inline constexpr size_t kAESGCMTagSize = 16;

// Seals `plaintext` under a 32-byte key and a 12-byte nonce, authenticating `aad` too: the
// ciphertext (as long as the plain text) followed by the tag. A key or nonce of another size
// fails ("crypto/aes: invalid key size 16", "crypto/cipher: incorrect nonce length given to
// GCM"), as does a failure inside OpenSSL.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad);
// Opens what AESGCMSeal made; a wrong key, nonce or `aad`, changed bytes or an input shorter
// than the tag fail with "cipher: message authentication failed".
Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad);

}  // namespace quarnel
