// The program's update check: the cloud's newest build for this platform, offered for self-
// update only where the program could replace itself safely: a self-contained install root
// (marked by quarnel-install.json), an executable no Debian package owns (apt updates what it
// owns), a writable folder beside the root, and a built-in update key to verify packages.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "cloud/cloud_api.h"
#include "engine/engine.h"

#ifndef QUARNEL_UPDATE_PUBLIC_KEY
#define QUARNEL_UPDATE_PUBLIC_KEY ""
#endif

namespace quarnel::app {

namespace {

constexpr const char* kInstallMarker = "quarnel-install.json";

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
    auto marker = ReadFile(path::Join({dir, kInstallMarker}));
    if (marker) {
      auto j = ParseJSON(*marker);
      if (j && j->is_object() && j->value("format", 0) == 1) return dir;
    }
    const std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return Fail("当前仅支持正式安装的 Quarnel 程序目录自更新");
}

std::string App::updatePublicKey() const { return updatePublicKey_ ? *updatePublicKey_ : QUARNEL_UPDATE_PUBLIC_KEY; }

bool App::clientUpdateEnvironmentSupported(std::string_view platform) {
  if (platform != "linux" || updatePublicKey().empty()) return false;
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
  auto info = client->CheckClientUpdate("linux", QUARNEL_VERSION);
  if (!info) return Fail(info.error());
  // The record's platform as it came: only this platform's packages can be applied here.
  if (!clientUpdateEnvironmentSupported(info->platform)) info->available = false;
  return json(cloud::ToJSON(*info));
}

void App::bindUpdateOperations(OperationTable& b) {
  bindOperation<>(b, "ClientUpdateCheck", [this] { return ClientUpdateCheck(); });
}

}  // namespace quarnel::app
