// Pack, sign and save: the developer's action that turns a project folder into a signed
// package with the signing identity.
#include <stdlib.h>

#include <cerrno>
#include <chrono>

#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/manifest_files.h"
#include "packages/build/native_build.h"
#include "packages/container/packer.h"
#include "packages/signer.h"

namespace quarnel::packages {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is changed. Fractions are cut off,
// so 1.9 ms counts as 1.
int64_t signerPackMsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

}  // namespace

Result<QNAppSourceDir> QNAppSignerService::extractSourceDir(const std::string& projectDir) const {
  return prepareProjectDirectory(projectDir);
}

// The manifest is read and the files are checked again here, so a change made since the analysis
// is noticed. An app.json project is used in place without a copy; out.copy then stays unset and
// nothing of the user's folder is removed later.
Result<QNAppSourceDir> QNAppSignerService::prepareProjectDirectory(const std::string& projectDir) const {
  auto project = readProjectManifest(projectDir);
  if (!project) return Fail(project.error());
  if (auto st = validateProjectFiles(projectDir, project->manifest); !st) return Fail(st.error());
  QNAppSourceDir out;
  if (path::Base(project->path) == "app.json") {
    out.dir = projectDir;
    return out;
  }
  // A manifest.json project: a copy that also carries the manifest as app.json. The copy goes
  // with any failure.
  const std::string tmp = path::Join({baseDir_, "tmp"});
  if (auto st = MkdirAll(tmp, 0755); !st) return Fail(st.error());
  // mkdtemp replaces the six X characters inside this string, so after the call pattern holds the
  // real folder name and is used as such below.
  std::string pattern = path::Join({tmp, "qnapp-project-XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::System("mkdtemp", pattern, errno));
  // Ownership is taken before the copying starts, so that an early return from either step below
  // removes the half-filled folder.
  out.copy = TempDir::Adopt(pattern);
  if (auto st = copyQNAppProjectSnapshot(projectDir, pattern); !st) return Fail(st.error());
  // Written after the snapshot and only into the copy, so the developer's own folder is left as it
  // was.
  if (auto st = WriteManifest(path::Join({pattern, "app.json"}), project->manifest); !st) return Fail(st.error());
  out.dir = pattern;
  return out;
}

// Runs the whole action in order: mode, identity, analysis, source folder, packing, result. The
// cheap checks come first, so a missing identity or a blank target path fails before a project
// copy is made.
Result<QNAppSignerSaveResult> QNAppSignerService::SignPackageWithBuild(std::string_view projectDir,
                                                                       std::string_view targetPath,
                                                                       std::string_view importPassword,
                                                                       QNAppBuildOptions options) const {
  // 1. to 4.
  const auto started = SteadyClock::now();
  auto mode = NormalizeQNAppPackMode(options.Mode);
  if (!mode) return Fail(mode.error());
  // The normalized mode is stored back because the packer receives these options, not the local
  // value.
  options.Mode = *mode;
  options.report("analyze", "");
  auto identity = resolveSigningIdentity();
  if (!identity) {
    // A missing identity gets its own error, so a caller can tell "none created yet" from one that
    // can't be read.
    if (identity.error().IsNotExist()) return Fail(Error(kQNAppNoSigningIdentity));
    return Fail(identity.error());
  }
  // 5. and 6.
  auto start = SteadyClock::now();
  auto analysis = AnalyzePackageForMode(projectDir, *mode);
  if (!analysis) return Fail(analysis.error());
  std::map<std::string, int64_t> durations;
  durations["analyze"] = signerPackMsSince(start);
  const std::string target = TrimSpace(targetPath);
  if (target.empty()) return Fail(Error("保存路径不能为空"));
  // 7. and 8. The prepared folder goes on every exit.
  options.report("prepareSource", "");
  start = SteadyClock::now();
  // Uses the absolute path found by the analysis, not the raw argument, which may be relative or
  // padded with spaces.
  auto source = extractSourceDir(analysis->sourcePath);
  if (!source) return Fail(source.error());
  durations["prepareSource"] = signerPackMsSince(start);
  // A caller's own runtime folder is kept. This has to happen before options is moved into the
  // request.
  if (options.RuntimeRoot.empty()) options.RuntimeRoot = path::Join({baseDir_, "runtimes", "qnapp-build"});

  // 9. and 10.
  QNAppPackRequest request;
  // The request carries only the path. Any temporary copy still belongs to source, which must stay
  // alive until PackQNApp returns.
  request.sourceDir = source->dir;
  request.outputPath = target;
  // The key is moved out, so identity->privateKey must not be read after this. The identity record
  // and sharedInstallReady are untouched and are used for the result.
  request.privateKey = std::move(identity->privateKey);
  request.signingKeyId = identity->identity.keyId;
  request.publisher = packagePublisherName(identity->identity);
  request.createdAt = std::chrono::system_clock::now();
  request.importPassword = std::string(importPassword);
  request.buildOptions = std::move(options);
  auto packed = PackQNApp(std::move(request));
  if (!packed) return Fail(packed.error());

  // 11. and 12.
  for (const auto& [stage, ms] : packed->stageDurations) durations[stage] = ms;
  durations["total"] = signerPackMsSince(started);
  QNAppSignerSaveResult out;
  out.outputPath = packed->outputPath;
  out.appId = packed->appId;
  out.name = packed->name;
  out.version = packed->version;
  const QNAppSignerIdentity& signer = identity->identity;
  out.displayName = signer.displayName;
  out.publisherId = signer.publisherId;
  out.signingKeyId = signer.keyId;
  out.publicKeyFingerprint = publicKeyFingerprintForPublicKey(identityPublicKey(signer));
  out.sourceStatus = analysis->sourceStatus;
  out.sourceLabel = analysis->sourceLabel;
  out.packageBytes = packed->packageBytes;
  // After a native build the packed content differs from the project folder, so the packer's
  // counts are used. Without one, the figures are the estimates from the earlier analysis, not a
  // recount.
  out.packagedFiles = packed->build ? packed->packagedFiles : analysis->estimatedFiles;
  out.packagedBytes = packed->build ? packed->packagedBytes : analysis->estimatedBytes;
  out.stageDurationsMs = std::move(durations);
  out.encrypted = packed->encrypted;
  out.requiresPassword = packed->encrypted;
  out.sharedInstallReady = identity->sharedInstallReady;
  out.mode = packed->mode;
  out.build = packed->build;
  return out;
}

// Passes default build options, so the mode is whatever NormalizeQNAppPackMode makes of the
// default value.
Result<QNAppSignerSaveResult> QNAppSignerService::SignPackage(std::string_view projectDir, std::string_view targetPath,
                                                              std::string_view importPassword) const {
  return SignPackageWithBuild(projectDir, targetPath, importPassword, QNAppBuildOptions{});
}

}  // namespace quarnel::packages
