// The JSON setup import: the chosen file read and checked, its folders inferred by the
// manifest's rules or picked by hand, the private copy stored beneath the app's private data
// folder and the grants approved, and the private copy read back.
#include "webapps/web/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/dir_handle.h"
#include "base/ids.h"
#include "base/open_beneath.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/manifest/rules.h"
#include "packages/manifest/shared_service.h"
#include "packages/manifest/web.h"
#include "webapps/web/service_manager.h"

namespace quarnel::webapps::web {

namespace {

// Answered when a plan is null or its fingerprint no longer matches the manifest, so a plan made
// under other permissions is never applied.
constexpr const char* kSetupChanged = "设置已变更，请重新选择资料文件";
constexpr const char* kPrivateDirInvalid = "应用私有数据目录无效";
constexpr const char* kPrivateFileInvalid = "应用私有 JSON 文件缺失或无效";
constexpr const char* kInvalidKeyBundle = "所选文件不是有效的微信 Key JSON";

// An empty string passes, so the caller has to check the length itself.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Accepts a relative, slash-separated name. Only a whole ".." part is refused: "a/../b" fails
// while "a..b/c" passes.
bool validDatabaseName(std::string_view key) {
  if (key.empty() || key[0] == '/') return false;
  // The explicit length 5 keeps the NUL in the set; without it the literal would end there and CR
  // and LF would go unchecked.
  if (key.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos) return false;
  for (const auto& part : Split(key, "/")) {
    if (part == "..") return false;
  }
  return true;
}

// Reads at most limit+1 bytes; false on a read error.
bool readUpTo(int fd, size_t limit, std::string& out) {
  out.clear();
  char buf[65536];
  // The one byte beyond the limit lets the caller tell a file of exactly the limit from a longer
  // one without reading the rest.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A FIFO opened without blocking may have nothing yet: it is no regular file anyway.
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The pointer leads into `setup` and lasts only as long as that object; with duplicate ids the
// first rule wins.
const packages::WebSetupDirectorySpec* ruleFor(const packages::WebSetupSpec& setup, const std::string& id) {
  for (const auto& r : setup.directories) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

}  // namespace

// Gives out only the name and the folders; the file's contents and parsed metadata, which can hold
// keys, stay out of the result.
ordered_json WebSetupPlan::ToJSON() const {
  ordered_json j;
  j["filename"] = filename;
  ordered_json dirs = ordered_json::object();
  for (const auto& [id, folder] : directories) dirs[id] = folder;
  j["directories"] = std::move(dirs);
  return j;
}

// One bad entry rejects the whole bundle. Names starting with "_" are skipped unchecked and do not
// count, so an object holding nothing else fails with the "no keys" message.
Status validateWebWCDBKeyBundle(const json& object) {
  if (!object.is_object()) return Fail(kInvalidKeyBundle);
  int databases = 0;
  for (const auto& [key, value] : object.items()) {
    if (key.starts_with("_")) continue;
    if (!validDatabaseName(key) || !value.is_object()) return Fail(kInvalidKeyBundle);
    auto it = value.find("enc_key");
    if (it == value.end() || !it->is_string()) return Fail(kInvalidKeyBundle);
    const std::string& hex = it->get_ref<const std::string&>();
    // Two digits make a byte, so 32 to 256 digits stand for 16 to 128 bytes: 64 digits pass, 63
    // fail as odd and 30 as too short.
    if (hex.size() % 2 != 0 || hex.size() < 32 || hex.size() > 256 || !isHex(hex)) return Fail(kInvalidKeyBundle);
    ++databases;
  }
  if (databases == 0) return Fail("所选文件没有微信数据库密钥，请选择包含 enc_key 的 Key JSON");
  return Ok();
}

// Any format other than the key bundle only has to parse as a JSON object; its fields are first
// looked at when the folders are inferred.
Result<json> parseWebSetupContents(std::string_view contents, std::string_view format) {
  auto parsed = ParseJSON(contents);
  if (!parsed || !parsed->is_object()) return Fail("所选文件不是有效的 JSON 对象，请重新选择");
  if (format == "wcdb-key-bundle") {
    if (auto v = validateWebWCDBKeyBundle(*parsed); !v) return Fail(v.error());
  }
  return std::move(*parsed);
}

// The locale must match a key exactly, and a translation that is blank after trimming falls back
// to the label.
std::string WebSetupLabel(const std::string& label, const std::map<std::string, std::string>& translations,
                          std::string_view locale) {
  if (auto it = translations.find(std::string(locale)); it != translations.end()) {
    std::string t = TrimSpace(it->second);
    if (!t.empty()) return t;
  }
  return label;
}

Result<WebSetupPlan> WebServiceManager::PrepareJSONSetup(const std::string& path, const packages::Manifest& manifest) {
  if (auto st = packages::validateWebRuntime(manifest); !st) return Fail(st.error());
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup) return Fail("应用未声明 JSON 文件设置");
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. This is only an early answer:
  // readJSONSetup repeats the type check on the open descriptor.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("请选择普通 JSON 文件");
  // Without blocking: a name swapped for a FIFO meanwhile cannot hold the call up.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return Fail("无法读取所选 JSON 文件，请重新选择");
  return readJSONSetup(fd.get(), path::Base(path), manifest);
}

// Shared by a freshly chosen file and the saved private copy, so both meet the same rules. The
// descriptor stays the caller's to close, and reading starts at its current offset.
Result<WebSetupPlan> WebServiceManager::readJSONSetup(int fd, const std::string& name,
                                                      const packages::Manifest& manifest) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kWebSetupMaxBytes)) {
    return Fail("请选择不超过 4 MB 的 JSON 文件");
  }
  WebSetupPlan plan;
  // The size is checked again after reading, because the file can grow once fstat has returned.
  if (!readUpTo(fd, kWebSetupMaxBytes, plan.contents) || plan.contents.size() > kWebSetupMaxBytes) {
    return Fail("无法读取 JSON 文件或文件过大");
  }
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup) return Fail("应用未声明 JSON 文件设置");
  auto parsed = parseWebSetupContents(plan.contents, web->setup->format);
  if (!parsed) return Fail(parsed.error());
  plan.filename = name;
  // Ties the plan to the manifest as it is now; selecting a folder and approving both compare this
  // value first.
  plan.fingerprint = packages::WebPermissionsFingerprint(manifest);
  plan.metadata = std::move(*parsed);
  // Has to follow the metadata assignment, since the rules read their start paths from it. No
  // folder has been picked by hand yet, so the result is purely inferred.
  plan.directories = inferSetupDirectories(plan, manifest);
  return plan;
}

// Walks the rules in manifest order and keeps each folder that passes setupDirectoryPath. A rule
// that finds nothing is left out without an error, for the user to fill in by hand.
std::map<std::string, std::string> WebServiceManager::inferSetupDirectories(const WebSetupPlan& plan,
                                                                            const packages::Manifest& manifest) {
  std::map<std::string, std::string> out;
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup) return out;
  for (const auto& rule : web->setup->directories) {
    // A hand-picked folder replaces inference for its rule. If it no longer passes the check,
    // later rules cannot build on it, though the last loop still lists it and approval checks it
    // again.
    if (auto m = plan.manual.find(rule.id); m != plan.manual.end()) {
      if (auto folder = setupDirectoryPath(m->second, rule)) out[rule.id] = *folder;
      continue;
    }
    std::string start;
    if (!rule.jsonKey.empty()) {
      auto it = plan.metadata.find(rule.jsonKey);
      if (it == plan.metadata.end() || !it->is_string()) continue;
      start = it->get<std::string>();
    } else {
      // Only folders already found are visible here, so a rule must come after the one it derives
      // from.
      auto it = out.find(rule.fromDirectory);
      if (it == out.end()) continue;
      start = it->second;
    }
    if (!start.starts_with("/")) continue;
    // Links are resolved before climbing, so the parent levels count along the real path and not
    // along the link's.
    auto resolved = path::EvalSymlinks(start);
    if (!resolved) continue;
    std::string folder = *resolved;
    // With a start of /data/u/db/msg.db and two levels, the folder becomes /data/u/db, then
    // /data/u; a relativePath of "files" then gives /data/u/files.
    for (int64_t i = 0; i < rule.parentLevels; ++i) folder = path::Dir(folder);
    if (!rule.relativePath.empty()) folder = path::Join({folder, rule.relativePath});
    if (auto checked = setupDirectoryPath(folder, rule)) out[rule.id] = *checked;
  }
  // Adds picks for data directories that have no setup rule, which the loop above never visits.
  for (const auto& [id, folder] : plan.manual) {
    if (!out.contains(id)) out[id] = folder;
  }
  return out;
}

Result<std::string> WebServiceManager::setupDirectoryPath(const std::string& folder,
                                                          const packages::WebSetupDirectorySpec& rule) {
  if (folder.empty() || folder[0] != '/') return Fail("请选择资料所在的文件夹");
  auto resolved = path::EvalSymlinks(folder);
  if (!resolved) return Fail("资料文件夹不存在，请重新选择");
  // The check runs on the resolved path, and that same path is returned, so what gets stored is
  // what was checked and not a link to it.
  if (auto st = validateGrantPath(*resolved, baseDir_); !st) return Fail(st.error());
  for (const auto& required : rule.requiredPaths) {
    auto target = path::EvalSymlinks(path::Join({*resolved, required}));
    // A required entry has to exist and, with its links followed, still lie inside the folder; a
    // link leading elsewhere does not count.
    if (!target || !packages::webPathWithin(*target, *resolved)) {
      return Fail("所选文件夹中没有所需资料，请选择正确的账号文件夹");
    }
  }
  return *resolved;
}

Status WebServiceManager::SelectJSONSetupDirectory(WebSetupPlan* plan, const std::string& id,
                                                   const std::string& folder, const packages::Manifest& manifest) {
  if (plan == nullptr || plan->fingerprint != packages::WebPermissionsFingerprint(manifest)) return Fail(kSetupChanged);
  auto web = packages::webRuntimeSpec(manifest);
  bool declared = false;
  if (web) {
    for (const auto& d : web->dataDirectories) declared = declared || d.id == id;
  }
  if (!declared) return Fail("未声明的资料目录");
  // Stands in for a data directory without a setup rule: it names no required paths, so only the
  // general grant checks apply.
  packages::WebSetupDirectorySpec bare;
  bare.id = id;
  const packages::WebSetupDirectorySpec* rule = web->setup ? ruleFor(*web->setup, id) : nullptr;
  auto resolved = setupDirectoryPath(folder, rule != nullptr ? *rule : bare);
  // A refused folder returns before the plan is touched, so the earlier picks and folders stay as
  // they were.
  if (!resolved) return Fail(resolved.error());
  plan->manual[id] = *resolved;
  // The whole inference runs again because other rules may derive their folders from this one.
  plan->directories = inferSetupDirectories(*plan, manifest);
  return Ok();
}

Status WebServiceManager::ApproveJSONSetup(const WebSetupPlan* plan, const packages::Manifest& manifest) {
  if (plan == nullptr || plan->fingerprint != packages::WebPermissionsFingerprint(manifest)) return Fail(kSetupChanged);
  // The grants and the rules below are checked before anything is written, so a refused plan
  // leaves the disk unchanged.
  if (auto st = validateGrants(plan->fingerprint, plan->directories, false, manifest, baseDir_); !st) return st;
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup) return Fail("应用未声明 JSON 文件设置");
  for (const auto& rule : web->setup->directories) {
    auto it = plan->directories.find(rule.id);
    if (it == plan->directories.end()) continue;
    // Folders can be moved or emptied between the proposal and the approval, so required paths are
    // looked up once more.
    if (auto checked = setupDirectoryPath(it->second, rule); !checked) return Fail(checked.error());
  }

  auto root = setupPrivateRoot(manifest.appId, true);
  if (!root) return Fail(root.error());
  const std::string privatePath = path::Clean(web->setup->privatePath);
  // "conf/keys.json" splits into the folder "conf" and the target "keys.json"; a bare "keys.json"
  // gives ".", meaning the private root itself.
  const std::string dirRel = path::Dir(privatePath);
  // Made beneath the private folder, then opened again without following any link: the copy
  // goes where readSavedJSONSetup will look for it, or nowhere.
  auto made = OpenFolderBeneath(root->get(), dirRel == "." ? "" : dirRel, true, 0700, privatePath);
  if (!made) return Fail("无法创建应用私有设置目录");
  UniqueFD folder(dirRel == "." ? made->release()
                                : openBeneathNoLinks(root->get(), dirRel, O_RDONLY | O_DIRECTORY | O_NOCTTY));
  if (!folder.ok()) return Fail("无法创建应用私有设置目录");

  auto random = RandomBytes(16);
  if (!random) return Fail(random.error());
  // The temporary file sits in the target's own folder, so the rename stays on one file system and
  // replaces an old copy in one step. The 32 random hex digits keep parallel saves apart.
  const std::string temp = ".setup-" + HexEncode(*random);
  const std::string target = path::Base(privatePath);
  auto save = [&]() -> bool {
    UniqueFD out(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return false;
    std::string_view rest = plan->contents;
    while (!rest.empty()) {
      ssize_t n = ::write(out.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A short write just continues with the rest; a write of zero bytes counts as failure, or
      // the loop might never end.
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Flushed before the rename, so the final name is not given to data that has yet to reach the
    // disk.
    if (::fsync(out.get()) != 0) return false;
    // release() hands the descriptor over, so its destructor does not close it a second time, and
    // an error reported by close still fails the save.
    if (::close(out.release()) != 0) return false;
    return ::renameat(folder.get(), temp.c_str(), folder.get(), target.c_str()) == 0;
  };
  const bool saved = save();
  (void)::unlinkat(folder.get(), temp.c_str(), 0);  // gone after a rename; left over after a failure
  if (!saved) return Fail("无法保存应用私有设置");
  // Grants come last: a profile of a setup app counts as approved only with a private copy that
  // reads back, and a failed save leaves the stored grants alone.
  return Approve(plan->directories, manifest);
}

Result<UniqueFD> WebServiceManager::setupPrivateRoot(const std::string& appID, bool create) {
  // The id becomes a path component below, so it is checked before any path is built from it.
  if (!packages::IsValidAppID(appID)) return Fail("无效的 appId");
  if (create) {
    if (auto st = MkdirAll(baseDir_, 0700); !st) return Fail(st.error());
  }
  UniqueFD base(::open(baseDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.ok()) return Fail(Error::System("open", baseDir_, errno));
  if (create) {
    // EEXIST does not say what is there; the open that follows refuses a link or anything that is
    // not a folder.
    if (::mkdirat(base.get(), "app_data", 0700) != 0 && errno != EEXIST) {
      return Fail(Error::System("mkdir", path::Join({baseDir_, "app_data"}), errno));
    }
    UniqueFD appData(openBeneathNoLinks(base.get(), "app_data", O_RDONLY | O_DIRECTORY));
    if (!appData.ok()) return Fail(kPrivateDirInvalid);
    if (::mkdirat(appData.get(), appID.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::System("mkdir", path::Join({baseDir_, "app_data", appID}), errno));
    }
  }
  auto realBase = path::EvalSymlinks(baseDir_);
  if (!realBase) return Fail(realBase.error());
  auto realPrivate = path::EvalSymlinks(path::Join({baseDir_, "app_data", appID}));
  // The base itself may be reached through a link, so real paths are compared: if /b leads to
  // /srv/q, the folder must resolve to /srv/q/app_data/<appId>. A link at either lower level
  // breaks the match.
  if (!realPrivate || path::Clean(*realPrivate) != path::Join({*realBase, "app_data", appID})) {
    return Fail(kPrivateDirInvalid);
  }
  // Callers work relative to this handle, so renaming the folder afterwards does not redirect
  // their reads and writes.
  UniqueFD dir(openBeneathNoLinks(base.get(), "app_data/" + appID, O_RDONLY | O_DIRECTORY));
  if (!dir.ok()) return Fail(kPrivateDirInvalid);
  return dir;
}

Result<WebSetupPlan> WebServiceManager::readSavedJSONSetup(const packages::Manifest& manifest) {
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup) return Fail("应用未声明 JSON 文件设置");
  auto root = setupPrivateRoot(manifest.appId, false);
  if (!root) return Fail(root.error());
  const std::string privatePath = path::Clean(web->setup->privatePath);
  UniqueFD fd(openBeneathNoLinks(root->get(), privatePath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    // A copy that is absent, or whose path runs through a link or a non-folder, is reported as an
    // invalid private file; other causes, such as denied access, keep their system error.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return Fail(kPrivateFileInvalid);
    return Fail(Error::System("open", path::Join({baseDir_, "app_data", manifest.appId, privatePath}), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kPrivateFileInvalid);
  // The plan returned has no hand-picked folders and carries the current manifest's fingerprint;
  // its directories are inferred afresh, not taken from the stored grants.
  return readJSONSetup(fd.get(), path::Base(privatePath), manifest);
}

}  // namespace quarnel::webapps::web
