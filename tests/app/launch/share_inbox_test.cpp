// The share inbox: finding waiting archives, their shared names, finishing them, and the
// application object picking them up at start-up and on the share URL.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/launch/open_arguments.h"
#include "app/launch/share_inbox.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/app_group.h"
#include "base/json.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// An inbox below a temporary folder, filled the way the share program fills it.
class Inbox {
 public:
  // Only the path is stored. The folder appears on disk with the first Archive or Delivery, which
  // lets the scan test ask about an inbox that does not exist yet.
  explicit Inbox(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes incoming/<id>/delivery.json with the items (originalName, stagedRelativePath).
  void Delivery(const std::string& id, const std::vector<std::pair<std::string, std::string>>& items,
                int schemaVersion = 1) {
    // The staged paths count from the inbox root, not from the delivery's own folder. They are
    // written as given, without a look at the disk, so a record can name missing files, folders or
    // paths that climb out.
    json doc = {{"schemaVersion", schemaVersion}, {"deliveryId", id}, {"createdAt", "2026-01-02T03:04:05Z"}};
    // Set to an array first, so that a delivery without items still writes a list and each
    // push_back below appends one object to it.
    doc["items"] = json::array();
    for (const auto& [name, rel] : items) doc["items"].push_back({{"originalName", name}, {"stagedRelativePath", rel}});
    WriteFileOrDie(Path("incoming/" + id + "/delivery.json"), EncodeJSON(doc));
  }
  // An archive file at a path relative to the root.
  std::string Archive(const std::string& rel) const {
    // The smallest valid ZIP is its end record alone, 22 bytes: the 4-byte signature and 18 zero
    // bytes. The zeros come from the string constructor because a plain literal would be cut at
    // its first zero.
    WriteFileOrDie(Path(rel), "PK\x05\x06" + std::string(18, '\0'));
    return Path(rel);
  }

 private:
  std::string root_;
};

// An override is trimmed and normalised as text, so " /x/../inbox " gives "/inbox" although /x
// need not exist. Without one, the inbox lies below the user's data folder.
TEST(ShareInboxRoot, OverrideOrSharedContainer) {
  auto over = weChatShareInboxRootFor(" /x/../inbox ");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(*over, "/inbox");

  TempDir tmp;
  const std::string inboxBelow = "/" + quarnelAppGroupID() + "/Library/Application Support/Quarnel/WeChatInbox";
  {
    // HOME points into the temporary folder too, so the fallback to ~/.local/share in the second
    // block cannot name the real home.
    ScopedEnv home("HOME", tmp.path());
    ScopedEnv data("XDG_DATA_HOME", tmp.Sub("data"));
    // An override of spaces only counts as none.
    EXPECT_EQ(weChatShareInboxRootFor("  ").value(), tmp.Sub("data") + inboxBelow);
  }
  {
    // A relative XDG_DATA_HOME is ignored.
    ScopedEnv home("HOME", tmp.path());
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(weChatShareInboxRootFor("").value(), tmp.Sub(".local/share") + inboxBelow);
  }
  // The reader creates nothing.
  EXPECT_FALSE(fs::exists(tmp.Sub("data")));
  EXPECT_FALSE(fs::exists(tmp.Sub(".local")));
}

// An archive is reported when a readable version 1 record lists it, its path stays in that
// record's own delivery folder, its name ends in .zip in either case, and it exists as a file. An
// item that breaks a rule is dropped alone; a broken record drops its whole delivery.
TEST(ShareInboxScan, FindsOnlyValidArchivesSortedByPath) {
  TempDir tmp;
  Inbox inbox(tmp.Sub("inbox"));

  // No "incoming" yet: nothing waits, and that is no error.
  auto empty = scanWeChatShareInbox(inbox.root());
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  inbox.Archive("incoming/a/items/one.zip");
  inbox.Archive("incoming/a/items/UPPER.ZIP");
  inbox.Archive("incoming/a/items/notes.txt");
  // A folder with a .zip name: the ending alone must not be enough.
  fs::create_directories(inbox.Path("incoming/a/items/dir.zip"));
  // Real files wait at both places the climbing paths lead to, so those items are refused for
  // their paths and not because the file is missing.
  inbox.Archive("outside.zip");
  inbox.Archive("../escaped.zip");
  // The path with spaces around it is trimmed and still counts. "incoming/a/../../outside.zip"
  // normalises to "outside.zip", which is inside the root but outside incoming/a. The last item
  // names a good archive of delivery b, which may be reported through b's own record only.
  inbox.Delivery("a", {{"one.zip", "incoming/a/items/one.zip"},
                       {"upper", " incoming/a/items/UPPER.ZIP "},
                       {"missing", "incoming/a/items/missing.zip"},
                       {"a folder", "incoming/a/items/dir.zip"},
                       {"not a zip", "incoming/a/items/notes.txt"},
                       {"climbs out", "../escaped.zip"},
                       {"climbs out inside the root", "incoming/a/../../outside.zip"},
                       {"another delivery's", "incoming/b/items/two.zip"}});
  inbox.Archive("incoming/b/items/two.zip");
  inbox.Delivery("b", {{"two.zip", "incoming/b/items/two.zip"}});

  // Deliveries that are skipped whole, each with an archive that would otherwise count.
  inbox.Archive("incoming/c-version2/items/x.zip");
  inbox.Delivery("c-version2", {{"x.zip", "incoming/c-version2/items/x.zip"}}, 2);
  inbox.Archive("incoming/d-not-json/items/x.zip");
  WriteFileOrDie(inbox.Path("incoming/d-not-json/delivery.json"), "{\"schemaVersion\":1,");
  inbox.Archive("incoming/e-unreadable/items/x.zip");
  // A folder in the record's place makes reading fail for every user, whereas permission bits
  // would not stop a test run as root.
  fs::create_directories(inbox.Path("incoming/e-unreadable/delivery.json"));
  inbox.Archive("incoming/f-no-record/items/x.zip");
  inbox.Archive("incoming/g-wrong-types/items/x.zip");
  // The path is good and the file exists; the number given as originalName is enough to discard
  // the record.
  WriteFileOrDie(inbox.Path("incoming/g-wrong-types/delivery.json"),
                 R"({"schemaVersion":1,"items":[{"originalName":1,"stagedRelativePath":"incoming/g-wrong-types/items/x.zip"}]})");
  // A plain file between the delivery folders must be passed over without failing the scan.
  WriteFileOrDie(inbox.Path("incoming/readme.txt"), "not a delivery");

  auto found = scanWeChatShareInbox(inbox.root());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  // The order is by bytes of the full path, so "UPPER.ZIP" comes before "one.zip" (capital letters
  // sort first), and delivery a before delivery b.
  EXPECT_EQ(*found, (std::vector<std::string>{inbox.Path("incoming/a/items/UPPER.ZIP"),
                                              inbox.Path("incoming/a/items/one.zip"),
                                              inbox.Path("incoming/b/items/two.zip")}));

  // "incoming" that cannot be listed is an error.
  TempDir other;
  // A missing "incoming" gives an empty list, but one that exists and is no folder gives an error,
  // so callers can tell "nothing waits" from "could not look".
  WriteFileOrDie(other.Sub("inbox/incoming"), "a file where the folder belongs");
  EXPECT_FALSE(scanWeChatShareInbox(other.Sub("inbox")).has_value());
}

// A lookup without a usable name gives an empty string, not an error.
TEST(ShareInboxOriginalName, FirstUsableNameOfTheMatchingItem) {
  TempDir tmp;
  Inbox inbox(tmp.Sub("inbox"));
  const std::string a = inbox.Archive("incoming/d1/items/a.zip");
  const std::string b = inbox.Archive("incoming/d1/items/b.zip");
  const std::string c = inbox.Archive("incoming/d1/items/c.zip");
  // A name is cut to its last path component, so "/a/b/c.zip" becomes "c.zip". For b.zip the items
  // are tried in order: "" and "." are unusable, and the third is trimmed to "chat export.zip".
  // The only name of c.zip is blank, which leaves it without one.
  inbox.Delivery("d1", {{"/a/b/c.zip", "incoming/d1/items/a.zip"},
                        {"", "incoming/d1/items/b.zip"},
                        {".", "incoming/d1/items/b.zip"},
                        {" chat export.zip ", "incoming/d1/items/b.zip"},
                        {"  ", "incoming/d1/items/c.zip"}});
  const std::string v2 = inbox.Archive("incoming/d2/items/v2.zip");
  // The lookup of names accepts this version 2 record, although the scan skips such a delivery.
  inbox.Delivery("d2", {{"shared.zip", "incoming/d2/items/v2.zip"}}, 2);
  // The record beside this archive is well formed, so the empty answer comes from its place
  // outside "incoming".
  const std::string outside = inbox.Archive("elsewhere/items/x.zip");
  WriteFileOrDie(inbox.Path("elsewhere/delivery.json"),
                 R"({"schemaVersion":1,"items":[{"originalName":"x.zip","stagedRelativePath":"elsewhere/items/x.zip"}]})");

  struct Case {
    std::string archive;
    std::string want;
  } cases[] = {
      {a, "c.zip"},
      {" " + b + " ", "chat export.zip"},
      {c, ""},
      {inbox.Path("incoming/d1/items/unlisted.zip"), ""},
      {v2, "shared.zip"},
      {outside, ""},
  };
  // The archive argument is trimmed as well, as the case with spaces around b shows.
  for (const auto& k : cases) {
    EXPECT_EQ(weChatSharedArchiveOriginalNameIn(inbox.root(), k.archive), k.want) << k.archive;
  }
}

TEST(ShareInboxFinish, MarksFailuresAndRemovesFinishedDeliveries) {
  TempDir tmp;
  Inbox inbox(tmp.Sub("inbox"));
  const Error boom("导入失败: 文件损坏");

  // Two archives: one fails, then the other succeeds; the delivery stays with the marker.
  const std::string x = inbox.Archive("incoming/two/items/x.zip");
  const std::string y = inbox.Archive("incoming/two/items/y.zip");
  inbox.Delivery("two", {{"x.zip", "incoming/two/items/x.zip"}, {"y.zip", "incoming/two/items/y.zip"}});
  // A non-null error means the import failed: the archive is renamed to x.zip.failed, and the
  // error's text plus a newline goes into a file beside it.
  ASSERT_TRUE(finishWeChatSharedArchiveIn(inbox.root(), x, &boom).has_value());
  EXPECT_FALSE(fs::exists(x));
  EXPECT_TRUE(fs::exists(x + ".failed"));
  EXPECT_EQ(ReadFileOrEmpty(x + ".failed.error.txt"), "导入失败: 文件损坏\n");
  struct stat st {};
  ASSERT_EQ(::stat((x + ".failed.error.txt").c_str(), &st), 0);
  // The error text is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A null error means success, and the archive is deleted. The failed one still lies in the same
  // delivery, so the folder and its record must stay.
  ASSERT_TRUE(finishWeChatSharedArchiveIn(inbox.root(), y, nullptr).has_value());
  EXPECT_FALSE(fs::exists(y));
  EXPECT_TRUE(fs::exists(inbox.Path("incoming/two/delivery.json")));
  // The record still lists both archives, yet neither is found again: y.zip is gone and x.zip now
  // ends in ".failed".
  EXPECT_EQ(*scanWeChatShareInbox(inbox.root()), std::vector<std::string>{});

  // The last archive of a delivery: the whole delivery goes, a link inside as a link.
  const std::string target = tmp.Sub("keep/precious.txt");
  WriteFileOrDie(target, "still here");
  const std::string last = inbox.Archive("incoming/one/items/last.zip");
  inbox.Delivery("one", {{"last.zip", "incoming/one/items/last.zip"}});
  // The link leads to a folder outside the inbox. A removal that followed it would delete
  // precious.txt along with the delivery.
  fs::create_symlink(tmp.Sub("keep"), inbox.Path("incoming/one/link-to-keep"));
  ASSERT_TRUE(finishWeChatSharedArchiveIn(inbox.root(), last, nullptr).has_value());
  EXPECT_FALSE(fs::exists(inbox.Path("incoming/one")));
  EXPECT_EQ(ReadFileOrEmpty(target), "still here");

  // Left alone: an archive lying directly in its delivery folder (found, never cleaned), a
  // path outside the inbox, and a delivery without its record.
  const std::string direct = inbox.Archive("incoming/direct/x.zip");
  inbox.Delivery("direct", {{"x.zip", "incoming/direct/x.zip"}});
  EXPECT_EQ(*scanWeChatShareInbox(inbox.root()), std::vector<std::string>{direct});
  const std::string outside = tmp.Sub("elsewhere/items/z.zip");
  WriteFileOrDie(outside, "zip");
  // This folder is laid out like a delivery, with "items" and a record beside it, so only its
  // place outside the inbox protects it.
  WriteFileOrDie(tmp.Sub("elsewhere/delivery.json"), "{}");
  const std::string unrecorded = inbox.Archive("incoming/norecord/items/n.zip");
  // Each path is finished both as a success and as a failure. Both calls must report success and
  // leave the archive under its old name.
  for (const std::string& p : {direct, outside, unrecorded}) {
    ASSERT_TRUE(finishWeChatSharedArchiveIn(inbox.root(), p, nullptr).has_value()) << p;
    ASSERT_TRUE(finishWeChatSharedArchiveIn(inbox.root(), p, &boom).has_value()) << p;
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(p + ".failed")) << p;
  }
}

// ---- the application object ----

std::unique_ptr<App> ShareInboxMakeApp(std::string inboxOverride) {
  // An empty override sends the application to the shared container found through the environment,
  // which the unreachable container test uses.
  AppOptions options;
  options.engine_factory = emptyEngine();
  options.wechat_share_inbox_override = std::move(inboxOverride);
  return NewApp("", {}, std::move(options));
}

TEST(AppShareInbox, StartUpQueuesAndTheShareURLDispatches) {
  TempDir tmp;
  Inbox inbox(tmp.Sub("inbox"));
  const std::string a = inbox.Archive("incoming/d1/items/a.zip");
  const std::string b = inbox.Archive("incoming/d2/items/b.zip");
  inbox.Delivery("d1", {{"a.zip", "incoming/d1/items/a.zip"}});
  inbox.Delivery("d2", {{"b.zip", "incoming/d2/items/b.zip"}});

  auto app = ShareInboxMakeApp(inbox.root());
  TestShell shell;
  app->startup(&shell);
  // Waiting at start: queued for the interface to take, without an event (the sentinel
  // launch event comes first).
  app->dispatchLaunchIntent("sentinel-app");
  auto early = shell.EventsThrough(kEventLaunchApp);
  // An import event sent at start-up would stand before the sentinel and make this two.
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(app->ShellConsumeWeChatImportIntent().paths, (std::vector<std::string>{a, b}));
  EXPECT_EQ(app->ShellConsumeLaunchIntent().appId, "sentinel-app");

  // URLs that are not the share link do nothing.
  for (const char* url : {"quarnel://other?delivery=x", "https://wechat-share/", "::not a url::", ""}) {
    // The first has the right scheme with another host, the second the right host with another
    // scheme; the rest cannot be read as a URL with either.
    app->HandleURLOpen(url);
  }
  EXPECT_EQ(shell.Shows(), 0);

  // Path a is queued by hand and then found again by the scan that the share URL starts, so the
  // lists overlap.
  app->queueWeChatImportIntent({a});
  // Spaces around the URL and the case of its scheme and host do not matter.
  app->HandleURLOpen(" QUARNEL://WeChat-Share?delivery=x ");
  auto events = shell.EventsThrough(kEventImportWeChat);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (json{{"paths", {a, b}}}));
  EXPECT_EQ(shell.Shows(), 1);
  // Each waiting path once, however often it was announced.
  EXPECT_EQ(app->ShellConsumeWeChatImportIntent().paths, (std::vector<std::string>{a, b}));

  // The application object's finishing and naming use the same inbox.
  EXPECT_EQ(app->weChatSharedArchiveOriginalName(a), "a.zip");
  // No error means success, and a.zip was the only archive of d1, so the whole delivery goes. The
  // failed b.zip stays under its new name.
  app->finishWeChatSharedArchive(a, std::nullopt);
  app->finishWeChatSharedArchive(b, Error("broken"));
  EXPECT_FALSE(fs::exists(inbox.Path("incoming/d1")));
  EXPECT_TRUE(fs::exists(b + ".failed"));
  // The shell is declared after the application and is therefore destroyed first, so the
  // application is shut down while the shell it was given still exists.
  app->shutdown();
}

TEST(AppShareInbox, UnreachableContainerQueuesNothing) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("data-file"), "a file where the data folder belongs");
  ScopedEnv home("HOME", tmp.path());
  // The data folder is a regular file, so no path below it can be listed and the scan fails
  // instead of finding an empty inbox.
  ScopedEnv data("XDG_DATA_HOME", tmp.Sub("data-file"));
  auto app = ShareInboxMakeApp("");
  TestShell shell;
  app->startup(&shell);
  app->HandleURLOpen("quarnel://wechat-share");
  // The share link brings the window forward even when the inbox cannot be read.
  EXPECT_EQ(shell.Shows(), 1);
  app->dispatchLaunchIntent("sentinel-app");
  auto events = shell.EventsThrough(kEventLaunchApp);
  ASSERT_EQ(events.size(), 1u);
  // With nothing queued the paths are absent, not an empty list.
  EXPECT_FALSE(app->ShellConsumeWeChatImportIntent().paths.has_value());
  app->shutdown();
}

TEST(OpenArguments, FileURLsBecomeOpenedFiles) {
  // Escapes are decoded ("%20" to a space), query and fragment are cut off, and the scheme's case
  // is ignored. An empty host or "localhost" is accepted. Another host, a broken escape and a
  // relative path drop the argument. The ending is not checked here, so the PDF passes.
  OpenArguments got = splitOpenArguments({"file:///a%20b/x.zip", "file://localhost/y.ZIP", "file://host/x.zip",
                                          "FILE:/c.zip?x#y", "file:///bad%zz.zip", "file:relative.zip",
                                          "file:///notes.pdf"});
  EXPECT_EQ(got.files, (std::vector<std::string>{"/a b/x.zip", "/y.ZIP", "/c.zip", "/notes.pdf"}));
  // The refused URLs are dropped altogether and do not turn up as options or other URLs.
  EXPECT_TRUE(got.options.empty());
  EXPECT_TRUE(got.urls.empty());
}

}  // namespace
}  // namespace quarnel::app
