// Image canvases on disk: the data-URL and base64 forms of pictures, the choice of file
// extensions, writing the workspace's pictures to the project directory and reading them
// back, and the creation of an image canvas from a picture file.
#include "canvas/workspace/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/workspace/import.h"
#include "canvas/service/project.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_files.h"
#include "canvas/workspace/beneath_write.h"
#include "canvas/service/templates.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/path_containment.h"

namespace quarnel::canvas {

namespace {

bool imageBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Lower-cased for the type lookup: "shots/Photo.PNG" gives ".png".
std::string lowerExtension(std::string_view p) { return ToLower(path::Ext(path::Base(p))); }

// Whether a picture must be written: path and payload given, and the path or the payload
// changed, or the file is not there.
bool imageWriteNeeded(std::string_view rawPath, std::string_view rawPayload, std::string_view prevPath,
                      std::string_view prevPayload, const std::string& root) {
  const std::string p = TrimSpace(rawPath);
  const std::string payload = TrimSpace(rawPayload);
  if (p.empty() || payload.empty()) return false;
  if (p != TrimSpace(prevPath) || payload != TrimSpace(prevPayload)) return true;
  auto joined = safeJoin(root, {p});
  // A path that cannot be joined also counts as needing a write, so that the write itself reports
  // the error instead of the picture being skipped silently.
  return !joined || !fileExists(*joined);
}

// A picture of the record, read from disk: nullopt when the file is missing (or is no
// regular file inside the root).
Result<std::optional<canvasImageData>> loadPicture(const std::string& root, std::string_view rel) {
  if (imageBlank(rel)) return std::optional<canvasImageData>{};
  const std::string relative = TrimSpace(rel);
  auto bytes = readCanvasPictureBeneathRoot(root, relative);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return std::optional<canvasImageData>{};
  // The relative path is passed along for its extension, which decides the type before the bytes
  // do.
  return std::optional<canvasImageData>(canvasImageDataURLFromBytes(relative, **bytes));
}

// `changed` is set and never cleared, so one flag can gather the outcome of many assignments;
// callers use it to decide whether the project needs saving.
template <class T>
void setIfDifferent(T& field, const T& value, bool& changed) {
  if (field == value) return;
  field = value;
  changed = true;
}

}  // namespace

// ---- Forms of a picture ----

Result<canvasImageData> canvasImageDataURLFromFile(const std::string& file) {
  auto bytes = quarnel::ReadFile(file);
  if (!bytes) return Fail(bytes.error());
  return canvasImageDataURLFromBytes(file, *bytes);
}

// The extension decides first, the content second, PNG last. A file "a.png" is therefore labelled
// image/png whatever its bytes are, while a file without an extension is judged by its content.
canvasImageData canvasImageDataURLFromBytes(const std::string& file, std::string_view bytes) {
  std::string type = MimeTypeByExtension(lowerExtension(file));
  if (imageBlank(type)) type = DetectContentType(bytes);
  if (imageBlank(type)) type = "image/png";
  return canvasImageData{"data:" + type + ";base64," + Base64Encode(bytes), type};
}

// Has three outcomes: the bytes; nullopt when there is no regular file inside the root, which
// callers treat as a missing picture; an error for the rest, such as a denied permission or a
// picture over the limit.
Result<std::optional<std::string>> readCanvasPictureBeneathRoot(const std::string& rawRoot,
                                                                std::string_view relativePath) {
  using Missing = std::optional<std::string>;
  const std::string root = TrimSpace(rawRoot);
  const std::string rel = path::Clean(TrimSpace(relativePath));
  auto joined = safeJoin(root, {rel});
  if (!joined) return Fail(joined.error());
  auto absRoot = path::Abs(root);
  if (!absRoot) return Fail(absRoot.error());
  // The root's links are resolved because the path of the opened descriptor is compared with it
  // below. With a root reached through a link, the unresolved form would make the project's own
  // files look as if they lay outside.
  const std::string realRoot = path::EvalSymlinks(*absRoot).value_or(*absRoot);
  auto dir = OpenContainedDir(realRoot, path::Dir(rel), false);
  if (!dir) {
    const Error& err = dir.error();
    // A folder that is absent, is not a folder, or leads out through a link means the same to the
    // caller as an absent file.
    if (err.IsNotExist() || err.HasErrno(ENOTDIR) || err.HasErrno(ELOOP) || err.HasCode(kPathOutsideRootCode)) {
      return Missing{};
    }
    return Fail(err);
  }
  // A final link is followed; where it ends is checked below.
  UniqueFD fd(::openat(dir->fd.get(), path::Base(rel).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; ENXIO is what
  // opening a socket gives. Both kinds of entry end up as missing.
  if (!fd.ok()) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO) return Missing{};
    return Fail(Error::System("open", *joined, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", *joined, errno));
  if (!S_ISREG(st.st_mode)) return Missing{};
  // The check is made on the descriptor already open, so swapping the path afterwards cannot
  // change which file is read.
  auto real = DescriptorPath(fd.get());
  if (!real) return Fail(real.error());
  if (!PathInsideRoot(realRoot, *real)) return Missing{};
  // Refuses a large file before reading any of it; a picture of exactly the limit passes. The read
  // below is bounded as well, because the file can grow after fstat.
  if (st.st_size > kCanvasPictureReadLimit) return Fail(Error::System("read", *joined, EFBIG));
  // Non-blocking mode mattered for the open alone, so the read runs in the normal mode; a failure
  // to reset it is ignored.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  auto data = canvas_tools::readDescriptorWithinLimit(fd.get(), *joined, kCanvasPictureReadLimit);
  if (!data) return Fail(data.error());
  if (!*data) return Fail(Error::System("read", *joined, EFBIG));  // grew past the limit meanwhile
  return Missing(std::move(**data));
}

// Builds a test for version names recorded without their folder. For "v1.png" it answers true when
// generated/v1.png is a regular file and v1.png in the root is not; if both or neither exist it
// answers false. Without a usable root the returned function is empty, so whoever calls it has to
// test it first.
CanvasBareVersionInGenerated canvasBareVersionProbe(std::string rawRoot) {
  const std::string root = TrimSpace(rawRoot);
  if (root.empty()) return {};
  auto absRoot = path::Abs(root);
  if (!absRoot) return {};
  std::string realRoot = path::EvalSymlinks(*absRoot).value_or(*absRoot);
  // The resolved root is moved into the function, which can therefore be used after this call has
  // returned.
  return [realRoot = std::move(realRoot)](const std::string& name) {
    auto regularFile = [&](const std::string& rel) {
      auto dir = OpenContainedDir(realRoot, path::Dir(rel), false);
      return dir && OpenRegularFileAt(dir->fd.get(), path::Base(rel), rel, realRoot).has_value();
    };
    return !regularFile(name) && regularFile(path::Join({"generated", name}));
  };
}

// Adds the received length and a hint when the decoder names an offset: offset 4 in a payload of
// 10 characters gives "input byte 4 (receivedLength=10, ...". It relies on the exact wording of
// the decoder's message; other wording, or anything after the digits, gets the plain prefix. The
// original error stays attached in both cases.
Error canvasWrapImageDecodeError(const Error& failure, size_t receivedLength) {
  constexpr std::string_view kOffsetPrefix = "illegal base64 data at input byte ";
  const std::string& text = failure.text();
  if (HasPrefix(text, kOffsetPrefix)) {
    const std::string_view digits = std::string_view(text).substr(kOffsetPrefix.size());
    size_t offset = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      return Error(fmt::format("decode_base64 failed: illegal base64 data at input byte {} (receivedLength={}, "
                               "hint=Use add_generated_image_layer_from_canvas_file for large images.)",
                               offset, receivedLength))
          .WithCause(failure);
    }
  }
  return Error::Wrap("decode_base64 failed: ", failure);
}

// Accepts a data URL or bare base64 and returns the bytes with their type. Bare base64 takes its
// type from the hint, or PNG when the hint is blank.
Result<canvasDecodedImage> decodeCanvasImagePayload(std::string_view rawPayload, std::string_view rawHint) {
  const std::string payload = TrimSpace(rawPayload);
  const std::string hint = TrimSpace(rawHint);
  const std::string hintOrPNG = hint.empty() ? "image/png" : hint;
  if (HasPrefix(payload, "data:")) {
    const size_t comma = payload.find(',');
    if (comma == std::string::npos) return Fail("无效的 data URL");
    const std::string header = payload.substr(0, comma);
    const std::string body = payload.substr(comma + 1);
    // Without ";base64" the text after the comma is returned unchanged and the type comes from the
    // hint, not from the header.
    if (header.find(";base64") == std::string::npos) return canvasDecodedImage{body, hintOrPNG};
    const size_t semi = header.find(';');
    // Cuts the type out between "data:" (5 characters) and the first semicolon. In
    // "data:image/webp;base64,..." the semicolon is at 15, so 10 characters from position 5 give
    // "image/webp". The semicolon must exist, as ";base64" was found above. An empty type becomes
    // PNG even when a hint was given.
    std::string type = TrimSpace(std::string_view(header).substr(5, semi - 5));
    if (type.empty()) type = "image/png";
    auto bytes = Base64Decode(body);
    // The length passed is that of the part after the comma, so it fits the offset, which is
    // counted from there too.
    if (!bytes) return Fail(canvasWrapImageDecodeError(bytes.error(), body.size()));
    return canvasDecodedImage{std::move(*bytes), type};
  }
  auto bytes = Base64Decode(payload);
  if (!bytes) return Fail(canvasWrapImageDecodeError(bytes.error(), payload.size()));
  return canvasDecodedImage{std::move(*bytes), hintOrPNG};
}

// A type without a known extension and a fallback of ".gif" gives ".gif"; with a blank fallback it
// gives ".png", so the result is not empty.
std::string canvasFirstExtensionForMIME(std::string_view mimeType, std::string_view fallback) {
  if (std::string ext = PreferredExtensionForMimeType(TrimSpace(mimeType)); !ext.empty()) return ext;
  if (!imageBlank(fallback)) return std::string(fallback);
  return ".png";
}

// ---- Workspace to disk ----

Result<std::string> writeCanvasImageAssetLocked(std::string_view rawPath, std::string_view payload,
                                                std::string_view hint, const CanvasProject& project) {
  const std::string rel = TrimSpace(rawPath);
  // Nothing to write is not an error: the trimmed hint comes back as the type, and it may be
  // blank.
  if (rel.empty() || imageBlank(payload)) return TrimSpace(hint);
  auto decoded = decodeCanvasImagePayload(payload, hint);
  if (!decoded) return Fail(decoded.error());
  const std::string root = TrimSpace(project.rootPath);
  auto file = safeJoin(root, {rel});
  if (!file) return Fail(file.error());
  // A link inside the project must not carry the write elsewhere.
  if (auto inside = canvas_tools::ensureCanvasResolvedPathWithinRoot(root, *file); !inside) {
    return Fail(inside.error());
  }
  // Written through the folder's handle opened beneath the root, so a folder swapped for a
  // link after the check above is refused, never written through.
  auto relClean = path::Rel(root, *file);
  if (!relClean) return Fail(relClean.error());
  if (auto written = replaceCanvasFileBeneath(root, *relClean, decoded->bytes, 0644); !written) {
    return Fail(written.error());
  }
  return decoded->mimeType;
}

// Writes the pictures that are new, changed or absent on disk and fills in missing paths, types
// and data URLs in `next`. With no previous project, the comparison is against an empty workspace,
// so each picture with a path and a payload is written. An error can leave earlier pictures
// already on disk, and `next` partly filled in.
Status CanvasProjectFiles::persistImageWorkspaceAssetsLocked(CanvasProject& next, const CanvasProject* previous) {
  if (next.kind != "image") return Ok();
  auto dir = canvas_.directories().projectDir(next.id);
  if (!dir) return Fail(dir.error());
  for (const char* sub : {"generated", "versions"}) {
    if (auto st = MkdirAll(path::Join({*dir, sub}), 0755); !st) return st;
  }
  CanvasProject target = next;
  // The default root goes into the copy alone. `next` keeps its blank root, so the record goes on
  // following the project's folder if that folder moves.
  if (imageBlank(target.rootPath)) target.rootPath = *dir;
  const std::string root = TrimSpace(target.rootPath);

  static const CanvasImageWorkspace kNone;
  const CanvasImageWorkspace& before = previous != nullptr ? previous->workspace.pm : kNone;
  CanvasImageWorkspace& pm = next.workspace.pm;

  // The original image.
  const std::string imagePath = TrimSpace(pm.imagePath);
  if (!imagePath.empty() && !imageBlank(pm.img)) {
    std::string written;
    if (imageWriteNeeded(pm.imagePath, pm.img, before.imagePath, before.img, root)) {
      auto type = writeCanvasImageAssetLocked(pm.imagePath, pm.img, "", target);
      if (!type) return Fail(type.error());
      written = *type;
    }
    // Versions that share the original's path take over its picture where they have none, so that
    // the version loop below sees a complete entry. `written` is blank when no write was needed,
    // and a blank type then stays blank here.
    for (auto& v : pm.versions) {
      if (TrimSpace(v.filePath) != imagePath) continue;
      if (imageBlank(v.dataUrl)) v.dataUrl = pm.img;
      if (imageBlank(v.mimeType)) v.mimeType = written;
    }
  }

  // Every version.
  std::map<std::string, const CanvasVersionEntry*> previousByID;
  // The pointers refer into `before`, which is not changed while the map is in use. If an id
  // occurs twice, emplace keeps the first entry.
  for (const auto& v : before.versions) previousByID.emplace(v.id, &v);
  for (auto& v : pm.versions) {
    const CanvasVersionEntry* prev = nullptr;
    if (auto it = previousByID.find(v.id); it != previousByID.end()) prev = it->second;
    // Has to come before the path is chosen and the write is decided, since both depend on
    // dataUrl. It lets a current version that was stored without a picture take the one on
    // display.
    if (imageBlank(v.dataUrl) && v.id == pm.currentVersionId && !imageBlank(pm.processedImg)) v.dataUrl = pm.processedImg;
    // A version with a picture but no path gets one from its id: id "version-7" with type
    // image/png becomes versions/version-7.png. When the type is missing, the payload is decoded
    // just to learn it. A version with neither path nor picture is left alone.
    if (imageBlank(v.filePath) && !imageBlank(v.dataUrl)) {
      std::string type = TrimSpace(v.mimeType);
      if (type.empty()) {
        auto decoded = decodeCanvasImagePayload(v.dataUrl, "");
        if (!decoded) return Fail(decoded.error());
        type = decoded->mimeType;
      }
      v.filePath = "versions/" + v.id + canvasFirstExtensionForMIME(type, ".png");
    }
    std::string type;
    // A version unknown to the previous project is compared with empty strings and so counts as
    // changed.
    if (imageWriteNeeded(v.filePath, v.dataUrl, prev ? prev->filePath : "", prev ? prev->dataUrl : "", root)) {
      auto written = writeCanvasImageAssetLocked(v.filePath, v.dataUrl, v.mimeType, target);
      if (!written) return Fail(written.error());
      type = *written;
    } else {
      type = TrimSpace(v.mimeType);
    }
    // A type already on the version is kept, even if the data URL's header names another one.
    if (imageBlank(v.mimeType)) v.mimeType = type;
  }
  return Ok();
}

// ---- Disk to workspace ----

Result<std::pair<bool, CanvasProject>> syncImageProjectWorkspaceFromDisk(CanvasProject project) {
  // Replaces the stored pictures with those on disk and works out the displayed picture again. The
  // flag in the result tells whether any of these fields changed. Other kinds and projects without
  // a root come back untouched.
  if (project.kind != "image" || imageBlank(project.rootPath)) return std::pair{false, std::move(project)};
  const CanvasBareVersionInGenerated bareInGenerated = canvasBareVersionProbe(project.rootPath);
  // Normalised before the comparison, with bare version names checked against the disk. What
  // normalisation alone alters does not set `changed`.
  project = normalizeCanvasProject(std::move(project), bareInGenerated);
  const std::string root = TrimSpace(project.rootPath);
  CanvasImageWorkspace& pm = project.workspace.pm;
  const std::string imagePath = TrimSpace(pm.imagePath);
  std::string currentID = TrimSpace(pm.currentVersionId);
  bool changed = false;

  std::string originalID;
  std::optional<std::string> originalData;
  auto original = loadPicture(root, imagePath);
  if (!original) return Fail(original.error());
  // If the original is missing on disk, the stored pm.img stays as it is.
  if (*original) {
    originalData = (*original)->dataUrl;
    setIfDifferent(pm.img, (*original)->dataUrl, changed);
    for (auto& v : pm.versions) {
      if (TrimSpace(v.filePath) != imagePath) continue;
      setIfDifferent(v.dataUrl, (*original)->dataUrl, changed);
      setIfDifferent(v.mimeType, (*original)->mimeType, changed);
      originalID = v.id;
      break;
    }
  }

  std::optional<std::string> currentPicture;
  std::string currentPath;
  for (auto& v : pm.versions) {
    const std::string p = TrimSpace(v.filePath);
    if (!p.empty()) {
      auto loaded = loadPicture(root, p);
      if (!loaded) return Fail(loaded.error());
      if (*loaded) {
        setIfDifferent(v.dataUrl, (*loaded)->dataUrl, changed);
        setIfDifferent(v.mimeType, (*loaded)->mimeType, changed);
        if (p == imagePath && !originalData) originalData = (*loaded)->dataUrl;
      }
      // Noted even when the file could not be loaded, so a version of a missing original is still
      // recognised as the original below.
      if (p == imagePath) originalID = v.id;
    }
    // A version whose file is gone keeps its stored picture, and so does the current view.
    if (!currentID.empty() && v.id == currentID) {
      // If currentID matches no version, currentPicture stays unset and the processed picture is
      // cleared below.
      currentPicture = TrimSpace(v.dataUrl);
      currentPath = p;
    }
  }

  // With no current version recorded, the first in the list becomes current. This follows the loop
  // so that its picture is already the one read from disk.
  if (currentID.empty() && !pm.versions.empty()) {
    const CanvasVersionEntry& first = pm.versions.front();
    currentID = first.id;
    setIfDifferent(pm.currentVersionId, first.id, changed);
    currentPicture = TrimSpace(first.dataUrl);
    currentPath = TrimSpace(first.filePath);
  }

  if (pm.img.empty() && originalData) setIfDifferent(pm.img, *originalData, changed);

  // The original can be recognised by id or by path. An empty processedImg is how the workspace
  // says that the original itself is shown: with imagePath generated/a.png, a current version at
  // generated/a.png clears it, while one at versions/v2.png puts its own data URL there.
  const bool currentIsOriginal = (!currentID.empty() && currentID == originalID) ||
                                 (!currentPath.empty() && !imagePath.empty() && currentPath == imagePath);
  const std::string processed =
      (!currentPicture || currentPicture->empty() || currentIsOriginal) ? std::string() : *currentPicture;
  setIfDifferent(pm.processedImg, processed, changed);
  return std::pair{changed, std::move(project)};
}

// The caller holds the state lock, and the disk reads happen under it. When nothing changed, the
// project is returned with false and neither its time of update nor the saved state is touched, so
// repeated reads cause no saves.
Result<std::pair<bool, CanvasProject>> CanvasProjectFiles::refreshImageProjectFromDiskLocked(
    const CanvasProject& project) {
  auto synced = syncImageProjectWorkspaceFromDisk(project);
  if (!synced) return Fail(synced.error());
  if (!synced->first) return synced;
  CanvasProject updated = std::move(synced->second);
  updated.updatedAt = FormatRFC3339(canvas_.clock().Now());
  // Cached before the save so that the state written out contains the refreshed project.
  canvas_.core().projectsLocked()[updated.id] = updated;
  canvas_.touchRecentLocked(updated);
  if (auto saved = canvas_.saveStateLocked(); !saved) return Fail(saved.error());
  return std::pair{true, std::move(updated)};
}

// Unlike refreshImageProjectFromDiskLocked, this neither caches nor saves; storing the result is
// up to the caller. Here nullopt means that nothing differs from the copy, not that the project is
// missing.
Result<std::optional<CanvasProject>> CanvasProjectFiles::hydrateImageProjectFromDisk(const CanvasProject& copy) {
  // The pictures (original, versions) are read back from the project directory; a record
  // that gained nothing is not stored again.
  auto synced = syncImageProjectWorkspaceFromDisk(copy);
  if (!synced) return Fail(synced.error());
  if (!synced->first) return std::optional<CanvasProject>{};
  return std::optional<CanvasProject>(std::move(synced->second));
}

// ---- A new image canvas from a picture file ----

Result<CanvasProject> CanvasProjectFiles::ImportImageFiles(const std::vector<std::string>& paths) {
  // 1. The first path that is not blank.
  const std::string* picked = nullptr;
  for (const auto& p : paths) {
    if (!imageBlank(p)) {
      // A pointer into `paths` suffices, as the list outlives its use. Later paths are ignored,
      // even if this one turns out to be unreadable.
      picked = &p;
      break;
    }
  }
  if (picked == nullptr) return Fail("至少需要选择一张图片");
  const std::string& source = *picked;

  // 2. The whole file, up to the file-reference limit.
  auto bytes = readCanvasFileBounded(source, kCanvasFileReadLimit);
  if (!bytes) return Fail(bytes.error());
  // An empty optional is how the bounded read reports a file over the limit; other failures came
  // back as errors above.
  if (!*bytes) return Fail(fmt::format("图片文件超过大小限制 {} bytes: {}", kCanvasFileReadLimit, source));

  // 3. The type of the extension alone.
  std::string type = MimeTypeByExtension(lowerExtension(source));
  // The bytes are not examined here, so a file without a known extension is recorded as PNG.
  if (imageBlank(type)) type = "image/png";
  const std::string dataURL = "data:" + type + ";base64," + Base64Encode(**bytes);

  // 4. and 5. The record with its one version.
  auto id = randomID("canvas");
  if (!id) return Fail(id.error());
  auto imageID = randomID("img");
  if (!imageID) return Fail(imageID.error());
  auto versionID = randomID("version");
  if (!versionID) return Fail(versionID.error());
  auto dir = canvas_.directories().projectDir(*id);
  if (!dir) return Fail(dir.error());
  const std::string base = path::Base(source);
  const std::string now = FormatRFC3339(canvas_.clock().Now());

  CanvasProject project;
  project.id = *id;
  project.kind = "image";
  project.projectType = "image";
  project.name = base;
  project.entryFile = base;
  project.rootPath = *dir;
  project.createdAt = now;
  project.updatedAt = now;
  project.lastOpenedAt = now;
  project.workspace = defaultCanvasWorkspaceStateForLocale("zh-CN");
  project.workspace.tab = "image";
  CanvasImageWorkspace& pm = project.workspace.pm;
  pm.imageId = *imageID;
  pm.imageName = base;
  // For a source /pictures/cat.png the copy goes to generated/cat.png inside the project; the
  // source file itself is not referred to afterwards.
  pm.imagePath = "generated/" + base;
  pm.img = dataURL;
  // The one version is the original, and a current original goes with an empty processedImg, which
  // is also what syncImageProjectWorkspaceFromDisk works out.
  pm.processedImg.clear();
  CanvasVersionEntry version;
  version.id = *versionID;
  version.kind = "image";
  version.label = "原图";
  // Must equal pm.imagePath: the sync recognises the original by that match, and a different path
  // would make it treat this version as a processed picture.
  version.filePath = pm.imagePath;
  version.dataUrl = dataURL;
  version.mimeType = type;
  version.createdAt = now;
  version.applied = true;
  pm.versions = {version};
  pm.currentVersionId = version.id;

  // 6. The picture is written before anything is stored.
  // The project's own folder is made here; the picture goes in through its handle.
  if (auto made = MkdirAll(*dir, 0755); !made) return Fail(made.error());
  // Written under the root with the same relative path the record holds, so the first sync finds
  // the file. A failure returns before the project is cached, and no record then points to a
  // missing picture.
  if (auto written = replaceCanvasFileBeneath(*dir, pm.imagePath, **bytes, 0644); !written) {
    return Fail(written.error());
  }

  // 7. and 8. Cached, current and saved; then the log entry.
  std::unique_lock lock(canvas_.core().stateMutex());
  // The new id has not been shared with other threads before this point, so the reading, encoding
  // and writing above need no lock and do not hold up other canvas operations.
  return canvas_.adoptNewProjectLocked(std::move(project), "CanvasImportImageProject", "imported", source);
}

}  // namespace quarnel::canvas
