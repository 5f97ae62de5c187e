// A running web app hands a chat archive from one of its own routes to a new chat canvas: the
// host fetches it from the backend into a private folder and the Canvas makes the canvas from
// it under the launch's context.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "app/app.h"
#include "app/bind_args.h"
#include "base/paths.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "packages/manifest/web.h"
#include "webapps/web/service_manager.h"

namespace quarnel::app {

namespace {

constexpr const char* kHandOffBusy = "EXPORT_BUSY";
constexpr const char* kCanvasHostUnavailable = "CANVAS_HOST_UNAVAILABLE";
constexpr const char* kCanvasImportNotAllowed = "CANVAS_IMPORT_NOT_ALLOWED";
constexpr const char* kCanvasImportPermission = "canvas.wechat.import";

// One archive hand-off from a web app at a time in the whole program.
std::mutex handOffMu;

}  // namespace

Result<json> App::AppsWebImportWeChatArchive(std::string_view instanceID, std::string_view path,
                                             std::string_view name) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  std::unique_lock busy(handOffMu, std::try_to_lock);
  if (!busy.owns_lock()) return Fail(kHandOffBusy);

  auto launch = liveLaunch(instanceID);
  if (!launch || !launch->WebContext || !(*eng)->WebServices || !(*eng)->Canvas) return Fail(kCanvasHostUnavailable);
  const CancelToken ctx = launch->WebContext->token();
  if (ctx.Done()) return Fail(ctx.Err());

  auto manifest = (*eng)->Packages->LoadManifest(launch->AppID);
  if (!manifest) return Fail(manifest.error());
  const auto& permissions = manifest->permissions;
  if (!packages::webRuntimeSpec(*manifest) ||
      std::find(permissions.begin(), permissions.end(), kCanvasImportPermission) == permissions.end()) {
    return Fail(kCanvasImportNotAllowed);
  }

  auto fetched = (*eng)->WebServices->DownloadWeChatArchive(std::string(instanceID), std::string(path), std::string(name));
  if (!fetched) return Fail(fetched.error());
  // The download's folder goes whatever happens next.
  struct cleanup {
    webapps::web::WebDownload& d;
    ~cleanup() { d.cleanup(); }
  } removeFolder{*fetched};
  if (ctx.Done()) return Fail(ctx.Err());

  fetched->file.reset();
  const std::string archive = path::Join({fetched->dir, "conversation.zip"});
  if (::rename(fetched->path.c_str(), archive.c_str()) != 0) return Fail(Error::System("rename", archive, errno));
  return toAnswer((*eng)->Canvas->chat().CreateWeChatProjectFromArchiveContext(ctx, archive, fetched->name, {currentLocale()}));
}

}  // namespace quarnel::app
