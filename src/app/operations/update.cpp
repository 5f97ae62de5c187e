// The program's self-update: the check for the cloud's newest build for this platform, and
// the start that downloads, verifies and applies it. Self-update is offered only where the
// program could replace itself safely: a self-contained install root (marked by
// quarnel-install.json), an executable no Debian package owns (apt updates what it owns), a
// writable folder beside the root, and an update key (the one the program was built with) to
// verify packages. The interface's port and secret pass to the program the update starts, so
// that the page that started the update reaches it at the address it has.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/shell/interface_handover.h"
#include "app/system/client_update.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "cloud/cloud_api.h"
#include "engine/engine.h"
#include "packages/archive/temp_dir.h"
#include "packages/manifest/rules.h"

namespace quarnel::app {

namespace {

// Whether a Debian package owns the file.
bool packagedByDebian(const std::string& file) {
  auto tool = LookPath("dpkg-query");
  if (!tool) return false;
  ProcessOptions o;
  o.program = *tool;
  o.args = {"-S", file};
  o.error_output = ErrorOutputMode::kDiscard;
  o.timeout = std::chrono::seconds(30);
  return RunProcessOutput(o).status.has_value();
}

}  // namespace

Result<std::string> currentInstallRoot(const std::string& executable) {
  auto real = path::EvalSymlinks(executable);
  std::string dir = path::Dir(real ? *real : executable);
  for (;;) {
    if (isInstallRoot(dir)) return dir;
    const std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return Fail("当前仅支持正式安装的 Quarnel 程序目录自更新");
}

std::string App::updatePublicKey() const { return updatePublicKey_.value_or(""); }

bool App::clientUpdateEnvironmentSupported(std::string_view platform) {
  if (platform != kClientUpdatePlatform || updatePublicKey().empty()) return false;
  auto exe = systemEntryHostBinary();
  if (!exe) return false;
  auto root = currentInstallRoot(*exe);
  if (!root || packagedByDebian(*exe)) return false;
  return ::access(path::Dir(*root).c_str(), W_OK | X_OK) == 0;
}

Result<json> App::ClientUpdateCheck() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  std::shared_ptr<cloud::CloudAPIClient> client = (*eng)->Cloud;
  if (!client) client = cloud::NewCloudAPIClient("", QUARNEL_VERSION);
  auto info = client->CheckClientUpdate(kClientUpdatePlatform, QUARNEL_VERSION);
  if (!info) return Fail(info.error());
  // The record's platform as it came: only this platform's packages can be applied here.
  if (!clientUpdateEnvironmentSupported(info->platform)) info->available = false;
  return json(cloud::ToJSON(*info));
}

Status App::ClientUpdateStart(const json& record) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!record.is_object()) return Fail("ClientUpdateStart: argument 1 must be an object");
  auto text = [&record](const char* key) -> std::string {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto it = record.find("available");
  const bool available = it != record.end() && it->is_boolean() && it->get<bool>();
  const std::string platform = normalizeClientUpdatePlatform(firstNonEmptyClientUpdate({text("platform"), kClientUpdatePlatform}));
  const std::string version = TrimSpace(text("latestVersion"));
  // Only a newer version: an older signed package must not be installed again.
  if (!available || version.empty() || packages::CompareVersions(version, QUARNEL_VERSION) <= 0) {
    return Fail(kClientUpdateNothingNew);
  }
  if (platform != kClientUpdatePlatform) return Fail(kClientUpdatePlatformMismatch);
  if (!clientUpdateEnvironmentSupported(platform)) return Fail(kClientUpdateUnsupportedEnvironment);
  const std::string url = TrimSpace(text("downloadUrl"));
  if (url.empty()) return Fail(kClientUpdateNoURL);
  const std::string kind = text("artifactKind");
  if (!clientUpdatePackageSupported(platform, kind)) return Fail(fmt::format(fmt::runtime(kClientUpdateKindRefused), kind));

  auto work = packages::TempDir::Make("quarnel-client-update-");
  if (!work) return Fail(work.error());
  const std::string package = path::Join({work->path(), sanitizeUpdateFilename(text("filename"), kind)});
  auto emit = [this](const ClientUpdateProgress& p) { Emit(kClientUpdateEvent, ToJSON(p)); };
  emit({"downloading", "正在下载更新包...", version});

  ClientUpdateDownload d;
  d.url = url;
  d.version = version;
  d.sha256 = text("sha256");
  if (auto s = record.find("size"); s != record.end() && s->is_number_integer()) d.size = s->get<int64_t>();
  d.publicKey = updatePublicKey();
  d.target = package;
  d.clock = updateClock_;
  d.stop = stopToken();
  d.progress = emit;
  if (auto s = downloadClientUpdatePackage(d); !s) {
    emit({"failed", s.error().text(), version});
    return s;
  }
  emit({"applying", "正在安装更新...", version, 0, 0, 100});
  return applyClientUpdate(*work, package, version);
}

Status App::applyClientUpdate(packages::TempDir& work, const std::string& package, const std::string& version) {
  auto exe = systemEntryHostBinary();
  if (!exe) return Fail(exe.error());
  auto root = currentInstallRoot(*exe);
  if (!root) return Fail(root.error());
  auto newRoot = unpackClientUpdate(package, *root);
  if (!newRoot) return Fail(newRoot.error());
  ::unlink(package.c_str());
  const pid_t pid = updateProcessId_ ? *updateProcessId_ : ::getpid();
  // The interface's port and secret for the new program; without them it starts on a new
  // address (which it writes to the runtime folder) and the page cannot follow by itself.
  std::string handover;
  if (Shell* s = shell(); s != nullptr && !runtimeDir_.empty()) {
    if (auto address = s->Handover(); address && address->port > 0) {
      if (auto written = writeInterfaceHandover(runtimeDir_, *address); written) {
        handover = path::Join({runtimeDir_, kInterfaceHandoverFile});
      } else {
        s->LogWarning("update: the interface address is not handed over: " + written.error().text());
      }
    }
  }
  if (auto s = startApplyUpdateScript(work.path(), pid, *newRoot, *root, handover); !s) {
    if (!handover.empty()) ::unlink(handover.c_str());
    packages::TempDir::Adopt(*newRoot).Remove();
    return s;
  }
  // The script owns the working folder and the new root from here on.
  work.Release();
  Emit(kClientUpdateEvent, ToJSON(ClientUpdateProgress{"restarting", "更新已完成，正在重启 Quarnel...", version, 0, 0, 100}));
  if (Shell* s = shell()) s->Quit();
  return Ok();
}

void App::bindUpdateOperations(OperationTable& b) {
  bindOperation<>(b, "ClientUpdateCheck", [this] { return ClientUpdateCheck(); });
  bindOperation<json>(b, "ClientUpdateStart", [this](const json& record) { return ClientUpdateStart(record); });
}

}  // namespace quarnel::app
