/*
 * Turns a pack request into a signed container in one pass of PackQNApp. The request is checked
 * before anything touches the disk, then an optional build result or the source folder itself
 * becomes a ZIP, which is stored scrambled or first sealed into a second file. Header and meta are
 * encoded once, signed together with the payload's digest and size, and written to a temporary
 * file beside the output. That file is reopened and verified before a rename puts it in place.
 * Failures return early and leave the cleaning up to the destructors of the locals, so their
 * declaration order matters.
 */
#include "packages/container/packer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto_ed25519.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "packages/archive/zip_archive.h"
#include "packages/archive/zip_rules.h"
#include "packages/build/build_environment.h"
#include "packages/build/prepare_build.h"
#include "packages/container/package.h"
#include "packages/container/payload.h"
#include "packages/container/payload_archive.h"
#include "packages/container/records.h"
#include "packages/container/writer.h"
#include "packages/signer.h"

namespace quarnel::packages {

namespace {

// Counted in characters by CountRunes, not in bytes: three Chinese characters take 9 bytes in
// UTF-8 but count as 3 and are refused.
constexpr size_t kMinImportPasswordChars = 6;

using SteadyClock = std::chrono::steady_clock;

// The steady clock keeps a wall-clock adjustment during a stage from distorting its duration. The
// cast truncates, so 1.9 ms is reported as 1.
int64_t msSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Removes the temporary container unless it was renamed into place.
struct SaveFileGuard {
  // An empty path disarms the guard; PackQNApp clears it once the rename has succeeded.
  std::string path;
  ~SaveFileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<QNAppPackResult> PackQNApp(QNAppPackRequest request) {
  // 1. to 4.
  auto mode = NormalizeQNAppPackMode(request.buildOptions.Mode);
  if (!mode) return Fail(mode.error());
  QNAppBuildOptions& options = request.buildOptions;
  options.Mode = *mode;
  // Tested on the normalized mode, so the check does not depend on how the caller spelled it.
  if (*mode == kQNAppPackModeNormal && (!options.Targets.empty() || !options.ArtifactPaths.empty())) {
    return Fail(Error("平台产物只适用于源码保护打包"));
  }
  const std::string sourceDir = TrimSpace(request.sourceDir);
  if (sourceDir.empty()) return Fail(Error("sourceDir 不能为空"));
  const std::string outputPath = TrimSpace(request.outputPath);
  if (outputPath.empty()) return Fail(Error("outputPath 不能为空"));
  if (request.privateKey.size() != kEd25519PrivateKeySize) return Fail(Error("签名私钥无效"));
  if (TrimSpace(request.signingKeyId).empty()) return Fail(Error("signingKeyId 不能为空"));
  const bool encrypt = !request.importPassword.empty();
  if (encrypt && CountRunes(request.importPassword) < kMinImportPasswordChars) {
    return Fail(Error("导入密码至少需要 6 个字符"));
  }
  // 5.
  auto createdAt = request.createdAt;
  // A default-constructed time point is the clock's epoch, so that exact instant cannot be
  // requested as a creation time.
  if (createdAt == std::chrono::system_clock::time_point{}) createdAt = std::chrono::system_clock::now();

  // 6. The clean-ups run in reverse order of these locals: the temporary container, the
  // payload folder, the build folder, then the packing context.
  qnappBuildContext context(options);
  // The build step receives the same token through the options, so one cancellation or deadline
  // reaches both it and the checks below.
  options.Context = context.token();
  const CancelToken& cancel = context.token();

  QNAppPackResult result;
  result.mode = *mode;
  result.outputPath = outputPath;
  result.signingKeyId = request.signingKeyId;
  result.encrypted = encrypt;

  // 7. and 8.
  std::string toPack = sourceDir;
  // Lives at function scope because toPack points into the folder it owns; declared inside the
  // branch, it would be gone before the archive is made.
  std::optional<QNAppPreparedBuild> prepared;
  if (*mode == kQNAppPackModePython) {
    const auto start = SteadyClock::now();
    auto built = PrepareQNAppBuild(sourceDir, options);
    if (!built) return Fail(built.error());
    prepared = std::move(*built);
    toPack = prepared->dir;
    result.build = prepared->info;
    result.packagedFiles = prepared->files;
    result.packagedBytes = prepared->bytes;
    result.stageDurations["compilePython"] = msSince(start);
  }
  if (cancel.Done()) return Fail(cancel.Err());

  // 9. The archive must pass the limits every import applies, or no user could install it.
  options.report("package", "");
  auto start = SteadyClock::now();
  auto archive = createPayloadZipContext(cancel, toPack, request.versionOverride);
  if (!archive) return Fail(archive.error());
  {
    // Reopened from disk so that the limits are checked on the entries as they were really
    // written. The scope closes this reader before the file is encrypted or copied.
    auto zip = ZipArchive::OpenFile(archive->path);
    if (!zip) return Fail(zip.error());
    if (auto st = validateZipEntries((*zip)->entries()); !st) return Fail(st.error());
  }
  result.stageDurations["createPayloadZip"] = msSince(start);
  const Manifest& manifest = archive->manifest;

  // 10.
  QNAppHeader header;
  // These three describe the payload recorded in the meta. In scrambled mode they keep the values
  // of the archive before scrambling, which happens later during the copy and does not change the
  // length. In encrypted mode they are replaced by those of the sealed file.
  std::string payloadPath = archive->path;
  std::string payloadSHA = archive->sha256;
  uint64_t payloadSize = archive->size;
  if (encrypt) {
    options.report("encrypt", "");
    start = SteadyClock::now();
    auto sealed = encryptPayloadToTempFile(archive->path, request.importPassword, archive->sha256, archive->size);
    if (!sealed) return Fail(sealed.error());
    result.stageDurations["encryptPayload"] = msSince(start);
    // The sealed file lies in the archive's own folder, so the archive's TempDir removes both.
    payloadPath = sealed->path;
    payloadSHA = sealed->sha256;
    payloadSize = sealed->size;
    header.payloadMode = kPayloadModeEncrypted;
    header.encryption = sealed->encryption;
  } else {
    header.payloadMode = kPayloadModeScrambled;
  }

  // 11. to 13.
  header.container = "qnapp";
  header.formatVersion = kQNAppFormatVersion;
  header.createdAt = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(createdAt));
  header.byteOrder = "big-endian";
  QNAppMeta meta;
  meta.schemaVersion = 2;
  meta.appId = manifest.appId;
  meta.name = manifest.name;
  meta.version = manifest.version;
  meta.description = manifest.description;
  meta.entry = manifest.entry;
  meta.icon = manifest.icon;
  meta.minQuarnelVersion = manifest.minQuarnelVersion;
  meta.platforms = manifest.platforms;
  meta.publisher = TrimSpace(request.publisher);
  // Positional initialization: the values must stay in the member order of QNAppPayload, and the
  // next line in that of QNAppSignatureMetadata.
  meta.payload = {header.payloadMode, payloadSize, payloadSHA, "zip"};
  meta.signature = {"Ed25519", "SHA-256", request.signingKeyId, qnappSignedFields()};
  // Encoded once and kept as bytes: the same strings are signed and written, so no second encoding
  // can differ from what the signature covers.
  const std::string headerBytes = EncodeRecordJSON(header, -1);
  const std::string metaBytes = EncodeRecordJSON(meta, -1);

  // 14. and 15.
  options.report("sign", "");
  auto signature = Ed25519Sign(request.privateKey, qnappSigningMessage(headerBytes, metaBytes, payloadSHA, payloadSize));
  if (!signature) return Fail(signature.error());
  if (cancel.Done()) return Fail(cancel.Err());

  // 16. to 18.
  start = SteadyClock::now();
  options.report("write", "");
  // The temporary file goes into the output's own folder, because rename cannot move a file across
  // filesystems and replaces the target atomically within one.
  const std::string outDir = path::Dir(outputPath);
  if (auto st = MkdirAll(outDir, 0755); !st) return Fail(st.error());
  std::string savePath = path::Join({outDir, ".qnapp-save-XXXXXX"});
  {
    // mkostemp fills in the X characters inside savePath itself, so the guard must copy the path
    // after this call. The descriptor is closed at once, since the writer takes the path.
    UniqueFD fd(::mkostemp(savePath.data(), O_CLOEXEC));
    if (!fd.ok()) return Fail(Error::System("open", savePath, errno));
  }
  SaveFileGuard saveGuard{savePath};
  auto written = writeQNAppContainer(savePath, headerBytes, metaBytes, payloadPath, header.payloadMode, *signature);
  if (!written) return Fail(written.error());
  result.packageBytes = *written;
  if (cancel.Done()) return Fail(cancel.Err());
  result.stageDurations["writeContainer"] = msSince(start);

  // 19. to 21. Verified and digested through the one descriptor the package holds.
  options.report("verify", "");
  start = SteadyClock::now();
  {
    auto package = OpenQNAppPackage(savePath);
    if (!package) return Fail(package.error());
    // The second half of the private key is its public key, so the check needs no other key input.
    const std::string publicKey(request.privateKey.view().substr(kEd25519SeedSize));
    if (auto st = verifyPackageWithPublicKey(**package, publicKey); !st) {
      return Fail(Error::Wrap("应用包完整性与签名校验失败: ", st.error()));
    }
    auto digest = (*package)->PackageSHA256();
    if (!digest) return Fail(digest.error());
    result.packageSha256 = *digest;
    (void)(*package)->Close();
  }
  result.stageDurations["verifyPackage"] = msSince(start);
  // The last point where cancelling still leaves the old output in place.
  if (cancel.Done()) return Fail(cancel.Err());

  // 22. and 23.
  if (::rename(savePath.c_str(), outputPath.c_str()) != 0) return Fail(Error::System("rename", savePath, errno));
  saveGuard.path.clear();
  result.appId = manifest.appId;
  result.name = manifest.name;
  result.version = manifest.version;
  // The digest of the plain archive, which for an encrypted package differs from the payload
  // digest in the meta.
  result.payloadSha256 = archive->sha256;
  return result;
}

}  // namespace quarnel::packages
