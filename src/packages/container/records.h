// The two JSON records of a .qnapp container, the header and the meta, with their key order
// as written (compact) and the names of the payload modes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/json_record.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// These strings are stored in the header and repeated in the meta, so renaming one changes the
// file format. PackQNApp writes the scrambled or the encrypted mode.
inline constexpr const char* kPayloadModePlain = "zip-plain";
inline constexpr const char* kPayloadModeScrambled = "zip-obfuscated-xor-v1";
inline constexpr const char* kPayloadModeEncrypted = "zip-encrypted-aes256gcm-v1";

struct QNAppKDFParams {
  uint32_t memory = 0;  // KiB
  uint32_t iterations = 0;
  uint8_t parallelism = 0;
  // The order of the calls is the key order in the JSON. As header and meta are signed as encoded
  // bytes, reordering calls in this file's records changes what gets signed. Self is deduced, so
  // one list serves const and mutable records.
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("memory", s.memory, kAlways);
    v("iterations", s.iterations, kAlways);
    v("parallelism", s.parallelism, kAlways);
  }
};

// Holds what is needed besides the password to decrypt a payload, and what is needed to check the
// result.
struct QNAppEncryption {
  bool enabled = false;
  std::string algorithm;  // "AES-256-GCM"
  std::string kdf;        // "Argon2id"
  std::string salt;       // standard base64 of 16 bytes
  std::string nonce;      // standard base64 of the 8-byte nonce prefix
  std::optional<QNAppKDFParams> kdfParams;
  // Plain bytes per chunk. Decryption refuses a sealed chunk longer than this plus the tag.
  uint32_t chunkSize = 0;
  // Digest and size of the archive before encryption, compared after decrypting; the payload
  // digest in the meta covers the sealed file instead.
  std::string plaintextSha256;
  uint64_t plaintextSize = 0;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("enabled", s.enabled, kAlways);
    v("algorithm", s.algorithm, kIfSet);
    v("kdf", s.kdf, kIfSet);
    v("salt", s.salt, kIfSet);
    v("nonce", s.nonce, kIfSet);
    v("kdfParams", s.kdfParams, kIfSet);
    v("chunkSize", s.chunkSize, kIfSet);
    v("plaintextSha256", s.plaintextSha256, kIfSet);
    v("plaintextSize", s.plaintextSize, kIfSet);
  }
};

struct QNAppHeader {
  std::string container;  // "qnapp"
  int64_t formatVersion = 0;
  // PackQNApp writes RFC 3339 text in UTC, cut to whole seconds.
  std::string createdAt;
  std::string payloadMode;
  std::string byteOrder;  // "big-endian"
  // PackQNApp sets this for the encrypted mode only, and key derivation fails when it is absent.
  std::optional<QNAppEncryption> encryption;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("container", s.container, kAlways);
    v("formatVersion", s.formatVersion, kAlways);
    v("createdAt", s.createdAt, kAlways);
    v("payloadMode", s.payloadMode, kAlways);
    v("byteOrder", s.byteOrder, kAlways);
    v("encryption", s.encryption, kIfSet);
  }
};

struct QNAppPayload {
  std::string mode;
  // Bytes as stored: a 600000-byte archive stays at 600000 when scrambled and becomes 600060 when
  // encrypted in chunks of 262144.
  uint64_t size = 0;
  std::string sha256;
  std::string compression;  // "zip"
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("mode", s.mode, kAlways);
    v("size", s.size, kAlways);
    v("sha256", s.sha256, kAlways);
    v("compression", s.compression, kAlways);
  }
};

// Says how the package was signed. The signature itself cannot be in here, because the meta's
// bytes are part of what it covers.
struct QNAppSignatureMetadata {
  std::string algorithm;  // "Ed25519"
  std::string hash;       // "SHA-256"
  std::string signingKeyId;
  std::vector<std::string> signedFields;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("algorithm", s.algorithm, kAlways);
    v("hash", s.hash, kAlways);
    v("signingKeyId", s.signingKeyId, kAlways);
    v("signedFields", s.signedFields, kAlways);
  }
};

// PackQNApp copies the descriptive values from the manifest after any version override; the
// publisher comes from the request.
struct QNAppMeta {
  int64_t schemaVersion = 0;
  std::string appId;
  std::string name;
  std::string version;
  std::string publisher;
  std::string description;
  std::string entry;
  std::string icon;
  std::string minQuarnelVersion;
  std::vector<PlatformSpec> platforms;
  QNAppPayload payload;
  QNAppSignatureMetadata signature;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("schemaVersion", s.schemaVersion, kAlways);
    v("appId", s.appId, kAlways);
    v("name", s.name, kAlways);
    v("version", s.version, kAlways);
    v("publisher", s.publisher, kIfSet);
    v("description", s.description, kIfSet);
    v("entry", s.entry, kAlways);
    v("icon", s.icon, kIfSet);
    v("minQuarnelVersion", s.minQuarnelVersion, kAlways);
    v("platforms", s.platforms, kAlways);
    v("payload", s.payload, kAlways);
    v("signature", s.signature, kAlways);
  }
};

// The fields a signature covers, as the meta lists them.
inline const std::vector<std::string>& qnappSignedFields() {
  // Built on first use and shared by reference afterwards. The names follow the order in which
  // PackQNApp passes the four values to qnappSigningMessage, so keep the two in step.
  static const std::vector<std::string> kFields = {"headerJson", "metaJson", "payload.sha256", "payload.size"};
  return kFields;
}

}  // namespace quarnel::packages
