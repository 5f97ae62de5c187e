#include "packages/package_manager.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::packages {

PackageManager::PackageManager(const std::string& baseDir)
    : appsDir_(path::Join({baseDir, "apps"})), installedDir_(path::Join({baseDir, "installed"})) {}

namespace {

// Reads an optional member of the expected JSON type; a member of another type (null aside)
// is a format error naming the member.
template <class T>
Status readMember(const json& obj, const char* key, const std::string& where, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return Fail(fmt::format("app.json 格式错误: {}{} 类型不正确", where, key));
  }
  return Ok();
}

Result<CommandSpec> parseCommand(const json& v, const std::string& id) {
  std::string where = "commands." + id + ".";
  if (!v.is_object()) return Fail(fmt::format("app.json 格式错误: commands.{} 必须是对象", id));
  CommandSpec c;
  for (auto st : {readMember(v, "executable", where, c.executable),
                  readMember(v, "baseArgs", where, c.baseArgs),
                  readMember(v, "workingDir", where, c.workingDir),
                  readMember(v, "allowedFlags", where, c.allowedFlags),
                  readMember(v, "inputMode", where, c.inputMode)}) {
    if (!st) return Fail(st.error());
  }
  if (TrimSpace(c.executable).empty()) {
    return Fail(fmt::format("app.json 校验失败: commands.{}.executable 不能为空", id));
  }
  for (const auto& a : c.baseArgs) {
    if (a.find('\0') != std::string::npos) {
      return Fail(fmt::format("app.json 校验失败: commands.{}.baseArgs 含有 NUL 字符", id));
    }
  }
  return c;
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& root = *parsed;
  if (!root.is_object()) return Fail("app.json 格式错误: 顶层必须是对象");
  Manifest m;
  if (auto st = readMember(root, "name", "", m.name); !st) return Fail(st.error());
  if (auto st = readMember(root, "nameI18n", "", m.nameI18n); !st) return Fail(st.error());
  if (auto st = readMember(root, "entry", "", m.entry); !st) return Fail(st.error());
  // A remote website consists of its manifest alone.
  if (auto rt = root.find("runtime"); m.entry.empty() && rt != root.end() && rt->is_object()) {
    if (auto rw = rt->find("remoteWeb"); rw != rt->end() && !rw->is_null()) m.entry = "app.json";
  }
  if (m.entry.find("..") != std::string::npos || m.entry.starts_with("/")) {
    return Fail("entry 必须是应用包内的相对路径");
  }
  if (auto it = root.find("commands"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("app.json 格式错误: commands 必须是对象");
    for (const auto& [id, v] : it->items()) {
      auto c = parseCommand(v, id);
      if (!c) return Fail(c.error());
      m.commands.emplace(id, std::move(*c));
    }
  }
  if (auto it = root.find("runtime"); it != root.end() && it->is_object()) {
    if (auto rq = it->find("requirements"); rq != it->end() && !rq->is_null()) {
      if (!rq->is_array()) return Fail("app.json 格式错误: runtime.requirements 必须是数组");
      for (const auto& r : *rq) {
        if (!r.is_object()) return Fail("app.json 格式错误: runtime.requirements 的元素必须是对象");
        RuntimeRequirement req;
        if (auto st = readMember(r, "id", "runtime.requirements.", req.id); !st) return Fail(st.error());
        if (auto st = readMember(r, "optional", "runtime.requirements.", req.optional); !st) {
          return Fail(st.error());
        }
        m.runtimeRequirements.push_back(std::move(req));
      }
    }
  }
  if (auto it = root.find("environment"); it != root.end() && it->is_object()) {
    EnvironmentSpec env;
    if (auto deps = it->find("dependencies"); deps != it->end() && !deps->is_null()) {
      if (!deps->is_array()) return Fail("app.json 格式错误: environment.dependencies 必须是数组");
      for (const auto& d : *deps) {
        if (!d.is_object()) {
          return Fail("app.json 格式错误: environment.dependencies 的元素必须是对象");
        }
        EnvironmentDependencySpec dep;
        const std::string where = "environment.dependencies.";
        for (auto st : {readMember(d, "id", where, dep.id), readMember(d, "label", where, dep.label),
                        readMember(d, "color", where, dep.color), readMember(d, "name", where, dep.name),
                        readMember(d, "desc", where, dep.desc),
                        readMember(d, "isSystem", where, dep.isSystem),
                        readMember(d, "cmd", where, dep.cmd),
                        readMember(d, "checkScript", where, dep.checkScript),
                        readMember(d, "packages", where, dep.packages)}) {
          if (!st) return Fail(st.error());
        }
        env.dependencies.push_back(std::move(dep));
      }
    }
    m.environment = std::move(env);
  }
  return m;
}

Result<Manifest> PackageManager::LoadManifest(const std::string& appId) const {
  auto dir = safeJoin(appsDir_, {appId});
  if (!dir) return Fail(dir.error());
  auto text = ReadFile(path::Join({*dir, "app.json"}));
  if (!text) return Fail(text.error());
  return ParseManifest(*text);
}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir) {
  return std::make_unique<PackageManager>(baseDir);
}

namespace {

bool isAppIDLead(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAppIDChar(char c) { return isAppIDLead(c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

bool IsValidAppID(std::string_view id) {
  // The same rule as ^[a-z0-9][a-z0-9-_.]{1,63}$ on the trimmed text; every accepted
  // character is one byte, so the length bound counts bytes.
  std::string s = TrimSpace(id);
  if (s.size() < 2 || s.size() > 64) return false;
  if (!isAppIDLead(s.front())) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!isAppIDChar(s[i])) return false;
  }
  return true;
}

}  // namespace quarnel::packages
