// Storing an image pasted into a Markdown document of a web project: checks before any disk
// work, then, under the project's lock, the next free numbered name in "files", an exclusive
// create beneath the project root, the commit and the project's preview.
#include "canvas/workspace/markdown_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/mime.h"
#include "base/net/http.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_files.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/workspace/beneath_write.h"
#include "canvas/workspace/interface_files.h"
#include "canvas/workspace/managed_layout.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

// Takes a pasted picture from its JSON request to a numbered image file and answers how the
// document and the preview reach it. Request fields that are missing or not strings are read as
// "", so the later checks meet blanks instead of a parse error. SaveMarkdownAsset drives the rest:
// it decides the type from the decoded bytes, takes the project's lock, numbers and creates the
// file, commits, and builds both links from the same image path. The other functions are small
// steps of that path, and the two that touch the disk or the cached project expect its lock order.
void from_json(const json& j, CanvasMarkdownAssetSaveRequest& v) {
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  v.canvasId = text("canvasId");
  v.documentPath = text("documentPath");
  v.fileName = text("fileName");
  v.mimeType = text("mimeType");
  v.base64 = text("base64");
}

namespace {
// One body serves both JSON types, so the ordered and the sorted form cannot drift apart in which
// optional keys they leave out.
template <class J>
void writeResult(J& j, const CanvasMarkdownAssetSaveResult& v) {
  j = J::object();
  j["canvasId"] = v.canvasId;
  j["path"] = v.path;
  j["markdownPath"] = v.markdownPath;
  if (!v.previewUrl.empty()) j["previewUrl"] = v.previewUrl;
  j["mimeType"] = v.mimeType;
  j["size"] = v.size;
  if (!v.originalName.empty()) j["originalName"] = v.originalName;
  j["generatedName"] = v.generatedName;
}
}  // namespace

void to_json(ordered_json& j, const CanvasMarkdownAssetSaveResult& v) { writeResult(j, v); }
void to_json(json& j, const CanvasMarkdownAssetSaveResult& v) { writeResult(j, v); }

// The fixed positions carry the check. For " IMG-00012.PNG" the trimmed, lowered name has its dot
// at index 9 and 13 characters, and the digits at 4 to 8 give 12. "img-00000.png" is refused
// because numbers start at 1, "img-12.png" because its dot is at index 6.
std::pair<int, bool> canvasMarkdownAssetNumber(std::string_view fileName) {
  const std::string name = ToLower(TrimSpace(fileName));
  if (!HasPrefix(name, "img-")) return {0, false};
  const size_t dot = name.rfind('.');
  if (dot != 9) return {0, false};
  const std::string ext = name.substr(dot);
  const bool shortExt = name.size() == 13 && (ext == ".gif" || ext == ".png" || ext == ".jpg");
  const bool longExt = name.size() == 14 && (ext == ".jpeg" || ext == ".webp");
  if (!shortExt && !longExt) return {0, false};
  int number = 0;
  const char* first = name.data() + 4;
  const char* last = name.data() + 9;
  auto [end, ec] = std::from_chars(first, last, number);
  // Parsing must use up all five characters, so "img-0012a.png" is refused. The sign test also
  // drops "img--0001.png", which from_chars would read as -1.
  if (ec != std::errc() || end != last || number <= 0) return {0, false};
  return {number, true};
}

// The extension comes from the argument, not from the name: "img-00009.png" with ".jpg" gives
// "img-00010.jpg".
Result<std::string> nextCanvasMarkdownAssetName(std::string_view name, std::string_view ext) {
  auto [number, ok] = canvasMarkdownAssetNumber(name);
  if (!ok) return Fail("图片文件名序号无效");
  return fmt::format("img-{:05d}{}", number + 1, ext);
}

std::string canvasMarkdownImageMIME(std::string_view mimeType) {
  std::string value = ToLower(TrimSpace(mimeType));
  if (auto semi = value.find(';'); semi != std::string::npos) value = TrimSpace(value.substr(0, semi));
  if (value == "image/gif" || value == "image/png" || value == "image/jpeg" || value == "image/webp") return value;
  if (value == "image/jpg") return "image/jpeg";
  return "";
}

// Each length test comes before its comparison. The WebP case depends on it, because substr(8, 4)
// throws on input shorter than 8 bytes.
std::string detectCanvasMarkdownImageMIME(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its size and differ from file to file, so only the two tags
  // around them are compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

bool canvasMarkdownDocumentPath(std::string_view relativePath) {
  const std::string p = ToLower(TrimSpace(relativePath));
  return HasSuffix(p, ".md") || HasSuffix(p, ".markdown");
}

// For "docs/note.md" and "files/img-00001.png" the link is "../files/img-00001.png"; for "note.md"
// it is "./files/img-00001.png".
std::string canvasMarkdownRelativeAssetPath(std::string_view documentPath, std::string_view imagePath) {
  const std::string folder = path::Dir(documentPath);
  if (folder == "." || folder.empty()) return "./" + std::string(imagePath);
  auto rel = path::Rel(folder, imagePath);
  if (!rel) return std::string(imagePath);
  return *rel;
}

std::string canvasProjectPreviewFileURL(std::string_view previewBaseURL, std::string_view imagePath) {
  const std::string base = TrimSpace(previewBaseURL);
  if (base.empty()) return "";
  auto url = net::ParseURL(base);
  if (!url || url->scheme.empty() || url->host.empty() || !url->opaque.empty()) return "";
  // The file's segments go after the base's path; its query (the preview's capability) and
  // fragment stay where they are.
  std::string decoded = url->path;
  // The decoded and the escaped path grow by the same segments, so both describe one path. Their
  // trailing slashes go first, or joining would produce "//". A base path "/p/" with the image
  // "files/a.png" becomes "/p/files/a.png".
  std::string escaped = url->EscapedPath();
  while (HasSuffix(decoded, "/")) decoded.pop_back();
  while (HasSuffix(escaped, "/")) escaped.pop_back();
  bool added = false;
  for (const std::string& segment : Split(imagePath, "/")) {
    if (TrimSpace(segment).empty()) continue;
    decoded += "/" + segment;
    escaped += "/" + net::PathEscape(segment);
    added = true;
  }
  // With no usable segment the result is the base folder itself with exactly one closing slash.
  if (!added) {
    decoded += "/";
    escaped += "/";
  }
  url->path = std::move(decoded);
  url->rawPath = std::move(escaped);
  return url->String();
}

// This cannot fail, so its answer alone does not prove that the path stays inside the project;
// SaveMarkdownAsset resolves it against the root before creating anything.
std::string normalizeCanvasRelativePathMust(std::string_view p) {
  if (auto rel = canvas_tools::normalizeCanvasRelativePath(p); rel) return *rel;
  std::string cleaned = path::Clean(p);
  while (HasPrefix(cleaned, "./")) cleaned.erase(0, 2);
  return cleaned;
}

// Takes one more than the highest number instead of the first gap: with img-00001.png and
// img-00007.jpg present, ".png" gives img-00008.png. Extensions share one sequence, so two images
// never differ by extension alone.
Result<std::string> CanvasProjectFiles::nextCanvasMarkdownAssetNameForProject(std::string_view ext,
                                                                              const CanvasProject& project) {
  auto folder = canvas_.resolveCanvasProjectPathLocked("files", project);
  if (!folder) return Fail(folder.error());
  int highest = 0;
  DIR* dir = ::opendir(folder->absolutePath.c_str());
  if (dir == nullptr) {
    // A missing folder just means that no image was stored yet, and numbering starts at 1. Other
    // failures are returned, because the numbers in use are then unknown.
    if (errno != ENOENT) return Fail(Error::System("open", folder->absolutePath, errno));
  } else {
    while (struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems do not report the entry type, so it is looked up here. Links are not
      // followed, which keeps a link to a folder counted as a name in use, as it is when the type
      // is reported. If the lookup fails, the name counts too.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) continue;
      if (auto [number, ok] = canvasMarkdownAssetNumber(name); ok && number > highest) highest = number;
    }
    ::closedir(dir);
  }
  return fmt::format("img-{:05d}{}", highest + 1, ext);
}

Result<CanvasProject> CanvasProjectFiles::ensureCanvasProjectPreview(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  std::unique_lock lock(canvas_.core().stateMutex());
  auto it = canvas_.core().projectsLocked().find(id);
  if (it == canvas_.core().projectsLocked().end()) return Fail(fmt::format("未找到画布项目: {}", ClipForMessage(id)));
  // Works on a copy, since the iterator may no longer be valid once the preview step has released
  // the lock.
  CanvasProject project = it->second;
  const CanvasPreviewStatus preview = canvas_.previews().computePreviewStatusLocked(project);
  // The preview step may let the lock go; store into the entry as it is now.
  if (auto again = canvas_.core().projectsLocked().find(id); again != canvas_.core().projectsLocked().end()) {
    changeCanvasProjectSnapshot(again->second, [&](CanvasProject& next) { next.preview = preview; });
    return *again->second;
  }
  project.preview = preview;
  return project;
}

Result<CanvasMarkdownAssetSaveResult> CanvasProjectFiles::SaveMarkdownAsset(
    const CanvasMarkdownAssetSaveRequest& request) {
  constexpr std::string_view kTool = "CanvasSaveMarkdownAsset";
  // The blank id selects the current project, and level 0 skips the permission check.
  auto prepared = canvas_.prepareCanvasFilesystemTool("", 0, kTool);
  if (!prepared) return Fail(prepared.error());
  if (prepared->kind != "web") return Fail("当前画布不是网页项目");
  // The blank id above resolves to whatever canvas is open now, so a paste begun in another canvas
  // must stop here or its image would land in the wrong project.
  if (const std::string asked = TrimSpace(request.canvasId); !asked.empty() && asked != prepared->id) {
    return Fail("当前画布已切换，请重新粘贴图片");
  }
  auto document = canvas_tools::normalizeCanvasRelativePath(request.documentPath);
  if (!document) return Fail(document.error());
  if (!canvasMarkdownDocumentPath(*document)) return Fail("只能在 Markdown 文件中插入图片");
  if (canvasProjectUsesManagedWorkspace(prepared->projectType) && !canvasBlankProjectUserPathAllowed(*document)) {
    return Fail("当前 Markdown 路径由系统管理");
  }
  auto bytes = canvas_tools::canvasDecodeBinaryPayload(request.base64);
  if (!bytes) return Fail(bytes.error());
  // The limit applies to decoded bytes, about three quarters of the base64 length; exactly
  // 15728640 bytes still pass.
  if (static_cast<int64_t>(bytes->size()) > kCanvasMarkdownAssetMaxBytes) {
    return Fail(fmt::format("图片不能超过 {}MB", 15));
  }
  const std::string detected = detectCanvasMarkdownImageMIME(*bytes);
  if (detected.empty()) return Fail("仅支持 PNG、JPG、JPEG、WEBP、GIF 图片");
  // An explicit type takes precedence over the one in a data URL.
  const std::string declared =
      canvasMarkdownImageMIME(firstNonEmptyString({request.mimeType, mimeFromDataURL(request.base64)}));
  // Only a recognised declaration can conflict with the content. An unknown or missing one becomes
  // "" and the detected type stands.
  if (!declared.empty() && declared != detected) return Fail("图片内容与声明的 MIME 类型不匹配");

  const std::string id = TrimSpace(prepared->id);
  canvasProjectLock projectLock(canvas_, id);
  // Held from the numbering through the commit, so two saves through this method cannot pick the
  // same number. The state lock is taken inside it for short stretches, never around it.
  projectLock.Lock();

  std::string ext = ".png";
  if (detected == "image/jpeg") ext = ".jpg";
  if (detected == "image/gif") ext = ".gif";
  if (detected == "image/webp") ext = ".webp";

  // The prepared record carries only a few fields and was read before the project's lock was held,
  // so the full record is fetched again.
  CanvasProject project;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    auto found = canvas_.projectByIDLocked(id);
    if (!found) return Fail(found.error());
    project = std::move(*found);
  }
  auto name = nextCanvasMarkdownAssetNameForProject(ext, project);
  if (!name) return Fail(name.error());
  std::string root = TrimSpace(project.rootPath);
  // Uses the same fallback as resolveCanvasProjectPathLocked, so the relative path resolved below
  // belongs to the root it is created under.
  if (root.empty()) {
    auto workspace = canvas_.directories().projectWorkspaceDir(project.id);
    if (!workspace) return Fail(workspace.error());
    root = *workspace;
  }
  if (auto made = MkdirAll(root, 0755); !made) return Fail(made.error());

  // Agents' background processes write without the project lock, so the name is taken by an
  // exclusive create; a name someone took meanwhile moves on to the next number.
  std::string imagePath;
  while (true) {
    imagePath = normalizeCanvasRelativePathMust("files/" + *name);
    auto resolved = canvas_.resolveCanvasProjectPathLocked(imagePath, project);
    if (!resolved) return Fail(resolved.error());
    auto created = createCanvasFileExclusiveBeneath(root, resolved->relativePath, *bytes, 0644);
    if (!created) return Fail(created.error());
    // False means that the name is taken: if img-00004.png appeared after the scan, the next round
    // tries img-00005.png.
    if (*created) break;
    name = nextCanvasMarkdownAssetName(*name, ext);
    if (!name) return Fail(name.error());
  }

  auto committed = canvas_.commitCanvasFilesystemMutation(id, kTool, nullptr);
  if (!committed) return Fail(committed.error());
  auto previewed = ensureCanvasProjectPreview(id);
  // A failed preview does not fail the save; the committed record's URL is used, and previewUrl is
  // left out of the JSON when that yields nothing. The reference stays valid because both results
  // live until the return.
  const CanvasProject& latest = previewed ? *previewed : *committed;

  CanvasMarkdownAssetSaveResult result;
  result.canvasId = project.id;
  result.path = imagePath;
  result.markdownPath = canvasMarkdownRelativeAssetPath(*document, imagePath);
  result.previewUrl = canvasProjectPreviewFileURL(latest.preview.url, imagePath);
  result.mimeType = detected;
  result.size = static_cast<int64_t>(bytes->size());
  result.originalName = TrimSpace(request.fileName);
  result.generatedName = *name;
  return result;
}

}  // namespace quarnel::canvas
