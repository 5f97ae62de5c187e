// The voice library of the speech connector: one global store of cloned voices under the
// connectors folder (voices/tts: the library file voices.json, the folders of voices in use
// in active/, of archived voices in trash/), the rules for tags and reference recordings,
// the normalising program that turns any recording into the one reference form, and the
// library operations shared by the interface side (the manager's operations, reached through
// CanvasService) and the agent side (the provider's voice tools).
//
// Lock order: the "tts" operation lock, then the manager's ttsVoiceMu, then the manager's
// lock. ensureTTSVoiceStore takes ttsVoiceMu itself and is never called holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

// One library entry; also the record every voice operation returns.
struct CanvasTTSVoice {
  std::string VoiceID;
  std::string DisplayName;
  std::string ReferenceText;
  std::vector<std::string> Tags;  // left out when empty
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string DeletedAt;  // set: archived; left out when empty
  std::string ReferenceFile;
  std::string Sha256;
  bool operator==(const CanvasTTSVoice&) const = default;
};
ordered_json canvasTTSVoiceToJSON(const CanvasTTSVoice& voice);
Result<CanvasTTSVoice> canvasTTSVoiceFromJSON(const json& value);

// The interface's request for create and update.
struct CanvasTTSVoiceRequest {
  std::string VoiceID;
  std::string DisplayName;
  std::string ReferenceText;
  std::optional<std::vector<std::string>> Tags;  // none: keep (update)
  std::string StagedFileID;                     // resolved by the application object
};
Result<CanvasTTSVoiceRequest> canvasTTSVoiceRequestFromJSON(const json& value);

// The library file: the schema version as read (written back unchanged) and the voices.
struct canvasTTSVoiceFile {
  json SchemaVersion = 1;
  std::map<std::string, CanvasTTSVoice> Voices;
};

inline constexpr int64_t kCanvasTTSReferenceMaxBytes = int64_t{256} << 20;
inline constexpr size_t kCanvasTTSMaxTags = 32;
// The tail of the normaliser's output kept for its failure message.
inline constexpr size_t kCanvasTTSNormalizeOutputTail = 64 * 1024;

// voices/tts/voices.json, voices/tts/active, voices/tts/trash under the connectors folder.
std::string ttsVoiceStatePath(const std::string& connectorsDir);
std::string ttsActiveVoicesDir(const std::string& connectorsDir);
std::string ttsTrashedVoicesDir(const std::string& connectorsDir);

// Trimmed, blanks and case-insensitive repeats dropped, the first 32 kept as written.
std::vector<std::string> normalizeCanvasTTSTags(const std::vector<std::string>& tags);
// Whether the id can name a voice's folder: one plain path element (not "." or "..", no
// "/" and no NUL).
bool canvasTTSVoiceIDIsPlain(std::string_view voiceID);
// The interface's check of a reference recording (path trimmed): empty, not examinable
// (TTS_REFERENCE_NOT_FOUND), a folder, an empty file or over 256 MiB fail.
Status validateCanvasTTSReferenceAudio(std::string_view path);

// The normalising program run with "-c" (normalize_reference.py of this folder).
std::string_view embeddedTTSNormalizeProgram();

// Runs the normaliser with the runtime's Python: `python -c <program> <source> <dest>` in
// the runtime's source checkout, a session of its own, the given environment, bounded by the
// token. Failure: "参考音频规范化失败: %s" with the trimmed tail of the combined output, or
// the run's error when the output is empty.
Status runTTSReferenceNormalizer(const std::string& connectorsDir, const std::vector<std::string>& env,
                                 const CancelToken& ctx, const std::string& source, const std::string& destination);

// The library under one connectors folder, guarded by the manager's ttsVoiceMu. The
// operations below take ttsVoiceMu themselves; the caller holds the "tts" operation lock.
class canvasTTSVoiceLibrary {
 public:
  // Normalises a source recording into a destination file.
  using Normalizer = std::function<Status(const std::string& source, const std::string& destination)>;
  // Which side asks: the messages differ (see the operations).
  enum class Side { kInterface, kAgent };

  canvasTTSVoiceLibrary(std::string connectorsDir, std::mutex& voiceMu) : dir_(std::move(connectorsDir)), mu_(voiceMu) {}

  // Makes active/ and trash/ (0700) and, under ttsVoiceMu, an empty library file when there
  // is none.
  Status ensureStore();
  // Loads under ttsVoiceMu.
  Result<canvasTTSVoiceFile> load();
  // The voices in use (all with `includeArchived`), greater updatedAt first.
  Result<std::vector<CanvasTTSVoice>> list(bool includeArchived);
  // One voice by id (a copy), VOICE_NOT_FOUND "声线不存在" when missing.
  Result<CanvasTTSVoice> get(std::string_view voiceID);

  // Creates a voice from a checked source recording.
  Result<CanvasTTSVoice> create(const std::string& source, const CanvasTTSVoiceRequest& request,
                                const Normalizer& normalize);
  // Updates a voice in use; `source` empty keeps the reference.
  Result<CanvasTTSVoice> update(Side side, const std::string& source, const CanvasTTSVoiceRequest& request,
                                const Normalizer& normalize);
  // Archives (true) or restores (false).
  Result<CanvasTTSVoice> setDeleted(Side side, std::string_view voiceID, bool archived);
  // Removes an archived voice for good.
  Result<CanvasTTSVoice> purge(std::string_view voiceID);
  // Fails with VOICE_NOT_FOUND "默认声线不存在或已归档" unless the voice exists in use;
  // ttsVoiceMu held (the settings save keeps it while it stores the settings).
  Status requireDefaultVoiceLocked(std::string_view voiceID);

  // Tests: makes the next library write fail with this error.
  void failNextWriteForTest(Error err) { failNextWrite_ = std::move(err); }

 private:
  Result<canvasTTSVoiceFile> loadLocked();
  Status saveLocked(const canvasTTSVoiceFile& file);

  const std::string dir_;
  std::mutex& mu_;                     // the manager's ttsVoiceMu
  std::optional<Error> failNextWrite_;  // guarded by mu_
};

// Orders voices by updatedAt, the greater text first (stable).
void sortCanvasTTSVoices(std::vector<CanvasTTSVoice>& voices);

}  // namespace quarnel::connectors
