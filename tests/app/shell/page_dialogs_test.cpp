// Dialogs answered by the page: what a pick must be to be taken, how a waiting request ends
// (answer, caller gone, shell closing), the headless shell without a page, and the folder
// listing behind the page's file dialogs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/shell/folder_browser.h"
#include "app/shell/headless_shell.h"
#include "app/shell/page_dialogs.h"
#include "base/paths.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Records the events a PageDialogs sends and lets a test wait for the next request.
struct EventLog {
  // Guards events: Ask runs on other threads in these tests, so events can be added while the test
  // thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;

  // The function returned keeps a pointer to this log, so the log must outlive the PageDialogs
  // that sends to it. Declaring the log first ensures that.
  PageDialogs::EmitFn emit() {
    return [this](const std::string& name, const json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
      cv.notify_all();
    };
  }
  // The id of the n-th request sent (1-based), waiting for it.
  std::string request(size_t n) {
    std::unique_lock lock(mu);
    std::string id;
    // Each wake-up counts again from the start, so a request recorded before this call is found at
    // once. Only request events count: after requested, closed, requested, n = 2 gives the id of
    // the third event. After 60 seconds without a match the id stays empty.
    cv.wait_for(lock, 60s, [&] {
      size_t seen = 0;
      for (const auto& [name, payload] : events) {
        if (name == kDialogRequestedEvent && ++seen == n) id = payload.value("requestId", "");
      }
      return !id.empty();
    });
    return id;
  }
  // Does not wait, unlike request(): it sees only what is already recorded. The tests therefore
  // ask after the future's get() has returned.
  bool closed(const std::string& id) {
    std::lock_guard lock(mu);
    for (const auto& [name, payload] : events) {
      if (name == kDialogClosedEvent && payload.value("requestId", "") == id) return true;
    }
    return false;
  }
};

// Runs checkDialogAnswer directly on a table of requests and answers, with no PageDialogs and no
// waiting. The paths are checked against real files in a temporary folder, so the outcome depends
// on what exists there.
TEST(PageDialogAnswers, PicksAreCheckedAsANativeDialogWouldMakeThem) {
  TempDir tmp;
  const std::string file = tmp.Sub("a/photo.png");
  WriteFileOrDie(file, "x");
  const std::string folder = tmp.Sub("a");
  DialogOptions none;
  const json open = fileDialogRequest(kDialogOpenFile, none);
  const json many = fileDialogRequest(kDialogOpenFiles, none);
  const json dir = fileDialogRequest(kDialogOpenDirectory, none);
  // This flag alone separates "place" from "dir": the answer folder + "/new", which does not
  // exist, is refused for "dir" and taken for "place".
  DialogOptions creating;
  creating.canCreateDirectories = true;
  const json place = fileDialogRequest(kDialogOpenDirectory, creating);
  const json save = fileDialogRequest(kDialogSaveFile, none);
  // The cancel button named here is what a null answer turns into, as the "message closed" case
  // shows.
  MessageDialogOptions question;
  question.kind = "question";
  question.buttons = {"允许", "取消"};
  question.cancelButton = "取消";
  const json message = messageDialogRequest(question);
  // Kind and cancel button carry over from the question. The text field changes the form of the
  // answer taken: an object with button and text instead of the bare button name.
  MessageDialogOptions prompt = question;
  prompt.buttons = {"确定", "取消"};
  prompt.textField = true;
  prompt.defaultText = "def";
  const json withText = messageDialogRequest(prompt);

  // A null error marks an accepted case, and only then is want compared. Refused cases leave want
  // as {}.
  struct Case {
    const char* name;
    json request;
    json answer;
    json want;          // the answer taken, when accepted
    const char* error;  // the refusal, when refused
  };
  // In "path cleaned", /a/./x/../photo.png becomes /a/photo.png although no folder x exists, so
  // the dots are resolved in the text before the file is looked up. The NUL case gives its length,
  // 6 + 1 + 1 = 8, because a plain literal would end at the NUL and become /tmp/a. A file picked
  // twice stays in the list twice. A place to create may lack its last level only: /new is taken,
  // /no/new is refused.
  const std::vector<Case> cases = {
      {"open file", open, file, file, nullptr},
      {"open file, path cleaned", open, folder + "/./x/../photo.png", file, nullptr},
      {"open cancelled", open, "", "", nullptr},
      {"open cancelled by null", open, nullptr, "", nullptr},
      {"open relative", open, "a/photo.png", {}, "所选路径必须是绝对路径"},
      {"open with NUL", open, std::string("/tmp/a\0b", 8), {}, "所选路径无效"},
      {"open a folder", open, folder, {}, "所选项目不是文件"},
      {"open missing", open, folder + "/missing.png", {}, "所选项目不是文件"},
      {"open not a text", open, 5, {}, "对话框的回答格式不正确"},
      {"several files", many, json::array({file, file}), json::array({file, file}), nullptr},
      {"several cancelled", many, json::array(), json::array(), nullptr},
      {"several with a folder", many, json::array({file, folder}), {}, "所选项目不是文件"},
      {"folder", dir, folder + "/", folder, nullptr},
      {"folder is a file", dir, file, {}, "所选项目不是文件夹"},
      {"folder not there yet", dir, folder + "/new", {}, "所选项目不是文件夹"},
      {"place to create: an existing folder", place, folder, folder, nullptr},
      {"place to create: not there yet", place, folder + "/new/", folder + "/new", nullptr},
      {"place to create: its parent missing", place, folder + "/no/new", {}, "所选文件夹的上一级文件夹不存在"},
      {"place to create: below a file", place, file + "/new", {}, "所选项目不是文件夹"},
      {"place to create: a file", place, file, {}, "所选项目不是文件夹"},
      {"place to create: relative", place, "a/new", {}, "所选路径必须是绝对路径"},
      {"save new file", save, folder + "/new.png", folder + "/new.png", nullptr},
      {"save over a file", save, file, file, nullptr},
      {"save as a folder", save, folder, {}, "不能保存为一个文件夹"},
      {"save into a missing folder", save, folder + "/no/new.png", {}, "保存位置所在的文件夹不存在"},
      {"message button", message, "允许", "允许", nullptr},
      {"message closed", message, nullptr, "取消", nullptr},
      {"message unknown button", message, "好", {}, "对话框没有这个按钮"},
      {"message without a field ignores text", message, json{{"button", "允许"}, {"text", "x"}}, {}, "对话框的回答格式不正确"},
      {"prompt answered", withText, json{{"button", "确定"}, {"text", "typed"}}, json{{"button", "确定"}, {"text", "typed"}}, nullptr},
      {"prompt bare button", withText, "确定", json{{"button", "确定"}, {"text", ""}}, nullptr},
      {"prompt closed", withText, nullptr, json{{"button", "取消"}, {"text", ""}}, nullptr},
      {"prompt text not a text", withText, json{{"button", "确定"}, {"text", 5}}, {}, "对话框的回答格式不正确"},
      {"prompt unknown button", withText, json{{"button", "好"}, {"text", ""}}, {}, "对话框没有这个按钮"},
  };
  // The default text travels in the request for the page to show. It does not fill in an answer:
  // the bare button above yields an empty text, not "def".
  EXPECT_EQ(withText.value("defaultText", ""), "def");
  EXPECT_FALSE(message.contains("textField"));
  for (const Case& c : cases) {
    auto got = checkDialogAnswer(c.request, c.answer);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Ask blocks until its request ends, so each waiting call runs on its own thread while the test
// thread plays the page. std::launch::async is needed for that: a deferred call would start only
// in get(), and log.request would wait in vain.
TEST(PageDialogRequests, WaitForTheAnswerAndEndOnCloseOrWhenTheCallerLeaves) {
  TempDir tmp;
  const std::string file = tmp.Sub("photo.png");
  WriteFileOrDie(file, "x");
  EventLog log;
  PageDialogs dialogs(log.emit());
  DialogOptions options;
  options.title = "选择输入图片";
  // One filter string holds several patterns. It is split at the semicolon and the space is
  // dropped, giving the two-element array checked below.
  options.filters = {{"Images", "*.png; *.jpg"}};

  // Answered: a refused pick leaves the request waiting (and listed); a good one ends it.
  auto first = std::async(std::launch::async, [&] { return dialogs.Ask(fileDialogRequest(kDialogOpenFile, options), {}); });
  const std::string id = log.request(1);
  ASSERT_FALSE(id.empty());
  json pending = dialogs.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["requestId"], id);
  EXPECT_EQ(pending[0]["title"], "选择输入图片");
  EXPECT_EQ(pending[0]["filters"][0]["patterns"], json::array({"*.png", "*.jpg"}));
  auto refused = dialogs.Answer(id, "relative.png");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(dialogs.Pending().size(), 1u);
  // An unknown id and one already answered, tried again further down, get the same error.
  EXPECT_EQ(dialogs.Answer("no-such-id", file).error().text(), kNoPendingDialog);
  ASSERT_TRUE(dialogs.Answer(id, file).has_value());
  // Waits for Ask to return before the log is checked, since closed() does not wait by itself.
  auto answer = first.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, file);
  EXPECT_TRUE(log.closed(id));
  EXPECT_EQ(dialogs.Pending().size(), 0u);
  // A late answer, for example from a second page showing the same dialog, finds nothing left to
  // end.
  EXPECT_EQ(dialogs.Answer(id, file).error().text(), kNoPendingDialog);

  // The caller gave up: the request ends with an error and leaves the list.
  std::atomic<bool> gone{false};
  // The second argument lets Ask find out that its caller has left; the other calls pass none.
  // Setting the flag notifies nobody, so Ask must look at it again while it waits. It is atomic
  // because the two sides run on different threads.
  auto second = std::async(std::launch::async, [&] {
    return dialogs.Ask(fileDialogRequest(kDialogOpenFile, options), [&] { return gone.load(); });
  });
  const std::string id2 = log.request(2);
  // Set only after the request was seen in the log, so that a request already sent is the one
  // being abandoned.
  gone = true;
  auto r2 = second.get();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(log.closed(id2));
  EXPECT_EQ(dialogs.Pending().size(), 0u);

  // Closing ends what waits and refuses what comes later.
  auto third = std::async(std::launch::async, [&] { return dialogs.Ask(fileDialogRequest(kDialogSaveFile, options), {}); });
  (void)log.request(3);
  // The wait for the third request comes first. Otherwise Close could run before Ask had
  // registered, and only the refusal of later requests would be tested.
  dialogs.Close(kDialogShellClosing);
  auto r3 = third.get();
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().text(), kDialogShellClosing);
  // Called on the test thread itself: nobody is there to answer, so this has to return by refusal
  // and not wait.
  auto r4 = dialogs.Ask(fileDialogRequest(kDialogOpenFile, options), {});
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().text(), kDialogShellClosing);
}

// No page ever connects to this shell, so both kinds of dialog must come back with their own
// no-window error and leave nothing in the pending list.
TEST(PageDialogRequests, HeadlessShellWithoutAPageKeepsTheNoWindowError) {
  TempDir tmp;
  HeadlessShellOptions options;
  options.frontend_dir = tmp.path();
  auto shell = HeadlessShell::Start(options, {});
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  auto chosen = (*shell)->OpenFileDialog(DialogOptions{});
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), kNoWindowDialog);
  auto asked = (*shell)->MessageDialog(MessageDialogOptions{});
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().text(), kNoWindowMessageDialog);
  EXPECT_EQ((*shell)->PendingDialogs(), json::array());
  // The default of true makes a missing "windowed" key fail too.
  EXPECT_EQ((*shell)->WindowStatus().value("windowed", true), false);
}

TEST(FolderListing, ListsWhatADialogCouldPickAndNothingElse) {
  TempDir tmp;
  const std::string home = tmp.Sub("home");
  WriteFileOrDie(tmp.Sub("home/b.txt"), "hello");
  WriteFileOrDie(tmp.Sub("home/A.png"), "x");
  WriteFileOrDie(tmp.Sub("home/.secret"), "x");
  WriteFileOrDie(tmp.Sub("home/zdir/inner.txt"), "x");
  // Link targets are relative to the link's own folder: "link" leads to home/zdir, while "broken"
  // leads to nothing.
  ASSERT_EQ(::symlink("zdir", tmp.Sub("home/link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", tmp.Sub("home/broken").c_str()), 0);
  // The listing takes the home folder from HOME, which is where both "" and "~" lead below.
  ScopedEnv env("HOME", home);

  auto listing = listFolderForPicker("", false);
  ASSERT_TRUE(listing.has_value()) << listing.error().text();
  EXPECT_EQ(listing->path, home);
  EXPECT_EQ(listing->home, home);
  EXPECT_EQ(listing->parent, tmp.path());
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  // Folders (a link to one counts) first, then files; hidden entries left out.
  EXPECT_EQ(names, (std::vector<std::string>{"link", "zdir", "A.png", "b.txt", "broken"}));
  // The indexes follow the order just checked: 0 is link, 3 is b.txt with the 5 bytes of "hello",
  // 4 is broken. A link without a target is still listed, but as a file.
  EXPECT_TRUE(listing->entries[0].isLink);
  EXPECT_TRUE(listing->entries[0].isDir);
  EXPECT_EQ(listing->entries[3].size, 5);
  EXPECT_FALSE(listing->entries[4].isDir);

  auto hidden = listFolderForPicker("~", true);
  ASSERT_TRUE(hidden.has_value());
  // The five entries from before plus .secret.
  EXPECT_EQ(hidden->entries.size(), 6u);

  auto below = listFolderForPicker("~/zdir", false);
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->path, home + "/zdir");

  // Never above "/".
  auto top = listFolderForPicker("/../../..", false);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->path, "/");
  // An empty parent means there is no folder further up.
  EXPECT_EQ(top->parent, "");

  EXPECT_EQ(listFolderForPicker("relative/dir", false).error().text(), "路径必须是绝对路径");
  // The length of 9 covers "/tmp", the NUL and "/etc"; without it the string would end at the NUL
  // and name a valid folder.
  EXPECT_EQ(listFolderForPicker(std::string("/tmp\0/etc", 9), false).error().text(), "路径包含非法字符");
  EXPECT_FALSE(listFolderForPicker(home + "/b.txt", false).has_value());
  EXPECT_FALSE(listFolderForPicker(home + "/missing", false).has_value());
  // Root may read a folder whatever its mode, so the refusal can be expected only of other users.
  if (::geteuid() != 0) {
    // The user's own permissions hold.
    ASSERT_EQ(::chmod(tmp.Sub("home/zdir").c_str(), 0), 0);
    EXPECT_FALSE(listFolderForPicker(home + "/zdir", false).has_value());
    // With mode 0 the folder's contents could not be listed or removed afterwards.
    ASSERT_EQ(::chmod(tmp.Sub("home/zdir").c_str(), 0755), 0);
  }
}

// "New folder": one folder directly in the folder shown, or a clear refusal and nothing made.
TEST(FolderListing, NewFolderIsMadeOnlyInTheFolderShown) {
  // The cases run in order on one shared folder, and the last one relies on the folder the first
  // one made.
  TempDir tmp;
  const std::string shown = tmp.Sub("shown");
  WriteFileOrDie(tmp.Sub("shown/taken.txt"), "x");
  // Fixes the mode expected below whatever the caller's umask: 0777 without 022 is 0755. The umask
  // belongs to the whole process, so the old one is put back at the end.
  const mode_t oldMask = ::umask(022);
  // An empty code marks an accepted case, which is then compared with made.
  struct Case {
    const char* name;
    std::string dir, folderName;
    std::string made;  // the folder made, when accepted
    std::string code;  // the refusal's code
  };
  const std::vector<Case> cases = {
      {"a name", shown, "新的 folder", shown + "/新的 folder", ""},
      {"trimmed", shown + "/", "  spaced  ", shown + "/spaced", ""},
      {"blank", shown, " \t", "", "INVALID_FILE_NAME"},
      {"dot", shown, ".", "", "INVALID_FILE_NAME"},
      {"dot dot", shown, "..", "", "INVALID_FILE_NAME"},
      {"a way up", shown, "../escaped", "", "INVALID_FILE_NAME"},
      {"a separator", shown, "a/b", "", "INVALID_FILE_NAME"},
      {"NUL", shown, std::string("a\0b", 3), "", "INVALID_FILE_NAME"},
      {"taken by a file", shown, "taken.txt", "", "FILE_ALREADY_EXISTS"},
      {"taken by the folder made", shown, "新的 folder", "", "FILE_ALREADY_EXISTS"},
  };
  for (const Case& c : cases) {
    auto got = makeFolderForPicker(c.dir, c.folderName);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.made) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(c.made.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      // The mask 07777 takes in the setuid, setgid and sticky bits, so these must be unset as
      // well.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code(), c.code) << c.name << ": " << got.error().text();
    }
  }
  // Where refused names would have landed: "../escaped" beside the shown folder, and "a/b", or "a"
  // cut off at its NUL, as shown/a.
  EXPECT_FALSE(fileExists(tmp.Sub("escaped")));
  EXPECT_FALSE(fileExists(tmp.Sub("shown/a")));
  EXPECT_EQ(makeFolderForPicker(shown, "x/y").error().text(), "文件夹名称不能包含 \"/\"，也不能是 \".\" 或 \"..\"");
  EXPECT_EQ(makeFolderForPicker(shown, "").error().text(), "请输入新文件夹的名称");
  EXPECT_EQ(makeFolderForPicker(shown, "taken.txt").error().text(), "已有同名的文件或文件夹: " + shown + "/taken.txt");
  EXPECT_EQ(makeFolderForPicker("relative", "x").error().text(), "路径必须是绝对路径");
  // A missing parent is an error and is not created along the way.
  EXPECT_TRUE(makeFolderForPicker(tmp.Sub("missing"), "x").error().IsNotExist());
  EXPECT_FALSE(fileExists(tmp.Sub("missing")));
  ::umask(oldMask);
}

}  // namespace
}  // namespace quarnel::app
