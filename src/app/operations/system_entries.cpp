// The system entries of installed apps: create, remove and refresh an app's launcher (a
// desktop entry with its launcher script and icon), the record of what was made
// (metadata.json in the entry's folder), and the state the app listing shows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/system/desktop_entries.h"
#include "app/system/system_entries.h"
#include "base/image.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/remove_tree.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "packages/installed_app.h"
#include "packages/manifest/rules.h"
#include "packages/package_manager.h"

namespace quarnel::app {

namespace {

using packages::InstalledApp;
using packages::SystemEntryState;

// Planning comes first: the app, the locale and the user's folders yield a plan that holds the
// paths and the state, and the rest works from it. Creation clears what an earlier run made,
// writes the launcher, the icon, the desktop entry and then the record, and undoes these if a step
// fails. A reported state is the plan overlaid with the record, then tested against the disk.
// Removal goes by the recorded location first and by computed candidates second, because the name
// or locale may have changed since the entry was made.
constexpr int kIconSide = 512;
constexpr size_t kSVGOutputLimit = 64u << 20;
// Both limits are 64 * 2^20 = 67,108,864 bytes: one bounds what the SVG converter may return, the
// other what is handed to the decoder.
constexpr size_t kIconFileLimit = 64u << 20;

Result<systemEntryPlaces> userPlaces() {
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  auto apps = userApplicationsDir();
  if (!apps) return Fail(apps.error());
  return systemEntryPlaces{*home, *apps};
}

// A blank path counts as absent. lstat looks at the link itself, so a symlink whose target is gone
// still counts as present and can be removed.
bool pathExists(const std::string& p) {
  struct stat st {};
  return !TrimSpace(p).empty() && ::lstat(p.c_str(), &st) == 0;
}

// The record of what was made; nullopt when there is none.
struct entryMetadata {
  // An empty field means that the record had no such key or that its value was not a string;
  // mergeState then keeps the planned value.
  std::string appId, platform, kind, displayName, location, updatedAt;
};

// Callers rely on three distinct results: nullopt for no file, a record, or an error for a file
// that exists but cannot be read or parsed. Treating the last as "none" would make removal forget
// the recorded location.
Result<std::optional<entryMetadata>> readMetadata(const std::string& file) {
  auto text = ReadFile(file);
  if (!text) {
    struct stat st {};
    // Absence is decided by a separate lstat, not by the read error. A dangling link at this path
    // therefore counts as a failure, not as a missing record.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return std::optional<entryMetadata>();
    return Fail(text.error());
  }
  auto j = ParseJSON(*text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal into system entry metadata");
  auto str = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return std::optional<entryMetadata>(
      entryMetadata{str("appId"), str("platform"), str("kind"), str("displayName"), str("location"), str("updatedAt")});
}

// Written whole or not at all: a crash never leaves a half file that blocks create and remove.
Status writeMetadata(const systemEntryPlan& plan) {
  if (auto st = MkdirAll(plan.entryDir, 0755); !st) return st;
  ordered_json j = ordered_json::object();
  j["appId"] = plan.state.appId;
  j["platform"] = plan.state.platform;
  j["kind"] = plan.state.kind;
  j["displayName"] = plan.state.displayName;
  j["location"] = plan.state.location;
  j["updatedAt"] = FormatRFC3339(std::chrono::system_clock::now());
  return WriteFileAtomic(plan.metadataPath, j.dump(2) + "\n", 0644);
}

// The plan's state with what the metadata records.
SystemEntryState mergeState(const systemEntryPlan& plan, Error* err) {
  // Recorded values win over planned ones. If an entry was made at one location and the app's name
  // now plans another, the state still points at the file that was written.
  SystemEntryState state = plan.state;
  auto meta = readMetadata(plan.metadataPath);
  if (!meta) {
    // The failure goes two ways: into lastError for callers that show it with the state, and into
    // err for callers that must fail on it. The planned state is still completed below.
    state.lastError = meta.error().text();
    if (err) *err = meta.error();
  } else if (*meta) {
    const entryMetadata& m = **meta;
    if (!TrimSpace(m.platform).empty()) state.platform = TrimSpace(m.platform);
    if (!TrimSpace(m.kind).empty()) state.kind = TrimSpace(m.kind);
    if (!TrimSpace(m.displayName).empty()) state.displayName = TrimSpace(m.displayName);
    if (!m.location.empty()) state.location = m.location;
  }
  // Tested only after the recorded location has replaced the planned one. A record whose desktop
  // entry was deleted by hand thus gives exists = false.
  state.exists = pathExists(state.location);
  return state;
}

Status removeEntryPath(const std::string& p) {
  // A missing file counts as success, so a removal can be repeated. unlink drops a symlink itself
  // and leaves its target alone.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", p, errno));
  return Ok();
}

// The program's own icon: a rounded square in the program's blue with a lighter ring.
const std::string& ownIconPNG() {
  // Drawn and encoded once, on the first call; the static keeps the returned reference valid
  // afterwards. If encoding fails the string stays empty, which systemEntryIcon tests for.
  static const std::string png = [] {
    image::Image img;
    img.width = img.height = 1024;
    // Zero fill leaves every pixel transparent, so the ones skipped below as outside the shape
    // need no write.
    img.rgba.assign(static_cast<size_t>(1024) * 1024 * 4, 0);
    const double r = 180, c = 512;
    for (int y = 0; y < 1024; ++y) {
      for (int x = 0; x < 1024; ++x) {
        // Measures how far the pixel centre lies beyond an inner square of half-width 512 - 64 -
        // 180 = 268; within 180 of it is inside. On the middle row x = 64 gives 447.5 - 268 =
        // 179.5 and is painted, while x = 63 gives 180.5 and is skipped, which leaves a 64-pixel
        // margin.
        const double dx = std::max(0.0, std::abs(x + 0.5 - c) - (c - 64 - r));
        const double dy = std::max(0.0, std::abs(y + 0.5 - c) - (c - 64 - r));
        if (dx * dx + dy * dy > r * r) continue;
        const double ring = std::hypot(x + 0.5 - c, y + 0.5 - c);
        // The ring lies between radii 250 and 330 from the centre, so it is about 80 pixels wide.
        const bool light = ring > 250 && ring < 330;
        uint8_t* px = &img.rgba[(static_cast<size_t>(y) * 1024 + x) * 4];
        px[0] = light ? 0xe8 : 0x2b;
        px[1] = light ? 0xf0 : 0x6c;
        px[2] = light ? 0xfe : 0xb0;
        px[3] = 0xff;
      }
    }
    auto encoded = image::EncodePNG(img);
    return encoded ? *encoded : std::string();
  }();
  return png;
}

// The app's icon file inside its folder; refused for an empty, absolute or escaping path.
Result<std::string> resolveInstalledAppAssetPath(const std::string& rel, const InstalledApp& app) {
  // Cleaning comes before the prefix tests so that inner dots are folded first: "a/../logo.png"
  // becomes "logo.png" and passes, "a/../../x" becomes "../x" and is refused. A name that merely
  // begins with two dots is refused as well.
  const std::string clean = path::Clean(TrimSpace(rel));
  if (clean == "." || HasPrefix(clean, "..") || HasPrefix(clean, "/")) {
    return Fail(fmt::format("应用图标路径无效: {}", clean));
  }
  auto root = path::Abs(app.path);
  if (!root) return Fail(root.error());
  const std::string full = path::Join({*root, clean});
  // The slash after the root matters: without it "/apps/foobar" would count as inside "/apps/foo".
  if (full != *root && !HasPrefix(full, *root + "/")) return Fail(fmt::format("应用图标路径越界: {}", clean));
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return Fail(Error::System("stat", full, errno));
  return full;
}

Result<image::Image> loadImageFromFile(const std::string& file) {
  const std::string base = path::Base(file);
  const size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  // The cast to unsigned char is required, since tolower is undefined for the negative values that
  // bytes of a non-ASCII name can have.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == ".svg") {
    ProcessOptions o;
    o.program = "rsvg-convert";
    // No output file is named, so the PNG arrives on standard output. The "--" keeps a file name
    // that starts with a dash from being read as an option. The width of 1024 is twice the final
    // side, so the later scaling shrinks the picture.
    o.args = {"--width", "1024", "--keep-aspect-ratio", "--", file};
    o.error_output = ErrorOutputMode::kSeparate;
    o.output_limit = kSVGOutputLimit;
    o.timeout = std::chrono::seconds(10);
    auto run = RunProcess(o);
    if (!run) return Fail(fmt::format("SVG 转 PNG 失败: {}", run.error().text()));
    // Truncation is checked even when the converter succeeded, because a PNG cut off at the limit
    // is incomplete.
    if (!run->status() || run->output_truncated) {
      std::string why = TrimSpace(run->error_output);
      if (why.empty()) why = run->output_truncated ? "output too large" : run->status().error().text();
      return Fail(fmt::format("SVG 转 PNG 失败: {}", why));
    }
    return image::Decode(run->output);
  }
  auto bytes = ReadFile(file);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > kIconFileLimit) return Fail("image: file too large");
  return ext == ".webp" ? image::DecodeAs(*bytes, "webp") : image::Decode(*bytes);
}

// Takes the Result itself so that a load or decode can be passed in directly; its error is handed
// on unchanged.
Result<std::string> renderIcon(Result<image::Image> img) {
  if (!img) return Fail(img.error());
  auto square = image::ScaleSquare(*img, kIconSide);
  if (!square) return Fail(square.error());
  return image::EncodePNG(*square);
}

// The entry's icon: the app's own, else the program's.
Result<std::string> systemEntryIcon(const InstalledApp& app) {
  std::optional<std::string> file;
  if (!TrimSpace(app.icon).empty()) {
    // A path that does not resolve is not an error here: the file stays unset and the program's
    // icon is used.
    if (auto found = resolveInstalledAppAssetPath(app.icon, app)) file = *found;
  }
  const std::string& own = ownIconPNG();
  if (!file) {
    if (own.empty()) return Fail("缺少宿主默认图标");
    return renderIcon(image::Decode(own));
  }
  auto rendered = renderIcon(loadImageFromFile(*file));
  // The app's icon error is returned as it is when there is no fallback to try. Otherwise a bad
  // image file does not stop the creation of the entry, and an error that names both causes
  // appears only if the fallback fails too.
  if (rendered || own.empty()) return rendered;
  auto fallback = renderIcon(image::Decode(own));
  if (!fallback) {
    return Fail(Error::Wrap(fmt::format("应用图标生成失败({})，宿主图标回退也失败: ", rendered.error().text()),
                            fallback.error()));
  }
  return fallback;
}

}  // namespace

Result<std::string> App::systemEntryHostBinary() {
  // A configured executablePath_ takes precedence over the running process's own link.
  if (executablePath_) return executablePath_();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return Fail(Error::System("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

// Has no error result: a failed plan becomes a record of kind "unsupported" with the reason in
// lastError, and an unreadable record also ends up in lastError. Without an engine the plan is
// still tried, with an empty base folder.
json App::systemEntryForApp(const InstalledApp& installed) {
  std::string base;
  if (auto eng = requireEngine()) base = (*eng)->BaseDir;
  auto places = userPlaces();
  Result<systemEntryPlan> plan = places ? buildSystemEntryPlanForPlatformWithLocale(kSystemEntryPlatform, *places, base,
                                                                                    currentLocale(), installed)
                                        : Result<systemEntryPlan>(Fail(places.error()));
  if (!plan) {
    SystemEntryState s{installed.appId, kSystemEntryPlatform, "unsupported", false, "", "", plan.error().text()};
    return json(packages::RecordToJSON(s));
  }
  return json(packages::RecordToJSON(mergeState(*plan, nullptr)));
}

// Pass null for installed when the app no longer loads; then only the recorded location can be
// tried.
Status App::removeSystemEntryArtifacts(std::string_view appID, const InstalledApp* installed) {
  const std::string id = TrimSpace(appID);
  // The id becomes a folder name whose whole tree is deleted below, so it is validated before any
  // path is built.
  if (!packages::IsValidAppID(id)) return Fail(fmt::format("appId 无效: {}", id));
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto places = userPlaces();
  if (!places) return Fail(places.error());
  const std::string entryDir = path::Join({(*eng)->BaseDir, "system_entries", id});
  auto meta = readMetadata(path::Join({entryDir, "metadata.json"}));
  // Stops before anything is deleted, since the record may be the only pointer to an entry made
  // under an older name.
  if (!meta) return Fail(meta.error());
  std::vector<std::string> tried;
  if (*meta && !(*meta)->location.empty()) tried.push_back((*meta)->location);
  if (installed != nullptr) {
    for (auto& loc : systemEntryCandidateLocations(kSystemEntryPlatform, *places, currentLocale(), *installed)) {
      tried.push_back(std::move(loc));
    }
  }
  std::vector<std::string> done;
  bool removed = false;
  for (const auto& p : tried) {
    // A computed candidate often equals the recorded location; each distinct path is handled once.
    if (std::find(done.begin(), done.end(), p) != done.end()) continue;
    done.push_back(p);
    // The recorded location is text from a file and could name any path, so only paths recognised
    // as managed entries are unlinked.
    if (!isManagedSystemEntryPath(p, *places)) continue;
    if (auto st = removeEntryPath(p); !st) return st;
    removed = true;
  }
  // The record goes last. If unlinking an entry fails, the early return above leaves the metadata
  // in place and a retry still knows the location.
  if (auto st = RemoveTreePath(entryDir); !st) return st;
  if (removed) refreshDesktopDatabase(places->applications);
  return Ok();
}

// Best effort: without the tool nothing happens, and no failure reaches the caller. The call can
// block for up to 30 seconds.
void App::refreshDesktopDatabase(const std::string& applications) {
  auto tool = LookPath("update-desktop-database");
  if (!tool) return;
  ProcessOptions o;
  o.program = *tool;
  o.args = {"-q", applications};
  o.error_output = ErrorOutputMode::kDiscard;
  o.timeout = std::chrono::seconds(30);
  (void)RunProcessOutput(o);  // the menus catch up on their own when it fails
}

Result<json> App::AppsCreateSystemEntry(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string id = TrimSpace(appID);
  auto installed = (*eng)->Packages->Load(id);
  if (!installed) return Fail(installed.error());
  auto places = userPlaces();
  if (!places) return Fail(places.error());
  auto plan = buildSystemEntryPlanForPlatformWithLocale(kSystemEntryPlatform, *places, (*eng)->BaseDir,
                                                        currentLocale(), *installed);
  // Loading and planning come before the removal, so an app that cannot be planned keeps the entry
  // it has.
  if (!plan) return Fail(plan.error());
  // Old artifacts are removed rather than overwritten because the new location may differ from the
  // old one. From here on a failure leaves the app without an entry.
  if (auto st = removeSystemEntryArtifacts(id, &*installed); !st) return Fail(st.error());

  // Errors of the clean-up are dropped so that the caller sees the one that caused it. It also
  // works after an early failure, when some of the files do not exist yet.
  auto undo = [&] {
    if (isManagedSystemEntryPath(plan->state.location, *places)) (void)removeEntryPath(plan->state.location);
    (void)RemoveTreePath(plan->entryDir);
  };
  auto failed = [&](const Error& e) {
    undo();
    return Fail(Error::Wrap("创建应用入口失败: ", e));
  };
  if (auto st = MkdirAll(plan->entryDir, 0755); !st) return failed(st.error());
  auto host = systemEntryHostBinary();
  if (!host) return failed(host.error());
  // Executable mode, because the desktop entry is built around this script's path.
  if (auto st = WriteFileAtomic(plan->launcherPath, systemEntryLauncherScript(*host, id), 0755); !st) {
    return failed(st.error());
  }
  auto icon = systemEntryIcon(*installed);
  if (!icon) return failed(icon.error());
  if (auto st = WriteFileAtomic(plan->iconPath, *icon, 0644); !st) return failed(st.error());
  auto entry = systemEntryDesktopEntry(plan->state.displayName, plan->launcherPath, plan->iconPath, id);
  if (!entry) return failed(entry.error());
  if (auto st = MkdirAll(places->applications, 0755); !st) return failed(st.error());
  // Written after the launcher and the icon, so the menu does not find an entry that points at
  // files not yet there.
  if (auto st = WriteFileAtomic(plan->state.location, *entry, 0644); !st) return failed(st.error());
  // A failed record undoes the entry too; otherwise an entry would remain whose location is
  // written nowhere.
  if (auto st = writeMetadata(*plan); !st) return failed(st.error());
  refreshDesktopDatabase(places->applications);
  return systemEntryForApp(*installed);
}

Result<json> App::AppsRemoveSystemEntry(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string id = TrimSpace(appID);
  if (!packages::IsValidAppID(id)) return Fail(fmt::format("appId 无效: {}", id));
  auto installed = (*eng)->Packages->Load(id);
  // A failed load is passed on as null instead of being returned, so leftovers of an uninstalled
  // app can still be removed.
  if (auto st = removeSystemEntryArtifacts(id, installed ? &*installed : nullptr); !st) return Fail(st.error());
  if (installed) return systemEntryForApp(*installed);
  auto state = AppsRefreshSystemEntryState(id);
  json out = state ? *state : json{{"appId", id}, {"platform", kSystemEntryPlatform}, {"kind", "unsupported"}};
  // Set after either source of the record, so the reply to a successful removal says the entry is
  // gone.
  out["exists"] = false;
  return out;
}

Result<json> App::AppsRefreshSystemEntryState(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string id = TrimSpace(appID);
  if (!packages::IsValidAppID(id)) return Fail(fmt::format("appId 无效: {}", id));
  if (auto installed = (*eng)->Packages->Load(id)) {
    // The state of an installed app: its planning or metadata failure is returned.
    auto places = userPlaces();
    if (!places) return Fail(places.error());
    auto plan = buildSystemEntryPlanForPlatformWithLocale(kSystemEntryPlatform, *places, (*eng)->BaseDir,
                                                          currentLocale(), *installed);
    if (!plan) return Fail(plan.error());
    Error err;
    SystemEntryState s = mergeState(*plan, &err);
    // mergeState sets err only when the record cannot be read, so an app without a record passes
    // with its planned state.
    if (!err.empty()) return Fail(err);
    return json(packages::RecordToJSON(s));
  }
  // An app that no longer loads: planned from its id alone.
  InstalledApp minimal;
  // The id doubles as the name because nothing else is known. If a record exists, mergeState
  // replaces the planned name and location, so an entry made under the real name is still found.
  minimal.appId = id;
  minimal.name = id;
  auto places = userPlaces();
  if (!places) return Fail(places.error());
  auto plan = buildSystemEntryPlanForPlatformWithLocale(kSystemEntryPlatform, *places, (*eng)->BaseDir, "", minimal);
  if (!plan) return Fail(plan.error());
  Error err;
  SystemEntryState s = mergeState(*plan, &err);
  if (!err.empty()) return Fail(err);
  return json(packages::RecordToJSON(s));
}

// The callbacks capture this, so the App must outlive the table's use of them.
void App::bindSystemEntryOperations(OperationTable& b) {
  bindOperation<std::string>(b, "AppsCreateSystemEntry", [this](const std::string& id) { return AppsCreateSystemEntry(id); });
  bindOperation<std::string>(b, "AppsRemoveSystemEntry", [this](const std::string& id) { return AppsRemoveSystemEntry(id); });
  bindOperation<std::string>(b, "AppsRefreshSystemEntryState",
                             [this](const std::string& id) { return AppsRefreshSystemEntryState(id); });
}

}  // namespace quarnel::app
