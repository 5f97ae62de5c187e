// The import tools: one outside file into a project, byte for byte unless SVG sanitising is
// asked for. import_file_to_canvas takes a managed file reference or a client-managed file
// object, import_url_to_canvas downloads an HTTPS URL, download_file_to_canvas is the short
// form of the latter that replaces by default. One pipeline: permission and project, the chat
// canvas rule, loading without a lock, finalising, then under the project lock a re-check,
// the write and the commit.
#include <fmt/format.h>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/ingress.h"
#include "canvas/service/project_cache.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas_tools/external_ingress.h"
#include "canvas_tools/filesystem_root.h"

namespace quarnel::canvas {

namespace {

namespace ct = canvas_tools;

}  // namespace

// Takes either source through one path: the two branches differ only in how the payload is loaded,
// which level is checked and which defaults apply. Finalising, locking, writing and committing are
// shared, so a change to those steps affects both sources.
Result<json> CanvasIngress::importFileToCanvasToolContext(const CancelToken& ctx, const ct::canvasImportFileInput& in) {
  constexpr std::string_view tool = "import_file_to_canvas";
  const std::string ref = TrimSpace(in.SourceFileRef);
  // Exactly one source must be given. With both, the test is false == false, and with neither it
  // is true == true, so both cases fail here. A sourceFileRef of spaces only is trimmed to empty
  // and counts as not given.
  if (ref.empty() == !in.ExternalFile.has_value()) {
    return Fail(ct::newCanvasFileImportError("INVALID_FILE_REF", "必须且只能提供 sourceFileRef 或 externalFile"));
  }
  const bool external = ref.empty();
  // An external file is checked at level 4, the level importURLToCanvasTool uses, and a reference
  // at level 3. The re-check under the lock must use the same value, so it is kept in a variable.
  const int level = external ? 4 : 3;
  auto project = canvas_.prepareCanvasFilesystemTool(in.CanvasID, level, tool);
  if (!project) return Fail(project.error());
  // Asked before loading, so a refused target path costs no download.
  if (auto st = ensureWeChatCanvasMutationAllowed("canvas", {in.TargetPath}, *project); !st) return Fail(st.error());

  std::string expectedMIME = in.ExpectedMimeType;
  // Only a starting value, since one of the two branches below replaces it.
  Result<ct::canvasImportedPayload> payload = Fail("not loaded");
  if (external) {
    const ct::canvasExternalFile& file = *in.ExternalFile;
    payload = canvasLoadExternalFile(ctx, in.MaxBytes, file.DownloadURL, file.FileID, file.MIMEType, file.FileName);
    // The type declared with the external file serves as the expected type only when the caller
    // named none; an ExpectedMimeType of spaces only counts as none.
    if (payload && TrimSpace(expectedMIME).empty()) expectedMIME = file.MIMEType;
  } else {
    payload = canvasLoadImportedFileRef(ct::canvasImportInput{ref, in.TargetPath, in.MaxBytes});
  }
  if (!payload) return Fail(payload.error());
  // A client-managed file keeps its bytes unless sanitising is asked for; a reference is
  // sanitised unless it is switched off.
  const std::optional<bool> sanitize = external ? std::optional<bool>(in.SanitizeSvg.value_or(false)) : in.SanitizeSvg;
  // Works on the payload in place, so what is written later is the finalised content. A failure
  // returns before the project lock is taken and before the target is touched.
  if (auto st = ct::canvasFinalizeImportedPayload(in.TargetPath, expectedMIME, in.AllowedExtensions, sanitize,
                                                  in.ExpectedSha256, &*payload);
      !st) {
    return Fail(st.error());
  }

  canvas_.runDiskStepHook("ingress-before-lock");
  // Taken only after loading and finalising, so a slow source does not hold up other work on the
  // project. The lock object stays in scope through the write and the commit.
  canvasProjectLock lock(canvas_, TrimSpace(project->id));
  lock.Lock();
  // The first check was made before a load of unknown length, so its outcome may be stale by now.
  // Writing without this second check would act on the old answer.
  if (auto st = canvas_.recheckCanvasFilesystemRoot(level, tool,
                                                    ct::canvasFilesystemRoot{*project, project->rootPath, "canvas"});
      !st) {
    return Fail(st.error());
  }
  // When the caller leaves them unset, an existing file is not replaced and missing parent folders
  // are created.
  auto result = canvasPersistImportedPayloadLocked(in.TargetPath, in.Overwrite.value_or(false),
                                                   in.CreateParentDirs.value_or(true), &*payload, *project);
  if (!result) return Fail(result.error());
  // Commits only after the write has succeeded. The id it returns replaces the canvasId that the
  // persisting step put into the map.
  auto committed = canvas_.commitCanvasFilesystemMutation(project->id, tool, nullptr);
  if (!committed) return Fail(committed.error());
  (*result)["canvasId"] = committed->id;
  if (external) (*result)["sourceFileId"] = TrimSpace(in.ExternalFile->FileID);
  return result;
}

// Follows the same order as importFileToCanvasToolContext, with level 4 fixed and no fallback for
// the expected type. Also serves downloadFileToCanvasTool, which depends on the key names of the
// returned map.
Result<json> CanvasIngress::importURLToCanvasTool(const CancelToken& ctx, const ct::canvasImportURLToolInput& in) {
  constexpr std::string_view tool = "import_url_to_canvas";
  auto project = canvas_.prepareCanvasFilesystemTool(in.CanvasID, 4, tool);
  if (!project) return Fail(project.error());
  if (auto st = ensureWeChatCanvasMutationAllowed("canvas", {in.TargetPath}, *project); !st) return Fail(st.error());
  // Carries only what the download itself needs. The expected type, extensions and hash are
  // applied afterwards by the finalising step, to the payload that arrived.
  ct::canvasImportURLInput download;
  download.URL = in.URL;
  download.TargetPath = in.TargetPath;
  download.MaxBytes = in.MaxBytes;
  download.TimeoutMs = in.TimeoutMs;
  download.FollowRedirects = in.FollowRedirects;
  auto payload = canvasDownloadImportedURL(ctx.stop_token(), download);
  if (!payload) return Fail(payload.error());
  if (auto st = ct::canvasFinalizeImportedPayload(in.TargetPath, in.ExpectedMimeType, in.AllowedExtensions,
                                                  in.SanitizeSvg, in.ExpectedSha256, &*payload);
      !st) {
    return Fail(st.error());
  }

  canvas_.runDiskStepHook("ingress-before-lock");
  canvasProjectLock lock(canvas_, TrimSpace(project->id));
  lock.Lock();
  if (auto st =
          canvas_.recheckCanvasFilesystemRoot(4, tool, ct::canvasFilesystemRoot{*project, project->rootPath, "canvas"});
      !st) {
    return Fail(st.error());
  }
  auto result = canvasPersistImportedPayloadLocked(in.TargetPath, in.Overwrite.value_or(false),
                                                   in.CreateParentDirs.value_or(true), &*payload, *project);
  if (!result) return Fail(result.error());
  auto committed = canvas_.commitCanvasFilesystemMutation(project->id, tool, nullptr);
  if (!committed) return Fail(committed.error());
  (*result)["canvasId"] = committed->id;
  return result;
}

// Fills an import_url_to_canvas input, runs that tool and reshapes its answer. The permission
// check and the commit therefore run under the name import_url_to_canvas, not under this tool's
// own.
Result<json> CanvasIngress::downloadFileToCanvasTool(const CancelToken& ctx, std::string_view canvasID,
                                                     std::string_view url, std::string_view path,
                                                     std::optional<bool> overwrite, std::string_view expectedSha256,
                                                     std::optional<bool> createParentDirs, int64_t timeoutMs) {
  ct::canvasImportURLToolInput in;
  in.CanvasID = std::string(canvasID);
  in.URL = std::string(url);
  in.TargetPath = std::string(path);
  // Always sets a value, so the default of false in importURLToCanvasTool does not apply here.
  // CreateParentDirs is passed on unset and gets its default of true there.
  in.Overwrite = overwrite.value_or(true);
  in.CreateParentDirs = createParentDirs;
  in.ExpectedSha256 = std::string(expectedSha256);
  in.TimeoutMs = timeoutMs;
  auto imported = importURLToCanvasTool(ctx, in);
  if (!imported) return Fail(imported.error());
  const json& r = *imported;
  // Renames sourceUrl to url and mimeType to contentType, and drops the remaining keys, among them
  // finalUrl and redirectCount. The integrity value depends only on whether a non-blank hash was
  // given, and relies on a mismatch having already come back as an error above.
  return json{{"url", r.value("sourceUrl", "")},
              {"path", r.value("path", "")},
              {"size", r.value("size", int64_t{0})},
              {"sha256", r.value("sha256", "")},
              {"integrity", TrimSpace(expectedSha256).empty() ? "unchecked" : "verified"},
              {"contentType", r.value("mimeType", "")},
              {"canvasId", r.value("canvasId", "")}};
}

}  // namespace quarnel::canvas
