// Chat canvases through a real Canvas service on a temporary root: empty canvases, canvases
// made from WhatsApp and WeChat exports built by python3's zipfile, the first import, the
// reads of the conversation, its attachments and its analysis page, and what failures leave.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "base/atomic_write.h"
#include "base/encoding.h"
#include "base/files.h"
#include "canvas/chat/chat_canvas.h"
#include "canvas/chat/chat_canvas_test_support.h"
#include "chat_import/chat_test_support.h"
#include "chat_import/chat_merge.h"
#include "chat_import/conversation_export.h"
#include "chat_import/wechat_text.h"
#include "chat_import/whatsapp_text.h"

namespace quarnel::canvas {

namespace {

using namespace chat_canvas_testing;


// Follows two canvases from creation through import to a second service on the same folder. What
// is read back at the end can come only from disk, so a field that is kept in memory and not saved
// fails here.
TEST_F(ChatCanvasTest, ImportedCanvasesAreReadBackAcrossARestart) {
  // An empty WhatsApp canvas, then its first archive.
  auto empty = service->chat().CreateWhatsAppProject({"en-US"});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->projectType, "whatsapp");
  EXPECT_EQ(empty->kind, "web");
  EXPECT_EQ(empty->entryFile, "analysis.html");
  EXPECT_EQ(empty->workspace.tab, "whatsapp");
  EXPECT_EQ(empty->workspace.htmlFile, "analysis.html");
  EXPECT_TRUE(empty->workspace.html.empty());
  // The default name is made from the language passed in and the test clock in +08:00. With
  // "zh-CN" the same moment gives the Chinese form.
  EXPECT_EQ(empty->name, "WhatsApp chat · 2027-01-15 16:00");
  EXPECT_EQ(empty->rootPath, *service->directories().projectDir(empty->id));
  EXPECT_EQ(DiskTestPeer::currentID(*service), empty->id);
  auto logs = service->callRecord().ListLogs(10);
  ASSERT_TRUE(logs);
  // Creating an empty canvas writes no call log entry, while creating one from an archive does, as
  // checked further down.
  EXPECT_TRUE(std::none_of(logs->begin(), logs->end(), [&](const CanvasLogEntry& e) { return e.canvasId == empty->id; }));
  auto placeholder = Data(empty->id);
  ASSERT_TRUE(placeholder) << placeholder.error().text();
  // Until the first import the canvas holds a placeholder with source "pending" and schema version
  // 1. The import replaces it with version 2.
  EXPECT_EQ(placeholder->metadata.source, "pending");
  EXPECT_EQ(placeholder->metadata.schemaVersion, 1);
  EXPECT_EQ(placeholder->chat.schemaVersion, 1);
  EXPECT_TRUE(placeholder->chat.messages.empty());
  EXPECT_FALSE(placeholder->analysis.available);
  EXPECT_TRUE(pathExists(empty->rootPath + "/.quarnel/project.json"));

  const std::string archive = Zip("WhatsApp Chat - Family (2).zip", kIOSExport);
  // Moves time on so that updatedAt can be told apart from the creation time.
  clock.Advance(std::chrono::minutes(5));
  // Despite its name, this call serves WhatsApp canvases too; the platform comes from the canvas.
  // The path is trimmed, and an empty original name means that the archive's own file name is
  // recorded.
  auto imported = service->chat().ImportWeChatArchiveIntoProject(empty->id, "  " + archive + " ", "");
  ASSERT_TRUE(imported) << imported.error().text();
  // The name comes from the archive's file name: "WhatsApp Chat - Family (2).zip" loses its
  // prefix, its copy number and its extension. It replaces the default name given at creation.
  EXPECT_EQ(imported->name, "Family");
  EXPECT_EQ(imported->updatedAt, "2027-01-15T16:05:00+08:00");
  EXPECT_EQ(DiskTestPeer::currentID(*service), empty->id);
  EXPECT_EQ(service->ListRecentProjects(0, 10).items.at(0).id, empty->id);
  auto data = Data(empty->id);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(data->metadata.source, "whatsapp_export");
  EXPECT_EQ(data->metadata.schemaVersion, 2);
  EXPECT_EQ(data->metadata.originalFileName, "WhatsApp Chat - Family (2).zip");
  EXPECT_EQ(data->metadata.sourceSha256, sha256sum(archive));
  EXPECT_EQ(data->metadata.importedAt, "2027-01-15T16:05:00+08:00");
  EXPECT_EQ(data->metadata.chatTextPath, "merged-chat.txt");
  EXPECT_EQ(data->metadata.messageCount, 5);
  EXPECT_EQ(data->metadata.missingAttachments, 1);
  EXPECT_EQ(data->metadata.identity.status, "unset");
  // The first import is also the first entry of the archive list, with the same digest as the
  // top-level field.
  ASSERT_EQ(data->metadata.archives.size(), 1u);
  EXPECT_EQ(data->metadata.archives[0].sourceSha256, data->metadata.sourceSha256);
  EXPECT_EQ(data->chat.conversationName, "Family");
  EXPECT_EQ(data->chat.conversationType, "direct");
  EXPECT_EQ(data->chat.sourceTextPath, "merged-chat.txt");
  EXPECT_EQ(data->chat.participants, (std::vector<std::string>{"Alice", "Bob"}));
  ASSERT_EQ(data->chat.messages.size(), 5u);
  EXPECT_EQ(data->chat.messages[0].type, "system");
  EXPECT_EQ(data->chat.messages[2].type, "image");
  EXPECT_EQ(data->chat.messages[2].assetPath, "extracted/00000012-PHOTO.jpg");
  EXPECT_EQ(data->chat.messages[3].type, "link");
  // A line without a timestamp belongs to the message above it and is joined to it with a newline.
  EXPECT_EQ(data->chat.messages[3].text, "see https://example.com\nsecond line");
  EXPECT_EQ(data->chat.messages[4].type, "image");
  // The merged text is exactly what the formatter makes of the parsed chat, so chat.json and
  // merged-chat.txt must be written from the same data.
  EXPECT_EQ(ReadFileOrEmpty(empty->rootPath + "/merged-chat.txt"),
            ci::formatChatCanvasMergedText(ci::ChatPlatform::kWhatsApp, data->chat));
  // The original archive can be read by its owner alone, while the text derived from it has
  // ordinary file permissions.
  EXPECT_EQ(modeOf(empty->rootPath + "/source.zip"), 0600u);
  EXPECT_EQ(modeOf(empty->rootPath + "/merged-chat.txt"), 0644u);
  // Imports are staged under this prefix inside the canvas folder, and a finished import must have
  // removed its stage.
  for (const auto& entry : listing(empty->rootPath)) EXPECT_FALSE(HasPrefix(entry, ".wechat-import-")) << entry;

  auto photo = service->chat().ReadWeChatAsset(empty->id, "extracted/00000012-PHOTO.jpg");
  ASSERT_TRUE(photo) << photo.error().text();
  EXPECT_EQ(photo->mimeType, "image/jpeg");
  EXPECT_EQ(photo->size, 10240);
  EXPECT_EQ(Base64Decode(photo->base64).value_or(""), photoBytes());

  // This call is for the first import. A canvas that already has messages refuses it, even for the
  // same archive, and points to the appending import.
  auto again = service->chat().ImportWeChatArchiveIntoProject(empty->id, archive, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "这个WhatsApp画布已经有聊天记录，请使用追加导入");

  // A second canvas from a conversation export, in one step.
  const std::string exportZip = Zip("export.zip", kConversationExport);
  clock.Advance(std::chrono::minutes(1));
  // The original name stands for the file as the user knew it, when the path handed over is a copy
  // under another name. The metadata records the original name, the call log the real path.
  auto wechat = service->chat().CreateWeChatProjectFromArchiveWithOriginalName(exportZip, "家人.zip", {"zh-CN"});
  ASSERT_TRUE(wechat) << wechat.error().text();
  EXPECT_EQ(wechat->projectType, "wechat");
  EXPECT_EQ(wechat->name, "家人");
  EXPECT_EQ(DiskTestPeer::currentID(*service), wechat->id);
  EXPECT_EQ(service->ListRecentProjects(0, 10).items.at(0).id, wechat->id);
  auto wlogs = service->callRecord().ListLogs(1);
  ASSERT_TRUE(wlogs && !wlogs->empty());
  EXPECT_EQ((*wlogs)[0].toolName, "CanvasCreateWeChatFromArchive");
  EXPECT_EQ((*wlogs)[0].result, "wechat-imported");
  EXPECT_EQ((*wlogs)[0].filePath, exportZip);
  EXPECT_EQ((*wlogs)[0].canvasId, wechat->id);
  // The log entry and the canvas carry the same timestamp, so the two can be matched.
  EXPECT_EQ((*wlogs)[0].time, wechat->createdAt);
  auto wdata = Data(wechat->id);
  ASSERT_TRUE(wdata) << wdata.error().text();
  EXPECT_EQ(wdata->metadata.source, "quarnelwechat_conversation");
  EXPECT_EQ(wdata->metadata.originalFileName, "家人.zip");
  // A conversation export says who its owner is, so the identity is already selected; the WhatsApp
  // text above left it "unset".
  EXPECT_EQ(wdata->metadata.identity.status, "selected");
  EXPECT_EQ(wdata->metadata.identity.displayName, "我");
  EXPECT_EQ(wdata->metadata.missingAttachments, 1);
  EXPECT_EQ(wdata->metadata.omittedMessages, 2);
  EXPECT_EQ(wdata->metadata.omittedAttachments, 3);
  EXPECT_EQ(wdata->chat.messages.size(), 2u);
  // The canvas has a name although the chat itself has none. Code that shows a title must take it
  // from the canvas.
  EXPECT_EQ(wdata->chat.conversationName, "");

  // A new service on the same root opens both with their files.
  ASSERT_TRUE(service->Close());
  // The old service is closed and destroyed before the new one opens the same folder, so the two
  // do not hold it at once.
  service.reset();
  CanvasServiceOptions options;
  options.clock = &clock;
  auto reopened = NewCanvasService(dir.Sub("base"), &sink, std::move(options));
  ASSERT_TRUE(reopened) << reopened.error().text();
  service = std::move(*reopened);
  auto back = Data(empty->id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->chat.messages.size(), 5u);
  // The path is normalised on reading too: "./extracted/..." finds the same file as before the
  // restart.
  auto photoAgain = service->chat().ReadWeChatAsset(empty->id, "./extracted/00000012-PHOTO.jpg");
  ASSERT_TRUE(photoAgain) << photoAgain.error().text();
  EXPECT_EQ(photoAgain->base64, photo->base64);
  auto wback = Data(wechat->id);
  ASSERT_TRUE(wback) << wback.error().text();
  EXPECT_EQ(wback->metadata.identity.displayName, "我");
  EXPECT_EQ(*service->chat().WeChatProjectName(empty->id), "Family");
  EXPECT_EQ(*service->chat().WeChatProjectName(wechat->id), "家人");
}

// Creates canvases from archives that are refused, cancelled or too large for the disk. After each
// failure the folder listing and the count of cached canvases must equal the snapshots taken here.
TEST_F(ChatCanvasTest, FailedNewCanvasesLeaveTheRootAsItWas) {
  // A well-formed ZIP with no chat text inside, so the refusal comes from looking at the contents
  // and not from opening the archive.
  const std::string notChat = Zip("notes.zip", R"PY(add(z, "notes.md", "# hello\n"))PY");
  const std::string whatsApp = Zip("WhatsApp Chat - X.zip", kIOSExport);
  WriteFileOrDie(inputs.Sub("chat.txt"), "x");
  ::mkdir(inputs.Sub("folder.zip").c_str(), 0755);
  const auto before = listing(canvasRoot());
  const size_t cachedBefore = ChatCanvasTestPeer::cachedCount(*service);

  struct Case {
    const char* name;
    std::function<Result<CanvasProject>()> run;
    std::string want;
  } cases[] = {
      {"not a WhatsApp export", [&] { return service->chat().CreateWhatsAppProjectFromArchive(notChat, {}); },
       ci::kNoWhatsAppChat},
      {"not a WeChat export", [&] { return service->chat().CreateWeChatProjectFromArchive(notChat, {}); }, ci::kNoChatText},
      {"handed over, neither export",
       [&] { return service->chat().CreateChatProjectFromHandedArchive(notChat, "", {}); }, ci::kNoChatText},
      {"blank path", [&] { return service->chat().CreateWhatsAppProjectFromArchive("  ", {}); },
       "请选择WhatsApp聊天记录 ZIP"},
      {"a text file", [&] { return service->chat().CreateWeChatProjectFromArchive(inputs.Sub("chat.txt"), {}); },
       "请选择 ZIP 格式的微信聊天记录包"},
      {"a folder", [&] { return service->chat().CreateWhatsAppProjectFromArchive(inputs.Sub("folder.zip"), {}); },
       "请选择 ZIP 格式的WhatsApp聊天记录包"},
      {"cancelled before it starts",
       [&] {
         std::stop_source stop;
         // The archive is a WhatsApp export given to the WeChat call. The expected error is the
         // cancellation, so the token is looked at before the contents are judged.
         stop.request_stop();
         return service->chat().CreateWeChatProjectFromArchiveContext(CancelToken(stop.get_token()), whatsApp, "", {});
       },
       kContextCanceled},
      {"cancelled during the copy",
       [&] {
         std::stop_source stop;
         // The space check runs inside the copy, after the destination folder was made.
         ChatCanvasTestPeer::setAvailableBytes(*service, [&](const std::string&) -> Result<uint64_t> {
           // Asks for the stop and still reports 2^40 bytes free, so that the copy ends because of
           // the token and not for lack of space.
           stop.request_stop();
           return uint64_t(1) << 40;
         });
         auto made = service->chat().CreateWeChatProjectFromArchiveContext(CancelToken(stop.get_token()), whatsApp, "", {});
         // The hook refers to `stop`, a local of this case, and must be taken out before the case
         // returns.
         ChatCanvasTestPeer::setAvailableBytes(*service, nullptr);
         return made;
       },
       kContextCanceled},
      {"no space", [&] {
         // Ten bytes are less than the archive needs. The error names the step that failed and
         // then the code for a full disk.
         ChatCanvasTestPeer::setAvailableBytes(*service, [](const std::string&) -> Result<uint64_t> { return 10; });
         auto made = service->chat().CreateWhatsAppProjectFromArchive(whatsApp, {});
         ChatCanvasTestPeer::setAvailableBytes(*service, nullptr);
         return made;
       },
       "保存WhatsApp聊天记录原包失败: EXPORT_DISK_FULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.run();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.want);
    // Covers the half-made canvas folder as well: it exists by the time the copy is cancelled and
    // has to be removed again.
    EXPECT_EQ(listing(canvasRoot()), before);
    EXPECT_EQ(ChatCanvasTestPeer::cachedCount(*service), cachedBefore);
  }
  // Kept out of the table because callers depend on the kind of this error and not on its text.
  auto missing = service->chat().CreateWhatsAppProjectFromArchive(inputs.Sub("none.zip"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().text();

  // The same archive succeeds and is named after its conversation.
  auto made = service->chat().CreateWhatsAppProjectFromArchive(whatsApp, {"zh-CN"});
  ASSERT_TRUE(made) << made.error().text();
  // "WhatsApp Chat - X.zip" names the conversation X. "Family.zip" below lacks that prefix, so its
  // canvas gets the default name with the time.
  EXPECT_EQ(made->name, "X");
  auto logs = service->callRecord().ListLogs(1);
  ASSERT_TRUE(logs && !logs->empty());
  EXPECT_EQ((*logs)[0].toolName, "CanvasCreateWhatsAppFromArchive");
  EXPECT_EQ((*logs)[0].result, "whatsapp-imported");
  auto other = service->chat().CreateWhatsAppProjectFromArchive(Zip("Family.zip", kIOSExport), {"zh-CN"});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->name, "WhatsApp聊天 · 2027-01-15 16:00");
}

// An archive handed to the program becomes a canvas of the platform whose export it is.
TEST_F(ChatCanvasTest, AHandedArchiveBecomesACanvasOfItsOwnPlatform) {
  struct Case {
    const char* name;
    std::string archive;
    std::string projectType;
    std::string canvasName;
  } cases[] = {
      {"a WhatsApp export", Zip("WhatsApp Chat - Family.zip", kIOSExport), "whatsapp", "Family"},
      {"a WeChat conversation export", Zip("export.zip", kConversationExport), "wechat", "家人"},
  };
  // The snapshot is taken again in each round, because the canvas of the round before stays in
  // place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = listing(canvasRoot());
    // No platform is passed: the call has to find it out from the contents, and the type and the
    // name of the canvas follow from that.
    auto made = service->chat().CreateChatProjectFromHandedArchive(c.archive, "", {"zh-CN"});
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->projectType, c.projectType);
    EXPECT_EQ(made->name, c.canvasName);
    EXPECT_EQ(DiskTestPeer::currentID(*service), made->id);
    auto data = Data(made->id);
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_FALSE(data->chat.messages.empty());
    // Only the new canvas's own files were added (its folder and its state): the WeChat try on
    // a WhatsApp export left nothing behind.
    const std::string folder = fs::relative(made->rootPath, canvasRoot()).string() + "/";
    // The listed paths are relative to the root. state.json is skipped because registering a
    // canvas rewrites it; other new paths must lie in the new folder or carry the canvas id.
    for (const std::string& p : listing(canvasRoot())) {
      if (std::find(before.begin(), before.end(), p) != before.end() || p.ends_with("state.json")) continue;
      EXPECT_TRUE(p.starts_with(folder) || p.find(made->id) != std::string::npos) << p;
    }
  }
}

// A canvas is registered in memory and then saved to state.json. When the save fails, the current
// canvas, the recent list and the cache have to go back to what they were.
TEST_F(ChatCanvasTest, AFailedStateSaveUndoesTheRegistration) {
  // Gives the service a current canvas, so that the test can see it restored and not merely left
  // empty.
  auto previous = service->creation().CreateBlankProject({});
  ASSERT_TRUE(previous) << previous.error().text();
  const std::string archive = Zip("WhatsApp Chat - X.zip", kIOSExport);
  const std::string state = service->rootDir() + "/state.json";
  // A folder in the place of state.json makes the save fail for root as well, which taking away
  // write permission would not.
  ASSERT_EQ(::unlink(state.c_str()), 0);
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  // Taken after the swap, so that the folder standing in for state.json counts as part of the
  // starting state.
  const auto before = listing(canvasRoot());
  const auto recentBefore = service->ListRecentProjects(0, 50).items;
  const size_t cachedBefore = ChatCanvasTestPeer::cachedCount(*service);

  struct Case {
    const char* name;
    std::function<Result<CanvasProject>()> run;
  } cases[] = {
      {"empty canvas", [&] { return service->chat().CreateWhatsAppProject({}); }},
      {"canvas from an archive", [&] { return service->chat().CreateWhatsAppProjectFromArchive(archive, {}); }},
      {"web project", [&] { return service->creation().CreateWebProject("html", {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.run();
    ASSERT_FALSE(made);
    EXPECT_EQ(DiskTestPeer::currentID(*service), previous->id);
    EXPECT_EQ(ChatCanvasTestPeer::cachedCount(*service), cachedBefore);
    const auto recent = service->ListRecentProjects(0, 50).items;
    ASSERT_EQ(recent.size(), recentBefore.size());
    // The order is compared too: a failed creation must not move another canvas up or down the
    // recent list.
    for (size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i].id, recentBefore[i].id);
    // The chat canvases must also leave no files behind. The web project is held to the
    // registration checks above alone.
    if (std::string(c.name) != "web project") {
      EXPECT_EQ(listing(canvasRoot()), before);
    }
  }
}

// Fails a first import early, while reading the archive, and late, while moving files into place.
// Either way the canvas must remain an empty one that can still be imported into.
TEST_F(ChatCanvasTest, FirstImportRefusalsLeaveTheCanvasAsItWas) {
  auto whatsApp = service->chat().CreateWhatsAppProject({});
  ASSERT_TRUE(whatsApp) << whatsApp.error().text();
  const std::string root = whatsApp->rootPath;
  const auto before = listing(root);
  const std::string chatBefore = ReadFileOrEmpty(root + "/chat.json");
  const std::string metaBefore = ReadFileOrEmpty(root + "/whatsapp.json");
  // The listing shows files added or removed. The two JSON files exist before the import and would
  // be replaced by it, so their contents are compared as well.
  auto unchanged = [&] {
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(ReadFileOrEmpty(root + "/chat.json"), chatBefore);
    EXPECT_EQ(ReadFileOrEmpty(root + "/whatsapp.json"), metaBefore);
  };

  // python3 writes 100001 one-line messages, more than one canvas accepts. The import is refused
  // whole and not cut to the limit.
  const std::string tooMany = Zip("many.zip", R"PY(
add(z, "_chat.txt", "".join("[13/02/2024, 10:00:00] A: m%d\n" % i for i in range(100001)))
)PY");
  auto many = service->chat().ImportWeChatArchiveIntoProject(whatsApp->id, tooMany, "");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "EXPORT_MESSAGE_LIMIT_EXCEEDED");
  unchanged();

  // No file of this name was written, so the refusal may come from the path or from its type; the
  // test looks only at what it leaves behind.
  auto notZip = service->chat().ImportWeChatArchiveIntoProject(whatsApp->id, inputs.Sub("x.txt"), "");
  ASSERT_FALSE(notZip);
  unchanged();

  // The last move fails: everything moved before it is taken back.
  const std::string good = Zip("good.zip", kIOSExport);
  std::vector<std::string> asked;
  // The hook is asked about each item before it is moved, and its error stops the import. Refusing
  // the fifth and last one leaves four moves to undo.
  ChatCanvasTestPeer::setMoveHook(*service, [&](std::string_view item) -> Status {
    asked.emplace_back(item);
    if (item == "whatsapp.json") return Fail("move refused");
    return Ok();
  });
  auto failed = service->chat().ImportWeChatArchiveIntoProject(whatsApp->id, good, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "move refused");
  // Pins the order of the moves. A new file in the import has to be added here, and the refusal
  // above must stay on the last item to cover the whole rollback.
  EXPECT_EQ(asked, (std::vector<std::string>{"source.zip", "extracted", "merged-chat.txt", "chat.json",
                                              "whatsapp.json"}));
  unchanged();
  // Taken out before the retry, which must succeed; the hook also refers to the local list
  // `asked`.
  ChatCanvasTestPeer::setMoveHook(*service, nullptr);
  // The same archive now goes in, which shows that the failed try did not mark the canvas as
  // having messages.
  auto retried = service->chat().ImportWeChatArchiveIntoProject(whatsApp->id, good, "");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->name, whatsApp->name);  // "good.zip" names no conversation

  // A conversation export into an existing WeChat canvas keeps the text-archive metadata.
  auto wechat = service->chat().CreateWeChatProject({"en-US"});
  ASSERT_TRUE(wechat) << wechat.error().text();
  EXPECT_EQ(wechat->name, "WeChat chat · 2027-01-15 16:00");
  auto exported = service->chat().ImportWeChatArchiveIntoProject(wechat->id, Zip("e.zip", kConversationExport), "");
  ASSERT_TRUE(exported) << exported.error().text();
  auto data = service->chat().GetWeChatCanvasData(wechat->id);
  ASSERT_TRUE(data) << data.error().text();
  // The same export made into a new canvas gives "quarnelwechat_conversation", a selected identity
  // and counts of omitted items. Imported into an existing canvas, it gives the messages without
  // these.
  EXPECT_EQ(data->metadata.source, "wechat_share");
  EXPECT_EQ(data->metadata.identity.status, "unset");
  EXPECT_EQ(data->metadata.omittedMessages, 0);
  EXPECT_EQ(data->chat.messages.size(), 2u);
  EXPECT_EQ(exported->name, wechat->name);
}

// An empty WhatsApp canvas with files written directly into its folder, for tests that read
// without importing. It holds a symlink that leaves the canvas and a ZIP beside the attachments,
// both of which must be refused.
class ChatCanvasReads : public ChatCanvasTest {
 protected:
  void SetUp() override {
    ChatCanvasTest::SetUp();
    auto made = service->chat().CreateWhatsAppProject({});
    ASSERT_TRUE(made) << made.error().text();
    canvas = *made;
    ASSERT_TRUE(MkdirAll(canvas.rootPath + "/extracted/dir", 0755));
    WriteFileOrDie(canvas.rootPath + "/extracted/a.jpg", "not really a jpeg");
    // Has no extension but starts with the PNG signature, so its type can come only from its
    // bytes. The text in a.jpg is the opposite case: there the name decides.
    WriteFileOrDie(canvas.rootPath + "/extracted/noext", "\x89PNG\r\n\x1a\n....");
    WriteFileOrDie(canvas.rootPath + "/sources/x/source.zip", "zip");
    WriteFileOrDie(inputs.Sub("outside.jpg"), "secret");
    ASSERT_EQ(::symlink(inputs.Sub("outside.jpg").c_str(), (canvas.rootPath + "/extracted/out.jpg").c_str()), 0);
  }
  CanvasProject canvas;
};

// The reads that take a canvas id must agree on which canvases they accept and on the message for
// those they do not.
TEST_F(ChatCanvasReads, FindingTheCanvas) {
  addWebProject("web1", "html", dir.Sub("web1"));
  // The stored type is compared exactly: "WhatsApp" with capitals is not the chat type "whatsapp".
  addManagedProject("cap1", "WhatsApp");
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"  ", "聊天画布 ID 不能为空"},
      {"canvas-unknown", "未找到聊天画布"},
      {"web1", "当前画布不是聊天画布"},
      {"cap1", "当前画布不是聊天画布"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Data, name, attachment and analysis export are asked with the same id. The export gets a
    // usable target path, so that the id is what fails.
    for (auto err : {service->chat().GetWeChatCanvasData(c.id).error(), Error(service->chat().WeChatProjectName(c.id).error()),
                     service->chat().ReadWeChatAsset(c.id, "extracted/a.jpg").error(),
                     service->chat().ExportWeChatAnalysis(c.id, inputs.Sub("x.html")).error()}) {
      EXPECT_EQ(err.text(), c.want);
    }
  }

  // A stored record without a root is read from the canvas's folder.
  CanvasProject rootless = addManagedProject("chat-rootless", "wechat");
  // Adding the record again under the same id replaces it by one with an empty root. The data is
  // then written where the directories service places that id, and the read has to find it there.
  rootless.rootPath = "";
  ASSERT_TRUE(DiskTestPeer::add(*service, rootless));
  const std::string folder = *service->directories().projectDir("chat-rootless");
  ASSERT_TRUE(ci::writeWeChatMetadataFile(folder + "/wechat.json", ci::placeholderWeChatMetadata()));
  ASSERT_TRUE(ci::writeWeChatChatFile(folder + "/chat.json", ci::WeChatChat{}));
  auto data = service->chat().GetWeChatCanvasData(" chat-rootless ");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(data->metadata.source, "pending");
}

TEST_F(ChatCanvasReads, TheAnalysisPage) {
  // A canvas without a page is an ordinary state for the preview, which reports it as not
  // available. For the export it is an error, since there is nothing to save.
  auto none = service->chat().GetWeChatAnalysisPreview(canvas.id);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->available);
  auto noExport = service->chat().ExportWeChatAnalysis(canvas.id, inputs.Sub("out/a.html"));
  ASSERT_FALSE(noExport);
  EXPECT_EQ(noExport.error().text(), "还没有可下载的 analysis.html");

  // 0xFF is not valid UTF-8. The page must come back and be saved byte for byte, not repaired.
  const std::string page = "<h1>分析</h1>\xFF";
  WriteFileOrDie(canvas.rootPath + "/analysis.html", page);
  auto data = service->chat().GetWeChatCanvasData(canvas.id);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_TRUE(data->analysis.available);
  EXPECT_EQ(data->analysis.size, static_cast<int64_t>(page.size()));
  // The canvas data tells that a page exists, with its size and time, but leaves out the HTML. The
  // preview call has to be made to get it.
  EXPECT_TRUE(data->analysis.html.empty());
  EXPECT_TRUE(HasSuffix(data->analysis.updatedAt, "+08:00")) << data->analysis.updatedAt;
  auto preview = service->chat().GetWeChatAnalysisPreview(canvas.id);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->html, page);
  EXPECT_EQ(preview->updatedAt, data->analysis.updatedAt);

  auto blank = service->chat().ExportWeChatAnalysis(canvas.id, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "保存路径不能为空");
  // The target path is trimmed and the folders above it are created.
  ASSERT_TRUE(service->chat().ExportWeChatAnalysis(canvas.id, " " + inputs.Sub("new/deeper/a.html") + " "));
  EXPECT_EQ(ReadFileOrEmpty(inputs.Sub("new/deeper/a.html")), page);
  EXPECT_EQ(modeOf(inputs.Sub("new/deeper/a.html")), 0644u);
  // A save over an earlier one that fails part-way leaves the earlier file whole.
  WriteFileOrDie(inputs.Sub("new/deeper/a.html"), "earlier");
  // The fault hook is global to the process. It is taken out right after the call, before the
  // assertions, so that a failing check cannot leave it set for later tests.
  SetAtomicWriteFaultForTesting([](AtomicWriteStep step, const std::string&) { return step == AtomicWriteStep::kWrite ? ENOSPC : 0; });
  auto full = service->chat().ExportWeChatAnalysis(canvas.id, inputs.Sub("new/deeper/a.html"));
  SetAtomicWriteFaultForTesting(nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(ReadFileOrEmpty(inputs.Sub("new/deeper/a.html")), "earlier");
  // One name in the folder means that the temporary file of the failed save was removed as well.
  auto left = readDirNames(inputs.Sub("new/deeper"));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{"a.html"});

  // A folder under the page's name is an error and not the same as having no page, so even the
  // canvas data cannot be read.
  ASSERT_EQ(::unlink((canvas.rootPath + "/analysis.html").c_str()), 0);
  ASSERT_EQ(::mkdir((canvas.rootPath + "/analysis.html").c_str(), 0755), 0);
  auto folder = service->chat().GetWeChatCanvasData(canvas.id);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "analysis.html 不是文件");

  // A page that is a link out of the canvas is neither shown nor saved.
  ASSERT_EQ(::rmdir((canvas.rootPath + "/analysis.html").c_str()), 0);
  ASSERT_EQ(::symlink(inputs.Sub("outside.jpg").c_str(), (canvas.rootPath + "/analysis.html").c_str()), 0);
  EXPECT_FALSE(service->chat().GetWeChatAnalysisPreview(canvas.id));
  // The export answers a link that leads outside with the same message as a page that is not
  // there, and creates nothing at the target.
  auto linked = service->chat().ExportWeChatAnalysis(canvas.id, inputs.Sub("linked.html"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "还没有可下载的 analysis.html");
  EXPECT_FALSE(pathExists(inputs.Sub("linked.html")));
}

// Attachments can be read only from the archive's own folders, under a cleaned path. Files of the
// canvas itself, such as chat.json and source.zip, are refused although they lie inside its root.
TEST_F(ChatCanvasReads, Attachments) {
  // A case with a wantPath must succeed and give back that cleaned path, so "extracted//a.jpg"
  // comes back as "extracted/a.jpg". The path and symlink refusals carry a code beside the
  // message; the others have an empty one.
  struct Case {
    std::string path;
    std::string wantPath;  // empty: refused with wantError
    std::string wantMime;
    std::string wantError;
    std::string wantCode;
  } cases[] = {
      {"extracted/a.jpg", "extracted/a.jpg", "image/jpeg", "", ""},
      {"./extracted/a.jpg", "extracted/a.jpg", "image/jpeg", "", ""},
      {"extracted//a.jpg", "extracted/a.jpg", "image/jpeg", "", ""},
      {"extracted/noext", "extracted/noext", "image/png", "", ""},
      {"chat.json", "", "", "只能读取当前WhatsApp记录包内的资源", ""},
      {"source.zip", "", "", "只能读取当前WhatsApp记录包内的资源", ""},
      {"sources/x/source.zip", "", "", "只能读取当前WhatsApp记录包内的资源", ""},
      {"../x", "", "", "路径越界", "PATH_TRAVERSAL_BLOCKED"},
      {"/etc/passwd", "", "", "path 必须是项目内相对路径", "PATH_TRAVERSAL_BLOCKED"},
      {"", "", "", "路径不能为空", "PATH_NOT_FOUND"},
      {"extracted/out.jpg", "", "", "符号链接指向当前 Canvas 项目之外", "SYMLINK_OUTSIDE_PROJECT"},
      {"extracted/dir", "", "", "资源路径是目录", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = service->chat().ReadWeChatAsset(canvas.id, c.path);
    if (c.wantPath.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(messageOf(got.error()), c.wantError);
      EXPECT_EQ(codeOf(got.error()), c.wantCode);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->path, c.wantPath);
    EXPECT_EQ(got->mimeType, c.wantMime);
    EXPECT_EQ(Base64Decode(got->base64).value_or(""), ReadFileOrEmpty(canvas.rootPath + "/" + c.wantPath));
  }

  // Opening: the same paths with the opening word.
  auto resolved = service->chat().ResolveWeChatAssetPath(canvas.id, "extracted//a.jpg");
  ASSERT_TRUE(resolved) << resolved.error().text();
  // Opening gives an absolute path on disk where reading gives the bytes, so the same limits have
  // to hold before the path is handed out.
  EXPECT_EQ(*resolved, canvas.rootPath + "/extracted/a.jpg");
  auto refused = service->chat().ResolveWeChatAssetPath(canvas.id, "chat.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "只能打开当前WhatsApp记录包内的资源");
  auto folder = service->chat().ResolveWeChatAssetPath(canvas.id, "extracted/dir");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "资源路径是目录");
  // The path is well formed and inside the folder, but a path to a file that does not exist is not
  // handed out.
  auto gone = service->chat().ResolveWeChatAssetPath(canvas.id, "extracted/none.jpg");
  ASSERT_FALSE(gone);

  // A FIFO is answered at once, without waiting for a writer.
  ASSERT_EQ(::mkfifo((canvas.rootPath + "/extracted/p.jpg").c_str(), 0644), 0);
  // An ordinary open for reading waits until some process opens the FIFO for writing, and here
  // none does. A read that blocked would hang the test.
  auto fifo = service->chat().ReadWeChatAsset(canvas.id, "extracted/p.jpg");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "资源路径不是普通文件");
}

// Checks both sides of the largest size that is sent inline, with one file exactly at the limit
// and one a byte over it.
TEST_F(ChatCanvasReads, TheInlineBound) {
  // 25165824 bytes are 24 MiB. Base64 turns 3 bytes into 4 characters, so the text is 25165824 / 3
  // * 4 = 33554432 characters, exactly 32 MiB and without padding.
  const std::string at = std::string(25165824, 'a');
  WriteFileOrDie(canvas.rootPath + "/extracted/at.bin", at);
  WriteFileOrDie(canvas.rootPath + "/extracted/over.bin", at + "b");
  auto full = service->chat().ReadWeChatAsset(canvas.id, "extracted/at.bin");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->size, 25165824);
  EXPECT_EQ(full->base64.size(), 33554432u);
  auto over = service->chat().ReadWeChatAsset(canvas.id, "extracted/over.bin");
  // Being over the limit is not an error: the answer has the true size and empty base64. A caller
  // has to look at both to tell such a file from an empty one.
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->size, 25165825);
  EXPECT_TRUE(over->base64.empty());
}

}  // namespace
}  // namespace quarnel::canvas
