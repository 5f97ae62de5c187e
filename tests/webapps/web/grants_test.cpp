// The grant rules and the package path helpers with real folders and links.
#include "webapps/web/grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "packages/manifest/web.h"
#include "testlib/test_support.h"

namespace quarnel::webapps::web {
namespace {

namespace fs = std::filesystem;

// Builds small web manifests and a temporary home on disk, then compares the refusals of the grant
// and path checks with their exact texts. dir() and webManifest() shape the declared data
// directories, and the fingerprint computed from that same manifest goes into validateGrants so
// that the check under test is reached and not the one on stale approval. Tables drive single
// paths through validateGrantPath and whole grant maps through validateGrants, with an empty
// expected text meaning success. The last two tests leave the manifests aside and check how bundle
// paths resolve and how JSON state is written.
packages::WebDataDirectorySpec dir(std::string id, std::string access, bool optional = false) {
  packages::WebDataDirectorySpec d;
  d.id = id;
  d.label = "Label " + id;
  d.access = std::move(access);
  d.optional = optional;
  return d;
}

// An empty network asks for no network access; UnconfiguredRules passes "internet" instead. Both
// runtime and its web part are optionals, so they are emplaced before their fields are set.
packages::Manifest webManifest(std::vector<packages::WebDataDirectorySpec> dirs, std::string network = "") {
  packages::Manifest m;
  m.schemaVersion = 1;
  m.appId = "com.example.notes";
  m.name = "Notes";
  m.version = "1.0.0";
  m.runtime.emplace();
  m.runtime->web.emplace();
  m.runtime->web->executable = "python3";
  m.runtime->web->network = std::move(network);
  m.runtime->web->dataDirectories = std::move(dirs);
  return m;
}

// A home folder (HOME points at it) with data folders below it, and a base directory.
class GrantRulesTest : public ::testing::Test {
 protected:
  // The folders are picked for the comparisons made later: /a and /ab share text but are siblings,
  // /a/b lies inside /a, and /link leads to /real. The base directory sits inside the home folder,
  // so a path can break the rules for both.
  void SetUp() override {
    home_ = tmp_.Sub("home");
    base_ = tmp_.Sub("home/.quar-nel");
    for (const auto& d : {home_ + "/a", home_ + "/ab", home_ + "/a/b", base_ + "/app_data/x", home_ + "/real"}) {
      fs::create_directories(d);
    }
    fs::create_directory_symlink(home_ + "/real", home_ + "/link");
    homeEnv_ = std::make_unique<quarnel::testing::ScopedEnv>("HOME", home_);
  }
  quarnel::testing::TempDir tmp_;
  std::string home_, base_;
  // Members are destroyed in reverse order, so this override goes before tmp_, which owns the
  // folder HOME names.
  std::unique_ptr<quarnel::testing::ScopedEnv> homeEnv_;
};

TEST_F(GrantRulesTest, GrantPathRules) {
  const std::string kInvalid = "授权目录必须是有效的绝对路径";
  const std::string kStale = "授权目录已失效或符号链接发生变化，请重新授权";
  const std::string kRoots = "请授权具体的数据子目录，不能授权系统根目录、Home 或 Quarnel 根目录";
  const std::string kSystem = "不能授权系统目录；请选择业务数据目录";
  // This folder must really exist, because a path that cannot be resolved is refused. It lies
  // outside the temporary tree, hence the explicit removal at the end.
  fs::create_directories("/var/tmp/quarnel-grant-test");
  struct Case {
    std::string path;
    std::string want;  // "" passes
  } cases[] = {
      {"", kInvalid},
      {"relative/dir", kInvalid},
      {home_ + "/a\n", kInvalid},
      {home_ + "/a" + std::string(1, '\0') + "x", kInvalid},
      {home_ + "/link", kStale},          // a link, not its target
      {home_ + "/missing", kStale},       // cannot be resolved
      {home_ + "/a/../ab", ""},           // resolves to itself once cleaned
      {"/", kRoots},
      {tmp_.path(), kRoots},              // holds the home folder
      {home_, kRoots},
      {base_, kRoots},
      {base_ + "/app_data/x", "不能将 Quarnel 内部目录授权为外部数据目录"},
      {"/var", kSystem},
      {"/root", kSystem},
      {"/run", kSystem},
      {"/etc", kSystem},
      {"/var/tmp/quarnel-grant-test", ""},  // below a system folder
      {home_ + "/a", ""},
      {home_ + "/real", ""},
  };
  for (const auto& c : cases) {
    auto st = validateGrantPath(c.path, base_);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a passing status.
      EXPECT_TRUE(st) << c.path << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().text(), c.want) << c.path;
    }
  }
  // A regular file is not a folder.
  quarnel::testing::WriteFileOrDie(home_ + "/file", "x");
  // The path is absolute and resolves to itself, so it gets past the stale-path rule that catches
  // /missing and is refused for its kind, with a text of its own.
  EXPECT_EQ(validateGrantPath(home_ + "/file", base_).error().text(), "授权的数据目录不存在");
  fs::remove("/var/tmp/quarnel-grant-test");
}

TEST_F(GrantRulesTest, GrantSetRules) {
  const auto m = webManifest({dir("notes", "read-write"), dir("refs", "read", /*optional=*/true)});
  const std::string fp = packages::WebPermissionsFingerprint(m);
  using Grants = std::map<std::string, std::string>;
  // The grants map a declared id to a folder. A plain text comparison would take /a for a parent
  // of /ab, so that row must pass, while /a with /a/b clashes whichever id holds the outer folder.
  struct Case {
    std::string name;
    Grants grants;
    std::string want;
  } cases[] = {
      {"required only", {{"notes", home_ + "/a"}}, ""},
      {"siblings sharing a prefix", {{"notes", home_ + "/a"}, {"refs", home_ + "/ab"}}, ""},
      {"nested", {{"notes", home_ + "/a"}, {"refs", home_ + "/a/b"}}, "数据授权目录不能重叠，请选择独立的具体子目录"},
      {"nested the other way", {{"notes", home_ + "/a/b"}, {"refs", home_ + "/a"}},
       "数据授权目录不能重叠，请选择独立的具体子目录"},
      {"same folder", {{"notes", home_ + "/a"}, {"refs", home_ + "/a"}}, "数据授权目录不能重叠，请选择独立的具体子目录"},
      {"missing required", {{"refs", home_ + "/a"}}, "尚未授权数据目录: Label notes"},
      {"empty required", {{"notes", ""}}, "尚未授权数据目录: Label notes"},
      {"undeclared", {{"notes", home_ + "/a"}, {"other", home_ + "/ab"}}, "未声明的数据目录授权: other"},
      {"bad folder", {{"notes", home_}}, "请授权具体的数据子目录，不能授权系统根目录、Home 或 Quarnel 根目录"},
  };
  for (const auto& c : cases) {
    // The third argument is false for a configured app; UnconfiguredRules passes true and meets
    // other rules.
    auto st = validateGrants(fp, c.grants, false, m, base_);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
  // The grant itself would pass, as the first row shows, so the refusal comes from the fingerprint
  // alone.
  EXPECT_EQ(validateGrants("0000", {{"notes", home_ + "/a"}}, false, m, base_).error().text(),
            "Web 应用权限尚未批准或已变更");
  packages::Manifest noWeb = m;
  noWeb.runtime->web.reset();
  EXPECT_EQ(validateGrants(fp, {}, false, noWeb, base_).error().text(), "该应用未声明 runtime.web");

  // A granted folder replaced by a link after approval.
  ASSERT_TRUE(validateGrants(fp, {{"notes", home_ + "/ab"}}, false, m, base_));
  // The granted text stays the same but now resolves to /ab-moved. Passing once is therefore not
  // enough: the path is resolved again on a later validation.
  fs::rename(home_ + "/ab", home_ + "/ab-moved");
  fs::create_directory_symlink(home_ + "/ab-moved", home_ + "/ab");
  EXPECT_EQ(validateGrants(fp, {{"notes", home_ + "/ab"}}, false, m, base_).error().text(),
            "授权目录已失效或符号链接发生变化，请重新授权");
}

TEST_F(GrantRulesTest, UnconfiguredRules) {
  // Takes the manifest by value, so the caller's copy is untouched. The web part must already be
  // present.
  auto deferred = [](packages::Manifest m) {
    m.runtime->web->setup.emplace();
    m.runtime->web->setup->deferred = true;
    return m;
  };
  const std::string kWrite = "未设置的 Web 应用不得申请外部写入权限";
  const std::string kAccess = "未设置的 Web 应用不得访问外部数据或 Internet";
  // "notes" is a required directory in these manifests, yet the first row passes without a grant:
  // an unconfigured launch is held to having no outside access, not to having its folders granted.
  struct Case {
    std::string name;
    packages::Manifest manifest;
    std::map<std::string, std::string> grants;
    std::string want;
  } cases[] = {
      {"deferred, read only", deferred(webManifest({dir("notes", "read")})), {}, ""},
      {"deferred, read-write declared", deferred(webManifest({dir("notes", "read-write")})), {}, kWrite},
      {"deferred with a grant", deferred(webManifest({dir("notes", "read")})), {{"notes", home_ + "/a"}}, kAccess},
      {"deferred with internet", deferred(webManifest({dir("notes", "read")}, "internet")), {}, kAccess},
      {"not deferred", webManifest({dir("notes", "read")}), {}, kAccess},
  };
  for (const auto& c : cases) {
    // The fingerprint is taken from the row's own manifest, since the rows declare different
    // access and network values.
    auto st = validateGrants(packages::WebPermissionsFingerprint(c.manifest), c.grants, true, c.manifest, base_);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(GrantRulesTest, BundlePathsStayInsideThePackage) {
  // The link escape.py has an absolute target outside the package, while inside.py has a relative
  // one, which the system resolves from the folder holding the link.
  const std::string app = tmp_.Sub("app");
  fs::create_directories(app + "/srv");
  quarnel::testing::WriteFileOrDie(app + "/srv/server.py", "print(1)\n");
  quarnel::testing::WriteFileOrDie(tmp_.Sub("outside.py"), "print(2)\n");
  fs::create_symlink(tmp_.Sub("outside.py"), app + "/escape.py");
  fs::create_symlink("srv/server.py", app + "/inside.py");
  fs::create_directory_symlink(app, tmp_.Sub("app-link"));

  // An empty path means the package itself. value_or("?") turns a failure into a mismatch that the
  // test can print.
  EXPECT_EQ(webBundlePath(app, "").value_or("?"), app);
  EXPECT_EQ(webBundlePath(app, "inside.py").value_or("?"), app + "/srv/server.py");
  // The package itself through a link: the resolved form.
  EXPECT_EQ(webBundlePath(tmp_.Sub("app-link"), "srv").value_or("?"), app + "/srv");
  EXPECT_EQ(webBundlePath(app, "escape.py").error().text(), "Web 应用路径通过符号链接跳出了应用包");
  // The file does exist beside the package, so the refusal is about leaving it by "..", with a
  // different text from the one for links.
  EXPECT_EQ(webBundlePath(app, "../outside.py").error().text(), "路径越界");
  EXPECT_FALSE(webBundlePath(app, "missing.py"));
}

TEST_F(GrantRulesTest, WebJSONIsPrivateWithoutTrailingLineFeed) {
  const std::string file = tmp_.Sub("state/web_runtime/permissions/app.json");
  // ordered_json keeps insertion order, which is why "fingerprint" comes first in the expected
  // text. The inner list of one pair becomes an object, not an array.
  ordered_json v = {{"fingerprint", "ab"}, {"directories", {{"notes", "/x"}}}};
  ASSERT_TRUE(writeWebJSON(file, v));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(file), "{\n  \"fingerprint\": \"ab\",\n  \"directories\": {\n    \"notes\": \"/x\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp_.Sub("state/web_runtime/permissions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A value that cannot be written leaves the old content and no temporary file behind.
  ordered_json bad = {{"n", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_FALSE(writeWebJSON(file, bad));
  EXPECT_NE(quarnel::testing::ReadFileOrEmpty(file).find("\"ab\""), std::string::npos);
  // A write that fails in the folder (the target is a folder) keeps the folder as it was.
  fs::create_directories(tmp_.Sub("state/busy"));
  EXPECT_FALSE(writeWebJSON(tmp_.Sub("state/busy"), v));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(tmp_.Sub("state/web_runtime/permissions"))) {
    (void)e;
    ++entries;
  }
  // One entry means app.json alone: the refused NaN write left nothing beside it.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quarnel::webapps::web
