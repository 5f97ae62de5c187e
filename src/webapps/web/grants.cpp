/*
 * Decides whether the folders granted to a web app may be used. validateGrants first ties the
 * grants to the manifest by fingerprint, then either settles an unconfigured launch or passes each
 * declared directory's folder through validateGrantPath and compares it with those accepted
 * before. The path checks read the live file system, so a grant that passed once can fail later.
 * webBundlePath and writeWebJSON stand apart: one confines package paths, the other stores JSON
 * records.
 */
#include "webapps/web/grants.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/paths.h"
#include "packages/manifest/shared_service.h"
#include "packages/manifest/web.h"

namespace quarnel::webapps::web {

namespace {

// Folders of the system itself: granting one of them as a data folder makes no sense and
// would expose the machine. Their sub-folders may be granted.
const std::vector<std::string>& systemFolders() {
  static const std::vector<std::string> folders = {
      "/bin", "/boot", "/dev", "/etc", "/lib",  "/lib32", "/lib64", "/libx32", "/opt",
      "/proc", "/root", "/run", "/sbin", "/srv", "/sys",   "/usr",  "/var"};
  return folders;
}

// stat follows links, so a link to a directory counts; any stat failure reads as "not a
// directory".
bool isDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status validateGrantPath(const std::string& path, const std::string& baseDir) {
  // The explicit length 3 is needed: the literal starts with NUL and would otherwise give an empty
  // set that matches nothing.
  if (path.empty() || path[0] != '/' || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Fail("授权目录必须是有效的绝对路径");
  }
  // If "/data/a" has become a link to "/mnt/b", it resolves to "/mnt/b", differs from the grant
  // and is refused.
  auto resolved = path::EvalSymlinks(path);
  if (!resolved || path::Clean(*resolved) != path::Clean(path)) {
    return Fail("授权目录已失效或符号链接发生变化，请重新授权");
  }
  if (!isDirectory(path)) return Fail("授权的数据目录不存在");

  std::vector<std::string> candidates;
  auto offer = [&](const std::string& c) {
    if (c.empty()) return;
    candidates.push_back(c);
    // The resolved form is added beside the given one because the granted path is already resolved
    // and a linked base or home would not match it.
    if (auto r = path::EvalSymlinks(c)) candidates.push_back(*r);
  };
  offer(baseDir);
  if (auto home = UserHomeDir()) offer(*home);
  for (const auto& c : candidates) {
    // Asks whether the protected folder lies in the granted one: with home "/home/u", "/home" is
    // refused but "/home/u/data" passes.
    if (packages::webPathWithin(c, path)) {
      return Fail("请授权具体的数据子目录，不能授权系统根目录、Home 或 Quarnel 根目录");
    }
  }

  std::string base = baseDir;
  if (auto r = path::EvalSymlinks(baseDir)) base = *r;
  if (!base.empty() && packages::webPathWithin(path, base)) return Fail("不能将 Quarnel 内部目录授权为外部数据目录");

  const std::string clean = path::Clean(path);
  if (std::find(systemFolders().begin(), systemFolders().end(), clean) != systemFolders().end()) {
    return Fail("不能授权系统目录；请选择业务数据目录");
  }
  return Ok();
}

Status validateGrants(const std::string& fingerprint, const std::map<std::string, std::string>& grants,
                      bool unconfigured, const packages::Manifest& manifest, const std::string& baseDir) {
  const auto web = packages::webRuntimeSpec(manifest);
  if (!web) return Fail("该应用未声明 runtime.web");
  if (fingerprint != packages::WebPermissionsFingerprint(manifest)) return Fail("Web 应用权限尚未批准或已变更");

  // Both outcomes return here, so an unconfigured launch never reaches the per-directory checks.
  if (unconfigured) {
    const bool deferred = web->setup && web->setup->deferred;
    if (deferred && grants.empty() && web->network != "internet") {
      for (const auto& d : web->dataDirectories) {
        if (d.access != "read") return Fail("未设置的 Web 应用不得申请外部写入权限");
      }
      return Ok();
    }
    return Fail("未设置的 Web 应用不得访问外部数据或 Internet");
  }

  std::set<std::string> declared;
  std::vector<std::string> accepted;
  for (const auto& d : web->dataDirectories) {
    // Recorded before the optional skip, so an empty grant for an optional directory is not
    // reported as undeclared below.
    declared.insert(d.id);
    auto it = grants.find(d.id);
    if (it == grants.end() || it->second.empty()) {
      if (d.optional) continue;
      return Fail("尚未授权数据目录: " + d.label);
    }
    const std::string& folder = it->second;
    if (auto st = validateGrantPath(folder, baseDir); !st) return st;
    // Tested both ways because declaration order is arbitrary: "/data/a" and "/data/a/b" clash
    // whichever comes first.
    for (const auto& other : accepted) {
      if (packages::webPathWithin(folder, other) || packages::webPathWithin(other, folder)) {
        return Fail("数据授权目录不能重叠，请选择独立的具体子目录");
      }
    }
    accepted.push_back(folder);
  }
  for (const auto& [id, folder] : grants) {
    if (!declared.contains(id)) return Fail("未声明的数据目录授权: " + id);
  }
  return Ok();
}

Result<std::string> webBundlePath(const std::string& appDir, const std::string& rel) {
  auto joined = safeJoin(appDir, {rel.empty() ? std::string_view(".") : std::string_view(rel)});
  if (!joined) return Fail(joined.error());
  // The root is resolved too, since a resolved target could never match an app directory reached
  // through a link.
  auto root = path::EvalSymlinks(appDir);
  if (!root) return Fail(root.error());
  auto target = path::EvalSymlinks(*joined);
  if (!target) return Fail(target.error());
  if (!packages::webPathWithin(*target, *root)) return Fail("Web 应用路径通过符号链接跳出了应用包");
  return *target;
}

Status writeWebJSON(const std::string& path, const ordered_json& value) {
  if (auto st = MkdirAll(path::Dir(path), 0700); !st) return st;
  // Encoding comes before the write, so a value that cannot be encoded leaves the old file alone.
  auto data = TryEncodeJSON(value, 2);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(path, *data, 0600);
}

}  // namespace quarnel::webapps::web
