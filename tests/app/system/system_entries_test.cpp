// App launchers in the desktop's menus: the planning rules (names, locales, labels, places,
// the paths ever deleted), and through the application object on a real engine the desktop
// entry with its launcher script and icon that desktop-file-validate accepts and gio launch
// starts, its record, the listing's state, and removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "app/system/system_entries.h"
#include "base/image.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// Sets nothing but the id, the name and its translations, so the planning tests show that a plan
// can be built from these alone.
packages::InstalledApp appNamed(const std::string& id, const std::string& name,
                                std::map<std::string, std::string> i18n = {}) {
  packages::InstalledApp a;
  a.appId = id;
  a.name = name;
  a.nameI18n = std::move(i18n);
  return a;
}

TEST(SystemEntryRules, LabelsLocalesAndCandidates) {
  // Characters that file names or lines cannot hold become blanks, runs of blanks shrink to one,
  // and blanks and dots at the ends go. "Photo: Tools/Pro" first gets two blanks after "Photo",
  // then keeps one. ".." ends up empty, so a label can never act as a step to the parent folder.
  struct Label {
    std::string in, want;
  } labels[] = {
      {"Photo: Tools/Pro", "Photo Tools Pro"}, {" ..Editor.. ", "Editor"}, {"a\\b*c?d\"e<f>g|h", "a b c d e f g h"},
      {"line\nbreak\r", "line break"},         {"  /:*  ", ""},            {"..", ""},
      {"tab\tand  spaces", "tab and spaces"},
  };
  for (const auto& l : labels) EXPECT_EQ(sanitizeSystemEntryLabel(l.in), l.want) << l.in;

  // Only the part before the first "-" or "_" counts, in lower case: "zh_Hans_CN" gives "zh". A
  // blank locale has no language and gives an empty string.
  for (auto [in, want] : {std::pair{"EN-us", "en"}, {"zh_Hans_CN", "zh"}, {"  ", ""}, {"fr", "fr"}}) {
    EXPECT_EQ(localeLanguageCode(in), want) << in;
  }
  const std::map<std::string, std::string> notes = {{"en-US", "Notes"}, {"zh-CN", "笔记"}};
  const std::map<std::string, std::string> colour = {{"en", "Colour"}, {"zh-CN", "颜色"}};
  // A value for the locale wins, then one for the same language, so "en-US" finds the key "en".
  // Failing both, another value that is not blank is used: with "en-US" blank, the German "Farbe"
  // is taken. Results are trimmed. A blank locale gives nothing, even when values exist.
  struct Localized {
    std::map<std::string, std::string> values;
    std::string locale, want;
  } localized[] = {
      {notes, "en-US", "Notes"},
      {notes, "zh-CN", "笔记"},
      {colour, "en-US", "Colour"},
      {{{"zh-CN", "颜色"}}, "en-US", "颜色"},
      {{{"fr", " Couleur "}}, "en-US", "Couleur"},
      {{{"en-US", "  "}, {"de", "Farbe"}}, "en-US", "Farbe"},
      {notes, " ", ""},
      {{}, "en-US", ""},
  };
  for (const auto& c : localized) EXPECT_EQ(localizedManifestValue(c.values, c.locale), c.want) << c.locale;

  // The translation for the locale leads and the app id closes the list as the name that is left
  // when the others clean to nothing. The plain name equals the Chinese translation here, so it is
  // listed once.
  EXPECT_EQ(systemEntryDisplayNameCandidates("en-US", appNamed("com.a", "笔记", notes)),
            (std::vector<std::string>{"Notes", "笔记", "com.a"}));
  EXPECT_EQ(systemEntryDisplayNameCandidates("zh-CN", appNamed("com.a", "笔记", notes)),
            (std::vector<std::string>{"笔记", "Notes", "com.a"}));
  // All blank: the app id; two names that clean alike: one.
  EXPECT_EQ(systemEntryDisplayNameCandidates("zh-CN", appNamed("com.b", " /:* ", {{"en-US", "??"}})),
            (std::vector<std::string>{"com.b"}));
  EXPECT_EQ(systemEntryDisplayNameCandidates("zh-CN", appNamed("com.c", "A:B", {{"en-US", "A/B"}})),
            (std::vector<std::string>{"A B", "com.c"}));
}

TEST(SystemEntryRules, PlansPlacesAndManagedPaths) {
  // The first place is the home folder, which the darwin and windows locations are built from. The
  // second is the folder for desktop entries, which is also the one folder that managed paths may
  // lie in.
  const systemEntryPlaces places{"/home/u", "/home/u/.local/share/applications"};
  const auto app = appNamed("Com.Example_Photo Tools", "Photo: Tools/Pro");
  // The id becomes a folder name under system_entries, so an id with capitals and a blank has to
  // fail here, before a path is formed from it.
  auto bad = buildSystemEntryPlanForPlatformWithLocale("linux", places, "/b", "zh-CN", appNamed("Bad ID", "x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "appId 无效: Bad ID");

  const auto good = appNamed("com.example_photo", "Photo: Tools/Pro");
  // The linux file name comes from the app id, with "_" turned into "-", while darwin and windows
  // use the cleaned label. A renamed app therefore keeps its linux location but moves on the other
  // two. The folder under system_entries keeps the id unchanged on each platform. An unknown
  // platform still gets a plan, with an empty location, instead of an error.
  struct Case {
    std::string platform, kind, location, icon;
  } cases[] = {
      {"linux", "desktop_entry", "/home/u/.local/share/applications/app.quarnel.apps.com.example-photo.desktop",
       "/b/system_entries/com.example_photo/icon.png"},
      {"darwin", "app_bundle", "/home/u/Applications/Photo Tools Pro.app", "/b/system_entries/com.example_photo/icon.png"},
      {"windows", "desktop_shortcut", "/home/u\\Desktop\\Photo Tools Pro.lnk",
       "/b/system_entries/com.example_photo/icon.ico"},
      {"plan9", "unsupported", "", "/b/system_entries/com.example_photo/icon.png"},
  };
  for (const auto& c : cases) {
    auto plan = buildSystemEntryPlanForPlatformWithLocale(c.platform, places, "/b", "zh-CN", good);
    ASSERT_TRUE(plan) << c.platform << ": " << plan.error().text();
    EXPECT_EQ(plan->state.kind, c.kind);
    EXPECT_EQ(plan->state.location, c.location);
    EXPECT_EQ(plan->state.displayName, "Photo Tools Pro");
    EXPECT_EQ(plan->metadataPath, "/b/system_entries/com.example_photo/metadata.json");
    EXPECT_EQ(plan->iconPath, c.icon);
    EXPECT_FALSE(plan->state.exists);
  }
  // The identifier is trimmed and lowered, and both "_" and the inner blank become "-". Unlike the
  // planner, this function does not refuse such an id.
  EXPECT_EQ(systemEntryBundleIdentifier(" Com.Example_Photo Tools "), "app.quarnel.apps.com.example-photo-tools");
  // Every name gives the one desktop entry location.
  EXPECT_EQ(systemEntryCandidateLocations("linux", places, "en-US", appNamed("com.x", "A", {{"en-US", "B"}})).size(),
            1u);
  // On darwin the file is named after the label, so each candidate name is a possible location:
  // "B" for the locale, "A" as the plain name, and "com.x".
  EXPECT_EQ(systemEntryCandidateLocations("darwin", places, "en-US", appNamed("com.x", "A", {{"en-US", "B"}})).size(),
            3u);

  // Separators of either kind are stripped where parts meet and empty parts are skipped, so no
  // doubled separator appears. The platform is passed as text, which lets windows paths be checked
  // on any host.
  EXPECT_EQ(joinPathForPlatform("windows", {"C:\\Users\\u\\", "\\Desktop\\", "", "/n.lnk"}), "C:\\Users\\u\\Desktop\\n.lnk");
  EXPECT_EQ(joinPathForPlatform("windows", {"", "Desktop", "n.lnk"}), "Desktop\\n.lnk");
  EXPECT_EQ(joinPathForPlatform("linux", {"/a", "b", "c"}), "/a/b/c");

  // This rule guards deletion, so it accepts only a file directly in the applications folder, with
  // the program's prefix, an id that is not empty and the ending ".desktop". The path with ".."
  // has the right file name but leads out of the folder, and "apps..desktop" has no id between
  // prefix and ending.
  struct Managed {
    std::string path;
    bool want;
  } managed[] = {
      {"/home/u/.local/share/applications/app.quarnel.apps.com.x.desktop", true},
      {"/home/u/.local/share/applications/sub/app.quarnel.apps.com.x.desktop", false},
      {"/home/u/.local/share/applications/other.desktop", false},
      {"/home/u/.local/share/applications/app.quarnel.apps.com.x.txt", false},
      {"/home/u/.local/share/applications/app.quarnel.apps..desktop", false},
      {"/home/u/.local/share/applications/../app.quarnel.apps.com.x.desktop", false},
      {"/home/u/Applications/X.app", false},
      {"relative/app.quarnel.apps.com.x.desktop", false},
      {"  ", false},
  };
  for (const auto& m : managed) EXPECT_EQ(isManagedSystemEntryPath(m.path, places), m.want) << m.path;
}

TEST(SystemEntryRules, LauncherAndEntryTextsQuoteTheirValues) {
  // Within single quotes the shell leaves $(x) alone, and just the quote itself needs care: it
  // closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
  const std::string script = systemEntryLauncherScript("/opt/it's $(x)/quarnel", "com.a");
  EXPECT_NE(script.find("HOST_BINARY='/opt/it'\\''s $(x)/quarnel'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("LAUNCH_ARG='--launch-app=com.a'\n"), std::string::npos);
  auto entry = systemEntryDesktopEntry("A & B", "/base/a \"$(touch x)\" 100%/quarnel-launcher", "/i/icon.png", "com.a");
  ASSERT_TRUE(entry) << entry.error().text();
  // Two layers of escaping meet here. Quoting the argument puts one backslash before the quote and
  // the dollar sign, and the entry's own string format then doubles that backslash, so the file
  // holds two. A percent sign would start a field code and is written twice.
  EXPECT_NE(entry->find("Exec=\"/base/a \\\\\"\\\\$(touch x)\\\\\" 100%%/quarnel-launcher\"\n"), std::string::npos)
      << *entry;
  EXPECT_NE(entry->find("Name=A & B\n"), std::string::npos);
  // A line break in the launcher path would end the Exec line and let the rest be read as a new
  // line of the entry, so no text is produced.
  EXPECT_FALSE(systemEntryDesktopEntry("x", "/a\nb", "/i", "com.a"));
}

// A PNG of w x h opaque red pixels.
std::string redPNG(int w, int h) {
  image::Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  // Each pixel is four bytes in the order red, green, blue, alpha. Green and blue stay 0, which is
  // how later checks tell this picture from the program's own icon.
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = 255;
    img.rgba[i + 3] = 255;
  }
  return image::EncodePNG(img).value();
}

// An empty result means that both tools were found. Otherwise the text names each absent one, so a
// single run shows everything that has to be installed.
std::string missingTools() {
  std::string missing;
  for (const char* t : {"desktop-file-validate", "gio"}) {
    if (!LookPath(t)) missing += std::string(" ") + t;
  }
  return missing.empty() ? "" : "missing:" + missing + " (desktop-file-utils, libglib2.0-bin)";
}

class SystemEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A base folder whose name a shell or the Exec line would misread if it were not quoted.
    // (No "%": the entry doubles it as the format asks, but GLib looks for the program before
    // it undoes that, so gio could not load such an entry; the rules test covers "%".)
    base_ = tmp_.Sub("a \"$(touch x)\" 'b'");
    writeCanvasStateMCPOff(base_);
    host_ = tmp_.Sub("bin/quarnel-host");
    WriteFileOrDie(host_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tmp_.Sub("started.txt") + "'\n");
    ASSERT_EQ(::chmod(host_.c_str(), 0755), 0);
    AppOptions o;
    o.engine_factory = realEngineAt(base_);
    o.executable_path = [this]() -> Result<std::string> { return host_; };
    app_ = NewApp("", {}, std::move(o));
    ops_ = app_->Bindings();
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, and app_ is then still null.
    if (app_) app_->shutdown();
    app_.reset();
  }
  // Writes the package straight into the apps folder without an install operation. Keys in extra
  // replace whole top-level keys of the manifest. A second call for the same id rewrites the two
  // files and leaves others, such as earlier icons, where they are.
  void install(const std::string& id, const json& extra) {
    json m = {{"schemaVersion", 1},          {"appId", id},
              {"name", "Photo: Tools/Pro"},  {"version", "1.0.0"},
              {"entry", "index.html"},       {"minQuarnelVersion", "1.8.0"},
              {"commands", {{"process", {{"executable", "/bin/true"}}}}}};
    m.update(extra);
    WriteFileOrDie(base_ + "/apps/" + id + "/app.json", m.dump());
    WriteFileOrDie(base_ + "/apps/" + id + "/index.html", "<p>x</p>");
  }
  Result<json> call(const std::string& op, json args) {
    auto it = ops_.find(op);
    if (it == ops_.end()) return Fail("no operation " + op);
    return it->second(args);
  }
  // Success gives the text "no error", so comparing a result with that text tells whether the call
  // failed.
  std::string callError(const std::string& op, json args) {
    auto r = call(op, std::move(args));
    return r ? std::string("no error") : r.error().text();
  }
  std::string applications() const { return tmp_.Sub("data/applications"); }
  std::string entryFile(const std::string& id) const {
    return applications() + "/" + systemEntryBundleIdentifier(id) + ".desktop";
  }

  // Declared first because the initializers below use it. Members are destroyed in reverse order,
  // so the environment is restored before the folder object goes.
  quarnel::testing::TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv data_{"XDG_DATA_HOME", tmp_.Sub("data")};
  std::string base_, host_;
  std::unique_ptr<App> app_;
  OperationTable ops_;
};

TEST_F(SystemEntriesTest, EntryValidatesLaunchesTheAppAndGoesAgain) {
  REQUIRE_COMPONENT(missingTools());
  // The underscore makes the two names differ: the folder under system_entries keeps it, while the
  // entry file has "photo-tools".
  const std::string id = "com.example.photo_tools";
  install(id, {{"icon", "icon.png"}});
  WriteFileOrDie(base_ + "/apps/" + id + "/icon.png", redPNG(200, 100));

  auto made = call("AppsCreateSystemEntry", json::array({" " + id + " "}));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)["kind"], "desktop_entry");
  EXPECT_EQ((*made)["platform"], "linux");
  EXPECT_EQ((*made)["exists"], true);
  EXPECT_EQ((*made)["displayName"], "Photo Tools Pro");
  EXPECT_EQ((*made)["location"], entryFile(id));

  // The entry passes the validator and starts the host with exactly the app's option.
  ProcessOptions v;
  v.program = "desktop-file-validate";
  v.args = {entryFile(id)};
  v.timeout = 30s;
  auto validated = RunProcessOutput(v);
  EXPECT_TRUE(validated.status) << validated.output;
  // The validator can print warnings and still succeed, so the output has to be empty as well.
  EXPECT_EQ(validated.output, "");
  // gio launch leaves the app running in its own process group, which the runner kills once
  // gio exits; a session of its own keeps the launched host out of that.
  ProcessOptions g;
  g.program = "setsid";
  // With -w, setsid waits for gio and returns its exit status; without it the check below could
  // pass although gio failed.
  g.args = {"-w", "gio", "launch", entryFile(id)};
  g.timeout = 30s;
  auto launched = RunProcessOutput(g);
  EXPECT_TRUE(launched.status) << launched.output;
  // gio may return before the started script has written its file, so the test polls for it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (ReadFileOrEmpty(tmp_.Sub("started.txt")).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("started.txt")), "--launch-app=" + id + "\n");
  // The base folder's name contains $(touch x). A file "x" in either place would mean that a shell
  // had run that part of the path.
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists(tmp_.Sub("x")));

  // A 512-pixel icon: the 200 x 100 picture drawn 512 x 256 from row 128.
  const std::string folder = base_ + "/system_entries/" + id;
  auto icon = image::Decode(ReadFileOrEmpty(folder + "/icon.png"));
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_EQ(icon->width, 512);
  EXPECT_EQ(icon->height, 512);
  // The scale is 512 / 200 = 2.56, so the height becomes 256 and (512 - 256) / 2 = 128 rows stay
  // clear above and below. The picture fills rows 128 to 383, and the checks look at both sides of
  // each edge. The bound of 200 leaves room for blending at the edges.
  auto alpha = [&](int x, int y) { return icon->rgba[(static_cast<size_t>(y) * 512 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(256, 127), 0);
  EXPECT_GT(alpha(256, 128), 200);
  EXPECT_GT(alpha(256, 383), 200);
  EXPECT_EQ(alpha(256, 384), 0);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/quarnel-launcher").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((folder + "/metadata.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const json meta = json::parse(ReadFileOrEmpty(folder + "/metadata.json"));
  EXPECT_EQ(meta["location"], entryFile(id));
  EXPECT_EQ(meta["kind"], "desktop_entry");
  EXPECT_FALSE(meta["updatedAt"].get<std::string>().empty());

  // The listing shows it; a second create replaces it.
  auto list = call("AppsList", json::array());
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["systemEntry"]["exists"], true);
  ASSERT_TRUE(call("AppsCreateSystemEntry", json::array({id})));
  EXPECT_EQ(fs::directory_iterator(applications()) == fs::directory_iterator(), false);

  // Removed: entry, icon and folder gone.
  auto removed = call("AppsRemoveSystemEntry", json::array({id}));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ((*removed)["exists"], false);
  EXPECT_FALSE(fs::exists(entryFile(id)));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(callError("AppsCreateSystemEntry", json::array({"Bad ID"})).empty(), false);
  EXPECT_EQ(callError("AppsRemoveSystemEntry", json::array({"Bad ID"})), "appId 无效: Bad ID");
}

// Records that point elsewhere or do not parse; icons that cannot be used; an app that is gone.
TEST_F(SystemEntriesTest, RecordsAndIconsThatCannotBeTrusted) {
  const std::string id = "com.example.notes";
  // An icon above the app's folder: the program's own icon.
  install(id, {{"icon", "../outside.png"}});
  // A valid picture really lies at that path, so a missing or broken file cannot be the reason for
  // the fallback.
  WriteFileOrDie(base_ + "/apps/outside.png", redPNG(10, 10));
  auto made = call("AppsCreateSystemEntry", json::array({id}));
  ASSERT_TRUE(made) << made.error().text();
  const std::string folder = base_ + "/system_entries/" + id;
  auto icon = image::Decode(ReadFileOrEmpty(folder + "/icon.png"));
  ASSERT_TRUE(icon);
  // Reads the blue byte of the centre pixel (256, 256), which would be 0 if the red picture had
  // been used.
  EXPECT_EQ(icon->rgba[(static_cast<size_t>(256) * 512 + 256) * 4 + 2], 0xb0);  // the program's blue, not red

  // A PNG named ".webp" and an SVG (any case) as the app's icon.
  install(id, {{"icon", "icon.webp"}});
  WriteFileOrDie(base_ + "/apps/" + id + "/icon.webp", redPNG(10, 10));
  ASSERT_TRUE(call("AppsCreateSystemEntry", json::array({id})));
  icon = image::Decode(ReadFileOrEmpty(folder + "/icon.png"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rgba[(static_cast<size_t>(256) * 512 + 256) * 4 + 2], 0xb0);
  // Without the converter this part is left out on a developer's machine, but under CI its absence
  // fails the test.
  if (LookPath("rsvg-convert")) {
    install(id, {{"icon", "icon.SVG"}});
    WriteFileOrDie(base_ + "/apps/" + id + "/icon.SVG",
                   R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><rect width="200" height="100" fill="#00ff00"/></svg>)");
    ASSERT_TRUE(call("AppsCreateSystemEntry", json::array({id})));
    icon = image::Decode(ReadFileOrEmpty(folder + "/icon.png"));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->rgba[(static_cast<size_t>(256) * 512 + 256) * 4 + 1], 0xff);  // green
    // Scaled to 512 x 256, the picture starts at row 128, so row 100 must be transparent.
    EXPECT_EQ(icon->rgba[(static_cast<size_t>(100) * 512 + 256) * 4 + 3], 0);     // above the picture
  } else if (quarnel::testing::UnderCI()) {
    FAIL() << "under CI: rsvg-convert (librsvg2-bin) is missing";
  }

  // A record pointing outside the applications folder is never deleted.
  const std::string precious = tmp_.Sub("home/precious.desktop");
  WriteFileOrDie(precious, "mine");
  json meta = json::parse(ReadFileOrEmpty(folder + "/metadata.json"));
  meta["location"] = precious;
  WriteFileOrDie(folder + "/metadata.json", meta.dump());
  auto state = call("AppsRefreshSystemEntryState", json::array({id}));
  ASSERT_TRUE(state) << state.error().text();
  // The state reports the recorded location as it stands and whether a file exists there. The
  // limit on managed paths applies to deletion, not to reporting.
  EXPECT_EQ((*state)["location"], precious);
  EXPECT_EQ((*state)["exists"], true);
  ASSERT_TRUE(call("AppsRemoveSystemEntry", json::array({id})));
  EXPECT_EQ(ReadFileOrEmpty(precious), "mine");
  EXPECT_FALSE(fs::exists(entryFile(id)));  // the current location still went

  // Invalid JSON blocks create and remove and shows in the listing.
  WriteFileOrDie(folder + "/metadata.json", "{not json");
  EXPECT_NE(callError("AppsCreateSystemEntry", json::array({id})), "no error");
  EXPECT_NE(callError("AppsRemoveSystemEntry", json::array({id})), "no error");
  EXPECT_NE(callError("AppsRefreshSystemEntryState", json::array({id})), "no error");
  auto list = call("AppsList", json::array());
  ASSERT_TRUE(list) << list.error().text();
  // One unreadable record does not fail the whole listing; its error travels in that app's row.
  EXPECT_FALSE((*list)[0]["systemEntry"]["lastError"].get<std::string>().empty());
  // fs::remove returns false when there is nothing to delete, so this also shows that the refused
  // calls left the record in place.
  ASSERT_TRUE(fs::remove(folder + "/metadata.json"));

  // An app that is gone still loses its entry.
  ASSERT_TRUE(call("AppsCreateSystemEntry", json::array({id})));
  // With the manifest gone, removal has to work from the id and the record alone.
  fs::remove_all(base_ + "/apps/" + id);
  auto gone = call("AppsRemoveSystemEntry", json::array({id}));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ((*gone)["exists"], false);
  EXPECT_FALSE(fs::exists(entryFile(id)));
  EXPECT_FALSE(fs::exists(folder));
}

// Removing an app takes its launcher along, also when its package no longer loads.
TEST_F(SystemEntriesTest, RemovingAnAppRemovesItsLauncher) {
  const std::string id = "com.example.gone";
  install(id, json::object());
  ASSERT_TRUE(call("AppsCreateSystemEntry", json::array({id})));
  ASSERT_TRUE(fs::exists(entryFile(id)));
  ASSERT_TRUE(call("AppsRemove", json::array({"  " + id + " "})));
  EXPECT_FALSE(fs::exists(base_ + "/apps/" + id));
  EXPECT_FALSE(fs::exists(entryFile(id)));
  EXPECT_FALSE(fs::exists(base_ + "/system_entries/" + id));

  install(id, json::object());
  ASSERT_TRUE(call("AppsCreateSystemEntry", json::array({id})));
  // A manifest that does not parse gives no name or icon, yet the launcher's place still follows
  // from the app id.
  WriteFileOrDie(base_ + "/apps/" + id + "/app.json", "{broken");
  auto removed = call("AppsRemove", json::array({id}));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(entryFile(id)));
  EXPECT_FALSE(fs::exists(base_ + "/system_entries/" + id));
  EXPECT_FALSE(fs::exists(base_ + "/apps/" + id));
  EXPECT_EQ(callError("AppsRemove", json::array({"Bad ID"})), "无效的 appId");
}

}  // namespace
}  // namespace quarnel::app
