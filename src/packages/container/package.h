// An opened .qnapp container: the frame reader with its checks, the signed message, the
// digests and the verification against a set of trusted keys. The payload's archive and its
// extraction are in payload.h.
//
// Frame, all integers unsigned big-endian: "QNAPP" 00 02 | version u16 (2) | header length
// u32 | header JSON | meta length u32 | meta JSON | payload length u64 | payload |
// signature length u16 | Ed25519 signature. Bytes after the signature are not read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "packages/archive/zip_archive.h"
#include "packages/container/records.h"
#include "packages/keys/trusted_keys.h"

namespace quarnel::packages {

inline constexpr std::string_view kQNAppMagic{"QNAPP\x00\x02", 7};
inline constexpr uint16_t kQNAppFormatVersion = 2;
inline constexpr uint32_t kMaxQNAppSectionLength = 1048576;
inline constexpr uint16_t kMaxQNAppSignatureLength = 512;

class QNAppPackage {
 public:
  QNAppPackage(const QNAppPackage&) = delete;
  QNAppPackage& operator=(const QNAppPackage&) = delete;

  const std::string& path() const { return path_; }
  // The open file every read of this package goes through (never the path again).
  int fd() const { return file_.get(); }
  const QNAppHeader& header() const { return header_; }
  const std::string& headerBytes() const { return headerBytes_; }
  const QNAppMeta& meta() const { return meta_; }
  const std::string& metaBytes() const { return metaBytes_; }
  uint64_t payloadStart() const { return payloadStart_; }
  uint64_t payloadSize() const { return payloadSize_; }
  const std::string& signature() const { return signature_; }

  // Closes the file; later reads fail.
  Status Close();

  // Integrity and signature against `keys` (the active trusted keys when null).
  Status Verify(const TrustedKeyMap* keys = nullptr);
  // SHA-256 of the payload as its mode defines it: the unscrambled archive for the scrambled
  // mode, the stored bytes otherwise.
  Result<std::string> PayloadSHA256();
  // SHA-256 of the whole file.
  Result<std::string> PackageSHA256();

  // The payload's ZIP archive read straight from the container's section (unscrambled on
  // the fly for the scrambled mode). The package must stay open while it is used.
  Result<std::unique_ptr<ZipArchive>> newPayloadZipReader();
  // Runs `action` on the payload's archive: decrypted into a temporary file with the import
  // password for an encrypted package, else the archive above.
  Status withDecryptedPayloadZip(std::string_view password, const std::function<Status(ZipArchive&)>& action);
  // Extracts every entry into `target` after the archive limits; refused for an encrypted
  // package (this operation takes no password).
  Status ExtractTo(const std::string& target);
  // Extracts what this platform needs: with native targets, everything outside "backend/"
  // and only this platform's folder below it, then checks the target's executable.
  Status ExtractForCurrentPlatform(const std::string& target, std::string_view password);

  bool encrypted() const;

 private:
  friend Result<std::unique_ptr<QNAppPackage>> readQNAppPackage(UniqueFD file, const std::string& path);
  QNAppPackage() = default;

  std::string path_;
  UniqueFD file_;
  QNAppHeader header_;
  std::string headerBytes_;
  QNAppMeta meta_;
  std::string metaBytes_;
  uint64_t payloadStart_ = 0;
  uint64_t payloadSize_ = 0;
  std::string signature_;
};

// Opens the file read-only ("打开 .qnapp 失败: …") and reads it; the file is closed when
// reading fails, whose error comes back unchanged.
Result<std::unique_ptr<QNAppPackage>> OpenQNAppPackage(const std::string& path);

// Reads the frame and both records of an open file with every check, the first failure
// deciding the message.
Result<std::unique_ptr<QNAppPackage>> readQNAppPackage(UniqueFD file, const std::string& path);

Status validateQNAppHeader(const QNAppHeader& header);
Status validateQNAppMeta(uint64_t payloadLength, const QNAppMeta& meta);
Status validateQNAppEncryption(const std::optional<QNAppEncryption>& encryption);

// True when the file opens and begins with the 7 magic bytes; never an error.
bool detectQNAppV2(const std::string& path);

// The text the signature covers.
std::string qnappSigningMessage(std::string_view headerBytes, std::string_view metaBytes,
                                std::string_view payloadSHA256, uint64_t payloadLength);

}  // namespace quarnel::packages
