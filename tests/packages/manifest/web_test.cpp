/*
 * Checks the rules for a manifest's web backend, how a native executable is chosen for a platform,
 * and the web permissions fingerprint. The rule tests share one path: a table case edits a fresh
 * sample, webRuleError encodes, decodes and validates it, and the whole message is compared, an
 * empty string standing for success. The fingerprint test writes the same manifest text to disk,
 * lets a Python script hash it by its own field table, and expects the C++ digest to match.
 */
#include "packages/manifest/web.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/host_platform.h"
#include "base/process.h"
#include "base/strings.h"
#include "fixtures.h"
#include "packages/manifest/codec.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using testing::parseError;
using testing::webApp;

// validateWebRuntime's message for the web app after the edit ("" when it holds).
std::string webRuleError(const std::function<void(json&)>& edit) {
  // Each call takes a new sample, so edits cannot leak between cases. The JSON goes through its
  // text form and DecodeManifest, and the prefix below keeps a decoding failure apart from a rule
  // message.
  json j = webApp();
  edit(j);
  auto m = DecodeManifest(j.dump());
  if (!m) return "decode: " + m.error().text();
  auto st = validateWebRuntime(*m);
  return st ? "" : st.error().text();
}

// Returns a reference into j, so writes through it change the caller's document. operator[] adds a
// missing key, which lets an edit set a field the sample does not have.
json& web(json& j) { return j["runtime"]["web"]; }

// Derives each executable from its pair so that it lies in the folder the placement rule asks for:
// darwin and amd64 give backend/darwin-amd64/server. A case can then break another rule without
// also failing on the path.
json nativeTargets(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (const auto& [os, arch] : pairs) {
    out.push_back({{"os", os}, {"arch", arch}, {"executable", "backend/" + os + "-" + arch + "/server"}});
  }
  return out;
}

json platforms(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (const auto& [os, arch] : pairs) out.push_back({{"os", os}, {"arch", arch}});
  return out;
}

// Switches the web app to native targets for the pairs, listing the given platforms.
void useNative(json& j, json targets, json platformList) {
  // A default executable beside native targets is itself an error, as a case below shows by
  // putting one back, so the sample's own command has to go for a native case to pass.
  web(j).erase("executable");
  web(j).erase("args");
  web(j)["nativeTargets"] = std::move(targets);
  j["platforms"] = std::move(platformList);
}

TEST(WebRuntimeRules, VersionsAndSharedService) {
  const std::string session = "受控启动及共享服务需要 Quarnel >= 1.8.0";
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"1.7.9 is enough", [](json& j) { j["minQuarnelVersion"] = "1.7.9"; }, ""},
      {"no minimum", [](json& j) { j.erase("minQuarnelVersion"); }, "runtime.web 需要 minQuarnelVersion >= 1.7.9"},
      {"session needs 1.8.0", [](json& j) { j["minQuarnelVersion"] = "1.7.9"; web(j)["requireHostSession"] = true; },
       session},
      {"session with 1.8.0", [](json& j) { web(j)["requireHostSession"] = true; }, ""},
      {"shared service needs 1.8.0",
       [](json& j) {
         // This service has no internet access declared either, yet the version message is
         // expected. The same service with the sample's own version gives the internet message, so
         // the table also fixes which failure is reported first.
         j["minQuarnelVersion"] = "1.7.9";
         web(j)["sharedService"] = {{"url", "https://s.example.com/"}, {"actions", {"a"}}};
       },
       session},
      {"shared service url",
       [](json& j) { web(j)["sharedService"] = {{"url", "https://s.example.com/x"}, {"actions", {"a"}}}; },
       "共享服务必须是明确的 HTTPS 目录入口"},
      {"shared service needs internet",
       [](json& j) { web(j)["sharedService"] = {{"url", "https://s.example.com/"}, {"actions", {"a"}}}; },
       "共享服务需要声明 Internet 权限"},
      {"shared service with internet",
       [](json& j) {
         web(j)["sharedService"] = {{"url", "https://s.example.com/"}, {"actions", {"a"}}};
         web(j)["network"] = "internet";
         j["permissions"] = {"web.network"};
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webRuleError(c.edit), c.want) << c.name;
}

// Covers the targets, the platforms that must pair with them one to one, the executable paths, and
// settings that may not stand beside native targets. Where an input breaks two rules, the expected
// message fixes which one is reported.
TEST(WebRuntimeRules, NativeTargets) {
  const std::string unsupported = "nativeTargets 的系统与架构必须支持且唯一";
  const std::string placement = "nativeTargets.executable 必须位于对应的 backend/<os>-<arch>/ 目录";
  // Builds an edit for one executable path while target and platform stay matched, so the path
  // alone decides the result. The inner lambda copies path, since it runs after exe has returned.
  auto exe = [](std::string path) {
    return [path](json& j) {
      useNative(j, nativeTargets({{"darwin", "amd64"}}), platforms({{"darwin", "amd64"}}));
      web(j)["nativeTargets"][0]["executable"] = path;
    };
  };
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;
  };
  // The placement cases judge a path by where it leads and not just by its prefix:
  // backend/darwin-amd64/../x begins with the right folder but resolves to backend/x, and
  // backend/darwin-amd64/ names no file. The first case lists its platforms in the reverse order
  // of the targets, so pairing goes by value and not by position.
  const std::vector<Case> cases = {
      {"two targets, two platforms",
       [](json& j) {
         useNative(j, nativeTargets({{"darwin", "amd64"}, {"windows", "amd64"}}),
                   platforms({{"windows", "amd64"}, {"darwin", "amd64"}}));
       },
       ""},
      {"a third platform",
       [](json& j) {
         useNative(j, nativeTargets({{"darwin", "amd64"}, {"windows", "amd64"}}),
                   platforms({{"darwin", "amd64"}, {"windows", "amd64"}, {"*", "*"}}));
       },
       "platforms 必须与 nativeTargets 一一对应"},
      {"a platform twice",
       [](json& j) {
         // Both lists have two entries, so a comparison of sizes would not notice anything. The
         // second darwin/amd64 has no target left to pair with, and windows/amd64 stays without a
         // platform.
         useNative(j, nativeTargets({{"darwin", "amd64"}, {"windows", "amd64"}}),
                   platforms({{"darwin", "amd64"}, {"darwin", "amd64"}}));
       },
       "platforms 包含没有原生产物的平台"},
      {"wildcard platform matches no target",
       [](json& j) { useNative(j, nativeTargets({{"darwin", "amd64"}}), platforms({{"*", ""}})); },
       "platforms 包含没有原生产物的平台"},
      {"linux/arm64 is not a native platform",
       [](json& j) { useNative(j, nativeTargets({{"linux", "arm64"}}), platforms({{"linux", "arm64"}})); }, unsupported},
      {"letter case counts",
       [](json& j) { useNative(j, nativeTargets({{"Darwin", "amd64"}}), platforms({{"Darwin", "amd64"}})); },
       unsupported},
      {"a pair twice",
       [](json& j) {
         // The two lists agree with each other here, repeats included, so the refusal comes from
         // the uniqueness of the targets themselves.
         useNative(j, nativeTargets({{"darwin", "amd64"}, {"darwin", "amd64"}}),
                   platforms({{"darwin", "amd64"}, {"darwin", "amd64"}}));
       },
       unsupported},
      {"folder only", exe("backend/darwin-amd64/"), placement},
      {"another platform's folder", exe("backend/darwin-arm64/server"), placement},
      {"climbing out", exe("backend/darwin-amd64/../x"), placement},
      {"leaving the package", exe("../backend/darwin-amd64/x"), "runtime.web.nativeTargets.executable 不能跳出应用包目录"},
      {"colon", exe("backend/darwin-amd64/a:b"), placement},
      {"nested", exe("backend/darwin-amd64/bin/server"), ""},
      {"with a default executable",
       [](json& j) {
         // useNative has to run first, because it erases the executable that the next line puts
         // back.
         useNative(j, nativeTargets({{"darwin", "amd64"}}), platforms({{"darwin", "amd64"}}));
         web(j)["executable"] = "python3";
       },
       "多平台原生后端不能配置默认 executable、Python适配器或额外运行时"},
      {"with commands",
       [](json& j) {
         useNative(j, nativeTargets({{"darwin", "amd64"}}), platforms({{"darwin", "amd64"}}));
         j["commands"] = {{"run", {{"executable", "x"}}}};
       },
       "多平台原生后端不能配置默认 executable、Python适配器或额外运行时"},
      {"with requirements",
       [](json& j) {
         useNative(j, nativeTargets({{"darwin", "amd64"}}), platforms({{"darwin", "amd64"}}));
         j["runtime"]["requirements"] = {{{"id", "base-runtime"}}};
       },
       "多平台原生后端不能配置默认 executable、Python适配器或额外运行时"},
  };
  for (const auto& c : cases) EXPECT_EQ(webRuleError(c.edit), c.want) << c.name;

  // This machine's own pair passes every rule, the platform rule included.
  json linux = webApp();
  // The pair is written out, not read from the host, so this check needs a linux/amd64 machine.
  // The derived executable is backend/linux-amd64/server.
  useNative(linux, nativeTargets({{"linux", "amd64"}}), platforms({{"linux", "amd64"}}));
  EXPECT_EQ(parseError(linux), "");
}

// Nearly all cases change a single web key, so the message belongs to that key. The timeout is
// tested on both sides of its bounds: 0 and 60000 pass, -1 and 60001 do not.
TEST(WebRuntimeRules, BackendPathsAndLimits) {
  const std::string sitePath = "runtime.web.entryPath/readyPath 必须是站内 / 路径";
  const std::string reserved = "runtime.web 使用了 Host 保留路径或参数";
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;
  };
  // Both arguments are copied into the returned edit, because the temporaries from the table row
  // are gone when the loop runs it. The value replaces the sample's whole value and is not merged
  // with it.
  auto set = [](const std::string& key, json value) { return [key, value](json& j) { web(j)[key] = value; }; };
  // Reserved names are matched after percent-decoding: %5F is an underscore, so
  // /%5F%5Fquarnel%5F%5F/bridge.js is /__quarnel__/bridge.js. The launch parameter counts even in
  // second place and without a value. The NUL argument states its length of 2, as a plain literal
  // would end at the NUL. The working directory a/../.. comes out as .. and is refused, while a
  // single dot stays inside.
  const std::vector<Case> cases = {
      {"blank executable", set("executable", " "), "runtime.web.executable 不能为空或包含控制字符"},
      {"executable with LF", set("executable", "py\nthon"), "runtime.web.executable 不能为空或包含控制字符"},
      {"climbing inside", set("executable", "bin/../../x"), ""},
      {"leading climb", set("executable", "../bin/server"), "runtime.web.executable 必须是运行时名称或包内相对路径"},
      {"absolute", set("executable", "/usr/bin/python"), "runtime.web.executable 必须是运行时名称或包内相对路径"},
      {"backslash", set("executable", "bin\\server"), "runtime.web.executable 必须是运行时名称或包内相对路径"},
      {"NUL argument", set("args", {std::string("a\0", 2)}), "runtime.web.args 包含空字符"},
      {"working dir dot", set("workingDir", "."), ""},
      {"working dir out", set("workingDir", "a/../.."), "runtime.web.workingDir 必须是应用包内的相对路径"},
      {"entry root", set("entryPath", "/"), ""},
      {"entry with query", set("entryPath", "/app?x=1"), ""},
      {"reserved prefix", set("entryPath", "/__quarnel__/x"), reserved},
      {"escaped reserved prefix", set("entryPath", "/%5F%5Fquarnel%5F%5F/bridge.js"), reserved},
      {"launch parameter", set("readyPath", "/?__quarnel_launch=1"), reserved},
      {"escaped launch parameter", set("readyPath", "/?a=1&__quarnel%5Flaunch"), reserved},
      {"network path", set("entryPath", "//host/x"), sitePath},
      {"absolute URL", set("entryPath", "https://h/x"), sitePath},
      {"relative", set("readyPath", "health"), sitePath},
      {"fragment", set("entryPath", "/a#b"), sitePath},
      {"bad escape", set("entryPath", "/a%zz"), sitePath},
      {"timeout 0", set("startupTimeoutMs", 0), ""},
      {"timeout 60000", set("startupTimeoutMs", 60000), ""},
      {"timeout -1", set("startupTimeoutMs", -1), "runtime.web.startupTimeoutMs 必须在 0-60000 之间"},
      {"timeout 60001", set("startupTimeoutMs", 60001), "runtime.web.startupTimeoutMs 必须在 0-60000 之间"},
      {"network", set("network", "lan"), "runtime.web.network 只支持 loopback 或 internet"},
      {"adapter", set("pythonAdapter", "wsgi"), "runtime.web.pythonAdapter 只支持 http-server"},
      {"internet with a spaced permission",
       [](json& j) {
         // The leading space makes this a different string from web.network, and the refusal shows
         // that neither decoding nor the rule trims it.
         web(j)["network"] = "internet";
         j["permissions"] = {" web.network"};
       },
       "联网 Web 后端必须声明 web.network 权限"},
      {"empty python path", set("pythonPath", {"lib", ""}), "runtime.web.pythonPath 不能包含空路径"},
      {"python path out", set("pythonPath", {"../lib"}), "runtime.web.pythonPath 不能跳出应用包目录"},
  };
  for (const auto& c : cases) EXPECT_EQ(webRuleError(c.edit), c.want) << c.name;
}

// Data directories and setup are tested together because setup rules refer to declared directory
// ids. The helpers supply the surrounding input, and a case overrides the part under test.
TEST(WebRuntimeRules, DataDirectoriesAndSetup) {
  auto directory = [](std::string id, std::string access) {
    return json{{"id", id}, {"label", "Folder"}, {"access", access}};
  };
  auto withDirs = [&](json dirs, json permissions) {
    // The edit is kept in the table and run later, so it copies dirs and permissions, which end
    // with the call to withDirs.
    return [dirs, permissions](json& j) {
      web(j)["dataDirectories"] = dirs;
      j["permissions"] = permissions;
    };
  };
  auto withSetup = [&](json setup, std::string access = "read") {
    return [=](json& j) {
      // Two directories are declared so that one setup rule can take its source from the other.
      // Both file permissions are granted, so read-write access to photos does not fail on a
      // permission instead of a setup rule.
      web(j)["dataDirectories"] = {directory("photos", access), directory("more", "read")};
      j["permissions"] = {"web.files.read", "web.files.write"};
      json s = {{"fileLabel", "Keys"}, {"privatePath", "setup/keys.json"}, {"directories", json::array()}};
      // update replaces top-level keys and keeps the others. Passing just privatePath, for
      // example, keeps the Keys label and the empty directories list, while passing directories
      // swaps the whole list.
      s.update(setup);
      web(j)["setup"] = s;
    };
  };
  const std::string source = "setup.directories 需要唯一已声明的 id 和一个 jsonKey 或 fromDirectory 来源";
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;
  };
  // The order of setup rules matters: photos from a jsonKey followed by more from photos passes,
  // while the same two rules reversed are refused, because photos has not been handled when more
  // refers to it.
  const std::vector<Case> cases = {
      {"upper-case id", withDirs({directory("Photos", "read")}, {"web.files.read"}),
       "runtime.web.dataDirectories 的 id 必须唯一且匹配 [a-z][a-z0-9_]{0,31}"},
      {"repeated id", withDirs({directory("a", "read"), directory("a", "read")}, {"web.files.read"}),
       "runtime.web.dataDirectories 的 id 必须唯一且匹配 [a-z][a-z0-9_]{0,31}"},
      {"bad access", withDirs({directory("a", "write")}, {"web.files.write"}), "数据目录 access 只支持 read 或 read-write"},
      {"write permission missing", withDirs({directory("photos", "read-write")}, {"web.files.read"}),
       "数据目录 photos 缺少 web.files.write 权限"},
      {"read permission", withDirs({directory("photos", "read")}, {"web.files.read"}), ""},
      {"plain setup", withSetup(json::object()), ""},
      {"deferred read-write", withSetup({{"deferred", true}}, "read-write"), "延后导入设置的数据目录必须只读"},
      {"deferred internet",
       [&](json& j) {
         // The setup edit comes first because it assigns the permissions array; run afterwards, it
         // would drop web.network. With that permission present, the refusal is about the network
         // mode of a deferred setup and not about a permission.
         withSetup({{"deferred", true}})(j);
         web(j)["network"] = "internet";
         j["permissions"].push_back("web.network");
       },
       "延后导入设置的 Web 应用只能使用 loopback 网络"},
      {"format", withSetup({{"format", "yaml"}}), "runtime.web.setup.format 只支持 json-object 或 wcdb-key-bundle"},
      {"upper-case suffix", withSetup({{"privatePath", "settings.JSON"}}),
       "runtime.web.setup 需要 fileLabel 和包外私有 .json 路径 privatePath"},
      {"private path out", withSetup({{"privatePath", "../keys.json"}}),
       "runtime.web.setup.privatePath 不能跳出应用包目录"},
      {"from an earlier rule",
       withSetup({{"directories", {{{"id", "photos"}, {"jsonKey", "root"}}, {{"id", "more"}, {"fromDirectory", "photos"}}}}}),
       ""},
      {"from a later rule",
       withSetup({{"directories", {{{"id", "more"}, {"fromDirectory", "photos"}}, {{"id", "photos"}, {"jsonKey", "root"}}}}}),
       "setup.fromDirectory 必须引用之前的目录规则"},
      {"both sources", withSetup({{"directories", {{{"id", "photos"}, {"jsonKey", "r"}, {"fromDirectory", "x"}}}}}), source},
      {"undeclared id", withSetup({{"directories", {{{"id", "other"}, {"jsonKey", "r"}}}}}), source},
      {"five levels up", withSetup({{"directories", {{{"id", "photos"}, {"jsonKey", "r"}, {"parentLevels", 5}}}}}),
       "setup 目录来源或 parentLevels 无效"},
      {"empty required path", withSetup({{"directories", {{{"id", "photos"}, {"jsonKey", "r"}, {"requiredPaths", {""}}}}}}),
       "setup 路径不能为空"},
      {"relative path out", withSetup({{"directories", {{{"id", "photos"}, {"jsonKey", "r"}, {"relativePath", "/abs"}}}}}),
       "runtime.web.setup directory 必须是应用包内的相对路径"},
  };
  for (const auto& c : cases) EXPECT_EQ(webRuleError(c.edit), c.want) << c.name;
}

// The manifest is decoded without applying the rules, so it can hold two targets but one platform.
// A lookup for a named platform reports an absent target as a failed status, while the lookup for
// this machine still returns a declaration, with an empty executable.
TEST(WebRuntimeResolution, ForPlatformAndForThisMachine) {
  json j = webApp();
  useNative(j, nativeTargets({{"darwin", "amd64"}, {"darwin", "arm64"}}), platforms({{"darwin", "amd64"}}));
  auto m = DecodeManifest(j.dump());
  ASSERT_TRUE(m);
  // A failed lookup carries both a status and a spec. The spec keeps the two declared targets and
  // an empty executable, so a caller has to test the status before using the path.
  auto windows = webRuntimeForPlatform(m->web(), "windows", "arm64");
  ASSERT_FALSE(windows.status);
  EXPECT_EQ(windows.status.error().text(), "应用没有 windows/arm64 的原生产物");
  EXPECT_EQ(windows.spec.executable, "");
  EXPECT_EQ(windows.spec.nativeTargets.size(), 2u);
  // A match fills executable from the target with the same pair, even though darwin/arm64 is not
  // in the platforms list.
  auto arm = webRuntimeForPlatform(m->web(), "darwin", "arm64");
  ASSERT_TRUE(arm.status);
  EXPECT_EQ(arm.spec.executable, "backend/darwin-arm64/server");
  EXPECT_EQ(webRuntimeForPlatform(nullptr, "linux", "amd64").status.error().text(), "应用未配置 Web 后端");

  // This machine has no target: the declaration comes back without an executable.
  auto here = webRuntimeSpec(*m);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->executable, "");
  auto plain = DecodeManifest(webApp().dump());
  EXPECT_EQ(webRuntimeSpec(*plain)->executable, "python3");
  // The command sample gives no spec at all, which a caller can tell apart from a spec whose
  // executable is empty.
  EXPECT_FALSE(webRuntimeSpec(*DecodeManifest(testing::commandApp().dump())));
}

// An encoder written apart from ours: a dict built in table order from the same input,
// dumped by Python's json module with the HTML and line-separator escapes, hashed with the
// operating-system line in front.
constexpr const char* kWebPythonFingerprint = R"PY(
import hashlib, json, sys

A, S = "always", "ifset"
STR, INT, BOOL = "str", "int", "bool"
def rec(*fields): return ("rec", fields)
def lst(t): return ("list", t)
def mp(t): return ("map", t)

PLATFORM = rec(("os", STR, A), ("arch", STR, A))
FILTER = rec(("displayName", STR, A), ("pattern", STR, A))
DIALOG = rec(("title", STR, S), ("filters", lst(FILTER), S))
DEP = rec(("id", STR, A), ("label", STR, A), ("color", STR, A), ("name", STR, A), ("desc", STR, A),
          ("isSystem", BOOL, A), ("cmd", STR, A), ("checkScript", STR, S), ("packages", lst(STR), S))
ENV = rec(("dependencies", lst(DEP), S))
REQ = rec(("id", STR, A), ("optional", BOOL, S))
SHARED = rec(("url", STR, A), ("actions", lst(STR), A))
TARGET = rec(("os", STR, A), ("arch", STR, A), ("executable", STR, A))
DATADIR = rec(("id", STR, A), ("label", STR, A), ("labelI18n", mp(STR), S), ("access", STR, A), ("optional", BOOL, S))
SETUPDIR = rec(("id", STR, A), ("jsonKey", STR, S), ("fromDirectory", STR, S), ("parentLevels", INT, S),
               ("relativePath", STR, S), ("requiredPaths", lst(STR), S))
SETUP = rec(("fileLabel", STR, A), ("fileLabelI18n", mp(STR), S), ("format", STR, S), ("privatePath", STR, A),
            ("directories", lst(SETUPDIR), A), ("deferred", BOOL, S))
WEB = rec(("requireHostSession", BOOL, S), ("sharedService", SHARED, S), ("executable", STR, A),
          ("nativeTargets", lst(TARGET), S), ("args", lst(STR), S), ("workingDir", STR, S), ("entryPath", STR, S),
          ("readyPath", STR, S), ("startupTimeoutMs", INT, S), ("network", STR, S), ("pythonPath", lst(STR), S),
          ("pythonAdapter", STR, S), ("dataDirectories", lst(DATADIR), S), ("setup", SETUP, S))
REMOTE = rec(("authorization", STR, S), ("url", STR, A), ("allowedOrigins", lst(STR), S), ("storage", STR, S))
RUNTIME = rec(("requirements", lst(REQ), S), ("web", WEB, S), ("remoteWeb", REMOTE, S))
BTARGET = rec(("id", STR, A), ("url", STR, A))
BROWSER = rec(("profiles", lst(STR), A), ("targets", lst(BTARGET), S))
AI = rec(("required", BOOL, S), ("features", lst(STR), S))
LOCAL = rec(("enabled", BOOL, S), ("dbFile", STR, S), ("schemaEntry", STR, S), ("schemaVersion", INT, S))
DATA = rec(("required", BOOL, S), ("datasets", lst(STR), S), ("actions", lst(STR), S), ("mode", STR, S),
           ("local", LOCAL, S))
NOTIFY = rec(("required", BOOL, S), ("reason", STR, S), ("capabilities", lst(STR), S))
CAPS = rec(("browser", BROWSER, S), ("ai", AI, S), ("dataBridge", DATA, S), ("notification", NOTIFY, S))
COMMAND = rec(("executable", STR, A), ("baseArgs", lst(STR), A), ("workingDir", STR, S), ("allowedFlags", lst(STR), A),
              ("inputMode", STR, S))
MANIFEST = rec(("schemaVersion", INT, A), ("appId", STR, A), ("name", STR, A), ("nameI18n", mp(STR), S),
               ("version", STR, A), ("description", STR, S), ("descriptionI18n", mp(STR), S), ("entry", STR, A),
               ("icon", STR, S), ("minQuarnelVersion", STR, A), ("platforms", lst(PLATFORM), A),
               ("fileDialog", DIALOG, S), ("environment", ENV, S), ("runtime", RUNTIME, S),
               ("capabilities", CAPS, S), ("commands", mp(COMMAND), A), ("permissions", lst(STR), A))

ZERO = {STR: "", INT: 0, BOOL: False}

def empty(t, v):
    if t in ZERO: return v == ZERO[t]
    if t[0] in ("list", "map"): return not v
    return v is None

def enc(t, v):
    if t in ZERO: return v
    if t[0] == "list": return [enc(t[1], x) for x in v]
    if t[0] == "map": return {k: enc(t[1], v[k]) for k in sorted(v, key=lambda s: s.encode())}
    out = {}
    for name, ft, written in t[1]:
        val = v.get(name)
        if val is None: val = ZERO.get(ft)
        if written == S and empty(ft, val): continue
        if ft not in ZERO and empty(ft, val): out[name] = None
        else: out[name] = enc(ft, val)
    return out

doc = json.load(open(sys.argv[1], encoding="utf-8"))
text = json.dumps(enc(MANIFEST, doc), separators=(",", ":"), ensure_ascii=False)
for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    text = text.replace(ch, esc)
print(hashlib.sha256(b"linux\n" + text.encode("utf-8")).hexdigest())
)PY";

// Runs the script above on a manifest file and returns the digest it prints. Failures come back as
// text beginning with "python3 failed", which cannot equal a 64-digit digest, so the caller's
// comparison fails and shows the cause.
std::string webPythonFingerprint(const std::string& manifestPath) {
  ::quarnel::testing::TempDir dir;
  ::quarnel::testing::WriteFileOrDie(dir.Sub("fingerprint.py"), kWebPythonFingerprint);
  ProcessOptions opts;
  opts.program = "python3";
  opts.args = {dir.Sub("fingerprint.py"), manifestPath};
  // Kept apart from standard output, so that a Python warning cannot end up in the digest and a
  // traceback is available for the failure text.
  opts.error_output = ErrorOutputMode::kSeparate;
  auto run = RunProcess(opts);
  if (!run || !run->status()) return "python3 failed: " + (run ? run->error_output : run.error().text());
  return TrimSpace(run->output);
}

std::string everyRecordManifest();

// In the script's table, a field marked always is written even when empty, as a zero value or
// null, and one marked ifset is then left out. The digest depends on the field order too, so a
// change to the encoded fields on one side has to be made on the other.
TEST(WebPermissionsFingerprint, MatchesAnIndependentEncoder) {
  REQUIRE_COMPONENT(LookPath("python3") ? std::string() : std::string("python3 is not installed"));
  // The script puts the literal line linux in front of the JSON, so on another system the two
  // digests could not be expected to agree.
  ASSERT_EQ(HostOS(), "linux");
  ::quarnel::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string text;
  };
  json small = webApp();
  // Holds the characters the script escapes by hand, namely the angle brackets, the ampersand,
  // U+2028 and U+2029, and beside them a quote, a backslash and a tab, which JSON itself escapes.
  small["description"] = "a < b & c > d \u2028 line \u2029 para \"quoted\" \\ \t tab";
  // The bare case has just an appId, so it tests fields that are written while empty: in the
  // script, name becomes an empty string, schemaVersion 0, and platforms and commands null.
  const std::vector<Case> cases = {
      {"web app with escapes", small.dump()},
      {"every record", everyRecordManifest()},
      {"bare", R"({"appId": "x"})"},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.text);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    const std::string path = dir.Sub(c.name + ".json");
    ::quarnel::testing::WriteFileOrDie(path, c.text);
    const std::string ours = WebPermissionsFingerprint(*m);
    EXPECT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours, webPythonFingerprint(path)) << c.name;
    // Reading the same bytes again gives the same value.
    EXPECT_EQ(WebPermissionsFingerprint(*DecodeManifest(c.text)), ours) << c.name;
  }
  // Two manifests that differ by one full stop in the description must not share a fingerprint.
  // The edit is made on a copy so that base stays as the reference.
  auto base = ParseManifest(small.dump());
  ASSERT_TRUE(base) << base.error().text();
  Manifest changed = *base;
  changed.description += ".";
  EXPECT_NE(WebPermissionsFingerprint(changed), WebPermissionsFingerprint(*base));
}

// Fills each kind of nested record but leaves some fields out, so absent values are encoded too:
// the second platform has no arch, and the script drops the local schemaVersion of 0 as empty. Map
// keys come unsorted, zeta before Alpha, and have to be ordered by bytes. The text suits
// DecodeManifest and not the web rules, which refuse an executable beside nativeTargets.
std::string everyRecordManifest() {
  return R"J({
  "schemaVersion": 1, "appId": "every.record", "name": "All <&>", "nameI18n": {"zh-CN": "全部", "en-US": "All"},
  "version": "2.0.0", "description": "d\u2028e", "descriptionI18n": {"en-US": "d", "de": "x"},
  "entry": "web/index.html", "icon": "icon.png", "minQuarnelVersion": "1.8.0",
  "platforms": [{"os": "linux", "arch": "amd64"}, {"os": "*"}],
  "fileDialog": {"title": "Pick", "filters": [{"displayName": "Images", "pattern": "*.png;*.jpg"}]},
  "environment": {"dependencies": [{"id": "pillow", "name": "Pillow", "isSystem": false, "checkScript": "import PIL",
    "packages": ["pillow"]}, {"id": "python", "name": "Python", "isSystem": true}]},
  "runtime": {
    "requirements": [{"id": "base-runtime", "optional": true}, {"id": "video-runtime"}],
    "web": {"requireHostSession": true, "sharedService": {"url": "https://svc.example.com/api/", "actions": ["ask"]},
      "executable": "python3", "nativeTargets": [{"os": "darwin", "arch": "arm64", "executable": "backend/darwin-arm64/s"}],
      "args": ["server.py"], "workingDir": "srv", "entryPath": "/app?x=1&y=<2>", "readyPath": "/health",
      "startupTimeoutMs": 30000, "network": "internet", "pythonPath": ["lib"], "pythonAdapter": "http-server",
      "dataDirectories": [{"id": "photos", "label": "Photos", "labelI18n": {"zh-CN": "照片"}, "access": "read"}],
      "setup": {"fileLabel": "Keys", "privatePath": "setup/keys.json", "format": "wcdb-key-bundle",
        "directories": [{"id": "photos", "jsonKey": "root", "parentLevels": 2, "requiredPaths": ["a", "b"]}],
        "deferred": true}},
    "remoteWeb": {"authorization": "quarnel", "url": "https://site.example.com/", "allowedOrigins": ["https://cdn.example.com"]}},
  "capabilities": {
    "browser": {"profiles": ["form-prefill-v1"], "targets": [{"id": "form", "url": "https://forms.example.com/f"}]},
    "ai": {"features": ["ai.text.generate"]},
    "dataBridge": {"datasets": ["sales"], "mode": "read", "local": {"enabled": true, "schemaVersion": 0}},
    "notification": {"reason": "alerts", "capabilities": ["send"]}},
  "commands": {"zeta": {"executable": "z"}, "Alpha": {"executable": "python3", "baseArgs": [], "inputMode": "none"}},
  "permissions": ["web.network", "ai.text.generate"]
})J";
}

}  // namespace
}  // namespace quarnel::packages
