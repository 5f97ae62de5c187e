// The application object's operations on running web apps: an instance's status, the reset
// of an app's permissions, a copy or the location of a file the app owns, the start of a
// launch's web runtime, and the import of a package over a running app.
#include "app/operations/web.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.h"
#include "app/bind_args.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packages/manifest/rules.h"
#include "packages/manifest/shared_service.h"
#include "packages/manifest/web.h"

namespace quarnel::app {

namespace {

// Calls about a running launch name it by instance id and are refused once it is no longer live. A
// file request is resolved through symlinks, matched against the folders the app owns and, for
// saving, opened again beneath the matching folder; downloads join the same saving step with a
// descriptor from the web service. Resetting permissions and importing a package go by app id and
// close that app's launches before they change anything. The engine is fetched on each call, and
// its web service may be null.
constexpr const char* kNotOwned = "文件不在该应用的授权目录内";
constexpr const char* kRegularOnly = "只支持普通文件";

// Copies the whole source (from its start) into the destination; false on a read or write
// error, with errno set.
bool copyAll(int src, int dst) {
  // pread works from its own offset, so the source descriptor's position neither matters nor
  // moves. A 100,000-byte file takes reads of 65,536 and 34,464 bytes, then one of 0 that ends the
  // loop.
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(src, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    offset += n;
    // write may accept fewer bytes than asked, so the rest is sent again from where it stopped; an
    // interrupted call is simply repeated.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

}  // namespace

// Returns an open descriptor rather than a path, so the caller reads the very file that was
// checked. Both sides are resolved first, because a link inside a folder may point out of it. A
// folder that does not resolve is skipped, but once one matches, a failure to open is final and
// later folders are not tried.
Result<UniqueFD> openWebOwnedFile(const std::string& p, const std::vector<std::string>& folders) {
  auto real = path::EvalSymlinks(p);
  if (!real) return Fail(real.error());
  for (const auto& folder : folders) {
    auto root = path::EvalSymlinks(folder);
    if (!root || !packages::webPathWithin(*real, *root)) continue;
    auto rel = path::Rel(*root, *real);
    if (!rel) continue;
    UniqueFD dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return Fail(Error::System("open", *root, errno));
    // The open starts from the folder's descriptor with a relative path, which ties it to the
    // folder just matched. If the path is the folder itself, "." becomes an empty path and the
    // check below refuses it as not a regular file.
    UniqueFD file(openBeneath(dir.get(), *rel == "." ? "" : *rel));
    if (!file.ok()) return Fail(Error::System("open", *real, errno));
    dir.reset();
    struct stat st {};
    // Checked on the opened descriptor, so the answer is about the file that is returned.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kRegularOnly);
    return file;
  }
  return Fail(kNotOwned);
}

// The descriptor is borrowed: the caller keeps it and closes it. The result is the chosen path,
// and an empty choice in the dialog is reported as a cancellation.
Result<std::string> App::saveWebFile(int fd, const std::string& suggestedName) {
  auto s = windowShell();
  if (!s) return Fail(s.error());
  DialogOptions o;
  o.title = currentLocale() == "en-US" ? "Save file" : "保存文件";
  o.defaultFilename = suggestedName;
  auto chosen = (*s)->SaveFileDialog(o);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kCancelledSave));
  // Not truncated before it is known not to be the source itself.
  UniqueFD dst(::open(chosen->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!dst.ok()) return Fail(Error::System("open", *chosen, errno));
  struct stat from {}, to {};
  if (::fstat(fd, &from) != 0 || ::fstat(dst.get(), &to) != 0) return Fail("无法读取文件状态");
  // The same device and inode mean the user picked the source itself, perhaps through another name
  // or link. Truncating it would destroy the content, so it is left as it is and counts as saved.
  if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) return *chosen;
  // Needed when an existing longer file is chosen: copying 4 bytes over 10 would otherwise leave
  // the last 6 of the old content.
  if (::ftruncate(dst.get(), 0) != 0) return Fail(Error::System("truncate", *chosen, errno));
  if (!copyAll(fd, dst.get())) return Fail(Error::System("copy", *chosen, errno));
  // Closed by hand because some file systems report a failed write only at close. release() gives
  // up ownership first, so the destructor does not close the descriptor a second time.
  if (::close(dst.release()) != 0) return Fail(Error::System("close", *chosen, errno));
  return *chosen;
}

// Also the gate for AppsWebDownload and AppsWebLaunchURL: its success means that the launch is
// live and the web service exists, which is why they use the service without testing it again.
Result<json> App::AppsWebStatus(std::string_view instanceID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string id(instanceID);
  if (!liveLaunch(id) || !(*eng)->WebServices) return Fail(kWebInstanceClosed);
  auto st = (*eng)->WebServices->Status(id);
  if (!st) return Fail(st.error());
  return json(st->ToJSON());
}

Result<std::string> App::AppsWebDownload(std::string_view instanceID, std::string_view path, std::string_view name) {
  if (auto st = AppsWebStatus(instanceID); !st) return Fail(st.error());
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto fetched = (*eng)->WebServices->Download(std::string(instanceID), std::string(path), std::string(name));
  if (!fetched) return Fail(fetched.error());
  auto saved = saveWebFile(fetched->file.get(), fetched->name);
  // Runs whether the save succeeded, failed or was cancelled, and only after the copy has finished
  // reading the file.
  fetched->cleanup();
  return saved;
}

Status App::AppsWebResetPermissions(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string id(appID);
  if (!packages::IsValidAppID(id)) return Fail("无效的 appId");
  // Launches are closed before the revocation, so none goes on running under the permissions being
  // withdrawn. Without a web service closing them is all there is to do.
  closeAppLaunches(id);
  if (!(*eng)->WebServices) return Ok();
  return (*eng)->WebServices->Revoke(id);
}

Result<std::string> App::AppsWebFileAction(std::string_view instanceID, std::string_view action,
                                           std::string_view filePath) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto launch = liveLaunch(instanceID);
  if (!launch) return Fail("应用实例已关闭");
  auto manifest = (*eng)->Packages->LoadManifest(launch->AppID);
  if (!manifest) return Fail(manifest.error());
  if (!packages::webRuntimeSpec(*manifest)) return Fail("应用未声明 Web Runtime");
  if (!(*eng)->WebServices) return Fail("Web Runtime 尚未初始化");
  // Read on every call rather than kept from the launch, so a withdrawn approval takes effect for
  // an instance that is still open.
  auto state = (*eng)->WebServices->Permissions(*manifest);
  if (!state) return Fail(state.error());
  if (!state->approved) return Fail("应用授权已失效");

  const std::string base = (*eng)->BaseDir;
  const std::string dataDir = path::Join({base, "app_data", launch->AppID});
  std::string target(filePath);
  // A relative path is taken from the app's data folder: "out/a.png" of app "demo" becomes
  // app_data/demo/out/a.png under the base folder.
  if (!target.starts_with("/")) target = path::Join({dataDir, target});
  // Resolved before the folder test, so a link in the data folder is judged by where it leads. A
  // file that does not exist fails here.
  auto real = path::EvalSymlinks(target);
  if (!real) return Fail(real.error());

  std::vector<std::string> owned = {path::Join({base, "apps", launch->AppID}), dataDir};
  // Directories of the approved profile count as owned, next to the app's program and data
  // folders.
  for (const auto& [id, folder] : state->profile.directories) owned.push_back(folder);
  bool inside = false;
  for (const auto& folder : owned) {
    auto root = path::EvalSymlinks(folder);
    if (root && packages::webPathWithin(*real, *root)) {
      inside = true;
      break;
    }
  }
  if (!inside) return Fail(kNotOwned);
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return Fail(Error::System("stat", *real, errno));
  if (!S_ISREG(st.st_mode)) return Fail(kRegularOnly);

  if (action == "saveAs") {
    // Checks the folders again while opening, because the file may have changed since the test
    // above, and gives the save a descriptor instead of a path.
    auto file = openWebOwnedFile(*real, owned);
    if (!file) return Fail(file.error());
    return saveWebFile(file->get(), path::Base(*real));
  }
  if (action == "revealFile") {
    if (auto r = ResultsReveal(*real); !r) return Fail(r.error());
    // Revealing has no path to report, so success is an empty string, while saveAs returns the
    // chosen destination.
    return std::string();
  }
  return Fail("不支持的 Web 文件操作");
}

Result<webapps::web::WebLaunchInfo> App::startWebRuntime(const CancelToken& ctx, const std::string& appDir,
                                                         const std::string& instanceID,
                                                         const packages::Manifest& manifest) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->WebServices) return Fail("Web Runtime 尚未初始化");
  // Approval comes before the start, so a refusal leaves no runtime running; the approved profile
  // is what the service starts with.
  auto profile = approveWebRuntime(manifest);
  if (!profile) return Fail(profile.error());
  return (*eng)->WebServices->Start(ctx, appDir, instanceID, currentLocale(), manifest, *profile);
}

Result<packages::InstalledApp> App::importAppPackage(const std::string& packagePath, const std::string& password) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  // The preview supplies the app id without installing anything, so an unreadable package fails
  // before a running launch is closed.
  auto preview = (*eng)->Packages->PreviewImport(packagePath);
  if (!preview) return Fail(preview.error());
  closeAppLaunches(preview->appId);
  if ((*eng)->WebServices) {
    // The app's services must stop before the import replaces its files. If they do not, the
    // import is not attempted and the installed version stays.
    if (auto st = (*eng)->WebServices->StopApp(preview->appId); !st) return Fail(st.error());
  }
  return (*eng)->Packages->Import(packagePath, password);
}

void App::bindWebOperations(OperationTable& b) {
  bindOperation<std::string>(b, "AppsWebStatus", [this](const std::string& id) { return AppsWebStatus(id); });
  // Another frame of a running launch (or the system browser): a fresh one-time ticket.
  bindOperation<std::string>(b, "AppsWebLaunchURL", [this](const std::string& id) -> Result<json> {
    // Checked first because the service pointer is used below without a test of its own.
    if (auto st = AppsWebStatus(id); !st) return Fail(st.error());
    auto eng = requireEngine();
    if (!eng) return Fail(eng.error());
    auto info = (*eng)->WebServices->NewLaunchInfo(id);
    if (!info) return Fail(info.error());
    return json(info->ToJSON());
  });
  bindOperation<std::string, std::string, std::string>(
      b, "AppsWebDownload", [this](const std::string& id, const std::string& p, const std::string& name) {
        return AppsWebDownload(id, p, name);
      });
  bindOperation<std::string, std::string, std::string>(
      b, "AppsWebImportWeChatArchive", [this](const std::string& id, const std::string& p, const std::string& name) {
        return AppsWebImportWeChatArchive(id, p, name);
      });
  bindOperation<std::string, std::string, std::string>(
      b, "AppsWebSharedRequest", [this](const std::string& id, const std::string& action, const std::string& payload) {
        return AppsWebSharedRequest(id, action, payload);
      });
  bindOperation<std::string>(b, "AppsWebResetPermissions",
                             [this](const std::string& id) { return AppsWebResetPermissions(id); });
  bindOperation<std::string, std::string, std::string>(
      b, "AppsWebFileAction", [this](const std::string& id, const std::string& action, const std::string& p) {
        return AppsWebFileAction(id, action, p);
      });
  bindOperation<std::string>(b, "AppsWebImportData", [this](const std::string& id) { return AppsWebImportData(id); });
}

}  // namespace quarnel::app
