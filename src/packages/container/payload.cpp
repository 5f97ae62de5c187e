/*
 * Moves payload bytes between the plain ZIP and the form stored in a container. For packing,
 * copyPayload writes the payload, scrambling it if asked, and encryptPayloadToTempFile seals it in
 * chunks beforehand. For opening, a plain or scrambled payload is read in place through the
 * package's descriptor, while an encrypted one is first decrypted into a temporary folder. Both
 * directions share deriveQNAppEncryptionKey and chunkNonce, so a change to either makes existing
 * encrypted packages unreadable. The extraction methods validate the entries before writing any of
 * them.
 */
#include "packages/container/payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/crypto_argon2id.h"
#include "base/dir_handle.h"
#include "base/encoding.h"
#include "base/host_platform.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/native_executable.h"
#include "packages/archive/package_files.h"
#include "packages/archive/temp_dir.h"
#include "packages/archive/zip_rules.h"
#include "packages/container/package.h"
#include "packages/manifest/web.h"
#include "packages/zip_names.h"

namespace quarnel::packages {

namespace {

constexpr const char* kPayloadTampered = "应用包可能已损坏或被篡改";
constexpr const char* kPasswordRequired = "此 QNAPP 已启用密码保护，请先输入导入密码";
constexpr const char* kWrongPassword = "导入密码错误，无法解密该 QNAPP。";
// Only a buffer size: each byte is combined on its own, without regard to its position, so another
// value gives the same output.
constexpr size_t kScrambleBlock = 32768;

// Reads up to n bytes (fewer only at the end of the file).
Result<size_t> readFull(int fd, char* buf, size_t n, const std::string& path) {
  size_t got = 0;
  // A single read may return less than asked for. Encryption relies on full buffers, because it
  // takes a short one as the end of the archive.
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::System("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Unlike readFull, reaching the end of the file early counts as failure, because the caller
// already knows how many bytes must be there. pread leaves the descriptor's file position alone.
bool preadFull(int fd, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The 8-byte prefix and 4 index bytes make the 12-byte nonce usual for GCM. Index 258 appends 00
// 01 in its upper half and 01 02 in its lower half, giving 00 00 01 02.
std::string chunkNonce(std::string_view prefix, uint32_t index) {
  std::string nonce(prefix);
  for (int shift = 24; shift >= 0; shift -= 8) nonce += static_cast<char>((index >> shift) & 0xFF);
  return nonce;
}

// Length field in front of a sealed chunk. A full chunk of 262144 plain bytes and a 16-byte tag is
// 262160 long, stored as 00 04 00 10.
std::string bigEndian32(uint32_t v) {
  std::string b;
  for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
  return b;
}

}  // namespace

Result<uint64_t> copyPayload(int out, const std::string& outPath, const std::string& payloadPath,
                             std::string_view mode) {
  UniqueFD in(::open(payloadPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Fail(Error::System("open", payloadPath, errno));
  // An encrypted payload also takes the unchanged path, since it was sealed before it got here.
  const bool scramble = mode == kPayloadModeScrambled;
  std::vector<char> buf(kScrambleBlock);
  uint64_t copied = 0;
  for (;;) {
    auto n = readFull(in.get(), buf.data(), buf.size(), payloadPath);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (scramble) {
      // XOR undoes itself: the 'P' that starts a ZIP, 0x50, becomes 0xF7, and 0xF7 combined with
      // 0xA7 is 0x50 again.
      for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<char>(buf[i] ^ kQNAppScrambleByte);
    }
    if (auto st = WriteAllFD(out, std::string_view(buf.data(), *n), outPath); !st) return Fail(st.error());
    copied += *n;
  }
  return copied;
}

Result<PayloadKey> deriveQNAppEncryptionKey(std::string_view password, const std::optional<QNAppEncryption>& encryption) {
  if (!encryption || !encryption->enabled) return Fail(Error("应用包格式不正确"));
  auto salt = Base64Decode(encryption->salt);
  auto nonce = Base64Decode(encryption->nonce);
  if (!salt || !nonce) return Fail(Error("应用包元信息不完整"));
  Argon2idParams params;
  // The cost settings come from the record, so a package opens with those it was sealed with.
  // Without them the defaults of Argon2idParams apply.
  if (encryption->kdfParams) {
    params.memoryKiB = encryption->kdfParams->memory;
    params.iterations = encryption->kdfParams->iterations;
    params.parallelism = encryption->kdfParams->parallelism;
  }
  auto key = Argon2idKey(password, *salt, params, 32);
  if (!key) return Fail(key.error());
  return PayloadKey{std::move(*key), std::move(*nonce)};
}

Result<EncryptedPayload> encryptPayloadToTempFile(const std::string& archivePath, std::string_view password,
                                                  const std::string& archiveSHA256, uint64_t archiveSize) {
  // A fresh salt gives each package its own key even under a repeated password, which matters
  // because the chunk index starts again at 0 and GCM must not reuse a nonce under one key.
  auto salt = RandomBytes(16);
  if (!salt) return Fail(salt.error());
  auto prefix = RandomBytes(8);
  if (!prefix) return Fail(prefix.error());
  QNAppEncryption enc;
  enc.enabled = true;
  enc.algorithm = "AES-256-GCM";
  enc.kdf = "Argon2id";
  enc.salt = Base64Encode(*salt);
  enc.nonce = Base64Encode(*prefix);
  enc.kdfParams = QNAppKDFParams{kQNAppKDFMemoryKiB, kQNAppKDFIterations, kQNAppKDFParallelism};
  enc.chunkSize = kQNAppChunkSize;
  enc.plaintextSha256 = archiveSHA256;
  enc.plaintextSize = archiveSize;
  // Derived from the finished record rather than the raw random bytes, so packing takes the same
  // decoding path as opening.
  auto key = deriveQNAppEncryptionKey(password, enc);
  if (!key) return Fail(key.error());

  UniqueFD in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Fail(Error::System("open", archivePath, errno));
  EncryptedPayload result;
  result.path = path::Join({path::Dir(archivePath), "payload.encrypted.bin"});
  UniqueFD out(::open(result.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.ok()) return Fail(Error::System("open", result.path, errno));
  std::string chunk(kQNAppChunkSize, '\0');
  // An archive of 600000 bytes gives chunks of 262144, 262144 and 75712 plain bytes. Each grows by
  // a 4-byte length and a 16-byte tag, so the file is 600060 bytes long. At an exact multiple of
  // the chunk size the next read returns 0 and no empty chunk is written.
  for (uint32_t index = 0;; ++index) {
    auto n = readFull(in.get(), chunk.data(), chunk.size(), archivePath);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    auto sealed = AESGCMSeal(key->key.view(), chunkNonce(key->noncePrefix, index),
                             std::string_view(chunk.data(), *n), {});
    if (!sealed) return Fail(sealed.error());
    if (auto st = WriteAllFD(out.get(), bigEndian32(static_cast<uint32_t>(sealed->size())) + *sealed, result.path);
        !st) {
      return Fail(st.error());
    }
    if (*n < chunk.size()) break;
  }
  WipeBytes(chunk);
  // A delayed write error can surface at close, so the result is checked. release() keeps UniqueFD
  // from closing the descriptor a second time.
  if (::close(out.release()) != 0) return Fail(Error::System("close", result.path, errno));
  // Covers the sealed file with its length fields, the form in which the payload is stored and
  // signed.
  auto digest = fileSHA256Hex(result.path);
  if (!digest) return Fail(digest.error());
  result.size = static_cast<uint64_t>(digest->size);
  result.sha256 = digest->hex;
  result.encryption = std::move(enc);
  return result;
}

Result<DecryptedPayload> decryptPayloadToTempFile(int fd, uint64_t start, uint64_t length, const PayloadKey& key,
                                                  const QNAppEncryption& encryption) {
  if (key.key.size() != kAESGCMKeySize) return Fail(Error("crypto/aes: invalid key size"));
  // Owns the folder until Release at the end, so each early return removes whatever was decrypted
  // so far.
  auto dir = TempDir::Make("quarnel-qnapp-decrypt-");
  if (!dir) return Fail(dir.error());
  DecryptedPayload result;
  result.archivePath = path::Join({dir->path(), "payload.zip"});
  UniqueFD out(::open(result.archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.ok()) return Fail(Error::System("open", result.archivePath, errno));

  using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail(Error("sha256: cannot start"));
  // A sealed chunk holds at most chunkSize plain bytes and the tag; a longer length field is
  // refused before anything is allocated for it.
  const uint64_t maxSealed = static_cast<uint64_t>(encryption.chunkSize) + kQNAppTagSize;
  uint64_t left = length;
  uint64_t offset = start;
  uint64_t plainBytes = 0;
  std::string sealed;
  // `left` is the unread rest of the payload and must reach exactly 0. An empty payload skips the
  // loop and is judged by the size and digest check below.
  for (uint32_t index = 0; left > 0; ++index) {
    char lenBytes[4];
    if (left < 4 || !preadFull(fd, lenBytes, 4, offset)) return Fail(Error(kPayloadTampered));
    uint32_t sealedLength = 0;
    // The cast to unsigned char matters where char is signed: a byte such as 0x90 would otherwise
    // be sign-extended and set the upper bits.
    for (char c : lenBytes) sealedLength = (sealedLength << 8) | static_cast<unsigned char>(c);
    left -= 4;
    offset += 4;
    // With 100 bytes left, a length of 200 is refused here instead of reading past the payload
    // into what follows it.
    if (sealedLength == 0 || sealedLength > left || sealedLength > maxSealed) return Fail(Error(kPayloadTampered));
    sealed.resize(sealedLength);
    if (!preadFull(fd, sealed.data(), sealedLength, offset)) return Fail(Error(kPayloadTampered));
    // The index is part of the nonce, so chunks that were swapped, or follow a removed one, fail
    // to open.
    auto plain = AESGCMOpen(key.key.view(), chunkNonce(key.noncePrefix, index), sealed, {});
    // GCM reports the same failure for a wrong key and for altered bytes, so damage inside a chunk
    // also ends with this message.
    if (!plain) return Fail(Error(kWrongPassword));
    if (auto st = WriteAllFD(out.get(), *plain, result.archivePath); !st) return Fail(st.error());
    EVP_DigestUpdate(ctx.get(), plain->data(), plain->size());
    plainBytes += plain->size();
    left -= sealedLength;
    offset += sealedLength;
  }
  if (::close(out.release()) != 0) return Fail(Error::System("close", result.archivePath, errno));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdLen);
  const std::string digest = HexEncode(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  // Chunks missing from the end leave the others valid, and only this comparison with the recorded
  // plain size and digest notices them. The hex digits may be in either case.
  if (plainBytes != encryption.plaintextSize || !EqualFold(digest, TrimSpace(encryption.plaintextSha256))) {
    return Fail(Error("应用包解密后的内容校验失败"));
  }
  // From here on the caller must remove the folder; withDecryptedPayloadZip does so by adopting
  // it.
  result.dir = dir->Release();
  return result;
}

// Reads the payload where it lies, with the reader undoing the scrambling. An encrypted payload
// would be ciphertext to it, so callers test encrypted() first.
Result<std::unique_ptr<ZipArchive>> QNAppPackage::newPayloadZipReader() {
  std::optional<uint8_t> key;
  if (header_.payloadMode == kPayloadModeScrambled) key = kQNAppScrambleByte;
  return ZipArchive::OpenSection(file_.get(), payloadStart_, payloadSize_, key, path_);
}

Status QNAppPackage::withDecryptedPayloadZip(std::string_view password,
                                             const std::function<Status(ZipArchive&)>& action) {
  if (!encrypted()) {
    auto archive = newPayloadZipReader();
    if (!archive) return Fail(archive.error());
    return action(**archive);
  }
  // Trimming serves only to detect a blank password; the key is derived from the password as
  // given, surrounding spaces included.
  if (TrimSpace(password).empty()) return Fail(Error(kPasswordRequired));
  auto key = deriveQNAppEncryptionKey(password, header_.encryption);
  if (!key) return Fail(key.error());
  auto decrypted = decryptPayloadToTempFile(file_.get(), payloadStart_, payloadSize_, *key, *header_.encryption);
  if (!decrypted) return Fail(decrypted.error());
  // The decrypted archive's folder goes on every path, after the archive is closed.
  TempDir owner = TempDir::Adopt(decrypted->dir);
  auto archive = ZipArchive::OpenFile(decrypted->archivePath);
  if (!archive) {
    if (archive.error().HasCode(kZipFormatCode)) return Fail(Error("应用包解密后的内容无法识别"));
    return Fail(archive.error());
  }
  Status result = action(**archive);
  // Closes the archive before `owner` deletes the folder that holds it.
  archive->reset();
  return result;
}

// Extracts the entries for every platform, and takes no password, so encrypted packages are turned
// away at once.
Status QNAppPackage::ExtractTo(const std::string& target) {
  if (encrypted()) return Fail(Error(kPasswordRequired));
  auto archive = newPayloadZipReader();
  if (!archive) return Fail(archive.error());
  const auto& entries = (*archive)->entries();
  if (auto st = validateZipEntries(entries); !st) return st;
  return extractZip(**archive, entries, target);
}

Status QNAppPackage::ExtractForCurrentPlatform(const std::string& target, std::string_view password) {
  return withDecryptedPayloadZip(password, [&](ZipArchive& archive) -> Status {
    const auto& entries = archive.entries();
    if (auto st = validateZipEntries(entries); !st) return st;
    auto manifest = manifestFromZip(archive, entries);
    if (!manifest) return Fail(manifest.error());
    const WebRuntimeSpec* web = manifest->runtime && manifest->runtime->web ? &*manifest->runtime->web : nullptr;
    // Without native targets there is nothing to select by platform, so the whole archive is
    // extracted.
    if (web == nullptr || web->nativeTargets.empty()) return extractZip(archive, entries, target);

    const std::string os = HostOS();
    const std::string arch = HostArch();
    PlatformWebRuntime resolved = webRuntimeForPlatform(web, os, arch);
    // Checked before extraction, so a platform the package does not support fails with nothing
    // written.
    if (!resolved.status) return resolved.status;
    // The closing slash keeps "backend/linux-arm/" from also matching files under
    // "backend/linux-arm64/".
    const std::string platformFolder = "backend/" + os + "-" + arch + "/";
    std::vector<ZipEntry> kept;
    for (const auto& e : entries) {
      const std::string name = cleanZipName(e.name);
      // Keeps what lies outside backend/ and this platform's own folder. On linux-amd64,
      // "backend/darwin-arm64/server" is dropped while "index.html" stays.
      if (!HasPrefix(name, "backend/") || HasPrefix(name, platformFolder)) kept.push_back(e);
    }
    if (auto st = extractZip(archive, kept, target); !st) return st;
    return verifyQNAppNativeExecutable(path::Join({target, resolved.spec.executable}), os, arch);
  });
}

}  // namespace quarnel::packages
