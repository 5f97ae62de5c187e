// The share hand-in: the delivery rules, a staging run in process over a temporary inbox,
// the panel's state machine, and the program itself with temporary home and data folders (its
// desktop opener replaced by a recording stand-in on the search path).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "share/share_panel.h"
#include "share/share_staging.h"
#include "testlib/test_support.h"

namespace quarnel::share {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// 22 bytes: the 4-byte end-of-central-directory signature and 18 zero bytes, which is a complete
// ZIP without entries.
const std::string kEmptyZIP = std::string("PK\x05\x06", 4) + std::string(18, '\0');
// Only the signature is real, which is enough because staging looks at the leading bytes and not
// at the archive's structure.
const std::string kLocalZIP = std::string("PK\x03\x04", 4) + "rest of a zip";

// Answers the permission bits including setuid, setgid and sticky, or 0 when stat fails, so a file
// that is absent fails a comparison with 0600.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted because a directory iterator gives no order. With the error code form a folder that
// cannot be opened yields an empty list, so callers that expect emptiness also accept a folder
// that was never created.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- rules ----

TEST(ShareRules, SignaturesNamesAndPaths) {
  TempDir tmp;
  // Four bytes are needed and decide the answer: the signatures ending in 3 4, 5 6 and 7 8 pass,
  // while a central directory header (1 2) and anything shorter do not.
  struct {
    std::string bytes;
    bool zip;
  } heads[] = {
      {"", false},         {"P", false},        {"PK", false},       {"PK\x03", false},
      {kEmptyZIP, true},   {kLocalZIP, true},   {std::string("PK\x07\x08", 4), true},
      {std::string("PK\x01\x02", 4), false},    {"%PDF-1.7", false}, {std::string("PK\x05\x06", 4), true},
  };
  for (const auto& h : heads) {
    WriteFileOrDie(tmp.Sub("f"), h.bytes);
    const int fd = ::open(tmp.Sub("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(isZIP(fd), h.zip) << h.bytes.size() << " bytes";
    ::close(fd);
  }

  // No name or a blank one gives the default; any other is trimmed, with its extension neither
  // added nor changed in case.
  for (auto [suggested, want] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "聊天记录.zip"},
                                 {"  \n\t ", "聊天记录.zip"},
                                 {" 家人群 \n", "家人群"},
                                 {"chat.ZIP", "chat.ZIP"}}) {
    EXPECT_EQ(originalName(suggested), want);
  }

  // Dot segments are resolved first: "./incoming/x/../d" becomes "incoming/d". A trailing slash on
  // the root makes no difference, and the root itself gives an empty path.
  EXPECT_EQ(relativePath("/r/inbox/incoming/d/items/s.zip", "/r/inbox"), "incoming/d/items/s.zip");
  EXPECT_EQ(relativePath("/r/inbox/./incoming/x/../d/items/s.zip", "/r/inbox/"), "incoming/d/items/s.zip");
  EXPECT_EQ(relativePath("/r/inbox", "/r/inbox"), "");

  // Each argument gives one item in the same order. File URLs are percent-decoded and accepted
  // with an empty host or localhost; another host or scheme becomes an unsupported item, not an
  // error. "-" stands for standard input and takes the name in the second parameter.
  auto items = shareItemsOfArguments({"a.zip", "file:///x/b%20c.zip", "file://localhost/y.zip", "-",
                                      "file://other/z.zip", "https://example.com/a.zip"},
                                     std::string("stdin.zip"));
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].path, "a.zip");
  EXPECT_EQ(items[1].path, "/x/b c.zip");
  EXPECT_EQ(items[2].path, "/y.zip");
  EXPECT_EQ(items[3].kind, ShareItem::Kind::kStandardInput);
  EXPECT_EQ(items[3].suggestedName, "stdin.zip");
  EXPECT_EQ(items[4].kind, ShareItem::Kind::kUnsupported);
  EXPECT_EQ(items[5].kind, ShareItem::Kind::kUnsupported);

  Delivery d{1, "dd", "2026-01-02T03:04:05Z", {{"a.zip", "incoming/dd/items/1.zip"}}};
  // Pins the exact bytes: keys in alphabetical order, two-space indentation and no newline at the
  // end.
  EXPECT_EQ(encodeDelivery(d),
            "{\n  \"createdAt\": \"2026-01-02T03:04:05Z\",\n  \"deliveryId\": \"dd\",\n  \"items\": [\n    {\n"
            "      \"originalName\": \"a.zip\",\n      \"stagedRelativePath\": \"incoming/dd/items/1.zip\"\n    }\n"
            "  ],\n  \"schemaVersion\": 1\n}");
}

// ---- a staging run in process ----

class StagingTest : public ::testing::Test {
 protected:
  // The run creates this folder itself; the fixture only names it.
  std::string inbox() const { return tmp_.Sub("inbox"); }
  std::string file(const std::string& name, const std::string& bytes) {
    WriteFileOrDie(tmp_.Sub("in/" + name), bytes);
    return tmp_.Sub("in/" + name);
  }
  ShareItem item(const std::string& path) { return ShareItem{ShareItem::Kind::kFile, path, std::nullopt}; }
  std::vector<std::string> deliveries() { return namesIn(inbox() + "/incoming"); }

  TempDir tmp_;
};

TEST_F(StagingTest, ThreeZIPsAndAPDFCommitTheZIPsSorted) {
  StagingRun run(inbox(), {item(file("a.zip", kLocalZIP)), item(file("notes.pdf", "%PDF-1.7")),
                           item(file("b.zip", kEmptyZIP)), item(file(" c ", kLocalZIP))});
  ASSERT_TRUE(run.prepare());
  std::vector<std::string> statuses;
  run.stageAll([&](const std::string& s) { statuses.push_back(s); });
  // One status for the start and one per item, so 4 items give 5; the PDF is counted although it
  // is not committed.
  EXPECT_EQ(statuses, (std::vector<std::string>{"正在接收 4 个文件，请稍候…", "正在处理 1/4 个文件，请稍候…",
                                                "正在处理 2/4 个文件，请稍候…", "正在处理 3/4 个文件，请稍候…",
                                                "正在处理 4/4 个文件，请稍候…"}));
  auto id = run.finish();
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(deliveries(), std::vector<std::string>{*id});
  EXPECT_EQ(run.deliveryRoot(), inbox() + "/incoming/" + *id);

  auto doc = ParseJSON(ReadFileOrEmpty(run.deliveryRoot() + "/delivery.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["schemaVersion"], 1);
  EXPECT_EQ((*doc)["deliveryId"], *id);
  const std::string created = (*doc)["createdAt"];
  // The form 2026-01-02T03:04:05Z: 10 for the date, 1 for T, 8 for the time, 1 for Z.
  EXPECT_EQ(created.size(), 20u);
  EXPECT_EQ(created.back(), 'Z');
  const json& items = (*doc)["items"];
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> names, rels;
  for (const auto& i : items) {
    names.push_back(i["originalName"]);
    rels.push_back(i["stagedRelativePath"]);
    const std::string staged = inbox() + "/" + rels.back();
    EXPECT_TRUE(HasPrefix(rels.back(), "incoming/" + *id + "/items/") && HasSuffix(rels.back(), ".zip")) << rels.back();
    // 72 is two 36-character ids, the delivery's and the staged file's own, so with the 20 fixed
    // characters each path has 92.
    EXPECT_EQ(rels.back().size(), std::string("incoming//items/.zip").size() + 72);
    EXPECT_EQ(modeOf(staged), 0600u);
  }
  // Items are ordered by staged path, not by original name or input order, so the names are sorted
  // before they are compared.
  EXPECT_TRUE(std::is_sorted(rels.begin(), rels.end()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "b.zip", "c"}));
  EXPECT_EQ(namesIn(run.deliveryRoot() + "/items").size(), 3u);
  EXPECT_EQ(modeOf(run.deliveryRoot()), 0700u);
  EXPECT_EQ(modeOf(run.deliveryRoot() + "/items"), 0700u);
  EXPECT_EQ(modeOf(inbox()), 0700u);
  EXPECT_EQ(modeOf(run.deliveryRoot() + "/delivery.json"), 0600u);
  // The originals are copied, never moved.
  EXPECT_TRUE(fs::exists(tmp_.Sub("in/a.zip")));

  // The desktop program's reader sees the same document through python's json.
  auto py = RunShell("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(sorted(d), len(d[\"items\"]))' '" +
                     run.deliveryRoot() + "/delivery.json'");
  ASSERT_TRUE(py.ok()) << py.output;
  EXPECT_EQ(py.output, "['createdAt', 'deliveryId', 'items', 'schemaVersion'] 3\n");
}

TEST_F(StagingTest, RunsThatStageNothingLeaveNothing) {
  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(tmp_.Sub("fifo").c_str(), 0600), 0);
  // The .zip in the name shows that the kind of file decides, not its extension.
  ASSERT_TRUE(MkdirAll(tmp_.Sub("folder.zip"), 0755));
  // want is the error of finish(), which is where a run that staged nothing reports it; prepare()
  // succeeds in all of these cases. In the last one two items fail for different reasons and the
  // first reason is the one reported.
  struct {
    const char* what;
    std::vector<ShareItem> items;
    std::string want;
  } cases[] = {
      {"a lone PDF", {item(file("notes.pdf", "%PDF"))}, kShareNotZIP},
      {"a .zip without a signature", {item(file("x.zip", "not a zip at all"))}, kShareNotZIP},
      {"0 to 3 bytes", {item(file("e0.zip", "")), item(file("e3.zip", "PK\x03"))}, kShareNotZIP},
      {"a folder", {item(tmp_.Sub("folder.zip"))}, kShareUnsupportedItem},
      {"a FIFO, never waited on", {item(tmp_.Sub("fifo"))}, kShareUnsupportedItem},
      {"a URL of another host", {ShareItem{ShareItem::Kind::kUnsupported, "https://x/a.zip", std::nullopt}}, kShareUnsupportedItem},
      {"a missing file, then a folder", {item(tmp_.Sub("missing.zip")), item(tmp_.Sub("folder.zip"))}, "open " + tmp_.Sub("missing.zip") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    StagingRun run(inbox(), c.items);
    ASSERT_TRUE(run.prepare()) << c.what;
    run.stageAll([](const std::string&) {});
    auto r = run.finish();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
    EXPECT_TRUE(deliveries().empty()) << c.what;
  }

  // No items: no delivery folder at all.
  StagingRun none(inbox(), {});
  auto st = none.prepare();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kShareNothingReceived);
  EXPECT_TRUE(deliveries().empty());

  // A cancelled run removes what it staged.
  StagingRun cancelled(inbox(), {item(file("a.zip", kLocalZIP))});
  ASSERT_TRUE(cancelled.prepare());
  cancelled.stageAll([](const std::string&) {});
  // Called between stageAll() and finish(), when the copy already exists and the delivery is not
  // yet committed; finish() then returns an error instead of an id.
  cancelled.cancel();
  EXPECT_FALSE(cancelled.finish().has_value());
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(StagingTest, NamesOfStagedItems) {
  // A ZIP without an extension keeps its name; standard input takes the given name, and a
  // blank one gives the default.
  WriteFileOrDie(tmp_.Sub("stdin.bin"), kEmptyZIP);
  for (auto [given, want] : {std::pair<std::optional<std::string>, std::string>{std::string("  "), "聊天记录.zip"},
                             {std::string(" from-pipe.zip "), "from-pipe.zip"}}) {
    // Reopened for every pass, since the previous run read the file to its end. The test closes
    // the descriptor itself, and only after finish().
    const int in = ::open(tmp_.Sub("stdin.bin").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    StagingRun run(inbox(), {item(file("chat export", kLocalZIP)), ShareItem{ShareItem::Kind::kStandardInput, "", given}},
                   in);
    ASSERT_TRUE(run.prepare());
    run.stageAll([](const std::string&) {});
    auto id = run.finish();
    ::close(in);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    auto doc = ParseJSON(ReadFileOrEmpty(run.deliveryRoot() + "/delivery.json"));
    std::vector<std::string> names;
    for (const auto& i : (*doc)["items"]) names.push_back(i["originalName"]);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"chat export", want};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

// ---- the panel ----

TEST(SharePanel, StatesTextsAndButtons) {
  struct Step {
    std::function<bool(SharePanel&)> act;  // answers whether the action was taken
    bool taken;
    PanelState state;
    std::string status;
    bool spinning, open, cancel;
    std::string cancelTitle;
  };
  // Plays a list of steps on a fresh panel, after checking its first view. The state carries over
  // from step to step, so each row depends on those before it.
  auto run = [](const std::vector<Step>& steps, const char* name) {
    SharePanel p;
    EXPECT_EQ(p.view().status, "正在接收微信聊天记录…");
    EXPECT_FALSE(p.view().openEnabled);
    int i = 0;
    for (const auto& s : steps) {
      EXPECT_EQ(s.act(p), s.taken) << name << " step " << i;
      const PanelView& v = p.view();
      EXPECT_EQ(v.state, s.state) << name << " step " << i << ": " << panelStateName(v.state);
      if (v.state != PanelState::kClosed) {
        EXPECT_EQ(v.status, s.status) << name << " step " << i;
        EXPECT_EQ(v.spinning, s.spinning) << name << " step " << i;
        EXPECT_EQ(v.openEnabled, s.open) << name << " step " << i;
        EXPECT_EQ(v.cancelEnabled, s.cancel) << name << " step " << i;
        EXPECT_EQ(v.cancelTitle, s.cancelTitle) << name << " step " << i;
      }
      ++i;
    }
  };
  // Calls without an answer of their own report true; whether they had an effect shows in the
  // state. ready() on a failed panel counts as taken and yet leaves kFailed.
  auto staging = [](const char* t) { return [t](SharePanel& p) { p.staging(t); return true; }; };
  auto ready = [](SharePanel& p) { p.ready(); return true; };
  auto open = [](SharePanel& p) { return p.beginOpen(); };
  auto cancel = [](SharePanel& p) { return p.cancel(); };
  const std::string readyText = "Quarnel收到一段聊天记录，进入Quarnel的画布查看？";
  const std::string openFailText = "打开失败：no handler。记录已保存，下次打开 Quarnel 会自动导入。";

  // Opening is refused while files are still being staged, and cancelling is refused while the
  // opener runs. After a failed opening both buttons work again, so the user can retry; success
  // closes the panel, which then refuses to be cancelled.
  run({{staging("正在接收 2 个文件，请稍候…"), true, PanelState::kStaging, "正在接收 2 个文件，请稍候…", true, false, true, "取消"},
       {open, false, PanelState::kStaging, "正在接收 2 个文件，请稍候…", true, false, true, "取消"},
       {ready, true, PanelState::kReady, readyText, false, true, true, "取消"},
       {open, true, PanelState::kOpening, "正在打开 Quarnel…", true, false, false, "取消"},
       {cancel, false, PanelState::kOpening, "正在打开 Quarnel…", true, false, false, "取消"},
       {[](SharePanel& p) { p.openFailed("no handler"); return true; }, true, PanelState::kOpenFailed, openFailText, false, true, true, "取消"},
       {open, true, PanelState::kOpening, "正在打开 Quarnel…", true, false, false, "取消"},
       {[](SharePanel& p) { p.opened(); return true; }, true, PanelState::kClosed, "", false, false, false, ""},
       {cancel, false, PanelState::kClosed, "", false, false, false, ""}},
      "opened");
  // A late ready() must not revive a failed panel: the open button stays off and the other button,
  // now titled as a close button, ends it.
  run({{[](SharePanel& p) { p.failed("没有收到可导入的文件。"); return true; }, true, PanelState::kFailed, "没有收到可导入的文件。", false, false, true, "关闭"},
       {open, false, PanelState::kFailed, "没有收到可导入的文件。", false, false, true, "关闭"},
       {ready, true, PanelState::kFailed, "没有收到可导入的文件。", false, false, true, "关闭"},
       {cancel, true, PanelState::kClosed, "", false, false, false, ""}},
      "failed");
  // Cancelling closes the panel from its first state, from staging and from ready. Each list is
  // copied so that the cancel step can be appended.
  for (auto before : {std::vector<Step>{}, std::vector<Step>{{staging("x"), true, PanelState::kStaging, "x", true, false, true, "取消"}},
                      std::vector<Step>{{ready, true, PanelState::kReady, readyText, false, true, true, "取消"}}}) {
    before.push_back({cancel, true, PanelState::kClosed, "", false, false, false, ""});
    run(before, "cancelled");
  }
}

// ---- the program ----

class ShareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(tmp_.Sub("bin"), 0755));
    ASSERT_TRUE(MkdirAll(tmp_.Sub("in"), 0755));
    WriteFileOrDie(tmp_.Sub("in/a.zip"), kLocalZIP);
    WriteFileOrDie(tmp_.Sub("in/b.zip"), kEmptyZIP);
    WriteFileOrDie(tmp_.Sub("in/notes.pdf"), "%PDF-1.7");
  }
  // The desktop opener: records the URL, or fails when `fail` is set.
  void opener(bool fail) {
    // The same body goes under both names, so whichever the program tries gets the fake. Arguments
    // are appended, one line for each call, so an unexpected second call would show in the file.
    const std::string body = fail ? "echo 'no handler for quarnel' >&2\nexit 4\n"
                                  : "printf '%s\\n' \"$*\" >> '" + tmp_.Sub("opened.txt") + "'\n";
    for (const char* name : {"gio", "xdg-open"}) {
      WriteFileOrDie(tmp_.Sub(std::string("bin/") + name), "#!/bin/sh\n" + body);
      ::chmod(tmp_.Sub(std::string("bin/") + name).c_str(), 0755);
    }
  }
  // Clears the inherited environment and puts the test's bin folder ahead of the system ones, so
  // the fake openers hide the real ones. The trailing blank lets a command follow directly.
  std::string env() const {
    return "env -i HOME='" + tmp_.Sub("home") + "' XDG_DATA_HOME='" + tmp_.Sub("data") + "' PATH='" + tmp_.Sub("bin") +
           ":/usr/bin:/bin' ";
  }
  std::string incoming() {
    // The star matches the one folder level whose name is not fixed here, so it must stay outside
    // the quotes, while the rest needs them for the blank in "Application Support". No match gives
    // an empty string.
    auto r = RunShell("ls -d '" + tmp_.Sub("data") + "'/*/'Library/Application Support/Quarnel/WeChatInbox/incoming' 2>/dev/null");
    return TrimSpace(r.output);
  }
  TempDir tmp_;
};

TEST_F(ShareProgramTest, CommitsOpensAndReportsFailures) {
  opener(false);
  const std::string program = QUARNEL_SHARE_PROGRAM;
  auto r = RunShell(env() + "'" + program + "' --no-window --open '" + tmp_.Sub("in/a.zip") + "' 'file://" +
                        tmp_.Sub("in/b.zip") + "' '" + tmp_.Sub("in/notes.pdf") + "' 2>'" + tmp_.Sub("err.txt") + "'");
  ASSERT_TRUE(r.ok()) << r.output << ReadFileOrEmpty(tmp_.Sub("err.txt"));
  const std::string id = TrimSpace(r.output);
  EXPECT_EQ(id.size(), 36u) << r.output;
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("err.txt")),
            "正在接收微信聊天记录…\n正在接收 3 个文件，请稍候…\n正在处理 1/3 个文件，请稍候…\n正在处理 2/3 个文件，请稍候…\n"
            "正在处理 3/3 个文件，请稍候…\nQuarnel收到一段聊天记录，进入Quarnel的画布查看？\n正在打开 Quarnel…\n");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("opened.txt")), "open quarnel://wechat-share?delivery=" + id + "\n");
  const std::string in = incoming();
  ASSERT_FALSE(in.empty());
  auto doc = ParseJSON(ReadFileOrEmpty(in + "/" + id + "/delivery.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["items"].size(), 2u);

  // A failing opener keeps the delivery and says so; the run fails with 1.
  opener(true);
  auto failed = RunShell(env() + "'" + program + "' --no-window --open '" + tmp_.Sub("in/a.zip") + "' 2>'" +
                         tmp_.Sub("err.txt") + "'");
  EXPECT_EQ(failed.status, 1);
  const std::string kept = TrimSpace(failed.output);
  // The id is printed even when the opener fails, so the caller can find the kept delivery.
  EXPECT_TRUE(fs::exists(in + "/" + kept + "/delivery.json")) << kept;
  const std::string err = ReadFileOrEmpty(tmp_.Sub("err.txt"));
  EXPECT_NE(err.find("打开失败："), std::string::npos) << err;
  EXPECT_NE(err.find("。记录已保存，下次打开 Quarnel 会自动导入。\n"), std::string::npos) << err;

  // Without --open the delivery waits for the next start; a lone PDF fails with its text.
  auto waiting = RunShell(env() + "'" + program + "' --no-window '" + tmp_.Sub("in/b.zip") + "' 2>/dev/null");
  EXPECT_TRUE(waiting.ok());
  // One delivery that was opened, one whose opener failed and this waiting one.
  EXPECT_EQ(namesIn(in).size(), 3u);
  auto pdf = RunShell(env() + "'" + program + "' --no-window '" + tmp_.Sub("in/notes.pdf") + "' 2>&1");
  EXPECT_EQ(pdf.status, 1);
  EXPECT_TRUE(HasSuffix(pdf.output, "Quarnel 微信画布只接收 ZIP 文件。\n")) << pdf.output;
  auto nothing = RunShell(env() + "'" + program + "' --no-window 2>&1");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_TRUE(HasSuffix(nothing.output, "没有收到可导入的文件。\n")) << nothing.output;
  EXPECT_EQ(namesIn(in).size(), 3u);

  // Standard input, named by --name.
  auto piped = RunShell("cat '" + tmp_.Sub("in/a.zip") + "' | " + env() + "'" + program +
                        "' --no-window --name ' 群聊.zip ' - 2>/dev/null");
  ASSERT_TRUE(piped.ok()) << piped.output;
  auto pipedDoc = ParseJSON(ReadFileOrEmpty(in + "/" + TrimSpace(piped.output) + "/delivery.json"));
  ASSERT_TRUE(pipedDoc.has_value());
  EXPECT_EQ((*pipedDoc)["items"][0]["originalName"], "群聊.zip");
}

TEST_F(ShareProgramTest, PartialCopiesAndSignalsLeaveNothing) {
  const std::string program = QUARNEL_SHARE_PROGRAM;
  // A copy that fails midway (the file size limit) leaves no staged file and no delivery.
  WriteFileOrDie(tmp_.Sub("in/big.zip"), kLocalZIP + std::string(300 * 1024, 'z'));
  // Ignoring XFSZ, which lasts across exec, makes the write past the limit return an error instead
  // of killing the program. 64 blocks are 32 or 64 KiB depending on the shell, well under the 300
  // KiB file, so the copy breaks off partway.
  auto big = RunShell(env() + "sh -c \"trap '' XFSZ; ulimit -f 64; exec '" + program + "' --no-window '" +
                      tmp_.Sub("in/big.zip") + "'\" 2>&1");
  EXPECT_EQ(big.status, 1) << big.output;
  EXPECT_NE(big.output.find("write "), std::string::npos) << big.output;
  const std::string in = incoming();
  // The inbox may or may not have been created by then, so the empty path is tested before the
  // folder is listed.
  EXPECT_TRUE(in.empty() || namesIn(in).empty()) << in;

  // SIGTERM while standard input is still being read cancels: exit 130, nothing left.
  ASSERT_EQ(::mkfifo(tmp_.Sub("fifo").c_str(), 0600), 0);
  // The script holds the write end open as descriptor 3 after sending only "PK", so the program
  // waits for more input and sees no end of file. It sends the signal once the receiving status
  // has appeared, giving up waiting after 1200 rounds of 0.05 seconds, about a minute. env
  // replaces itself with the program, so $! is the program's pid.
  WriteFileOrDie(tmp_.Sub("term.sh"),
                 env() + "'" + program + "' --no-window - < '" + tmp_.Sub("fifo") + "' 2> '" + tmp_.Sub("err.txt") +
                     "' &\npid=$!\nexec 3> '" + tmp_.Sub("fifo") + "'\nprintf PK >&3\n"
                     "n=0; until grep -q '正在接收 1 个文件' '" + tmp_.Sub("err.txt") + "' 2>/dev/null; do\n"
                     "  n=$((n+1)); [ $n -gt 1200 ] && break; sleep 0.05\ndone\n"
                     "kill -TERM $pid\nwait $pid\necho exit=$?\n");
  auto term = RunShell("sh '" + tmp_.Sub("term.sh") + "'");
  // A process killed by SIGTERM would show as 128 + 15 = 143; 130 means that the program caught
  // the signal and chose its own exit status.
  EXPECT_NE(term.output.find("exit=130"), std::string::npos) << term.output << ReadFileOrEmpty(tmp_.Sub("err.txt"));
  const std::string after = incoming();
  EXPECT_TRUE(after.empty() || namesIn(after).empty()) << after;
}

// Why the panel's window cannot be driven here ("" when it can).
std::string panelToolsUnavailable() {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/python3"}) {
    if (!fs::exists(tool)) return std::string(tool) + " is not installed";
  }
  if (!RunShell("/usr/bin/python3 -c \"import gi; gi.require_version('Atspi', '2.0')\"").ok()) {
    return "python3-gi with gir1.2-atspi-2.0 is not installed";
  }
  return "";
}

// The GTK panel under Xvfb, its buttons pressed through the accessibility bus: "取消" in the
// ready state removes the delivery; "去看看" opens the share link and keeps it.
TEST_F(ShareProgramTest, PanelWindowButtonsThroughAccessibility) {
  if (const std::string why = panelToolsUnavailable(); !why.empty()) {
    // In CI a machine without the tools fails the test, so it cannot drop out unnoticed.
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  opener(false);
  const std::string program = QUARNEL_SHARE_PROGRAM;
  const std::string press = std::string(QUARNEL_TEST_SOURCE_DIR_FOR_SHARE) + "/tests/share/press_panel.py";
  // Runs the program with its window in the background and lets a helper press the named button,
  // then reports the program's exit status. The outer environment is cleared, so the bus address
  // and display come from dbus-run-session and xvfb-run. Each call overwrites the script and the
  // error file but shares the inbox with the one before.
  auto panel = [&](const std::string& button) {
    WriteFileOrDie(tmp_.Sub("panel.sh"), "'" + program + "' '" + tmp_.Sub("in/a.zip") + "' 2>'" + tmp_.Sub("panel-err.txt") +
                                             "' &\npid=$!\n/usr/bin/python3 '" + press + "' '" + button +
                                             "' 'Quarnel收到一段聊天记录，进入Quarnel的画布查看？'\nwait $pid\necho exit=$?\n");
    return RunShell("cd '" + tmp_.path() + "' && " + env() +
                        "dbus-run-session -- xvfb-run -a sh '" + tmp_.Sub("panel.sh") + "' 2>/dev/null");
  };

  auto cancelled = panel("取消");
  EXPECT_NE(cancelled.output.find("pressed 取消\nexit=0\n"), std::string::npos) << cancelled.output;
  const std::string in = incoming();
  ASSERT_FALSE(in.empty());
  EXPECT_TRUE(namesIn(in).empty()) << "the cancelled delivery is removed";

  auto opened = panel("去看看");
  EXPECT_NE(opened.output.find("pressed 去看看\nexit=0\n"), std::string::npos) << opened.output << ReadFileOrEmpty(tmp_.Sub("panel-err.txt"));
  const std::vector<std::string> kept = namesIn(in);
  ASSERT_EQ(kept.size(), 1u);
  // The opener's file is appended to, so its single line also shows that the cancelled run opened
  // nothing.
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("opened.txt")), "open quarnel://wechat-share?delivery=" + kept[0] + "\n");
  EXPECT_TRUE(fs::exists(in + "/" + kept[0] + "/delivery.json"));
}

}  // namespace
}  // namespace quarnel::share
