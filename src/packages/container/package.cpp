/*
 * Reads a .qnapp container from one open descriptor, checks its structure, and verifies its digest
 * and signature. Opening walks the frame front to back, loads the header, metadata and signature
 * into memory, and notes only where the payload lies. The two JSON records are then decoded and
 * checked against each other and against the frame. Verification later hashes the payload from the
 * descriptor and rebuilds the signed text from the raw record bytes kept at opening, so a package
 * that merely opened has not yet been verified.
 */
#include "packages/container/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/version.h"
#include "packages/container/payload.h"
#include "packages/manifest/rules.h"

namespace quarnel::packages {

namespace {

constexpr const char* kBadFormat = "应用包格式不正确";
constexpr const char* kIncompleteMeta = "应用包元信息不完整";
constexpr const char* kTampered = "应用包可能已损坏或被篡改";
constexpr const char* kBadSignature = "应用包签名无效，Quarnel 已拒绝安装";
constexpr const char* kUntrustedKey = "当前 Quarnel 不信任该应用包签名密钥";

// The Argon2id work a package may ask of the importer: far above what the packer writes
// (65,536 KiB, 3 passes, 1 lane) and far below what would exhaust the machine.
constexpr uint32_t kMaxKDFMemoryKiB = 1048576;
constexpr uint32_t kMaxKDFIterations = 16;
// All three limits are inclusive; the memory limit of 1,048,576 KiB is 1 GiB.
constexpr uint32_t kMaxKDFParallelism = 16;

Error tooOld() {
  return Error(fmt::format("当前 Quarnel {} 过低，请升级后再导入该应用包", EngineVersion()));
}

// Positioned reads of the frame, front to back.
class FrameCursor {
 public:
  // The descriptor is borrowed, not closed here. The size is the one measured at opening and
  // bounds each read.
  FrameCursor(int fd, uint64_t fileSize) : fd_(fd), size_(fileSize) {}

  uint64_t offset() const { return offset_; }
  // The comparison keeps the unsigned subtraction from wrapping when the offset is at or past the
  // end.
  uint64_t left() const { return offset_ < size_ ? size_ - offset_ : 0; }
  // Does no check of its own: the caller must first compare n with left(), or the offset could
  // wrap.
  void skip(uint64_t n) { offset_ += n; }

  // Exactly n bytes, or false on a short read or a read failure.
  bool read(std::string& out, size_t n) {
    // Comes before the allocation, so a length claimed by the file cannot ask for more memory than
    // the file has bytes left. The offset moves only after a full read; a failed one leaves it in
    // place.
    if (n > left()) return false;
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
      // pread does not use or move the descriptor's own position, so reads through the same
      // descriptor do not disturb each other. A zero result here means the file has become shorter
      // since it was measured.
      ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    offset_ += n;
    return true;
  }
  bool readUint(uint64_t& out, size_t width) {
    std::string b;
    if (!read(b, width)) return false;
    out = 0;
    // Big-endian: the bytes 01 02 give 1, then 1 * 256 + 2 = 258. The unsigned loop variable
    // prevents sign extension of bytes from 0x80 up, and a width above 8 would push the first
    // bytes out of the result.
    for (unsigned char c : b) out = (out << 8) | c;
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t offset_ = 0;
};

// Accepts 2 to 64 characters, lower-case letters and digits first, with "-", "_" and "." allowed
// after the first. "a.b-c" passes; "a", ".ab" and "App" do not.
bool validStoredAppID(std::string_view id) {
  if (id.size() < 2 || id.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// SHA-256 of `length` bytes of the file from `offset` (to the end of the file when length is
// unbounded), each byte combined with `key` when one is given.
Result<std::string> hashRange(int fd, uint64_t offset, std::optional<uint64_t> length, std::optional<uint8_t> key,
                              const std::string& path) {
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail(Error("sha256: cannot start"));
  std::vector<unsigned char> buf(1 << 16);
  uint64_t done = 0;
  for (;;) {
    size_t want = buf.size();
    if (length) {
      if (done >= *length) break;
      // Keeps a bounded read inside its range: for 70,000 bytes the first request is 65,536 and
      // the second 4,464, so the bytes that follow the range never enter the digest.
      want = static_cast<size_t>(std::min<uint64_t>(want, *length - done));
    }
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", path, errno));
    if (n == 0) {
      // A bounded range must be complete, otherwise the digest of a truncated payload would come
      // back as if it were whole. Without a bound, the end of the file is the normal way out.
      if (length) return Fail(Error("unexpected EOF"));
      break;
    }
    // The XOR changes only the buffer, never the file, and it must precede the digest update so
    // that the hash covers the unscrambled bytes.
    if (key) {
      for (ssize_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] ^= *key;
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

Status validateQNAppEncryption(const std::optional<QNAppEncryption>& encryption) {
  // A missing, disabled or unknown scheme counts as a format error, while unusable parameters of
  // the known scheme are reported below as incomplete metadata.
  if (!encryption || !encryption->enabled || encryption->algorithm != "AES-256-GCM" ||
      encryption->kdf != "Argon2id") {
    return Fail(Error(kBadFormat));
  }
  const QNAppEncryption& e = *encryption;
  auto salt = Base64Decode(e.salt);
  auto nonce = Base64Decode(e.nonce);
  // The sizes are those of the decoded bytes, not of the Base64 text, and are looked at only after
  // decoding has succeeded.
  if (!e.kdfParams || !salt || salt->size() != 16 || !nonce || nonce->size() != 8) return Fail(Error(kIncompleteMeta));
  const QNAppKDFParams& k = *e.kdfParams;
  // Zero and excessive costs are both refused when the package is opened, before a password has to
  // be turned into a key with them.
  if (k.memory == 0 || k.iterations == 0 || k.parallelism == 0 || k.memory > kMaxKDFMemoryKiB ||
      k.iterations > kMaxKDFIterations || k.parallelism > kMaxKDFParallelism) {
    return Fail(Error(kIncompleteMeta));
  }
  if (e.chunkSize == 0 || e.chunkSize > kMaxQNAppChunkSize || TrimSpace(e.plaintextSha256).size() != 64 ||
      e.plaintextSize == 0) {
    return Fail(Error(kIncompleteMeta));
  }
  return Ok();
}

Status validateQNAppHeader(const QNAppHeader& header) {
  if (header.container != "qnapp") return Fail(Error(kBadFormat));
  // Tested before the payload mode, so a header of another version gets the upgrade message even
  // if it also uses a mode unknown here.
  if (header.formatVersion != kQNAppFormatVersion) return Fail(tooOld());
  if (header.payloadMode == kPayloadModePlain || header.payloadMode == kPayloadModeScrambled) {
    // An encryption record may be present in these modes as long as it is disabled; an enabled one
    // would contradict the mode.
    if (header.encryption && header.encryption->enabled) return Fail(Error(kBadFormat));
  } else if (header.payloadMode == kPayloadModeEncrypted) {
    if (auto st = validateQNAppEncryption(header.encryption); !st) return st;
  } else {
    return Fail(Error(kBadFormat));
  }
  if (!header.byteOrder.empty() && header.byteOrder != "big-endian") return Fail(Error(kBadFormat));
  return Ok();
}

Status validateQNAppMeta(uint64_t payloadLength, const QNAppMeta& meta) {
  // The entry must be a relative path. ".." is refused anywhere in the text, so a harmless name
  // such as "a..b" fails as well.
  if (meta.schemaVersion != 2 || !validStoredAppID(meta.appId) || blank(meta.name) || blank(meta.version) ||
      blank(meta.entry) || meta.entry.find("..") != std::string::npos || HasPrefix(meta.entry, "/")) {
    return Fail(Error(kIncompleteMeta));
  }
  const std::string& mode = meta.payload.mode;
  if ((mode != kPayloadModePlain && mode != kPayloadModeScrambled && mode != kPayloadModeEncrypted) ||
      meta.payload.compression != "zip") {
    return Fail(Error(kBadFormat));
  }
  // Ties the metadata to the frame: the size it states must equal the length field before the
  // payload, and an empty payload is refused even when both say zero.
  if (meta.payload.size != payloadLength || payloadLength == 0) return Fail(Error(kTampered));
  if (meta.payload.sha256.size() != 64 || meta.signature.algorithm != "Ed25519" || meta.signature.hash != "SHA-256" ||
      blank(meta.signature.signingKeyId)) {
    return Fail(Error(kIncompleteMeta));
  }
  // An empty minimum makes no demand, and an engine of exactly the required version is accepted.
  if (!meta.minQuarnelVersion.empty() && CompareVersions(EngineVersion(), meta.minQuarnelVersion) < 0) {
    return Fail(Error(fmt::format("当前 Quarnel {} 低于应用要求 {}", EngineVersion(), meta.minQuarnelVersion)));
  }
  return Ok();
}

Result<std::unique_ptr<QNAppPackage>> readQNAppPackage(UniqueFD file, const std::string& path) {
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  // Measured on the open descriptor, so the size belongs to the file being read even if the path
  // is replaced meanwhile.
  FrameCursor in(file.get(), static_cast<uint64_t>(st.st_size));

  std::string magic;
  if (!in.read(magic, kQNAppMagic.size()) || magic != kQNAppMagic) return Fail(Error(kBadFormat));
  uint64_t version = 0;
  if (!in.readUint(version, 2)) return Fail(Error(kBadFormat));
  // Only a newer format leads to the upgrade message: 3 asks for an upgrade, 1 is reported as a
  // bad format.
  if (version > kQNAppFormatVersion) return Fail(tooOld());
  if (version < kQNAppFormatVersion) return Fail(Error(kBadFormat));

  uint64_t headerLength = 0;
  if (!in.readUint(headerLength, 4)) return Fail(Error(kBadFormat));
  if (headerLength == 0 || headerLength > kMaxQNAppSectionLength) return Fail(Error(kIncompleteMeta));
  // The constructor is private and open to this friend function, which std::make_unique could not
  // call.
  std::unique_ptr<QNAppPackage> pkg(new QNAppPackage());
  if (!in.read(pkg->headerBytes_, static_cast<size_t>(headerLength))) return Fail(Error(kIncompleteMeta));

  uint64_t metaLength = 0;
  if (!in.readUint(metaLength, 4) || metaLength == 0 || metaLength > kMaxQNAppSectionLength) {
    return Fail(Error(kIncompleteMeta));
  }
  if (!in.read(pkg->metaBytes_, static_cast<size_t>(metaLength))) return Fail(Error(kIncompleteMeta));

  uint64_t payloadLength = 0;
  if (!in.readUint(payloadLength, 8)) return Fail(Error(kBadFormat));
  // The payload is not read here. Its start is kept so that later reads can go straight to it, and
  // the cursor jumps over it to the signature.
  pkg->payloadStart_ = in.offset();
  // The length comes from the file: it is compared with what the file holds before any
  // offset is computed from it. A payload running past the end leaves no signature length.
  if (payloadLength > in.left()) return Fail(Error(kBadSignature));
  in.skip(payloadLength);

  uint64_t signatureLength = 0;
  if (!in.readUint(signatureLength, 2) || signatureLength == 0 || signatureLength > kMaxQNAppSignatureLength) {
    return Fail(Error(kBadSignature));
  }
  if (!in.read(pkg->signature_, static_cast<size_t>(signatureLength))) return Fail(Error(kBadSignature));

  // Decoding waits until the whole frame has been read, so a broken frame is reported ahead of a
  // broken record. The raw bytes stay in the package because the signature covers their exact
  // form, which encoding the records again need not reproduce.
  auto header = DecodeRecordJSON<QNAppHeader>(pkg->headerBytes_);
  if (!header) return Fail(Error(kIncompleteMeta));
  if (auto vs = validateQNAppHeader(*header); !vs) return Fail(vs.error());
  auto meta = DecodeRecordJSON<QNAppMeta>(pkg->metaBytes_);
  if (!meta) return Fail(Error(kIncompleteMeta));
  if (auto vs = validateQNAppMeta(payloadLength, *meta); !vs) return Fail(vs.error());
  // The mode is stated in both records. They must agree because the header's copy decides how the
  // payload is hashed, while the metadata carries the digest to compare with.
  if (header->payloadMode != meta->payload.mode) return Fail(Error(kBadFormat));

  pkg->path_ = path;
  // From here the package owns the descriptor. On the earlier returns it is still held by the
  // parameter, which closes it.
  pkg->file_ = std::move(file);
  pkg->header_ = std::move(*header);
  pkg->meta_ = std::move(*meta);
  pkg->payloadSize_ = payloadLength;
  return pkg;
}

Result<std::unique_ptr<QNAppPackage>> OpenQNAppPackage(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang; for regular files the flag
  // makes no difference.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return Fail(Error::Wrap("打开 .qnapp 失败: ", Error::System("open", path, errno)));
  return readQNAppPackage(std::move(fd), path);
}

bool detectQNAppV2(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return false;
  char head[7];
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  // A file shorter than 7 bytes gives a short count and so false. The explicit length in the view
  // is needed because the magic contains a NUL byte.
  return n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kQNAppMagic;
}

std::string qnappSigningMessage(std::string_view headerBytes, std::string_view metaBytes,
                                std::string_view payloadSHA256, uint64_t payloadLength) {
  // The text is part of the format: changing a label, the order of the lines or the final line
  // feed would invalidate existing signatures. The payload digest is lower-cased so that the
  // caller's spelling does not alter the message.
  return fmt::format("QNAPP-SIGN-V1\nheaderSha256={}\nmetaSha256={}\npayloadSha256={}\npayloadSize={}\n",
                     SHA256Hex(headerBytes), SHA256Hex(metaBytes), ToLower(payloadSHA256), payloadLength);
}

Status QNAppPackage::Close() {
  // A repeated call succeeds without doing anything. release() gives up ownership before the
  // close, so the destructor cannot close the same number a second time.
  if (!file_.ok()) return Ok();
  if (::close(file_.release()) != 0) return Fail(Error::System("close", path_, errno));
  return Ok();
}

bool QNAppPackage::encrypted() const {
  return header_.encryption && header_.encryption->enabled && header_.payloadMode == kPayloadModeEncrypted;
}

Result<std::string> QNAppPackage::PayloadSHA256() {
  std::optional<uint8_t> key;
  if (header_.payloadMode == kPayloadModeScrambled) key = kQNAppScrambleByte;
  // For an encrypted package this covers the stored ciphertext, which is why verification needs no
  // password.
  auto digest = hashRange(file_.get(), payloadStart_, payloadSize_, key, path_);
  if (!digest) return Fail(Error::Wrap("读取应用包 payload 失败: ", digest.error()));
  return digest;
}

Result<std::string> QNAppPackage::PackageSHA256() {
  // Runs to the end of the file, so bytes after the signature count here although the frame reader
  // ignores them.
  return hashRange(file_.get(), 0, std::nullopt, std::nullopt, path_);
}

Status QNAppPackage::Verify(const TrustedKeyMap* keys) {
  // Declared outside the branch because `keys` may point at it until the function returns.
  TrustedKeyMap active;
  if (keys == nullptr) {
    active = activeTrustedSigningKeys();
    keys = &active;
  }
  auto digest = PayloadSHA256();
  if (!digest) return Fail(digest.error());
  // Compared before the key is looked up, so a damaged package is reported as damaged even when
  // its key is unknown. Letter case is ignored because the stored digest may be written in either
  // case.
  if (!EqualFold(*digest, meta_.payload.sha256)) return Fail(Error(kTampered));
  auto found = keys->find(meta_.signature.signingKeyId);
  if (found == keys->end()) return Fail(Error(kUntrustedKey));
  auto publicKey = decodeTrustedPublicKey(found->second);
  if (!publicKey) return Fail(publicKey.error());
  // Uses the digest and length of the payload actually read, together with the raw record bytes,
  // so a change to the header, the metadata or the payload makes the signature fail.
  const std::string message = qnappSigningMessage(headerBytes_, metaBytes_, *digest, payloadSize_);
  if (!Ed25519Verify(*publicKey, message, signature_)) return Fail(Error(kBadSignature));
  return Ok();
}

}  // namespace quarnel::packages
