// The voice library: its rules (tags, reference checks, voice ids), the store's operations
// over seeded library files (update, archive, restore, purge, listing, the settings), and the
// operations that normalise real recordings through a working speech runtime (Debian's torch
// in a virtual environment, espeak-ng speech padded with sox), on both the interface and the
// agent side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_provider.h"
#include "connectors/tts/tts_voices.h"
#include "management_fixture.h"
#include "tts_speech_runtime.h"

namespace quarnel::connectors {
namespace {

using testing::codeOf;
using testing::ManagerFixture;
using testing::SpeechRuntime;
namespace fs = std::filesystem;

// symlink_status looks at the link itself and does not follow it, so a dangling symlink still
// counts as present. A check that nothing is left at a path therefore also notices a leftover
// link.
bool ttsVoicesExists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// A sparse file of `size` bytes.
void sparseFile(const std::string& p, off_t size) {
  // The file has to exist before truncate, which creates nothing itself. Growing it afterwards
  // sets the length without writing the bytes, so cases of 256 MiB stay quick and take hardly any
  // disk space.
  quarnel::testing::WriteFileOrDie(p, "");
  // A fatal assertion returns from this helper alone. The calling test runs on with the failure
  // recorded.
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

TEST(TTSVoiceRules, TagsAreTrimmedDeduplicatedWithoutCaseAndCappedAt32) {
  // The first spelling wins: " News " is trimmed to "News", after which "news" counts as a repeat,
  // and "NARRATION" falls to "Narration" in the same way. Entries that are empty after trimming
  // are dropped.
  EXPECT_EQ(normalizeCanvasTTSTags({" News ", "news", "", "  ", "Narration", "NARRATION"}),
            (std::vector<std::string>{"News", "Narration"}));
  std::vector<std::string> forty;
  // The forty tags all differ, so only the cap can shorten the list. It keeps the front, tag0 to
  // tag31, and drops tag32 to tag39 without an error.
  for (int i = 0; i < 40; ++i) forty.push_back("tag" + std::to_string(i));
  auto kept = normalizeCanvasTTSTags(forty);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), "tag0");
  EXPECT_EQ(kept.back(), "tag31");
}

TEST(TTSVoiceRules, VoiceIDsMustBeOnePlainPathElement) {
  // An id becomes a folder name, so it has to stay a single path element. "..x" passes because
  // just the exact names "." and ".." are special to the file system; two leading dots do no harm
  // in a longer name.
  struct Case {
    const char* id;
    bool plain;
  } cases[] = {{"voice-0123456789abcdef0123456789abcdef", true}, {"x", true}, {"..x", true},
               {"", false}, {".", false}, {"..", false}, {"../x", false}, {"a/b", false}, {"/abs", false}};
  for (const auto& c : cases) EXPECT_EQ(canvasTTSVoiceIDIsPlain(c.id), c.plain) << c.id;
  // The length has to be given: built from the bare literal, the view would end at the NUL and
  // hold "a", which is a plain id.
  EXPECT_FALSE(canvasTTSVoiceIDIsPlain(std::string_view("a\0b", 3)));
}

TEST(TTSVoiceRules, InterfaceReferenceCheck) {
  quarnel::testing::TempDir dir;
  quarnel::testing::WriteFileOrDie(dir.Sub("empty.wav"), "");
  quarnel::testing::WriteFileOrDie(dir.Sub("small.wav"), "RIFF");
  // 256 MiB is 256 * 1024 * 1024 = 268435456 bytes. The limit itself is accepted and one byte more
  // is refused, so the two files sit on either side of the comparison.
  sparseFile(dir.Sub("limit.wav"), off_t{268435456});
  sparseFile(dir.Sub("over.wav"), off_t{268435457});
  // The padded small.wav row shows that the path is trimmed before it is looked up. Its content is
  // just the four letters RIFF, so this check goes by existence, kind and size and leaves decoding
  // to the normaliser. Only a missing file carries an error code; the other refusals have a
  // message alone.
  struct Case {
    std::string path;
    std::string message;  // "" passes
    std::string code;
  } cases[] = {
      {"  ", "请选择 TTS 参考音频", ""},
      {dir.Sub("missing.wav"), "参考音频不存在", "TTS_REFERENCE_NOT_FOUND"},
      {dir.path(), "参考音频必须是文件", ""},
      {dir.Sub("empty.wav"), "参考音频不能为空", ""},
      {" " + dir.Sub("small.wav") + " ", "", ""},
      {dir.Sub("limit.wav"), "", ""},
      {dir.Sub("over.wav"), "参考音频超过 256 MiB", ""},
  };
  for (const auto& c : cases) {
    auto s = validateCanvasTTSReferenceAudio(c.path);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    if (c.message.empty()) {
      EXPECT_TRUE(s.has_value()) << c.path << ": " << s.error().text();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().text(), c.message) << c.path;
    EXPECT_EQ(codeOf(s.error()), c.code) << c.path;
  }
}

// A manager whose voice library is written by hand: voices in use and archived, each with a
// folder holding a reference file.
struct LibraryFixture {
  // Members are initialised in the order they are declared. f has to come first, because m refers
  // to the manager it makes and root is taken from its folder.
  ManagerFixture f;
  canvasConnectorManager& m = f.Make();
  std::string root = f.root;

  std::string active(const std::string& id) const { return ttsActiveVoicesDir(root) + "/" + id; }
  std::string trash(const std::string& id) const { return ttsTrashedVoicesDir(root) + "/" + id; }

  // The digest "ab" does not match the bytes Seed writes to the reference file. A test that
  // compares digests needs a voice made by CreateTTSVoice instead.
  static json voice(const std::string& id, const std::string& updatedAt, bool archived = false) {
    json v{{"voiceId", id},
           {"displayName", "Name " + id},
           {"referenceText", "Words of " + id},
           {"tags", {"News"}},
           {"createdAt", "2026-01-01T00:00:00+08:00"},
           {"updatedAt", updatedAt},
           {"referenceFile", "reference.wav"},
           {"sha256", "ab"}};
    // Having the deletedAt key at all is what marks an entry as archived, and Seed picks the
    // folder by it. A voice in use must lack the key, not hold an empty value.
    if (archived) v["deletedAt"] = "2026-01-02T00:00:00+08:00";
    return v;
  }
  // Writes the library file with the voices and makes their folders where their state says.
  void Seed(const std::vector<json>& voices, json schemaVersion = 1) {
    // The library maps ids to entries, and each entry repeats its own id. Seeding replaces the
    // whole file but removes no folders, so folders from an earlier call in the same test remain.
    json map = json::object();
    for (const auto& v : voices) {
      const std::string id = v["voiceId"];
      map[id] = v;
      const std::string folder = v.contains("deletedAt") ? trash(id) : active(id);
      quarnel::testing::WriteFileOrDie(folder + "/reference.wav", "wav of " + id);
    }
    // The version is a parameter so that a test can seed a value other than 1 and see whether
    // later writes keep it.
    quarnel::testing::WriteFileOrDie(ttsVoiceStatePath(root),
                                     json{{"schemaVersion", schemaVersion}, {"voices", map}}.dump(2));
  }
  json File() const {
    // Reads the file afresh on every call, so the checks see what is on disk and not what the
    // manager remembers. If the file cannot be parsed the result is null, which makes the
    // comparison in the test fail.
    auto j = ParseJSON(quarnel::testing::ReadFileOrEmpty(ttsVoiceStatePath(root)));
    return j ? *j : json();
  }
};

TEST(TTSVoiceLibrary, MissingLibraryIsCreatedAndListingFiltersAndOrders) {
  LibraryFixture l;
  // Nothing has been seeded yet, so this listing itself has to create the library file and its
  // folders. The checks below look at what it left behind.
  auto empty = l.m.ListTTSVoices(true);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(l.File(), (json{{"schemaVersion", 1}, {"voices", json::object()}}));
  struct stat st{};
  ASSERT_EQ(::stat(ttsVoiceStatePath(l.root).c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. The library file is open to its owner alone,
  // and so is the folder below, which needs the execute bit to be entered.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ttsActiveVoicesDir(l.root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The file is rewritten behind the manager's back after it has already listed the library once.
  // The next listing must show the new voices, so it cannot answer from what it read before.
  l.Seed({LibraryFixture::voice("a", "2026-01-03T00:00:00+08:00"),
          LibraryFixture::voice("b", "2026-01-05T00:00:00+08:00", true),
          LibraryFixture::voice("c", "2026-01-04T00:00:00+08:00")});
  auto inUse = l.m.ListTTSVoices(false);
  ASSERT_TRUE(inUse.has_value());
  ASSERT_EQ(inUse->size(), 2u);
  // The latest updatedAt comes first: c (4 January) before a (3 January). With archived voices
  // included, b (5 January) leads, so archived entries are sorted among the others and not put at
  // the end.
  EXPECT_EQ((*inUse)[0].VoiceID, "c");
  EXPECT_EQ((*inUse)[1].VoiceID, "a");
  auto all = l.m.ListTTSVoices(true);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].VoiceID, "b");
  // Listing does not count as a change, even when it had to create the library.
  EXPECT_EQ(l.f.changes.load(), 0);
}

TEST(TTSVoiceLibrary, UpdateKeepsBlankFieldsReplacesGivenTagsAndRefusesArchivedVoices) {
  LibraryFixture l;
  l.Seed({LibraryFixture::voice("a", "2026-01-03T00:00:00+08:00"),
          LibraryFixture::voice("gone", "2026-01-03T00:00:00+08:00", true)});
  CanvasTTSVoiceRequest r;
  // The id is padded to show that it is trimmed before the lookup. A blank display name means keep
  // the old one, the reference text is stored trimmed, and Tags, which is left unset here, keeps
  // the stored list.
  r.VoiceID = " a ";
  r.DisplayName = "  ";
  r.ReferenceText = " New words ";
  auto kept = l.m.UpdateTTSVoice(CancelToken(), "", r);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(kept->DisplayName, "Name a");
  EXPECT_EQ(kept->ReferenceText, "New words");
  EXPECT_EQ(kept->Tags, (std::vector<std::string>{"News"}));
  EXPECT_NE(kept->UpdatedAt, "2026-01-03T00:00:00+08:00");
  EXPECT_EQ(l.File()["voices"]["a"]["referenceText"], "New words");

  // A list that is given but empty differs from one that is not given: it clears the tags. In the
  // file the key then disappears instead of holding an empty array.
  r.Tags = std::vector<std::string>{};
  auto cleared = l.m.UpdateTTSVoice(CancelToken(), "", r);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->Tags.empty());
  EXPECT_FALSE(l.File()["voices"]["a"].contains("tags"));
  // Two updates have succeeded, each counted once. The refusals that follow must leave the count
  // at 2.
  EXPECT_EQ(l.f.changes.load(), 2);

  // The entry is in the library file, but an archived voice cannot be edited until it is restored.
  // The answer uses the same code as for an unknown voice.
  r.VoiceID = "gone";
  auto archived = l.m.UpdateTTSVoice(CancelToken(), "", r);
  ASSERT_FALSE(archived.has_value());
  EXPECT_EQ(codeOf(archived.error()), "VOICE_NOT_FOUND");
  EXPECT_EQ(archived.error().text(), "声线不存在或已归档");
  // An id that is blank after trimming is reported as missing, not as unknown.
  r.VoiceID = " ";
  EXPECT_EQ(l.m.UpdateTTSVoice(CancelToken(), "", r).error().text(), "缺少声线 ID");
  EXPECT_EQ(l.f.changes.load(), 2);
}

TEST(TTSVoiceLibrary, ArchiveRestoreAndPurgeMoveFoldersAndKeepTheFileConsistent) {
  LibraryFixture l;
  // Version 3 is seeded because 1 is what a newly created library gets. Finding 3 after the writes
  // proves that they carry the stored version along.
  l.Seed({LibraryFixture::voice("a", "2026-01-03T00:00:00+08:00")}, 3);

  auto archived = l.m.SetTTSVoiceDeleted("a", true);
  ASSERT_TRUE(archived.has_value()) << archived.error().text();
  EXPECT_FALSE(archived->DeletedAt.empty());
  EXPECT_TRUE(ttsVoicesExists(l.trash("a") + "/reference.wav"));
  EXPECT_FALSE(ttsVoicesExists(l.active("a")));
  EXPECT_EQ(l.File()["schemaVersion"], 3);
  EXPECT_EQ(l.File()["voices"]["a"]["deletedAt"], archived->DeletedAt);

  // Archiving again moves nothing and changes only updatedAt.
  auto again = l.m.SetTTSVoiceDeleted("a", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->DeletedAt, archived->DeletedAt);
  // Takes the first answer, changes just its UpdatedAt to the second one's, and compares whole
  // voices. Any other field that the repeated archive touched would show up, DeletedAt included.
  CanvasTTSVoice onlyStamp = *archived;
  onlyStamp.UpdatedAt = again->UpdatedAt;
  EXPECT_EQ(*again, onlyStamp);
  EXPECT_TRUE(ttsVoicesExists(l.trash("a")));

  auto restored = l.m.SetTTSVoiceDeleted("a", false);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(restored->DeletedAt.empty());
  EXPECT_TRUE(ttsVoicesExists(l.active("a") + "/reference.wav"));
  EXPECT_FALSE(l.File()["voices"]["a"].contains("deletedAt"));
  // Restoring a voice that is already in use succeeds too and leaves its folder where it is.
  auto inUse = l.m.SetTTSVoiceDeleted("a", false);
  ASSERT_TRUE(inUse.has_value());
  EXPECT_TRUE(ttsVoicesExists(l.active("a")));

  // Purging is the second of two steps: the voice has to be archived first. The refusal leaves the
  // voice in use, so the archive below can still find it.
  auto notArchived = l.m.PurgeTTSVoice("a");
  ASSERT_FALSE(notArchived.has_value());
  EXPECT_EQ(codeOf(notArchived.error()), "VOICE_NOT_ARCHIVED");
  EXPECT_EQ(notArchived.error().text(), "只能永久删除已归档的声线");

  ASSERT_TRUE(l.m.SetTTSVoiceDeleted("a", true).has_value());
  auto purged = l.m.PurgeTTSVoice(" a ");
  ASSERT_TRUE(purged.has_value()) << purged.error().text();
  // The answer is the entry as it was before removal, with its archive time, since the library no
  // longer holds it.
  EXPECT_EQ(purged->VoiceID, "a");
  EXPECT_FALSE(purged->DeletedAt.empty());
  EXPECT_EQ(l.File(), (json{{"schemaVersion", 3}, {"voices", json::object()}}));
  // The trash itself stays and must be empty, so neither the voice's folder nor one set aside
  // during the purge may remain.
  EXPECT_TRUE(fs::is_empty(ttsTrashedVoicesDir(l.root)));
  // Six operations succeeded: archive, archive again, restore, restore again, archive, purge. The
  // repeats count although they moved nothing; the refused purge does not.
  EXPECT_EQ(l.f.changes.load(), 6);

  // The operations are wrapped so that each one runs inside the loop, after the purge above. The
  // id is judged before the library is searched: ".." is answered as illegal and not as unknown,
  // while "a", a well-formed id that has just been purged, is unknown.
  struct Refusal {
    std::function<Result<CanvasTTSVoice>()> op;
    std::string code;
    std::string message;
  } refusals[] = {
      {[&] { return l.m.PurgeTTSVoice("a"); }, "VOICE_NOT_FOUND", "声线不存在"},
      {[&] { return l.m.SetTTSVoiceDeleted("a", true); }, "VOICE_NOT_FOUND", "声线不存在"},
      {[&] { return l.m.SetTTSVoiceDeleted("  ", false); }, "", "缺少声线 ID"},
      {[&] { return l.m.PurgeTTSVoice(""); }, "", "缺少声线 ID"},
      {[&] { return l.m.PurgeTTSVoice("../x"); }, "", "声线 ID 非法"},
      {[&] { return l.m.PurgeTTSVoice(".."); }, "", "声线 ID 非法"},
  };
  for (const auto& r : refusals) {
    auto got = r.op();
    ASSERT_FALSE(got.has_value()) << r.message;
    EXPECT_EQ(got.error().text(), r.message);
    EXPECT_EQ(codeOf(got.error()), r.code) << r.message;
  }
  EXPECT_EQ(l.f.changes.load(), 6);
}

TEST(TTSVoiceLibrary, AnEntryWhoseIDIsNotAPlainNameIsRefusedByEveryOperation) {
  LibraryFixture l;
  // A hand-edited library naming a folder outside the store.
  quarnel::testing::WriteFileOrDie(l.root + "/voices/tts/x/reference.wav", "outside");
  json v = LibraryFixture::voice("../x", "2026-01-03T00:00:00+08:00");
  json archived = LibraryFixture::voice("../trash/../x", "2026-01-03T00:00:00+08:00", true);
  // The file is written directly, because Seed would also write a reference file at each entry's
  // joined path and could overwrite the one that must stay untouched.
  quarnel::testing::WriteFileOrDie(
      ttsVoiceStatePath(l.root),
      json{{"schemaVersion", 1}, {"voices", {{"../x", v}, {"../trash/../x", archived}}}}.dump());
  // Listing still works with such entries present; it is the operations on a single voice that
  // refuse them. The snapshot is taken after this call, so it is compared with the operations
  // alone.
  ASSERT_TRUE(l.m.ListTTSVoices(true).has_value());
  const json before = l.File();
  CanvasTTSVoiceRequest r;
  r.VoiceID = "../x";
  r.DisplayName = "changed";
  // All four operations run while the list is being built, before the first check. Both ids have
  // an entry in the file, in the state each operation needs, so the refusal must come from the
  // form of the id and not from a failed lookup.
  for (auto result : {l.m.UpdateTTSVoice(CancelToken(), "", r), l.m.SetTTSVoiceDeleted("../x", true),
                      l.m.SetTTSVoiceDeleted("../trash/../x", false), l.m.PurgeTTSVoice("../trash/../x")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "声线 ID 非法");
  }
  EXPECT_EQ(l.File(), before);
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(l.root + "/voices/tts/x/reference.wav"), "outside");
  EXPECT_EQ(l.f.changes.load(), 0);
}

TEST(TTSVoiceLibrary, AFailedLibraryWriteUndoesTheFolderMove) {
  LibraryFixture l;
  l.Seed({LibraryFixture::voice("a", "2026-01-03T00:00:00+08:00"),
          LibraryFixture::voice("b", "2026-01-03T00:00:00+08:00", true)});
  const json before = l.File();

  // Makes one write fail, so it has to be set again before each operation below. The folder move
  // and the write of the library file cannot happen as one step; when the write fails, the folder
  // must go back to where the unchanged file says it is.
  l.m.ttsVoices().failNextWriteForTest(Error("write voices.json: disk full"));
  auto archive = l.m.SetTTSVoiceDeleted("a", true);
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().text(), "write voices.json: disk full");
  EXPECT_TRUE(ttsVoicesExists(l.active("a") + "/reference.wav"));
  EXPECT_FALSE(ttsVoicesExists(l.trash("a")));

  l.m.ttsVoices().failNextWriteForTest(Error("write voices.json: disk full"));
  // The same in the other direction: a failed restore leaves the folder in the trash.
  ASSERT_FALSE(l.m.SetTTSVoiceDeleted("b", false).has_value());
  EXPECT_TRUE(ttsVoicesExists(l.trash("b") + "/reference.wav"));
  EXPECT_FALSE(ttsVoicesExists(l.active("b")));

  l.m.ttsVoices().failNextWriteForTest(Error("write voices.json: disk full"));
  // A purge must not lose the recording while the library still lists the voice, so after a failed
  // write the reference file has to be there again.
  ASSERT_FALSE(l.m.PurgeTTSVoice("b").has_value());
  EXPECT_TRUE(ttsVoicesExists(l.trash("b") + "/reference.wav"));
  EXPECT_EQ(fs::directory_entry(ttsTrashedVoicesDir(l.root)).exists(), true);
  // A folder that the purge had set aside under another name and not put back would show up here.
  for (const auto& e : fs::directory_iterator(ttsTrashedVoicesDir(l.root))) {
    EXPECT_EQ(e.path().filename().string(), "b");
  }
  // One comparison covers all three failures, since none of them may have changed the library.
  // They also count as no change.
  EXPECT_EQ(l.File(), before);
  EXPECT_EQ(l.f.changes.load(), 0);
}

TEST(TTSVoiceLibrary, SettingsReadDefaultsAndSaveChecksTheDefaultVoice) {
  LibraryFixture l;
  CanvasTTSSettings none = l.m.GetTTSSettings();
  EXPECT_EQ(none, defaultCanvasTTSSettings());
  EXPECT_EQ(none.Formats, (std::optional<std::vector<std::string>>{{"wav"}}));

  l.Seed({LibraryFixture::voice("a", "2026-01-03T00:00:00+08:00"),
          LibraryFixture::voice("gone", "2026-01-03T00:00:00+08:00", true)});
  CanvasTTSSettings s = defaultCanvasTTSSettings();
  // "gone" is in the library but archived, and "nobody" is not in it at all. Both are refused with
  // the same message, and neither attempt counts as a change.
  s.DefaultVoiceID = "gone";
  auto refused = l.m.SaveTTSSettings(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "VOICE_NOT_FOUND");
  EXPECT_EQ(refused.error().text(), "默认声线不存在或已归档");
  s.DefaultVoiceID = "nobody";
  EXPECT_EQ(l.m.SaveTTSSettings(s).error().text(), "默认声线不存在或已归档");
  EXPECT_EQ(l.f.changes.load(), 0);

  s.DefaultVoiceID = "a";
  // mp3 is asked for alone, yet the saved list is wav, mp3: saving puts wav in front when it is
  // missing. The answer therefore differs from the request, and the checks compare with what was
  // saved.
  s.Formats = std::vector<std::string>{"mp3"};
  auto saved = l.m.SaveTTSSettings(s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->Formats, (std::optional<std::vector<std::string>>{{"wav", "mp3"}}));
  EXPECT_EQ(l.m.GetTTSSettings(), *saved);
  EXPECT_EQ(l.f.SavedState()["instances"]["tts"]["ttsSettings"]["defaultVoiceId"], "a");
  EXPECT_EQ(l.f.changes.load(), 1);

  // Archiving the default voice leaves the settings as they are.
  ASSERT_TRUE(l.m.SetTTSVoiceDeleted("a", true).has_value());
  EXPECT_EQ(l.m.GetTTSSettings().DefaultVoiceID, "a");

  // Without a default voice the library is not read: an unreadable one does not matter.
  quarnel::testing::WriteFileOrDie(ttsVoiceStatePath(l.root), "not json");
  // s still asks for mp3 and differs from the last saved settings in the default voice alone.
  s.DefaultVoiceID = "";
  auto plain = l.m.SaveTTSSettings(s);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(l.m.GetTTSSettings().DefaultVoiceID, "");
}

// ---- normalising real recordings -------------------------------------------------------------

struct SpeechLibraryFixture : LibraryFixture {
  std::unique_ptr<SpeechRuntime> runtime;
  quarnel::testing::TempDir media;
  // Kept apart from construction, because the runtime needs components that the test fixture has
  // to check for first. It is an ordinary method that gtest does not call by itself.
  void SetUp() { runtime = std::make_unique<SpeechRuntime>(root); }
};

class TTSVoiceNormalising : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before l.SetUp(), which builds the speech runtime out of these components.
    REQUIRE_COMPONENT(testing::speechComponentsMissing());
    l.SetUp();
  }
  SpeechLibraryFixture l;
};

TEST_F(TTSVoiceNormalising, CreateStoresATrimmedLevelled24BitMonoReference) {
  const std::string raw = SpeechRuntime::Speech(l.media.Sub("raw.wav"),
                                                "This recording holds about ten seconds of clear speech, spoken "
                                                "slowly by a synthetic voice, so that the library has enough to "
                                                "work with when it makes the reference.");
  // Measured before the silence is added, so it is the yardstick for the length of the trimmed
  // reference.
  const double speech = std::stod(SpeechRuntime::Soxi(raw, "-D"));
  const std::string source = l.media.Sub("padded.wav");
  // Adds five seconds of silence at the start and none at the end.
  SpeechRuntime::Run("sox " + testing::shq(raw) + " " + testing::shq(source) + " pad 5 0");

  CanvasTTSVoiceRequest r;
  r.DisplayName = " Narrator ";
  r.ReferenceText = " This recording holds speech. ";
  r.Tags = std::vector<std::string>{" News ", "news", "", "Narration"};
  auto v = l.m.CreateTTSVoice(CancelToken(), source, r);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_TRUE(v->VoiceID.starts_with("voice-"));
  // The prefix "voice-" has 6 characters and 32 more follow it.
  EXPECT_EQ(v->VoiceID.size(), 6u + 32u);
  EXPECT_EQ(v->DisplayName, "Narrator");
  EXPECT_EQ(v->ReferenceText, "This recording holds speech.");
  EXPECT_EQ(v->Tags, (std::vector<std::string>{"News", "Narration"}));
  EXPECT_EQ(v->CreatedAt, v->UpdatedAt);
  EXPECT_EQ(v->ReferenceFile, "reference.wav");

  const std::string ref = l.active(v->VoiceID) + "/reference.wav";
  // soxi prints the sample rate for -r, the number of channels for -c and the bits per sample for
  // -b.
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-r"), "24000");
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-c"), "1");
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-b"), "24");
  // The five seconds of leading silence are gone: what is left is the speech with at most
  // 80 ms on each side (espeak's own quiet edges may be trimmed too).
  const double kept = std::stod(SpeechRuntime::Soxi(ref, "-D"));
  // Twice 80 ms of kept silence makes 0.16 s, and 0.01 s is left for rounding. Had the padding
  // stayed, the file would be about five seconds too long. The lower bound allows up to a second
  // of quiet speech edges to go.
  EXPECT_LE(kept, speech + 0.17);
  EXPECT_GE(kept, speech - 1.0);
  EXPECT_LE(SpeechRuntime::PeakDB(ref), -2.99);
  // The digest belongs to the normalised file in the library, not to the recording that was handed
  // in.
  EXPECT_EQ(v->Sha256, *fileSHA256(ref));
  EXPECT_EQ(l.File()["voices"][v->VoiceID]["sha256"], v->Sha256);
  EXPECT_EQ(l.f.changes.load(), 1);

  // A new recording replaces the reference and its digest, leaving no side files.
  const std::string other = SpeechRuntime::Tone(l.media.Sub("tone.wav"), 2.0, 1.0, 1.0);
  // Nothing but the id is set, so the name, text and tags stay and just the recording is replaced.
  CanvasTTSVoiceRequest u;
  u.VoiceID = v->VoiceID;
  auto updated = l.m.UpdateTTSVoice(CancelToken(), other, u);
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_NE(updated->Sha256, v->Sha256);
  EXPECT_EQ(updated->Sha256, *fileSHA256(ref));
  EXPECT_NEAR(std::stod(SpeechRuntime::Soxi(ref, "-D")), 2.16, 0.05);
  EXPECT_FALSE(ttsVoicesExists(ref + ".backup"));
  EXPECT_FALSE(ttsVoicesExists(ref + ".tmp.wav"));
  EXPECT_EQ(l.f.changes.load(), 2);
}

TEST_F(TTSVoiceNormalising, RecordingsOutsideOneToThirtySecondsLeaveNoVoice) {
  struct Case {
    double seconds;
    const char* line;
  } cases[] = {{0.5, "reference audio must contain at least 1 second of clear speech"},
               {40, "reference audio must be 30 seconds or shorter"}};
  CanvasTTSVoiceRequest r;
  r.DisplayName = "n";
  r.ReferenceText = "t";
  for (const auto& c : cases) {
    const std::string tone = SpeechRuntime::Tone(l.media.Sub("tone.wav"), c.seconds);
    auto v = l.m.CreateTTSVoice(CancelToken(), tone, r);
    ASSERT_FALSE(v.has_value()) << c.seconds;
    // The message opens with the library's own wording and closes with the line from the
    // normaliser. Checking both ends leaves room for other output between them.
    EXPECT_TRUE(v.error().text().starts_with("参考音频规范化失败: ")) << v.error().text();
    EXPECT_TRUE(v.error().text().ends_with(c.line)) << v.error().text();
  }
  // A failed creation must leave neither a folder nor an entry.
  EXPECT_TRUE(fs::is_empty(ttsActiveVoicesDir(l.root)));
  EXPECT_EQ(l.File()["voices"], json::object());
  EXPECT_EQ(l.f.changes.load(), 0);

  // Exactly 256 MiB passes the size check and reaches the normaliser, which cannot read it.
  sparseFile(l.media.Sub("limit.wav"), off_t{268435456});
  auto big = l.m.CreateTTSVoice(CancelToken(), l.media.Sub("limit.wav"), r);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().text().starts_with("参考音频规范化失败: ")) << big.error().text();
  EXPECT_TRUE(fs::is_empty(ttsActiveVoicesDir(l.root)));

  // Without an intact runtime nothing runs.
  ::unlink(ttsRuntimeLockPath(l.root).c_str());
  // The recording is a valid two-second tone, so the runtime is the one thing in the way.
  auto notReady = l.m.CreateTTSVoice(CancelToken(), SpeechRuntime::Tone(l.media.Sub("ok.wav"), 2), r);
  ASSERT_FALSE(notReady.has_value());
  EXPECT_EQ(codeOf(notReady.error()), "CONNECTOR_RUNTIME_NOT_READY");
  EXPECT_EQ(notReady.error().text(), "请先安装 TTS 托管运行环境");
  EXPECT_TRUE(asCanvasConnectorError(notReady.error())->Recoverable);
}

TEST_F(TTSVoiceNormalising, AgentSideResolvesInsideTheProjectAndSendsNoNotification) {
  quarnel::testing::TempDir projectDir;
  quarnel::testing::TempDir temporary;
  // Gives temporary files a folder of their own. The last check can then demand that it is empty,
  // which it could not do with a shared one.
  quarnel::testing::ScopedEnv tmpdir("TMPDIR", temporary.path());
  CanvasConnectorToolCallContext project{"canvas-1", "project-1", "Project", projectDir.path()};
  SpeechRuntime::Tone(projectDir.Sub("voice/ref.wav"), 2.0, 0.5, 0.5);
  SpeechRuntime::Tone(l.media.Sub("outside.wav"), 2.0);
  // A folder with a .wav name, so that its extension cannot be the reason for the refusal.
  ASSERT_EQ(::mkdir(projectDir.Sub("folder.wav").c_str(), 0700), 0);
  sparseFile(projectDir.Sub("huge.wav"), off_t{268435457});
  ASSERT_TRUE(l.m.ttsVoices().ensureStore().has_value());
  canvasTTSProvider p(l.m, true);

  // Each row breaks one rule. The second path climbs out of the project to a recording that does
  // exist, so it is refused for where it lies; its wording is not checked. A folder is answered
  // like a missing file here, whereas the interface check has a message of its own for it. The
  // huge file lies inside the project and fails on size alone.
  struct Case {
    std::string name, path, text, code, message;
  } cases[] = {
      {"n", "voice/ref.wav", " ", "", "displayName 和 referenceText 不能为空"},
      {"n", fs::path(l.media.Sub("outside.wav")).lexically_relative(projectDir.path()).string(), "t",
       "INVALID_PROJECT_PATH", ""},
      {"n", "folder.wav", "t", "INVALID_PROJECT_PATH", "参考音频不存在"},
      {"n", "missing.wav", "t", "INVALID_PROJECT_PATH", "参考音频不存在"},
      {"n", "huge.wav", "t", "", "参考音频超过 256 MiB"},
  };
  for (const auto& c : cases) {
    auto v = p.createVoice(CancelToken(), project, c.name, c.path, c.text, {});
    ASSERT_FALSE(v.has_value()) << c.path;
    EXPECT_EQ(codeOf(v.error()), c.code) << c.path << ": " << v.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().text(), c.message) << c.path;
    }
  }

  auto made = p.createVoice(CancelToken(), project, "Agent voice", "voice/ref.wav", "Words", {"a", "A"});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->Tags, (std::vector<std::string>{"a"}));
  EXPECT_EQ(SpeechRuntime::Soxi(l.active(made->VoiceID) + "/reference.wav", "-b"), "24");
  auto listed = p.listVoices(false);
  // One voice in the list also shows that the refused attempts above left none behind.
  ASSERT_EQ(listed->size(), 1u);
  SpeechRuntime::Tone(projectDir.Sub("voice/longer.wav"), 3.0);
  CanvasTTSVoiceRequest swap;
  // With just the id set, the update replaces the recording and keeps the rest.
  swap.VoiceID = made->VoiceID;
  auto swapped = p.updateVoice(CancelToken(), project, swap, "voice/longer.wav");
  ASSERT_TRUE(swapped.has_value()) << swapped.error().text();
  EXPECT_NE(swapped->Sha256, made->Sha256);
  EXPECT_EQ(p.updateVoice(CancelToken(), project, swap, "../escape.wav").error().code(), "INVALID_PROJECT_PATH");

  ASSERT_TRUE(p.setVoiceDeleted(made->VoiceID, true).has_value());
  CanvasTTSVoiceRequest u;
  u.VoiceID = made->VoiceID;
  // An empty path means no new recording. The refusal then comes from the voice being archived,
  // and its text is shorter than the one UpdateTTSVoice gives on the interface side.
  auto archived = p.updateVoice(CancelToken(), project, u, "");
  ASSERT_FALSE(archived.has_value());
  EXPECT_EQ(codeOf(archived.error()), "VOICE_NOT_FOUND");
  EXPECT_EQ(archived.error().text(), "声线不存在");
  EXPECT_EQ(p.setVoiceDeleted("voice-missing", false).error().text(), "声线不存在");
  EXPECT_EQ(p.listVoices(false)->size(), 0u);
  EXPECT_EQ(p.listVoices(true)->size(), 1u);
  // Creating, updating and archiving all succeeded above, yet none was counted. The same
  // operations through the manager count once each.
  EXPECT_EQ(l.f.changes.load(), 0);
  // The private copies of the recordings are gone.
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

}  // namespace
}  // namespace quarnel::connectors
