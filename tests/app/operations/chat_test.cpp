// The interface's chat canvas operations through the operation table on a real engine: the
// archive dialogs answered by a scripted shell, data-URL imports decoded into temporary
// archives, the share inbox's hand-over, the phone bridge's files, attachments opened by a
// recording stand-in for the desktop's opener, and the analysis download.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app/operations/chat.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/json.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "chat_import/chat_test_support.h"
#include "engine/engine.h"
#include "phone_bridge/phone_bridge_service.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using K = ChatPlatformKind;

// Names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  // The error code makes a folder that cannot be opened give an empty list instead of an
  // exception. Sorting is needed because the order of directory iteration is unspecified.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The payload is base64 whatever the header says, so a case can drop or respell the base64 mark
// and test the header alone.
std::string dataURLOf(std::string_view bytes, std::string_view header = "data:application/zip;base64") {
  return std::string(header) + "," + Base64Encode(bytes);
}

// ---- rules ----

TEST(ChatOperationRules, AnalysisNamesDialogsAndExtensions) {
  // A blank name falls back to the platform's default. Characters that file names cannot hold on
  // some systems, and control characters, become dashes before the trimming: the final line break
  // of the fifth case turns into "-" and stays, while the plain spaces around the last name go.
  struct {
    K platform;
    const char* name;
    const char* want;
  } names[] = {
      {K::kWeChat, "Team: A/B", "Team- A-B"},
      {K::kWeChat, "  ", "微信聊天"},
      {K::kWhatsApp, "", "WhatsApp聊天"},
      {K::kWeChat, "a\\b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
      {K::kWhatsApp, "tab\there\n", "tab-here-"},
      {K::kWeChat, " 家人 ", "家人"},
  };
  for (const auto& n : names) EXPECT_EQ(chatAnalysisBaseName(n.platform, n.name), n.want) << n.name;

  // The suggested file name is the cleaned base name plus a fixed ending, so "Team: A/B" arrives
  // as "Team- A-B" and a blank name as the platform's default.
  const DialogOptions save = chatAnalysisSaveDialog(K::kWeChat, "Team: A/B");
  EXPECT_EQ(save.title, "下载微信聊天分析");
  EXPECT_EQ(save.defaultFilename, "Team- A-B-分析结果.html");
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].displayName, "HTML 文件 (*.html)");
  EXPECT_EQ(save.filters[0].pattern, "*.html");
  EXPECT_EQ(chatAnalysisSaveDialog(K::kWhatsApp, "").title, "下载WhatsApp聊天分析");
  EXPECT_EQ(chatAnalysisSaveDialog(K::kWhatsApp, "").defaultFilename, "WhatsApp聊天-分析结果.html");

  for (auto [p, title, filter] : {std::tuple{K::kWeChat, "选择微信聊天记录 ZIP", "微信聊天记录 ZIP (*.zip)"},
                                  std::tuple{K::kWhatsApp, "选择 WhatsApp 聊天记录 ZIP", "WhatsApp 聊天记录 ZIP (*.zip)"}}) {
    const DialogOptions o = chatArchiveDialog(p);
    EXPECT_EQ(o.title, title);
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].displayName, filter);
    EXPECT_EQ(o.filters[0].pattern, "*.zip");
    EXPECT_TRUE(o.defaultDirectory.empty() && o.defaultFilename.empty());
    EXPECT_FALSE(o.canCreateDirectories || o.resolvesAliases);
  }

  // What counts is the ending of the last path element, in any case and with outer spaces ignored.
  // In "folder.zip/chat" the dot belongs to the folder, and a bare "zip" has no dot at all, so
  // both are refused.
  for (const char* yes : {"a.zip", " chat.ZIP ", "x.y.Zip", "dir.d/a.zip"}) EXPECT_TRUE(chatFileNameIsZIP(yes)) << yes;
  for (const char* no : {"x.zip.txt", "folder.zip/chat", "zip", "", "a.zipx", "a."}) {
    EXPECT_FALSE(chatFileNameIsZIP(no)) << no;
  }
  // The ending is added unless the path already has it in some letter case. "/d/R.HTML" stays as
  // it is, while "/d/a.htm" is not close enough and becomes "/d/a.htm.html".
  for (auto [chosen, want] : {std::pair{"/d/report", "/d/report.html"}, std::pair{"/d/R.HTML", "/d/R.HTML"},
                              std::pair{"/d.html/x", "/d.html/x.html"}, std::pair{"/d/a.htm", "/d/a.htm.html"}}) {
    EXPECT_EQ(chatAnalysisSavePath(chosen), want) << chosen;
  }
}

// The data URL decoded into a temporary archive: headers, decoding errors and the size
// limit, with nothing left in the temporary folder but what a success hands over.
TEST(ChatOperationRules, DataURLArchives) {
  TempDir tmp;
  // The temporary folder is private to the test and starts empty, so a file left behind by a case
  // shows up in the listing after it.
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // A ZIP end record with no entries: 4 signature bytes and 18 zeros, 22 in all. The function
  // under test compares nothing but size and encoding here, so the content matters just for the
  // byte comparison.
  const std::string bytes = "PK\x05\x06" + std::string(18, '\0');
  // The header ends at the first comma: "data:,;base64," is refused because its header is just
  // "data:". Decoding errors give the offset in the payload: "UEsF!gAA" has the bad character at
  // 4, while "UEs" is an incomplete group starting at 0.
  struct {
    std::string url;
    // Largest decoded size still accepted, counted in bytes and inclusive: the 22 bytes pass with
    // a limit of 22 and fail with 21.
    uint64_t limit;
    std::string wantError;  // empty: the archive holds `bytes`
  } cases[] = {
      {dataURLOf(bytes), 1000, ""},
      {dataURLOf(bytes, "data:application/zip;BASE64"), 1000, ""},
      {dataURLOf(bytes, "data:;charset=x;base64"), 1000, ""},
      {dataURLOf(bytes, "data:application/zip"), 1000, kChatDataUnreadable},
      {"data:application/zip;base64" + Base64Encode(bytes), 1000, kChatDataUnreadable},
      {"data:,;base64," + Base64Encode(bytes), 1000, kChatDataUnreadable},
      {"data:application/zip;base64,UEsF!gAA", 1000, "illegal base64 data at input byte 4"},
      {"data:application/zip;base64,UEs", 1000, "illegal base64 data at input byte 0"},
      {dataURLOf(bytes), bytes.size(), ""},
      {dataURLOf(bytes), bytes.size() - 1, kChatDataTooLarge},
  };
  for (const auto& c : cases) {
    auto r = writeChatArchiveFromDataURL(K::kWhatsApp, c.url, c.limit);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
      EXPECT_EQ(fs::path(*r).parent_path(), tmp.path());
      const std::string name = fs::path(*r).filename().string();
      EXPECT_TRUE(HasPrefix(name, "quarnel-whatsapp-") && HasSuffix(name, ".zip")) << name;
      EXPECT_EQ(ReadFileOrEmpty(*r), bytes);
      struct stat st {};
      ASSERT_EQ(::stat(r->c_str(), &st), 0);
      // A chat archive is private data, so the file must be readable and writable by its owner
      // alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ::unlink(r->c_str());
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().message(), c.wantError) << c.url;
    }
    // Runs after both outcomes. A success was unlinked just above, so what is listed here would be
    // a partial file from a refusal or a second file from a success.
    EXPECT_TRUE(namesIn(tmp.path()).empty()) << c.url;
  }

  // A payload longer than one decoding piece, with line breaks, decodes whole; past the limit
  // the copy stops one byte after it.
  std::string big(9 << 20, '\0');
  // Without the second term each 4096-byte block would be the same, since i * 7 repeats every 256
  // bytes. Adding the block number makes neighbouring blocks differ, so a dropped or repeated
  // block changes the result: byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::string wrapped;
  const std::string text = Base64Encode(big);
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  // No limit is passed, so this also shows that the default one admits 9 MiB.
  auto whole = writeChatArchiveFromDataURL(K::kWeChat, "data:application/zip;base64," + wrapped);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_TRUE(HasPrefix(fs::path(*whole).filename().string(), "quarnel-wechat-"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(ReadFileOrEmpty(*whole) == big);
  ::unlink(whole->c_str());
  // One byte below the real size, the tightest limit that must fail. The check after it shows that
  // the partly written archive was removed.
  auto over = writeChatArchiveFromDataURL(K::kWeChat, "data:application/zip;base64," + wrapped, big.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), kChatDataTooLarge);
  EXPECT_TRUE(namesIn(tmp.path()).empty());

  // Without a writable temporary folder the system's error comes back.
  ScopedEnv gone("TMPDIR", tmp.Sub("missing"));
  auto none = writeChatArchiveFromDataURL(K::kWeChat, dataURLOf(bytes));
  ASSERT_FALSE(none.has_value());
  // The system's wording varies, so the test looks just for the name of the folder that does not
  // exist.
  EXPECT_NE(none.error().message().find("missing"), std::string::npos) << none.error().message();
}

// ---- the operations on a real engine ----

class ChatOperationsTest : public AppOverEngineTest {
 protected:
  // The folders and the stub have to exist before the application is made and started. The stub
  // named gio appends its arguments to record_, which lets a test read what would have been opened
  // without a desktop.
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    ASSERT_TRUE(MkdirAll(tmp_.Sub("bin"), 0755));
    ASSERT_TRUE(MkdirAll(tmp_.Sub("tmp"), 0700));
    record_ = tmp_.Sub("opened.txt");
    stub("gio", "printf '%s\\n' \"$*\" >> '" + record_ + "'\n");
    AppOptions options;
    // The factory receives the fixture's counter and failure flag by address, so both must outlive
    // the application.
    options.engine_factory = realEngineAt(base(), &enginesMade_, &failEngine_);
    options.wechat_share_inbox_override = tmp_.Sub("inbox");
    app_ = NewApp("", {}, std::move(options));
    ops_ = app_->Bindings();
    app_->startup(&shell_);
  }

  // A ZIP written by the python body (with `z` open) under inputs/.
  std::string zip(const std::string& name, const std::string& body) {
    const std::string file = tmp_.Sub("inputs/" + name);
    EXPECT_TRUE(MkdirAll(fs::path(file).parent_path().string(), 0755));
    const std::string script = std::string(chat_import::chat_testing::kZipPreamble) + "z = zf(sys.argv[1])\n" +
                               body + "\nz.close()\n";
    // The script closes `z` at its end, which writes the archive's central directory. Without that
    // the file could not be read as a ZIP.
    auto made = chat_import::chat_testing::RunPython(tmp_.Sub("inputs"), script, "'" + file + "'");
    EXPECT_TRUE(made.ok()) << made.output;
    return file;
  }
  // Two messages: one whose text is HTML markup, to follow it through the import unchanged, and
  // one that names the attached photo. The photo is 10240 bytes, 40 runs of 0 to 255, so its size
  // can be checked after reading.
  std::string whatsAppExport() {
    return zip("WhatsApp Chat - Family.zip",
               "photo = bytes(i % 256 for i in range(10240))\n"
               "add(z, '_chat.txt', '[13/02/2024, 10:00:05] Alice: <img src=x onerror=alert(1)>\\n'\n"
               "    '[13/02/2024, 10:01:00] Bob: \\u200e<attached: 00000012-PHOTO.jpg>\\n')\n"
               "add(z, '00000012-PHOTO.jpg', photo)\n");
  }
  // A WeChat text record; `later` adds a message, as a later export of the same chat.
  std::string weChatText(const std::string& name, bool later = false) {
    // The doubled backslashes leave "\n" for the Python literal to turn into line breaks. A real
    // line break here would end that literal and break the script.
    std::string text = "·张三\\n2024年2月1日 09:05\\n你好\\n·李四\\n2024年2月1日 09:06\\n在的\\n";
    if (later) text += "·张三\\n2024年2月1日 09:07\\n再见\\n";
    return zip(name, "add(z, '聊天记录.txt', '" + text + "')\n");
  }

  // Looks through the listed projects first and then at the current one, which may be missing from
  // the list. An unknown canvas gives an empty string.
  std::string rootOf(const std::string& canvasID) {
    auto boot = canvas().GetBootstrap();
    EXPECT_TRUE(boot.has_value());
    for (const auto& p : boot->projects) {
      if (p.id == canvasID) return p.rootPath;
    }
    if (boot->currentProject && boot->currentProject->id == canvasID) return boot->currentProject->rootPath;
    return "";
  }
  size_t projectCount() { return canvas().GetBootstrap()->projects.size(); }

  // These variables are set while the fixture is constructed, before SetUp makes the application,
  // so the engine never sees the developer's own home folder.
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  // The stub folder comes first so that its gio hides the system's; the system folders stay
  // because the archives are written by a real Python.
  ScopedEnv path_{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"};
  // A folder of the fixture's own, so a test can demand that it is empty after an import.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.Sub("tmp")};
  // Chat exports carry local times without a zone, so a fixed zone keeps the results the same on
  // each machine.
  ScopedEnv tz_{"TZ", "Asia/Shanghai"};
  std::string record_;
  TestShell shell_;
};

// An empty or null list of paths opens the dialog, two paths are refused without one, and
// appending never asks. The canvas "c1" does not exist, yet its absence is not what is reported:
// the choice of archive is settled before the canvas is looked up.
TEST_F(ChatOperationsTest, ArchiveChoiceAndPathCounts) {
  const size_t before = projectCount();
  struct {
    const char* op;
    json args;
    std::vector<std::string> dialogs;  // titles asked, in order
    const char* want;
  } cases[] = {
      {"CanvasCreateWeChatFromArchive", json::array({json::array(), "zh-CN"}), {"选择微信聊天记录 ZIP"}, kCancelledChoose},
      {"CanvasCreateWeChatFromArchive", json::array({nullptr, "zh-CN"}), {"选择微信聊天记录 ZIP"}, kCancelledChoose},
      {"WeChatImportArchiveIntoCanvas", json::array({"c1", json::array()}), {"选择微信聊天记录 ZIP"}, kCancelledChoose},
      {"WhatsAppImportArchiveIntoCanvas", json::array({"c1", json::array()}), {"选择 WhatsApp 聊天记录 ZIP"}, kCancelledChoose},
      {"CanvasCreateWeChatFromArchive", json::array({json::array({"a.zip", "b.zip"}), "zh-CN"}), {}, kChatOneWeChatArchive},
      {"WeChatImportArchiveIntoCanvas", json::array({"c1", json::array({"a.zip", "b.zip"})}), {}, kChatOneWeChatArchive},
      {"WhatsAppImportArchiveIntoCanvas", json::array({"c1", json::array({"a.zip", "b.zip"})}), {}, kChatOneWhatsAppArchive},
      {"WeChatAppendArchiveToCanvas", json::array({"c1", json::array()}), {}, kChatAppendNeedsOneArchive},
      {"WeChatAppendArchiveToCanvas", json::array({"c1", json::array({"a.zip", "b.zip"})}), {}, kChatAppendNeedsOneArchive},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(shell_.mu);
      shell_.asked.clear();
      // An empty answer stands for a cancelled dialog. It is queued even for cases that must not
      // ask, so that a wrongly opened dialog returns at once and is then caught by the list of
      // titles.
      shell_.answers.push_back(std::string(""));
    }
    // The lock above is released before this call, because the call itself reaches the shell and
    // its lists.
    auto r = call(c.op, c.args);
    ASSERT_FALSE(r.has_value()) << c.op << c.args.dump();
    EXPECT_EQ(r.error().message(), c.want) << c.op << c.args.dump();
    std::lock_guard lock(shell_.mu);
    std::vector<std::string> titles;
    for (const auto& a : shell_.asked) titles.push_back(a.options.title);
    EXPECT_EQ(titles, c.dialogs) << c.op << c.args.dump();
    // Cases that ask nothing leave their answer in the queue; without this it would be taken by a
    // later dialog.
    shell_.answers.clear();
  }
  EXPECT_EQ(projectCount(), before);

  // A dialog's own error comes back unchanged.
  shell_.answers.push_back(Fail("dialog broke"));
  auto broke = call("WhatsAppImportArchiveIntoCanvas", json::array({"c1", json::array()}));
  ASSERT_FALSE(broke.has_value());
  EXPECT_EQ(broke.error().message(), "dialog broke");

  // The chosen archive goes to the service (here: a canvas made from it).
  shell_.answers.push_back(weChatText("chosen.zip"));
  auto made = call("CanvasCreateWeChatFromArchive", json::array({json::array(), "zh-CN"}));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ((*made)["projectType"], "wechat");
  // The refused calls left the count alone, so this single success must raise it by exactly one.
  EXPECT_EQ(projectCount(), before + 1);
}

// A WhatsApp canvas made empty and filled from a data URL, then read, its user chosen and
// remembered, an attachment read, signed and opened, and the analysis downloaded.
TEST_F(ChatOperationsTest, WhatsAppCanvasThroughTheOperations) {
  // The steps build on each other: the import supplies the messages, the second message supplies
  // the attachment path, and the analysis file is written into the same canvas's folder. A failure
  // early on therefore stops the test with ASSERT.
  auto made = call("CanvasCreateWhatsAppProject", json::array({"en-US"}));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ((*made)["projectType"], "whatsapp");
  const std::string id = (*made)["id"];
  const std::string archive = ReadFileOrEmpty(whatsAppExport());

  // The first three have valid data and a bad name, the last a good name and a header without the
  // base64 mark. Each error thus points to a single cause.
  for (auto [name, url, want] : {
           std::tuple{"x.zip.txt", dataURLOf(archive), kChatWhatsAppDataNotZIP},
           std::tuple{"folder.zip/chat", dataURLOf(archive), kChatWhatsAppDataNotZIP},
           std::tuple{"chat", dataURLOf(archive), kChatWhatsAppDataNotZIP},
           std::tuple{"chat.zip", dataURLOf(archive, "data:application/zip"), kChatDataUnreadable},
       }) {
    auto r = call("WhatsAppImportArchiveData", json::array({id, name, url}));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), want) << name;
  }
  // The canvas belongs to the other platform, but the answer concerns the file name, so the name
  // is checked before the canvas is.
  auto wrongPlatform = call("WeChatImportArchiveData", json::array({id, "x.txt", dataURLOf(archive)}));
  ASSERT_FALSE(wrongPlatform.has_value());
  EXPECT_EQ(wrongPlatform.error().message(), kChatWeChatDataNotZIP);

  // Both spellings that must be tolerated at once: a name with a leading space and a capital
  // ending, and a header with BASE64 in capitals.
  auto filled = call("WhatsAppImportArchiveData", json::array({id, " Family.ZIP", dataURLOf(archive, "data:application/zip;BASE64")}));
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  // The temporary archive made from the data URL has to be gone once the import has finished.
  EXPECT_TRUE(namesIn(tmp_.Sub("tmp")).empty());

  auto data = call("WhatsAppGetCanvasData", json::array({id}));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  const json& messages = (*data)["chat"]["messages"];
  ASSERT_EQ(messages.size(), 2u) << data->dump();
  EXPECT_EQ(messages[0]["sender"], "Alice");
  // The markup must arrive as the sender typed it, neither escaped nor stripped by the import.
  EXPECT_EQ(messages[0]["text"], "<img src=x onerror=alert(1)>");
  const std::string photo = messages[1].value("assetPath", "");
  ASSERT_FALSE(photo.empty()) << messages[1].dump();

  auto chosen = call("WhatsAppSetIdentity", json::array({id, "selected", "Alice"}));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  auto history = call("WhatsAppListIdentityHistory");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["displayName"], "Alice");
  // The remembered users are kept per platform: Alice, chosen on the WhatsApp canvas, must not
  // show up for WeChat.
  EXPECT_TRUE(call("WeChatListIdentityHistory")->empty());
  // Deleting answers the entries that remain, so removing the single one gives an empty list.
  auto left = call("WhatsAppDeleteIdentityHistory", json::array({(*history)[0]["id"]}));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());

  auto read = call("WhatsAppReadAsset", json::array({id, photo}));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ((*read)["size"], 10240);
  // The size field and the decoded content are checked apart, since a truncated payload could
  // still carry the right number.
  EXPECT_EQ(Base64Decode((*read)["base64"].get<std::string>())->size(), 10240u);
  auto url = call("CanvasGetChatAssetURL", json::array({id, photo}));
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_TRUE(HasPrefix(url->get<std::string>(), "http://127.0.0.1:")) << url->dump();

  ASSERT_TRUE(call("WhatsAppOpenAsset", json::array({id, photo})).has_value());
  // The record is read straight after the answer, so the operation must not return before the
  // opener has run.
  EXPECT_NE(ReadFileOrEmpty(record_).find("00000012-PHOTO.jpg"), std::string::npos) << ReadFileOrEmpty(record_);
  // A path the service does not resolve opens nothing.
  ASSERT_FALSE(call("WhatsAppOpenAsset", json::array({id, "../../etc/passwd"})).has_value());
  EXPECT_EQ(ReadFileOrEmpty(record_).find("passwd"), std::string::npos);

  // Without analysis.html the dialog comes first, then the service's refusal.
  shell_.answers.push_back(tmp_.Sub("out/report"));
  auto none = call("WhatsAppDownloadAnalysis", json::array({id}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "还没有可下载的 analysis.html");
  {
    std::lock_guard lock(shell_.mu);
    // Exactly one dialog in the test so far: neither the imports nor opening the attachment may
    // ask anything.
    ASSERT_EQ(shell_.asked.size(), 1u);
    EXPECT_EQ(shell_.asked[0].kind, "save");
    EXPECT_EQ(shell_.asked[0].options.title, "下载WhatsApp聊天分析");
    EXPECT_TRUE(HasSuffix(shell_.asked[0].options.defaultFilename, "-分析结果.html"));
  }
  // Preview and download both take analysis.html from the project's root folder, so writing it
  // there is enough to make them succeed.
  WriteFileOrDie(rootOf(id) + "/analysis.html", "<p>analysis</p>");
  auto preview = call("WhatsAppGetAnalysisPreview", json::array({id}));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ((*preview)["html"], "<p>analysis</p>");
  // The answer is the path really written, which can differ from the chosen one: "report" is saved
  // as "report.html", while "KEEP.HTML" keeps its ending.
  for (auto [answer, want] : {std::pair{tmp_.Sub("out/report"), tmp_.Sub("out/report.html")},
                              std::pair{tmp_.Sub("out/KEEP.HTML"), tmp_.Sub("out/KEEP.HTML")}}) {
    shell_.answers.push_back(answer);
    auto saved = call("WhatsAppDownloadAnalysis", json::array({id}));
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(*saved, want);
    EXPECT_EQ(ReadFileOrEmpty(want), "<p>analysis</p>");
  }
  shell_.answers.push_back(std::string(""));
  auto cancelled = call("WhatsAppDownloadAnalysis", json::array({id}));
  ASSERT_FALSE(cancelled.has_value());
  // A cancelled save has its own message, distinct from that of a cancelled choice of file.
  EXPECT_EQ(cancelled.error().message(), kCancelledSave);
  // An unknown canvas is refused before any dialog.
  {
    std::lock_guard lock(shell_.mu);
    shell_.asked.clear();
  }
  ASSERT_FALSE(call("WeChatDownloadAnalysis", json::array({"nope"})).has_value());
  EXPECT_TRUE(shell_.AskedKinds().empty());
}

// Archives of the share inbox leave it after a successful import and are kept as failed
// with a note of the error otherwise; appends go through the same hand-over.
TEST_F(ChatOperationsTest, SharedArchivesLeaveTheInboxOrAreMarkedFailed) {
  const std::string inbox = tmp_.Sub("inbox");
  // Builds one delivery as the inbox expects it. For id "d1" and staged.zip the archive lands in
  // incoming/d1/items/staged.zip, and delivery.json ties that relative path to the name the user
  // knew. The returned absolute path is what the operations receive.
  auto deliver = [&](const std::string& id, const std::string& source, const std::string& originalName) {
    const std::string rel = "incoming/" + id + "/items/" + fs::path(source).filename().string();
    EXPECT_TRUE(MkdirAll(inbox + "/incoming/" + id + "/items", 0700));
    // Copied, not moved, so that the source survives when the hand-over removes or renames the
    // staged file.
    fs::copy_file(source, inbox + "/" + rel);
    json doc = {{"schemaVersion", 1}, {"deliveryId", id}, {"createdAt", "2026-01-02T03:04:05Z"},
                {"items", json::array({{{"originalName", originalName}, {"stagedRelativePath", rel}}})}};
    WriteFileOrDie(inbox + "/incoming/" + id + "/delivery.json", EncodeJSON(doc));
    return inbox + "/" + rel;
  };
  const std::string good = deliver("d1", weChatText("staged.zip"), "我的聊天.zip");
  auto made = call("CanvasCreateWeChatFromArchive", json::array({json::array({good}), "zh-CN"}));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The whole delivery folder goes, its description included, since its one item has been
  // imported.
  EXPECT_FALSE(fs::exists(inbox + "/incoming/d1"));
  const std::string id = (*made)["id"];
  auto data = call("WeChatGetCanvasData", json::array({id}));
  ASSERT_TRUE(data.has_value());
  // The chat must remember the original name from delivery.json, not the staged one, which means
  // nothing to the user.
  EXPECT_NE(data->dump().find("我的聊天.zip"), std::string::npos) << data->dump();

  WriteFileOrDie(tmp_.Sub("inputs/broken.zip"), "not a zip");
  const std::string bad = deliver("d2", tmp_.Sub("inputs/broken.zip"), "broken.zip");
  auto failed = call("WeChatAppendArchiveToCanvas", json::array({id, json::array({bad})}));
  ASSERT_FALSE(failed.has_value());
  // The archive is renamed, not deleted, so the user's data survives a failed import while the old
  // path no longer offers it for another try.
  EXPECT_FALSE(fs::exists(bad));
  ASSERT_TRUE(fs::exists(bad + ".failed"));
  struct stat st {};
  ASSERT_EQ(::stat((bad + ".failed.error.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The note holds the same message the caller received, with a line break at the end, and is
  // private to the owner.
  EXPECT_EQ(ReadFileOrEmpty(bad + ".failed.error.txt"), failed.error().message() + "\n");

  // A path outside the inbox is left where it is either way.
  const std::string outside = weChatText("later.zip", true);
  // This record has a third message beyond the two already imported, so the append has something
  // new to add. The operation may tidy up the inbox only; a file the user picked elsewhere has to
  // stay.
  auto appended = call("WeChatAppendArchiveToCanvas", json::array({id, json::array({outside})}));
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ChatOperationsTest, PhoneBridgeFilesAndEngineFailures) {
  auto made = call("CanvasCreateWhatsAppProject", json::array({"zh-CN"}));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string id = (*made)["id"];
  // The test needs the engine itself to configure the bridge and add files to it, which no
  // operation used here does. The handle is given back further down, before the shutdown.
  auto eng = app_->requireEngine();
  ASSERT_TRUE(eng.has_value());
  auto& bridge = *(*eng)->PhoneBridge;
  // Starting from the present settings keeps the values that the test does not care about valid.
  phone_bridge::PhoneBridgeConfig config = bridge.Snapshot().config;
  config.enabled = true;
  // A free loopback port keeps test runs side by side from colliding on a fixed one.
  config.port = quarnel::testing::FreeLoopbackPort();
  config.receiveDir = tmp_.Sub("received");
  // Far above the 200 MiB in question, so that adding the huge file succeeds and the refusal comes
  // from reading it.
  config.maxFileSizeMB = 1024;
  ASSERT_TRUE(bridge.SaveConfig(config).second);

  // A file the phone sent is imported under its own name.
  phone_bridge::PhoneBridgeAddFileRequest small;
  small.sourcePath = whatsAppExport();
  small.name = "from-phone.zip";
  small.referenceSource = true;
  auto added = bridge.AddFile(small);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  auto filled = call("WhatsAppImportArchiveFromPhoneBridge", json::array({id, added->id}));
  ASSERT_TRUE(filled.has_value()) << filled.error().message();

  // Above 200 MiB the bridge refuses to read it whole, before anything is decoded.
  const std::string huge = tmp_.Sub("inputs/huge.zip");
  WriteFileOrDie(huge, "");
  // Extends the empty file to 209715201 bytes, one more than 200 MiB, without writing that much
  // data.
  ASSERT_EQ(::truncate(huge.c_str(), (200LL << 20) + 1), 0);
  phone_bridge::PhoneBridgeAddFileRequest big;
  big.sourcePath = huge;
  big.referenceSource = true;
  auto bigFile = bridge.AddFile(big);
  ASSERT_TRUE(bigFile.has_value()) << bigFile.error().message();
  auto refused = call("WeChatImportArchiveFromPhoneBridge", json::array({id, bigFile->id}));
  ASSERT_FALSE(refused.has_value());
  // The code is checked instead of the text, as it tells a caller what kind of refusal this is.
  EXPECT_EQ(refused.error().code(), "FILE_TOO_LARGE_USE_PATH");
  EXPECT_TRUE(namesIn(tmp_.Sub("tmp")).empty());
  auto unknown = call("WhatsAppImportArchiveFromPhoneBridge", json::array({id, "nope"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "未找到对应文件");
  // Gives back the test's share of the engine before the shutdown; `bridge` refers into it and
  // must not be used afterwards.
  eng->reset();

  // The service's refusal comes back unchanged.
  auto missing = call("WeChatGetCanvasData", json::array({"no-such-canvas"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "未找到聊天画布");

  // Once the program is exiting, every operation answers that before anything else.
  app_->shutdown();
  // Several of these would otherwise fail or act differently: an empty list would open a dialog,
  // "a.txt" is no ZIP name and "x" names no file. Getting the same message from all of them shows
  // that the exit check comes first.
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"CanvasCreateWeChatProject", json::array({"zh-CN"})},
           {"CanvasCreateWeChatFromArchive", json::array({json::array(), "zh-CN"})},
           {"WeChatAppendArchiveToCanvas", json::array({id, json::array()})},
           {"WhatsAppImportArchiveData", json::array({id, "a.txt", ""})},
           {"WeChatImportArchiveFromPhoneBridge", json::array({id, "x"})},
           {"WeChatDownloadAnalysis", json::array({id})},
           {"WeChatOpenAsset", json::array({id, "x"})},
           {"CanvasGetChatAssetURL", json::array({id, "x"})},
       }) {
    auto r = call(op, args);
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().message(), kAppShuttingDown) << op;
  }
  EXPECT_TRUE(shell_.AskedKinds().empty());
}

}  // namespace
}  // namespace quarnel::app
