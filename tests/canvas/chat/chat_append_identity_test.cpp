// Later exports appended to chat canvases made by import, what a failed write puts back, and
// the user's identity with its per-platform history, through a real Canvas service.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/files.h"
#include "canvas/chat/chat_canvas_test_support.h"
#include "chat_import/chat_merge.h"

namespace quarnel::canvas {
namespace {

using namespace chat_canvas_testing;
using namespace std::chrono_literals;

// A later iOS export of the same conversation: two known messages, two new ones with a new
// photo, and a second omitted image.
constexpr const char* kLaterExport = R"PY(
add(z, "_chat.txt", "[13/02/2024, 10:00:05] Alice: Hi all\n"
    "[13/02/2024, 10:02:00] Alice: see https://example.com\nsecond line\n"
    "[14/02/2024, 09:00:00] Bob: \u200e<attached: 00000020-PHOTO.jpg>\n"
    "[14/02/2024, 09:01:00] Carol: later\n"
    "[14/02/2024, 09:02:00] Carol: \u200eimage omitted\n")
add(z, "00000020-PHOTO.jpg", b"later photo")
)PY";

// Adds exactly one message, by a known participant and newer than the others, so the totals are
// easy to follow.
constexpr const char* kThirdExport = R"PY(
add(z, "_chat.txt", "[15/02/2024, 08:00:00] Alice: third\n")
)PY";

// Dan speaks in no other export, so his name among the participants would show that this one had
// been merged.
constexpr const char* kWorkExport = R"PY(
add(z, "_chat.txt", "[16/02/2024, 08:00:00] Dan: work\n")
)PY";

// The files of a canvas that an append rewrites, and its folder listing.
struct canvasFiles {
  // The contents are compared along with the listing, so a change inside a file shows even when no
  // file appears or goes. A missing file reads as empty here, so the contents alone cannot tell
  // the two apart.
  std::vector<std::string> listing;
  std::string chat, metadata, text, analysis;
  bool operator==(const canvasFiles&) const = default;
};

class ChatAppendTest : public ChatCanvasTest {
 protected:
  // The values fill canvasFiles by position, so their order has to follow its fields.
  canvasFiles files(const std::string& root, const char* metadataFile = "whatsapp.json") {
    return {chat_canvas_testing::listing(root), ReadFileOrEmpty(root + "/chat.json"),
            ReadFileOrEmpty(root + "/" + metadataFile), ReadFileOrEmpty(root + "/merged-chat.txt"),
            ReadFileOrEmpty(root + "/analysis.html")};
  }
  // The sources folder does not exist until something is appended; a folder that cannot be read
  // counts as having no shares.
  std::vector<std::string> shareFolders(const std::string& root) {
    auto names = readDirNames(root + "/sources");
    return names ? *names : std::vector<std::string>{};
  }
};

TEST_F(ChatAppendTest, LaterExportsOfTheConversationAreMergedOnce) {
  const std::string first = Zip("WhatsApp Chat - Family.zip", kIOSExport);
  auto made = service->chat().CreateWhatsAppProjectFromArchive(first, {"en-US"});
  ASSERT_TRUE(made) << made.error().text();
  const std::string id = made->id;
  const std::string root = made->rootPath;
  // Planted by hand so that the loop can show that an append leaves an existing analysis as it is.
  WriteFileOrDie(root + "/analysis.html", "<p>earlier analysis</p>");
  auto chosen = service->chat().SetWeChatIdentity(id, "selected", "Alice");
  ASSERT_TRUE(chosen) << chosen.error().text();
  // A copy taken before the appends, to compare with the metadata after all of them.
  const auto identityBefore = chosen->metadata.identity;

  const std::string later = Zip("WhatsApp Chat - Family (3).zip", kLaterExport);
  const std::string other = Zip("WhatsApp Chat - Work.zip", kWorkExport);
  const std::string nameless = Zip("export.zip", kThirdExport);
  // The rows run in order on one canvas and build on each other: the repeated later export is
  // unchanged only because the row before merged it. The conversation is told by file name, not
  // content: the same nameless archive is refused under the original name "Work" and accepted
  // under its own. The "(3)" of a repeated download does not make "Family" another conversation.
  struct Case {
    const char* name;
    std::string archive;
    std::string originalName;
    std::string wantError;  // empty: success
    bool changes;
  } cases[] = {
      {"the first import's archive", first, "", "", false},
      {"a later export", later, "", "", true},
      {"the same later export again, under another name", later, "copy.zip", "", false},
      {"another conversation", other, "", "请追加同一个 WhatsApp 会话的导出包；其他会话请新建画布", false},
      {"another conversation by its original name", nameless, "WhatsApp Chat - Work.zip",
       "请追加同一个 WhatsApp 会话的导出包；其他会话请新建画布", false},
      {"an export without a name in its file name", nameless, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const canvasFiles before = files(root);
    const size_t shares = shareFolders(root).size();
    // Time moves before each call, so an append's updatedAt can be told from the times of earlier
    // rows.
    clock.Advance(1min);
    // The spaces around the id show that it is trimmed before the canvas is looked up.
    auto appended = service->chat().AppendWeChatArchiveToProject(" " + id + " ", c.archive, c.originalName);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().text(), c.wantError);
    } else {
      ASSERT_TRUE(appended) << appended.error().text();
      EXPECT_EQ(appended->id, id);
    }
    // Covers refusals and repeated archives alike. A repeat succeeds, but it may leave neither a
    // new share folder nor a rewritten file.
    if (!c.changes) {
      EXPECT_EQ(files(root), before);
      continue;
    }
    EXPECT_EQ(shareFolders(root).size(), shares + 1);
    EXPECT_EQ(ReadFileOrEmpty(root + "/analysis.html"), "<p>earlier analysis</p>");
    EXPECT_EQ(appended->updatedAt, FormatRFC3339(clock.Now()));
    EXPECT_EQ(appended->lastOpenedAt, appended->updatedAt);
    EXPECT_EQ(service->ListRecentProjects(0, 1).items.at(0).id, id);
    // The working folder of an append has this prefix on a WhatsApp canvas too, and it must be
    // gone once the append has succeeded.
    for (const auto& entry : chat_canvas_testing::listing(root)) {
      EXPECT_FALSE(HasPrefix(entry, ".wechat-append-")) << entry;
    }
  }

  // Two appended archives: their folders, the merged chat and the metadata.
  const auto shares = shareFolders(root);
  // Two of the six rows changed the canvas. The first import has no share folder, which is why the
  // metadata lists three archives but only two folders exist here.
  ASSERT_EQ(shares.size(), 2u);
  for (const auto& share : shares) {
    EXPECT_TRUE(std::regex_match(share, std::regex("share-[0-9a-f]{32}"))) << share;
    EXPECT_EQ(modeOf(root + "/sources/" + share), 0700u);
    EXPECT_TRUE(pathExists(root + "/sources/" + share + "/source.zip"));
  }
  EXPECT_EQ(modeOf(root + "/sources"), 0755u);
  auto data = Data(id);
  ASSERT_TRUE(data) << data.error().text();
  const auto& chat = data->chat;
  ASSERT_EQ(chat.messages.size(), 9u);  // 5 + 3 new of the later export + 1 of the third
  EXPECT_EQ(chat.conversationName, "Family");
  EXPECT_EQ(chat.sourceTextPath, "merged-chat.txt");
  // Dan is absent because the export he speaks in was refused.
  EXPECT_EQ(chat.participants, (std::vector<std::string>{"Alice", "Bob", "Carol"}));
  std::string laterPhoto;
  for (const auto& m : chat.messages) {
    if (HasSuffix(m.assetPath, "00000020-PHOTO.jpg")) laterPhoto = m.assetPath;
  }
  // Asset paths are relative to the canvas root and run through the share's own folder, so equal
  // file names in two exports do not collide.
  EXPECT_TRUE(std::regex_match(laterPhoto, std::regex("sources/share-[0-9a-f]{32}/extracted/00000020-PHOTO.jpg")))
      << laterPhoto;
  auto photo = service->chat().ReadWeChatAsset(id, laterPhoto);
  ASSERT_TRUE(photo) << photo.error().text();
  // The length of "later photo", so the bytes come from the appended archive.
  EXPECT_EQ(photo->size, 11);
  // The text file must be what the formatter makes of the stored chat. The two are separate files,
  // so an append that updated just one of them would fail here.
  EXPECT_EQ(ReadFileOrEmpty(root + "/merged-chat.txt"), ci::formatChatCanvasMergedText(ci::ChatPlatform::kWhatsApp, chat));
  const auto& meta = data->metadata;
  EXPECT_EQ(meta.messageCount, 9);
  // One omitted image came with the first export and one with the later one; the attached photo
  // was found and does not count.
  EXPECT_EQ(meta.missingAttachments, 2);
  EXPECT_EQ(meta.schemaVersion, 2);
  // The top-level file name stays that of the first import. Names of appended archives go only
  // into the archives list.
  EXPECT_EQ(meta.originalFileName, "WhatsApp Chat - Family.zip");
  EXPECT_EQ(meta.identity.status, identityBefore.status);
  EXPECT_EQ(meta.identity.displayName, identityBefore.displayName);
  EXPECT_EQ(meta.identity.historyId, identityBefore.historyId);
  ASSERT_EQ(meta.archives.size(), 3u);
  EXPECT_EQ(meta.archives[1].originalFileName, "WhatsApp Chat - Family (3).zip");
  EXPECT_EQ(meta.archives[1].sourceSha256, sha256sum(later));
  EXPECT_EQ(meta.archives[2].originalFileName, "export.zip");
  EXPECT_EQ(meta.archives[2].sourceSha256, sha256sum(nameless));
  // The last row of the table was the one that appended this archive, and the clock has not moved
  // since, so the times are equal.
  EXPECT_EQ(meta.archives[2].importedAt, FormatRFC3339(clock.Now()));
}

TEST_F(ChatAppendTest, RefusalsAndTheWhatsAppEntry) {
  auto emptyWhatsApp = service->chat().CreateWhatsAppProject({});
  ASSERT_TRUE(emptyWhatsApp) << emptyWhatsApp.error().text();
  auto emptyWeChat = service->chat().CreateWeChatProject({});
  ASSERT_TRUE(emptyWeChat) << emptyWeChat.error().text();
  const std::string archive = Zip("WhatsApp Chat - Family.zip", kIOSExport);
  WriteFileOrDie(inputs.Sub("chat.txt"), "x");

  // The calls are wrapped in functions so that they run inside the loop, after the state before
  // them has been recorded. Two rows give the order of checks on an empty canvas: a ZIP is refused
  // for the missing first import, but a text file for its format, so the format is checked first.
  // The messages name the platform of the canvas, not of the archive.
  struct Case {
    const char* name;
    std::function<Result<CanvasProject>()> run;
    std::string want;
  } cases[] = {
      {"empty WhatsApp canvas", [&] { return service->chat().AppendWeChatArchiveToProject(emptyWhatsApp->id, archive, ""); },
       "请先导入第一段WhatsApp聊天记录"},
      {"empty WeChat canvas", [&] { return service->chat().AppendWeChatArchiveToProject(emptyWeChat->id, archive, ""); },
       "请先导入第一段微信聊天记录"},
      {"not a ZIP", [&] { return service->chat().AppendWeChatArchiveToProject(emptyWhatsApp->id, inputs.Sub("chat.txt"), ""); },
       "请选择 ZIP 格式的WhatsApp聊天记录包"},
      {"WhatsApp entry on a WeChat canvas",
       [&] { return service->chat().ImportWhatsAppArchiveIntoProject(emptyWeChat->id, archive, ""); },
       "当前画布不是 WhatsApp 画布"},
      {"unknown canvas", [&] { return service->chat().AppendWeChatArchiveToProject("canvas-none", archive, ""); },
       "未找到聊天画布"},
  };
  // Taken once for all rows, so a change by any refusal would show in its own row and in those
  // after it.
  const canvasFiles before = files(emptyWhatsApp->rootPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(files(emptyWhatsApp->rootPath), before);
  }

  // The WhatsApp entry: a first import into the empty canvas, then an append.
  auto firstImport = service->chat().ImportWhatsAppArchiveIntoProject(emptyWhatsApp->id, archive, "");
  ASSERT_TRUE(firstImport) << firstImport.error().text();
  EXPECT_TRUE(pathExists(emptyWhatsApp->rootPath + "/source.zip"));
  // A first import puts its archive at the canvas root, and the sources folder comes with the
  // first append. The checks on both paths tell which of the two the entry chose.
  EXPECT_FALSE(pathExists(emptyWhatsApp->rootPath + "/sources"));
  auto appended = service->chat().ImportWhatsAppArchiveIntoProject(emptyWhatsApp->id, Zip("later.zip", kLaterExport), "");
  ASSERT_TRUE(appended) << appended.error().text();
  EXPECT_EQ(shareFolders(emptyWhatsApp->rootPath).size(), 1u);

  // Metadata written before archives were listed gains the first import and the new one.
  auto meta = ci::readWeChatMetadataFile(emptyWhatsApp->rootPath + "/whatsapp.json");
  ASSERT_TRUE(meta) << meta.error().text();
  // Only the list is cleared. The top-level file name, hash and import time stay, and they are
  // what the first entry is rebuilt from.
  meta->archives.clear();
  ASSERT_TRUE(ci::writeWeChatMetadataFile(emptyWhatsApp->rootPath + "/whatsapp.json", *meta));
  ASSERT_TRUE(service->chat().AppendWeChatArchiveToProject(emptyWhatsApp->id, Zip("third.zip", kThirdExport), ""));
  auto after = ci::readWeChatMetadataFile(emptyWhatsApp->rootPath + "/whatsapp.json");
  ASSERT_TRUE(after) << after.error().text();
  // Three archives have gone in, but two are listed: the first import rebuilt from the top-level
  // fields, and the new one. The append in between was known only from the cleared list, so it
  // does not come back.
  ASSERT_EQ(after->archives.size(), 2u);
  EXPECT_EQ(after->archives[0].originalFileName, meta->originalFileName);
  EXPECT_EQ(after->archives[0].sourceSha256, meta->sourceSha256);
  EXPECT_EQ(after->archives[0].importedAt, meta->importedAt);
  EXPECT_EQ(after->archives[1].originalFileName, "third.zip");
}

TEST_F(ChatAppendTest, AFailedWritePutsTheFilesBack) {
  auto made = service->chat().CreateWhatsAppProjectFromArchive(Zip("WhatsApp Chat - Family.zip", kIOSExport), {});
  ASSERT_TRUE(made) << made.error().text();
  const std::string root = made->rootPath;
  const std::string later = Zip("later.zip", kLaterExport);

  // Each row refuses the write of one file, so the files written before it have to be put back.
  // The row without merged-chat.txt comes last because the file stays missing after it.
  struct Case {
    const char* failing;
    bool withoutMergedText;  // merged-chat.txt removed before the append
  } cases[] = {
      {"chat.json", false},
      {"merged-chat.txt", false},
      {"whatsapp.json", false},
      {"whatsapp.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.withoutMergedText ? " without merged-chat.txt" : ""));
    if (c.withoutMergedText) {
      ASSERT_EQ(::unlink((root + "/merged-chat.txt").c_str()), 0);
    }
    const canvasFiles before = files(root);
    // Read before the append, because putting the file back may give it another mode.
    const unsigned chatMode = modeOf(root + "/chat.json");
    std::vector<std::string> asked;
    // The hook is asked with the name of a file, and an error from it fails the append. It refers
    // to asked and c, which live for one round of the loop, so each round sets a new hook before
    // it appends, and the hook is cleared after the loop before the service is used again.
    ChatCanvasTestPeer::setAppendWriteHook(*service, [&](std::string_view file) -> Status {
      asked.emplace_back(file);
      if (file == c.failing) return Fail("disk refused");
      return Ok();
    });
    auto appended = service->chat().AppendWeChatArchiveToProject(made->id, later, "");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text(), "disk refused");
    // The refused file is the last one asked about, so the append stops there and goes on to no
    // other file.
    EXPECT_EQ(asked.back(), c.failing);
    const canvasFiles after = files(root);
    EXPECT_EQ(after.chat, before.chat);
    EXPECT_EQ(after.metadata, before.metadata);
    EXPECT_EQ(after.text, before.text);
    // The text comparison above cannot tell a missing file from an empty one. Where there was no
    // merged text, restoring means removing the file, not leaving an empty one.
    EXPECT_EQ(pathExists(root + "/merged-chat.txt"), !c.withoutMergedText);
    // Holds both when the sources folder is gone and when it is left empty.
    EXPECT_TRUE(shareFolders(root).empty());
    for (const auto& entry : after.listing) EXPECT_FALSE(HasPrefix(entry, ".wechat-")) << entry;
    // The restored files are whole files; chat.json comes back through the bytes writer.
    EXPECT_TRUE(chatMode == 0600u || modeOf(root + "/chat.json") == 0644u);
  }

  // Without the failure the same archive goes in.
  ChatCanvasTestPeer::setAppendWriteHook(*service, nullptr);
  // The archive must not count as already imported after the refused attempts, otherwise this call
  // would succeed without adding a share. It also creates merged-chat.txt anew, which the last row
  // had removed.
  ASSERT_TRUE(service->chat().AppendWeChatArchiveToProject(made->id, later, ""));
  EXPECT_EQ(shareFolders(root).size(), 1u);
  EXPECT_TRUE(pathExists(root + "/merged-chat.txt"));
}

// ---- identity ----

class ChatIdentityTest : public ChatCanvasTest {
 protected:
  // The base fixture is set up first, since the import uses its service. If the import fails,
  // GoogleTest skips the test body, so tests can rely on the canvas.
  void SetUp() override {
    ChatCanvasTest::SetUp();
    auto made = service->chat().CreateWhatsAppProjectFromArchive(Zip("WhatsApp Chat - Family.zip", kIOSExport), {});
    ASSERT_TRUE(made) << made.error().text();
    canvas = *made;
  }
  // Histories lie in the service's root folder, not in a canvas, so canvases of one platform share
  // one.
  std::string historyFile(const char* name) { return service->rootDir() + "/" + name; }
  ci::WeChatIdentity identityOnDisk() {
    auto meta = ci::readWeChatMetadataFile(canvas.rootPath + "/whatsapp.json");
    // ASSERT_ macros return without a value and cannot be used in a function that returns one. A
    // failed read is therefore recorded, and an empty identity is returned.
    EXPECT_TRUE(meta) << meta.error().text();
    return meta ? meta->identity : ci::WeChatIdentity{};
  }
  // A copy from the time of import. Its id and root path stay usable, but later changes to the
  // metadata do not show in it.
  CanvasProject canvas;
};

TEST_F(ChatIdentityTest, StatusesNamesAndTheHistory) {
  // Status and name are trimmed, and the status is also lowered, but the name must match a
  // participant exactly: "alice" is refused where "Alice" is accepted. With "no_self" a given name
  // is ignored, so the stored name is empty.
  struct Case {
    const char* status;
    const char* name;
    std::string wantError;  // empty: accepted
    const char* wantStatus;
    const char* wantName;
  } cases[] = {
      {" Selected ", " Alice ", "", "selected", "Alice"},
      {"SELECTED", "  ", "请选择本次聊天中的身份", "", ""},
      {"me", "Alice", "身份状态无效", "", ""},
      {"selected", "alice", "所选身份不在本次聊天参与者中", "", ""},
      {"no_self", "Alice", "", "no_self", ""},
      {"UNSET", "", "", "unset", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.name);
    // Both files are kept as text, so that a refusal can be shown to have rewritten neither.
    const std::string metaBefore = ReadFileOrEmpty(canvas.rootPath + "/whatsapp.json");
    const std::string historyBefore = ReadFileOrEmpty(historyFile("whatsapp_identities.json"));
    auto got = service->chat().SetWeChatIdentity(canvas.id, c.status, c.name);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
      EXPECT_EQ(ReadFileOrEmpty(canvas.rootPath + "/whatsapp.json"), metaBefore);
      EXPECT_EQ(ReadFileOrEmpty(historyFile("whatsapp_identities.json")), historyBefore);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->metadata.identity.status, c.wantStatus);
    EXPECT_EQ(got->metadata.identity.displayName, c.wantName);
    EXPECT_EQ(identityOnDisk().status, c.wantStatus);
    // Giving up the identity clears the link to the history but removes nothing from it: Alice's
    // item stays for later use.
    if (std::string(c.wantStatus) != "selected") {
      EXPECT_TRUE(got->metadata.identity.historyId.empty());
      EXPECT_EQ(ReadFileOrEmpty(historyFile("whatsapp_identities.json")), historyBefore);
    } else {
      auto items = service->chat().ListWhatsAppIdentityHistory();
      // One item is right only because a single row of the table selects a name and it runs first.
      // The null test comes first in the condition, so a failed listing is not dereferenced.
      ASSERT_TRUE(items && items->size() == 1u);
      EXPECT_EQ(got->metadata.identity.historyId, (*items)[0].id);
      EXPECT_TRUE(std::regex_match((*items)[0].id, std::regex("identity-[0-9a-f]{32}"))) << (*items)[0].id;
    }
  }

  // Re-selecting keeps the item's id, refreshes its time and moves it first.
  ASSERT_TRUE(service->chat().SetWeChatIdentity(canvas.id, "selected", "Bob"));
  auto items = service->chat().ListWhatsAppIdentityHistory();
  ASSERT_TRUE(items && items->size() == 2u);
  // The list runs from the last used item to the first, so Bob comes before Alice although he was
  // added later.
  EXPECT_EQ((*items)[0].displayName, "Bob");
  // Copied out, because items is replaced by a new listing below.
  const std::string aliceID = (*items)[1].id;
  // Without this step the refreshed time would equal the one from the first selection, and the
  // check of lastUsedAt would prove nothing.
  clock.Advance(2h);
  auto again = service->chat().SetWeChatIdentity(canvas.id, "selected", "Alice");
  ASSERT_TRUE(again) << again.error().text();
  items = service->chat().ListWhatsAppIdentityHistory();
  ASSERT_TRUE(items && items->size() == 2u);
  // With the size still 2, the same id shows that the existing item was moved, not that a second
  // one was made for the same name.
  EXPECT_EQ((*items)[0].id, aliceID);
  EXPECT_EQ((*items)[0].lastUsedAt, FormatRFC3339(clock.Now()));
  EXPECT_EQ(again->metadata.identity.historyId, aliceID);
  EXPECT_EQ(modeOf(historyFile("whatsapp_identities.json")), 0600u);
  auto onDisk = ReadJSONFile(historyFile("whatsapp_identities.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ((*onDisk)["schemaVersion"], 1);
  // None of the selections so far was on a WeChat canvas, so that platform's file must not exist
  // yet.
  EXPECT_FALSE(pathExists(historyFile("wechat_identities.json")));

  // A WeChat canvas remembers in its own file.
  auto wechat = service->chat().CreateWeChatProjectFromArchive(Zip("export.zip", kConversationExport), {});
  ASSERT_TRUE(wechat) << wechat.error().text();
  ASSERT_TRUE(service->chat().SetWeChatIdentity(wechat->id, "selected", "她"));
  auto wechatItems = service->chat().ListWeChatIdentityHistory();
  ASSERT_TRUE(wechatItems && wechatItems->size() == 1u);
  EXPECT_EQ((*wechatItems)[0].displayName, "她");
  // The WeChat selection has added nothing to the WhatsApp history.
  EXPECT_EQ(service->chat().ListWhatsAppIdentityHistory()->size(), 2u);
}

TEST_F(ChatIdentityTest, TheChangeIsAnnouncedAndTheCanvasMovesFirst) {
  clock.Advance(1s);
  auto other = service->creation().CreateBlankProject({});
  ASSERT_TRUE(other) << other.error().text();
  // Confirms the starting order. If the fixture's canvas were first already, the check at the end
  // would pass without the identity change having moved it.
  ASSERT_EQ(service->ListRecentProjects(0, 1).items.at(0).id, other->id);
  // Creating canvases may have sent events of this kind already, so the test counts from here and
  // expects exactly one more.
  const size_t before = sink.payloads("canvas:workspace-updated").size();
  clock.Advance(1s);
  auto set = service->chat().SetWeChatIdentity(canvas.id, "no_self", "");
  ASSERT_TRUE(set) << set.error().text();
  const auto events = sink.payloads("canvas:workspace-updated");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back()["canvasId"], canvas.id);
  EXPECT_EQ(events.back()["reason"], "whatsapp-identity");
  // The same nanosecond format is expected in the event and in the cached project. The append test
  // compares updatedAt in the shorter format, so the two are not interchangeable as strings.
  EXPECT_EQ(events.back()["updatedAt"], FormatRFC3339Nano(clock.Now()));
  EXPECT_EQ(service->ListRecentProjects(0, 1).items.at(0).id, canvas.id);
  EXPECT_EQ(DiskTestPeer::cached(*service, canvas.id).updatedAt, FormatRFC3339Nano(clock.Now()));
}

TEST_F(ChatIdentityTest, ListingDeletingAndAnUndecodableHistory) {
  const std::string file = historyFile("whatsapp_identities.json");
  // Listing and a blank delete create nothing.
  auto none = service->chat().ListWhatsAppIdentityHistory();
  // A history file that does not exist is an empty history, not an error.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(service->chat().DeleteWhatsAppIdentityHistory("  "));
  EXPECT_FALSE(pathExists(file));
  // Deleting an unknown id writes the (missing) file.
  auto unknown = service->chat().DeleteWhatsAppIdentityHistory("identity-none");
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_TRUE(unknown->empty());
  // Compared byte for byte: two-space indent, an empty array rather than null, and no newline at
  // the end.
  EXPECT_EQ(ReadFileOrEmpty(file), "{\n  \"schemaVersion\": 1,\n  \"items\": []\n}");

  ASSERT_TRUE(service->chat().SetWeChatIdentity(canvas.id, "selected", "Alice"));
  ASSERT_TRUE(service->chat().SetWeChatIdentity(canvas.id, "selected", "Bob"));
  auto items = service->chat().ListWhatsAppIdentityHistory();
  ASSERT_TRUE(items && items->size() == 2u);
  // The first item is Bob, selected last, so Alice must be the one left. The spaces show that the
  // id is trimmed here as well.
  auto kept = service->chat().DeleteWhatsAppIdentityHistory(" " + (*items)[0].id + " ");
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].displayName, "Alice");
  // The delete returned the remaining items; listing again shows that the removal was also stored.
  EXPECT_EQ(service->chat().ListWhatsAppIdentityHistory()->size(), 1u);

  // A history that cannot be decoded stops what needs it; "no_self" still works.
  WriteFileOrDie(file, "{\"items\": 5}");
  // The text is valid JSON, but items has the wrong type. Selecting needs the history to find or
  // add an item, so it fails, just as listing and deleting do.
  EXPECT_FALSE(service->chat().SetWeChatIdentity(canvas.id, "selected", "Alice"));
  EXPECT_FALSE(service->chat().ListWhatsAppIdentityHistory());
  EXPECT_FALSE(service->chat().DeleteWhatsAppIdentityHistory("x"));
  auto noSelf = service->chat().SetWeChatIdentity(canvas.id, "no_self", "");
  ASSERT_TRUE(noSelf) << noSelf.error().text();
  EXPECT_EQ(identityOnDisk().status, "no_self");
  // Neither the failed calls nor "no_self" may replace a history they could not read with an empty
  // one, which would lose the user's entries.
  EXPECT_EQ(ReadFileOrEmpty(file), "{\"items\": 5}");
  // Items of null read as an empty history.
  WriteFileOrDie(file, "{\"schemaVersion\": 1, \"items\": null}");
  // Null is accepted where the number 5 was refused: it counts as no items, not as a wrong type.
  auto nullItems = service->chat().ListWhatsAppIdentityHistory();
  ASSERT_TRUE(nullItems) << nullItems.error().text();
  EXPECT_TRUE(nullItems->empty());
}

}  // namespace
}  // namespace quarnel::canvas
