// The payload of a container: the ZIP archive stored plain, scrambled with one fixed byte, or
// encrypted in AES-256-GCM chunks under a key derived with Argon2id from an import password.
//
// Encrypted payload: chunks filling the payload exactly, each a u32 big-endian length L and L
// sealed bytes (ciphertext and 16-byte tag) of at most chunkSize plain bytes; chunk i uses the
// 8-byte nonce prefix followed by i as u32 big-endian, without additional data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_bytes.h"
#include "packages/container/records.h"

namespace quarnel::packages {

// The byte every payload byte is combined with in the scrambled mode. Fixed for this
// program; a package scrambled with another byte does not open here.
inline constexpr uint8_t kQNAppScrambleByte = 0xA7;
inline constexpr uint32_t kQNAppChunkSize = 262144;
inline constexpr uint32_t kMaxQNAppChunkSize = 536870912;
inline constexpr size_t kQNAppTagSize = 16;
inline constexpr uint32_t kQNAppKDFMemoryKiB = 65536;
inline constexpr uint32_t kQNAppKDFIterations = 3;
inline constexpr uint8_t kQNAppKDFParallelism = 1;

// Copies the payload file to the open output: scrambled in blocks of 32 KiB for the
// scrambled mode, unchanged otherwise. Gives the number of bytes written.
Result<uint64_t> copyPayload(int out, const std::string& outPath, const std::string& payloadPath,
                             std::string_view mode);

struct EncryptedPayload {
  std::string path;  // payload.encrypted.bin beside the archive
  QNAppEncryption encryption;
  uint64_t size = 0;
  std::string sha256;
};

// Encrypts the archive under the password with a fresh salt and nonce prefix.
Result<EncryptedPayload> encryptPayloadToTempFile(const std::string& archivePath, std::string_view password,
                                                  const std::string& archiveSHA256, uint64_t archiveSize);

struct PayloadKey {
  SecretBytes key;  // 32 bytes
  std::string noncePrefix;
};

// The key of the password as typed. An absent or disabled block gives "应用包格式不正确",
// a salt or nonce that is not standard base64 "应用包元信息不完整".
Result<PayloadKey> deriveQNAppEncryptionKey(std::string_view password, const std::optional<QNAppEncryption>& encryption);

// Decrypts `length` bytes of `fd` from `start` into payload.zip in a new folder
// "quarnel-qnapp-decrypt-*"; the folder is removed on failure and otherwise handed back.
struct DecryptedPayload {
  std::string dir;
  std::string archivePath;
};
Result<DecryptedPayload> decryptPayloadToTempFile(int fd, uint64_t start, uint64_t length, const PayloadKey& key,
                                                  const QNAppEncryption& encryption);

}  // namespace quarnel::packages
