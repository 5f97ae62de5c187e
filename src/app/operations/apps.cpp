// Installed apps and their launches: the listing, a launch in each of the three forms (a
// remote website in its view, a web app with its sandboxed runtime, a plain page prepared
// for the interface), the live-launch table from AppsLaunch to AppsClose, and the addresses
// of an app's files, and the ways packages come in: a path, a dropped file's data, the import
// dialog, the market by app id or skill id, and an app code. Launch work runs with no lock
// held; liveLaunchMu_ guards only the table and the final check against shutdown.
#include "app/operations/apps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/launch/assets.h"
#include "app/launch/launch_html.h"
#include "app/operations/browser.h"
#include "app/operations/canvas_forward.h"
#include "app/shell/binding_status.h"
#include "app/shell/streamed_arguments.h"
#include "app/system/remote_fetch.h"
#include "base/device_id.h"
#include "base/ids.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "base/version.h"
#include "canvas/tools/tool_operations.h"
#include "cloud/account_token.h"
#include "cloud/cloud_api.h"
#include "engine/engine.h"
#include "notify_bridge/notification_bridge_service.h"
#include "packages/installed_app.h"
#include "packages/manifest/rules.h"
#include "packages/package_manager.h"
#include "webapps/web/service_manager.h"

namespace quarnel::app {

namespace {

// Carries an app from package to running launch and back out again. App installs end in
// importAppPackage: a local path goes there directly, dropped data first becomes a TempPackage,
// and a market package is fetched into a TempPackage, hashed and previewed on the way; skills go
// to the canvas service instead. AppsLaunch opens a runtime and its sessions and files them in
// liveLaunches_, and AppsClose takes the entry out and unwinds it. assetGrantMu_ guards the asset
// capabilities, and a temporary file lasts only as long as the TempPackage that owns it.
constexpr const char* kNoPackageManager = "package manager is not available";

// What a launch has opened so far; undone when the launch cannot be recorded.
struct openedLaunch {
  liveLaunchInstance record;
  bool remoteOpened = false;
};

}  // namespace

// The id is trimmed as AppsClose trims it, and a copy is returned so that no reference into the
// table is used outside the lock.
std::optional<liveLaunchInstance> App::liveLaunch(std::string_view instanceID) {
  const std::string id = TrimSpace(instanceID);
  std::lock_guard lock(liveLaunchMu_);
  auto it = liveLaunches_.find(id);
  if (it == liveLaunches_.end()) return std::nullopt;
  return it->second;
}

Result<json> App::AppsList() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail(kNoPackageManager);
  auto apps = (*eng)->Packages->List();
  if (!apps) return Fail(apps.error());
  json out = json::array();
  for (const auto& a : *apps) {
    json item = json(packages::RecordToJSON(a));
    item["systemEntry"] = systemEntryForApp(a);
    out.push_back(std::move(item));
  }
  return out;
}

// Takes the app apart in order: running launches, web access, system entries, notification data,
// and the package last. A failure along the way returns before Packages->Remove, so the package is
// still there for another try.
Status App::AppsRemove(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail(kNoPackageManager);
  const std::string id = TrimSpace(appID);
  closeAppLaunches(id);
  if ((*eng)->WebServices) {
    if (auto st = (*eng)->WebServices->Revoke(id); !st) return st;
  }
  auto installed = (*eng)->Packages->Load(id);
  if (installed) {
    if (auto st = removeSystemEntryArtifacts(id, &*installed); !st) return st;
  } else if (packages::IsValidAppID(id)) {
    // When the record will not load, entries are removed by id alone, provided the id is well
    // formed.
    if (auto st = removeSystemEntryArtifacts(id, nullptr); !st) return st;
  }
  if ((*eng)->NotificationBridge) {
    if (auto st = (*eng)->NotificationBridge->RemoveAppData(id); !st) return st;
  }
  return (*eng)->Packages->Remove(id);
}

// Runs in three stages: reading the package, whose failures just return; opening a view, web
// runtime or page and then the bridge sessions; and filing the record. From the sessions on, a
// failure must go through undo, because something may already be open.
Result<json> App::AppsLaunch(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail(kNoPackageManager);
  const std::string id = TrimSpace(appID);
  auto installed = (*eng)->Packages->Load(id);
  if (!installed) return Fail(installed.error());
  auto manifest = (*eng)->Packages->LoadManifest(id);
  if (!manifest) return Fail(manifest.error());
  auto instanceID = newLaunchInstanceID(id);
  if (!instanceID) return Fail(instanceID.error());

  openedLaunch opened;
  liveLaunchInstance& record = opened.record;
  record.AppID = id;
  // Closes what the launch opened, in the order AppsClose would.
  auto undo = [&] {
    // Works on a partly filled record: if the data session fails, the AI session's id is already
    // set while DataSessionID is still empty.
    if (opened.remoteOpened) closeRemoteWebView(*instanceID);
    if (record.CancelWeb) record.CancelWeb();
    if ((*eng)->AIBridge) (*eng)->AIBridge->CloseSession(record.BridgeSessionID);
    if ((*eng)->DataBridge) (*eng)->DataBridge->CloseSession(record.DataSessionID);
    if (record.WebContext && (*eng)->WebServices) (void)(*eng)->WebServices->Stop(*instanceID);
  };

  json answer;
  answer["app"] = json(packages::RecordToJSON(*installed));
  // Stays empty for all three forms; a plain page is reached through page.url instead.
  answer["html"] = "";
  answer["baseDir"] = installed->path;
  answer["instanceId"] = *instanceID;
  std::optional<json> remoteAnswer;
  std::optional<json> webAnswer;
  // A plain page's launch page, served by the asset route at pagePath under the instance id.
  std::string pagePath;
  std::string pageHTML;
  if (manifest->remoteWeb()) {
    auto config = remoteWebConfig(*instanceID, *manifest);
    if (auto st = openRemoteWebView(config); !st) return Fail(st.error());
    opened.remoteOpened = true;
    remoteAnswer = json{{"url", config.URL}, {"storage", config.Storage}};
    record.RemoteConfig = std::move(config);
  } else if (manifest->web()) {
    auto context = std::make_shared<webLaunchContext>(stopToken());
    auto web = startWebRuntime(context->token(), installed->path, *instanceID, *manifest);
    if (!web) {
      // Cancelled here because CancelWeb is not set yet and undo would not reach the context.
      context->cancel();
      return Fail(web.error());
    }
    webAnswer = json(web->ToJSON());
    record.WebContext = context;
    // The capture keeps the context alive, so CancelWeb stays callable from any copy of the
    // record.
    record.CancelWeb = [context] { context->cancel(); };
  } else {
    // Read again at every launch, beneath the app folder and without blocking: the folder
    // may have changed since the install checked the entry.
    auto page = readAppAsset(installed->path, manifest->entry);
    if (!page) return Fail(page.error());
    auto entry = cleanAppAssetPath(manifest->entry);
    if (!entry) return Fail(entry.error());
    auto token = randomID("bridge");
    if (!token) return Fail(Error::Wrap("make bridge token: ", token.error()));
    pagePath = *entry;
    // The same token goes into the record, the prepared page and the answer, so the three can be
    // matched for this one launch.
    record.PageBridgeToken = *token;
    pageHTML = prepareLaunchHTML(*page, installed->path, appAssetLaunchBase(id, *instanceID), installed->iconDataURL,
                                 launchPageBridge{*instanceID, *token, currentLocale()});
    answer["page"] = json{{"url", appAssetLaunchPath(id, pagePath, *instanceID)}, {"bridgeToken", *token}};
  }

  if (!record.RemoteConfig) {
    if ((*eng)->AIBridge) record.BridgeSessionID = (*eng)->AIBridge->StartSession(id);
    if ((*eng)->DataBridge) {
      auto session = (*eng)->DataBridge->StartSession(id);
      if (!session) {
        undo();
        return Fail(session.error());
      }
      record.DataSessionID = *session;
    }
    if (!record.BridgeSessionID.empty()) answer["bridgeSessionId"] = record.BridgeSessionID;
    if (!record.DataSessionID.empty()) answer["dataSessionId"] = record.DataSessionID;
  }
  if (webAnswer) answer["web"] = std::move(*webAnswer);
  if (remoteAnswer) answer["remoteWeb"] = std::move(*remoteAnswer);
  if (launchSessionsOpened_) launchSessionsOpened_(*instanceID, record);

  {
    std::lock_guard lock(liveLaunchMu_);
    // Shutdown is tested in the same critical section as the insert. With the test outside it, a
    // stop that began in between could leave this launch filed and open.
    if (!isShuttingDown()) {
      liveLaunches_[*instanceID] = record;
      // A plain page loads its files through the asset route under its instance id; the grant
      // is made with the record, so a close that finds the record also finds the grant.
      if (!record.WebContext && !record.RemoteConfig) {
        grantAppAssetAccess(*instanceID, id, std::move(pagePath), std::move(pageHTML));
      }
      return answer;
    }
  }
  undo();
  return Fail(kAppShuttingDown);
}

// Erasing under the lock gives the record to one caller, so two closes of the same id never both
// close its sessions. The other caller still revokes asset access and stops the web service, both
// of which go by id and not by record.
Status App::AppsClose(std::string_view instanceID) {
  const std::string id = TrimSpace(instanceID);
  if (id.empty()) return Ok();
  std::optional<liveLaunchInstance> record;
  {
    std::lock_guard lock(liveLaunchMu_);
    if (auto it = liveLaunches_.find(id); it != liveLaunches_.end()) {
      record = std::move(it->second);
      liveLaunches_.erase(it);
      if (record->CancelWeb) record->CancelWeb();
    }
  }
  // Comes before the engine check, so the page's asset access ends even when the engine cannot be
  // had.
  revokeAppAssetAccess(id);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (record) {
    if (record->RemoteConfig) closeRemoteWebView(id);
    closeBrowserSession(record->Browser);
    if ((*eng)->AIBridge) (*eng)->AIBridge->CloseSession(record->BridgeSessionID);
    if ((*eng)->DataBridge) (*eng)->DataBridge->CloseSession(record->DataSessionID);
    if ((*eng)->Runner) (*eng)->Runner->CancelByApp(record->AppID);
  }
  if ((*eng)->WebServices) return (*eng)->WebServices->Stop(id);
  return Ok();
}

std::vector<std::string> App::liveLaunchesOf(std::string_view appID) {
  const std::string id = TrimSpace(appID);
  std::vector<std::string> instances;
  std::lock_guard lock(liveLaunchMu_);
  for (const auto& [instance, record] : liveLaunches_) {
    if (record.AppID == id) instances.push_back(instance);
  }
  return instances;
}

void App::closeAppLaunches(std::string_view appID) {
  // Collected under the lock, closed after it: closing reaches other services.
  for (const auto& instance : liveLaunchesOf(appID)) (void)AppsClose(instance);
  endAppAssetCapability(TrimSpace(appID));
}

// ---- asset addresses ----

Result<std::string> App::appAssetCapability(const std::string& appId) {
  std::lock_guard lock(assetGrantMu_);
  // An app keeps its capability, so asking for ten files makes one random id and one grant, not
  // ten.
  if (auto it = appAssetCapabilities_.find(appId); it != appAssetCapabilities_.end()) return it->second;
  auto made = randomID("asset");
  if (!made) return Fail(made.error());
  appAssetCapabilities_[appId] = *made;
  assetGrants_.push_back({*made, appId, "", ""});
  return *made;
}

void App::endAppAssetCapability(const std::string& appId) {
  std::lock_guard lock(assetGrantMu_);
  auto it = appAssetCapabilities_.find(appId);
  if (it == appAssetCapabilities_.end()) return;
  // The string is copied because erasing the map entry destroys it before the grants are searched.
  const std::string capability = it->second;
  appAssetCapabilities_.erase(it);
  std::erase_if(assetGrants_, [&](const auto& g) { return g.capability == capability; });
}

Result<std::string> App::AppsAssetDataURL(std::string_view appID, std::string_view assetPath) {
  auto resolved = resolveAppAsset(appID, assetPath);
  if (!resolved) return Fail(resolved.error());
  const auto& [appDir, cleaned] = *resolved;
  auto fd = openAppAsset(appDir, cleaned);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  // Asks the descriptor and not the path, so the size tested belongs to the very file that is read
  // next.
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::System("stat", cleaned, errno));
  // Refused before reading: the whole file and its base64 text would sit in memory at once.
  if (st.st_size > dataURLLimit_) return Fail(dataURLTooLarge(cleaned));
  auto bytes = readOpenedAppAsset(fd->get(), cleaned);
  if (!bytes) return Fail(bytes.error());
  return dataURLForAsset(cleaned, *bytes);
}

// The path is resolved before a capability is made, so a bad path creates no grant. The address is
// built from the cleaned path, not the one passed in.
Result<std::string> App::AppsAssetURL(std::string_view appID, std::string_view assetPath) {
  auto resolved = resolveAppAsset(appID, assetPath);
  if (!resolved) return Fail(resolved.error());
  const std::string id = TrimSpace(appID);
  auto capability = appAssetCapability(id);
  if (!capability) return Fail(capability.error());
  return appAssetLaunchPath(id, resolved->second, *capability);
}

void App::bindAppOperations(OperationTable& b) {
  bindOperation<>(b, "AppsList", [this] { return AppsList(); });
  bindOperation<std::string>(b, "AppsLaunch", [this](const std::string& id) { return AppsLaunch(id); });
  bindOperation<std::string>(b, "AppsClose", [this](const std::string& id) { return AppsClose(id); });
  bindOperation<std::string>(b, "AppsRemove", [this](const std::string& id) { return AppsRemove(id); });
  bindOperation<std::string, std::string>(b, "AppsAssetDataURL", [this](const std::string& id, const std::string& p) {
    return AppsAssetDataURL(id, p);
  });
  bindOperation<std::string, std::string>(
      b, "AppsAssetURL", [this](const std::string& id, const std::string& p) { return AppsAssetURL(id, p); });

  // Package imports and market installs.
  using S = std::string;
  bindOperation<S, S>(b, "AppsImport", [this](const S& p, const S& password) { return AppsImport(p, password); });
  // The text arrives whole here; wrapping it as pieces lets it take the same decoding path as the
  // streamed form of this operation.
  bindOperation<S, S, S>(b, "AppsImportData", [this](const S& name, const S& data, const S& password) {
    return AppsImportData(name, wholeTextPieces(data), password);
  });
  bindOperation<S>(b, "AppsPreviewImport", [this](const S& p) { return AppsPreviewImport(p); });
  bindOperation<S, S>(b, "AppsPreviewImportData", [this](const S& name, const S& data) {
    return AppsPreviewImportData(name, wholeTextPieces(data));
  });
  bindOperation<>(b, "AppsPickImportFile", [this]() -> Result<json> {
    auto chosen = AppsPickImportFile();
    if (!chosen) return Fail(chosen.error());
    return json(*chosen);
  });
  bindOperation<S>(b, "AppsImportDialog", [this](const S& password) { return AppsImportDialog(password); });
  bindOperation<S>(b, "MarketInstall", [this](const S& id) { return MarketInstall(id); });
  bindOperation<S>(b, "MarketInstallSkill", [this](const S& id) { return MarketInstallSkill(id); });
  bindOperation<S>(b, "MarketUninstallSkill", [this](const S& id) { return MarketUninstallSkill(id); });
  bindOperation<S>(b, "MarketInstallByCode", [this](const S& code) { return MarketInstallByCode(code); });
}

// ---- temporary packages ----

TempPackage::TempPackage(TempPackage&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), fd_(std::exchange(o.fd_, -1)) {}

// Releases the file held so far before taking over the other's, so no descriptor or file is left
// behind. The source ends with no path and descriptor -1, and its destructor then does nothing.
// The self test keeps an object from deleting its own file.
TempPackage& TempPackage::operator=(TempPackage&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::exchange(o.path_, std::string());
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TempPackage::~TempPackage() { release(); }

// Usable in any state: after Close the descriptor is -1 and only the file is unlinked, and after a
// move both tests fail. Errors are ignored, as a destructor has nobody to report them to.
void TempPackage::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// Makes a new, empty, uniquely named file beneath baseDir and returns its owner. A folder that
// already exists is fine; a symbolic link or plain file under that name is refused.
Result<TempPackage> TempPackage::Create(const std::string& baseDir) {
  const std::string dir = path::Join({baseDir, kTempPackageDir});
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Error::System("mkdir", dir, errno));
  // The folder itself, never a link that points elsewhere.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::System("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::System("mkdir", dir, ENOTDIR));
  TempPackage out;
  std::string name = path::Join({dir, kTempPackagePattern});
  // The suffix length, 6 for .qnapp, tells mkstemps to fill in the characters just before it. It
  // rewrites name in place, so name holds the real path only after this call.
  const int fd = ::mkstemps(name.data(), static_cast<int>(std::string_view(".qnapp").size()));
  if (fd < 0) return Fail(Error::System("create temporary file", dir, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  out.path_ = std::move(name);
  out.fd_ = fd;
  return out;
}

// Gives up the descriptor before closing it, so release does not try a failed close again; on
// Linux the number may already belong to another file by then. The path stays, so the file remains
// until the object is destroyed.
Status TempPackage::Close() {
  if (fd_ < 0) return Ok();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(Error::System("close", path_, errno));
  return Ok();
}

// The ending is compared without case, but the name is not trimmed for it: Tool.QNAPP passes,
// while tool.zip and a name with a space after .qnapp are refused.
Status checkDroppedPackageName(std::string_view fileName) {
  if (TrimSpace(fileName).empty()) return Fail(kImportFileNameEmpty);
  if (!HasSuffix(ToLower(fileName), ".qnapp")) return Fail(kImportOnlyQNApp);
  return Ok();
}

// ---- market downloads ----

std::string marketUserAgent() { return fmt::format("Quarnel/{} MarketInstaller", EngineVersion()); }

// Blanks around the expected hash and letter case do not count: " AB12 " matches ab12. An empty
// expected hash matches no real digest, so callers that accept a missing hash test for it first.
bool marketHashMatches(std::string_view expected, std::string_view computedHex) {
  return EqualFold(TrimSpace(expected), computedHex);
}

// A relative address is resolved against the service's base, while a full one replaces it, so a
// package may sit on another host.
Result<std::string> resolveMarketDownloadURL(std::string_view baseURL, std::string_view downloadURL) {
  auto base = normalizeRemoteURL(TrimSpace(baseURL));
  if (!base) return Fail(base.error());
  auto ref = net::ParseURL(TrimSpace(downloadURL));
  if (!ref) return Fail(kMarketDownloadURLInvalid);
  return base->ResolveReference(*ref).String();
}

// Streams the body into fd and hashes it as it goes, so a large package is never gathered whole in
// memory here. Reaching readLimit ends the read without an error: a cut-off body comes back as a
// success, and a caller that cares must look at size. The descriptor stays open and belongs to the
// caller.
Result<MarketDownload> downloadMarketPackage(std::string_view address, std::stop_token stop, int fd,
                                             const std::string& fileName, uint64_t readLimit,
                                             std::chrono::milliseconds timeout) {
  auto u = normalizeRemoteURL(address);
  if (!u) return Fail(u.error());
  net::ClientRequest req;
  req.method = "GET";
  req.url = u->String();
  req.follow_redirects = true;
  req.timeout = timeout;
  req.connect_timeout = timeout;
  req.stop = std::move(stop);
  req.headers.Set("User-Agent", marketUserAgent());

  SHA256Hasher hasher;
  MarketDownload out;
  int status = 0;
  std::optional<Error> writeError;
  auto onHead = [&](const net::ClientResponse& head) {
    status = head.status;
    return status < 400;  // a failing answer's body is not wanted
  };
  auto onChunk = [&](std::string_view chunk) {
    // Cannot wrap, as size never passes readLimit. With a limit of 10 and 8 bytes taken, a 5-byte
    // chunk has room 2: two bytes are written, size becomes 10 and the read ends.
    const uint64_t room = readLimit - out.size;
    const std::string_view part = chunk.substr(0, static_cast<size_t>(std::min<uint64_t>(room, chunk.size())));
    std::string_view left = part;
    while (!left.empty()) {
      // A write may take fewer bytes than offered or be interrupted by a signal, so the loop goes
      // on until the whole part is written.
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeError = Error::System("write", fileName, errno);
        return false;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    // Only the part that was written is hashed, so the digest describes the file, not everything
    // the server sent.
    hasher.Update(part);
    out.size += part.size();
    return out.size < readLimit;  // the limit reached: the rest stays unread, without error
  };
  auto resp = net::DoStreamingRequest(req, onHead, onChunk);
  // Checked first: a write failure stops the request from inside onChunk, and this reports its
  // cause instead of a general download failure.
  if (writeError) return Fail(*writeError);
  if (!resp) return Fail(Error(kMarketDownloadFailed).WithCause(resp.error()));
  if (resp->status == 0) resp->status = status;
  if (resp->status >= 400) return Fail(fmt::format("{}（{}）", kMarketDownloadFailed, resp->status));
  out.sha256 = hasher.FinishHex();
  return out;
}

namespace {

// The engine's cloud client, or one on the default base when the engine has none.
std::shared_ptr<cloud::CloudAPIClient> cloudClientOf(engine::Engine& eng) {
  if (eng.Cloud) return eng.Cloud;
  return cloud::NewCloudAPIClient("", EngineVersion());
}

// A market package fetched into its temporary file, closed.
struct fetchedPackage {
  // Deletes the file when destroyed, so the struct has to stay alive until the install has
  // finished with the path.
  TempPackage file;
  MarketDownload download;
};

// The temporary file is made before the download so that the body streams into it; it goes
// with the result on every failure.
Result<fetchedPackage> fetchMarketPackage(App& app, engine::Engine& eng, const std::string& address,
                                          uint64_t readLimit) {
  auto file = TempPackage::Create(eng.BaseDir);
  if (!file) return Fail(file.error());
  auto got = downloadMarketPackage(address, app.stopToken(), file->fd(), file->path(), readLimit);
  if (!got) return Fail(got.error());
  // Closing can report a late write error, which must fail the fetch before anything reads the
  // file.
  if (auto st = file->Close(); !st) return Fail(st.error());
  return fetchedPackage{std::move(*file), std::move(*got)};
}

// The staged app package previewed and installed. Without an expected hash only a package
// whose signature the package manager verified goes in: an unsigned package that the
// compatibility mode would admit is refused like a hash mismatch.
Result<packages::InstalledApp> installFetchedApp(App& app, engine::Engine& eng, const std::string& path,
                                                 bool hashChecked, const char* needsPassword) {
  if (!eng.Packages) return Fail(kNoPackageManager);
  auto preview = eng.Packages->PreviewImport(path);
  if (!preview) return Fail(preview.error());
  // The caller supplies the message for its own route. Past this test no password is needed, so
  // the install passes an empty one.
  if (preview->requiresPassword) return Fail(needsPassword);
  // A true hashChecked means the digest has already matched, and then an unsigned package is left
  // to importAppPackage. Without it the signature decides.
  if (!hashChecked && !preview->signatureVerified) return Fail(kMarketAppHashMismatch);
  return app.importAppPackage(path, "");
}

json installedAnswer(const packages::InstalledApp& a) { return json(packages::RecordToJSON(a)); }

}  // namespace

// ---- imports ----

Result<json> App::AppsImport(const std::string& packagePath, const std::string& password) {
  auto installed = importAppPackage(packagePath, password);
  if (!installed) return Fail(installed.error());
  return installedAnswer(*installed);
}

namespace {

// The dropped package's text decoded into a new temporary package, closed.
Result<TempPackage> writeTempPackageData(App& app, const TextPieces& data) {
  auto eng = app.requireEngine();
  if (!eng) return Fail(eng.error());
  auto file = TempPackage::Create((*eng)->BaseDir);
  if (!file) return Fail(file.error());
  auto written = decodeBase64PiecesInto(file->fd(), file->path(), "", data, UINT64_MAX - 1, kImportDataInvalid);
  if (!written) return Fail(written.error());
  if (auto st = file->Close(); !st) return Fail(st.error());
  // Moving the path out leaves the local empty, so its destructor does not unlink the package just
  // written.
  return std::move(*file);
}

}  // namespace

// The name is checked before decoding, so a wrong file type costs no disk write. The temporary
// package lives in this scope, so it is deleted as soon as AppsImport returns, whether it
// succeeded or not.
Result<json> App::AppsImportData(const std::string& fileName, const TextPieces& data, const std::string& password) {
  if (auto st = checkDroppedPackageName(fileName); !st) return Fail(st.error());
  auto file = writeTempPackageData(*this, data);
  if (!file) return Fail(file.error());
  return AppsImport(file->path(), password);
}

Result<json> App::AppsPreviewImport(const std::string& packagePath) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail(kNoPackageManager);
  auto preview = (*eng)->Packages->PreviewImport(packagePath);
  if (!preview) return Fail(preview.error());
  return json(packages::RecordToJSON(*preview));
}

Result<json> App::AppsPreviewImportData(const std::string& fileName, const TextPieces& data) {
  if (auto st = checkDroppedPackageName(fileName); !st) return Fail(st.error());
  auto file = writeTempPackageData(*this, data);
  if (!file) return Fail(file.error());
  return AppsPreviewImport(file->path());
}

// Answers only the chosen path; nothing is installed. An empty path from the dialog means no
// choice was made and becomes a cancellation error, not an empty success.
Result<std::string> App::AppsPickImportFile() {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  Shell* s = shell();
  if (s == nullptr) return Fail(kWindowNotReady);
  DialogOptions o;
  o.title = kImportDialogTitle;
  o.filters = {{"Quarnel App (*.qnapp)", "*.qnapp"}};
  auto chosen = s->OpenFileDialog(o);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kImportCancelled));
  return std::move(*chosen);
}

Result<json> App::AppsImportDialog(const std::string& password) {
  auto chosen = AppsPickImportFile();
  if (!chosen) return Fail(chosen.error());
  return AppsImport(*chosen, password);
}

// ---- the market ----

Result<json> App::MarketInstall(std::string_view appID) {
  const std::string id = TrimSpace(appID);
  if (id.empty()) return Fail(kMarketAppIDEmpty);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto client = cloudClientOf(**eng);
  auto ticket = client->CreateMarketDownloadTicket(cloud::cloudAccountToken(), id);
  if (!ticket) return Fail(ticket.error());
  auto address = resolveMarketDownloadURL(client->BaseURL(), ticket->downloadURL);
  if (!address) return Fail(address.error());
  auto fetched = fetchMarketPackage(*this, **eng, *address, kMarketPackageReadLimit);
  if (!fetched) return Fail(fetched.error());
  // A ticket without a hash is still accepted here, but hashed is then false and installFetchedApp
  // demands a verified signature in its place. A hash that is present has to match.
  const bool hashed = !TrimSpace(ticket->packageSHA256).empty();
  if (hashed && !marketHashMatches(ticket->packageSHA256, fetched->download.sha256)) {
    return Fail(kMarketAppHashMismatch);
  }
  auto installed = installFetchedApp(*this, **eng, fetched->file.path(), hashed, kMarketAppNeedsPassword);
  if (!installed) return Fail(installed.error());
  return installedAnswer(*installed);
}

// Unlike an app, a skill must come with a hash, and its archive has a size cap. The engine version
// is tested before the download, so an unsuitable skill fetches nothing.
Result<json> App::MarketInstallSkill(std::string_view skillID) {
  const std::string id = ToLower(TrimSpace(skillID));
  if (id.empty()) return Fail(kMarketSkillIDEmpty);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Canvas) return Fail(kCanvasUnavailable);
  auto client = cloudClientOf(**eng);
  auto ticket = client->CreateMarketSkillDownloadTicket(cloud::cloudAccountToken(), id);
  if (!ticket) return Fail(ticket.error());
  const std::string minVersion = ticket->minEngineVersion;
  // An empty minimum means no demand. With engine 1.2.0 and minimum 1.3.0 the comparison is below
  // zero and the install stops; equal versions pass.
  if (!TrimSpace(minVersion).empty() && packages::CompareVersions(EngineVersion(), minVersion) < 0) {
    return Fail(fmt::format("当前 Quarnel 版本过低，需要 {} 或更高版本", minVersion));
  }
  auto address = resolveMarketDownloadURL(client->BaseURL(), ticket->downloadURL);
  if (!address) return Fail(address.error());
  // One byte past the limit is enough to refuse the archive: the rest is never read.
  auto fetched = fetchMarketPackage(*this, **eng, *address, kMarketSkillLimit + 1);
  if (!fetched) return Fail(fetched.error());
  // An archive of exactly the limit passes. This must come before the hash test, where an archive
  // cut off one byte past the limit would be reported as a mismatch.
  if (fetched->download.size > kMarketSkillLimit) return Fail(kMarketSkillTooLarge);
  if (TrimSpace(ticket->packageSHA256).empty() ||
      !marketHashMatches(ticket->packageSHA256, fetched->download.sha256)) {
    return Fail(kMarketSkillHashMismatch);
  }
  canvas::MarketSkillInstallRequest req;
  req.SkillID = TrimSpace(ticket->skillID);
  // The ticket's id wins over the one asked for; the lower-cased request is only the fallback.
  if (req.SkillID.empty()) req.SkillID = id;
  req.DisplayName = ticket->name;
  req.Version = ticket->version;
  req.PackageSHA256 = fetched->download.sha256;
  req.ArchivePath = fetched->file.path();
  return toAnswer((*eng)->Canvas->skills().InstallMarketGlobalSkillFromArchive(req));
}

Result<json> App::MarketUninstallSkill(std::string_view skillID) {
  return forwardToCanvas(*this, [&](canvas::CanvasService& c) {
    return c.skills().UninstallMarketGlobalSkill(skillID);
  });
}

// Resolves the code to a package, then follows the app route: fetch, compare the hash, install.
// Once the code is resolved, the start and the outcome are logged to the cloud; a failure to
// resolve is not, since the log entry needs the resolved id.
Result<json> App::MarketInstallByCode(std::string_view codeText) {
  const std::string code = TrimSpace(codeText);
  if (code.empty()) return Fail(kMarketAppCodeEmpty);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto client = cloudClientOf(**eng);
  const std::string version = EngineVersion();
  const std::string machine = TrimSpace(installationDeviceID());
  auto resolved = client->ResolveMarketAppCode(code, currentLocale(), version, machine);
  if (!resolved) return Fail(resolved.error());
  // One entry of the install log; its outcome never changes the operation's.
  auto record = [&](const char* action, std::string_view reason) {
    (void)client->RecordMarketAppCodeInstallLog(resolved->appCodeID, resolved->code, action, "", TrimSpace(reason),
                                                version, machine);
  };
  // Logs the error's text and returns the error itself, so a step can log and leave in one return.
  auto failed = [&](const Error& err) -> Result<json> {
    record("install_failed", err.message());
    return Fail(err);
  };
  record("install_start", "");
  auto address = resolveMarketDownloadURL(client->BaseURL(), resolved->packageURL);
  if (!address) {
    record("install_failed", kMarketDownloadURLInvalid);
    return Fail(address.error());
  }
  auto fetched = fetchMarketPackage(*this, **eng, *address, kMarketPackageReadLimit);
  if (!fetched) return failed(fetched.error());
  const bool hashed = !TrimSpace(resolved->packageSHA256).empty();
  if (hashed && !marketHashMatches(resolved->packageSHA256, fetched->download.sha256)) {
    return failed(Error(kMarketAppHashMismatch));
  }
  auto installed = installFetchedApp(*this, **eng, fetched->file.path(), hashed, kAppCodeNeedsPassword);
  if (!installed) return failed(installed.error());
  record("install_success", "");
  return installedAnswer(*installed);
}

void bindAppImportStreamedOperations(App& app, StreamedOperationTable& table) {
  // The handlers keep this pointer and run later, so the app must outlive the table.
  App* a = &app;
  auto leadingName = [](const char* op, const json& args) -> Result<std::string> {
    // Just one argument comes ahead of the package text, the file name; the text and what follows
    // it are handed over separately.
    if (!args.is_array() || args.size() != 1 || !args[0].is_string()) {
      return Fail(kInvalidArgumentCode, fmt::format("{}: argument 1 must be a string", op));
    }
    return args[0].get<std::string>();
  };
  table["AppsImportData"] = StreamedBinding{
      1,
      [a, leadingName](const json& args, const TextPieces& text, const json& after) -> Result<json> {
        auto name = leadingName("AppsImportData", args);
        if (!name) return Fail(name.error());
        if (auto st = checkDroppedPackageName(*name); !st) return Fail(st.error());
        // The password follows the package: it is read once the package text has ended.
        auto file = writeTempPackageData(*a, text);
        if (!file) return Fail(file.error());
        // A bad password argument is found only now, with the package already on disk; returning
        // deletes it.
        if (!after.is_array() || after.size() != 1 || !after[0].is_string()) {
          return Fail(kInvalidArgumentCode, "AppsImportData: argument 3 must be a string");
        }
        return a->AppsImport(file->path(), after[0].get<std::string>());
      },
      1};
  // A preview takes no password, so nothing is expected after the text.
  table["AppsPreviewImportData"] = StreamedBinding{
      1, [a, leadingName](const json& args, const TextPieces& text, const json&) -> Result<json> {
        auto name = leadingName("AppsPreviewImportData", args);
        if (!name) return Fail(name.error());
        return a->AppsPreviewImportData(*name, text);
      }};
}

}  // namespace quarnel::app
