// The voice library: store, records, rules and the library operations.
#include "connectors/tts/tts_voices.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"

namespace quarnel::connectors {

namespace {

// Keeps voices as records in voices.json plus one folder per voice, under active or trash, holding
// the recording. Operations that change a voice share one pattern: take mu_, load the whole file,
// change the folder, then save the whole file, and undo the folder change if the save fails.
// DeletedAt decides which side a voice belongs to: empty means active, set means trash. Conversion
// is left to a callback, for which runTTSReferenceNormalizer starts the Python program. Methods
// ending in Locked take no lock and rely on the caller's.
constexpr const char* kReferenceFile = "reference.wav";

Error voiceError(std::string_view code, std::string_view message) {
  return newCanvasConnectorError(code, message, kTTSInstanceID, false);
}
Error ttsVoicesNotFound(std::string_view message) { return voiceError("VOICE_NOT_FOUND", message); }

std::string nowText() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

// Makes the folder and its missing parents with mode 0700; existing ones are left as they are.
Status makePrivateDirs(const std::string& dir) {
  // Each "/" and the end of the text close a prefix: "/a/b" makes "/a" at 2 and "/a/b" at 4.
  // Starting at 1 skips the empty prefix before a leading slash.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string prefix = dir.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::System("mkdir", prefix, errno));
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a folder.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::System("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::System("mkdir", dir, ENOTDIR));
  return Ok();
}

Status ttsVoicesRenamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::System("rename " + from, to, errno));
  return Ok();
}

Status ttsVoicesRemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error::System("remove", path, ec.value()));
  return Ok();
}

// Null gives an empty list, while a single item that is not a string fails the whole list.
Result<std::vector<std::string>> ttsVoicesStringList(const json& value, const char* key) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return Fail(fmt::format("json: {} must be a list of strings", key));
  for (const auto& item : value) {
    if (!item.is_string()) return Fail(fmt::format("json: {} must be a list of strings", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing or null key reads as empty text; other types are an error rather than being converted.
Result<std::string> ttsVoicesTextField(const json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("json: {} must be a string", key));
  return it->get<std::string>();
}

// The id as a folder name, or "声线 ID 非法".
Status requirePlainID(std::string_view voiceID) {
  if (!canvasTTSVoiceIDIsPlain(voiceID)) return Fail("声线 ID 非法");
  return Ok();
}

}  // namespace

// Empty tags and deletedAt are left out, and canvasTTSVoiceFromJSON reads their absence back as
// empty, so an active voice simply has no deletedAt.
ordered_json canvasTTSVoiceToJSON(const CanvasTTSVoice& v) {
  ordered_json j = ordered_json::object();
  j["voiceId"] = v.VoiceID;
  j["displayName"] = v.DisplayName;
  j["referenceText"] = v.ReferenceText;
  if (!v.Tags.empty()) j["tags"] = v.Tags;
  j["createdAt"] = v.CreatedAt;
  j["updatedAt"] = v.UpdatedAt;
  if (!v.DeletedAt.empty()) j["deletedAt"] = v.DeletedAt;
  j["referenceFile"] = v.ReferenceFile;
  j["sha256"] = v.Sha256;
  return j;
}

// Missing fields are accepted as empty, but a field of the wrong type fails the voice, and through
// loadLocked the reading of the whole library.
Result<CanvasTTSVoice> canvasTTSVoiceFromJSON(const json& value) {
  if (!value.is_object()) return Fail("json: a voice must be an object");
  CanvasTTSVoice v;
  std::pair<const char*, std::string*> texts[] = {
      {"voiceId", &v.VoiceID},     {"displayName", &v.DisplayName},     {"referenceText", &v.ReferenceText},
      {"createdAt", &v.CreatedAt}, {"updatedAt", &v.UpdatedAt},         {"deletedAt", &v.DeletedAt},
      {"referenceFile", &v.ReferenceFile}, {"sha256", &v.Sha256},
  };
  for (auto& [key, field] : texts) {
    auto t = ttsVoicesTextField(value, key);
    if (!t) return Fail(t.error());
    *field = std::move(*t);
  }
  if (auto it = value.find("tags"); it != value.end()) {
    auto tags = ttsVoicesStringList(*it, "tags");
    if (!tags) return Fail(tags.error());
    v.Tags = std::move(*tags);
  }
  return v;
}

Result<CanvasTTSVoiceRequest> canvasTTSVoiceRequestFromJSON(const json& value) {
  if (value.is_null()) return CanvasTTSVoiceRequest{};
  if (!value.is_object()) return Fail("json: a voice request must be an object");
  CanvasTTSVoiceRequest r;
  std::pair<const char*, std::string*> texts[] = {
      {"voiceId", &r.VoiceID}, {"displayName", &r.DisplayName},
      {"referenceText", &r.ReferenceText}, {"stagedFileId", &r.StagedFileID}};
  for (auto& [key, field] : texts) {
    auto t = ttsVoicesTextField(value, key);
    if (!t) return Fail(t.error());
    *field = std::move(*t);
  }
  // Null or missing tags leave r.Tags unset, whereas [] sets an empty list. update depends on the
  // difference: unset keeps the old tags, empty clears them.
  if (auto it = value.find("tags"); it != value.end() && !it->is_null()) {
    auto tags = ttsVoicesStringList(*it, "tags");
    if (!tags) return Fail(tags.error());
    r.Tags = std::move(*tags);
  }
  return r;
}

std::string ttsVoiceStatePath(const std::string& dir) { return path::Join({dir, "voices", "tts", "voices.json"}); }
std::string ttsActiveVoicesDir(const std::string& dir) { return path::Join({dir, "voices", "tts", "active"}); }
std::string ttsTrashedVoicesDir(const std::string& dir) { return path::Join({dir, "voices", "tts", "trash"}); }

// Trims tags, drops blanks and repeats, and keeps the first spelling: " Calm", "calm", "" gives
// just "Calm". The limit counts kept tags, so dropped ones use up no place.
std::vector<std::string> normalizeCanvasTTSTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& tag : tags) {
    if (out.size() >= kCanvasTTSMaxTags) break;
    std::string t = TrimSpace(tag);
    if (t.empty()) continue;
    if (!seen.insert(ToLower(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Ids are joined into paths that get renamed and deleted. "." would mean the active or trash
// folder itself, ".." its parent, and a slash could reach elsewhere; a NUL would cut the path
// short in system calls.
bool canvasTTSVoiceIDIsPlain(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Status validateCanvasTTSReferenceAudio(std::string_view raw) {
  const std::string p = TrimSpace(raw);
  if (p.empty()) return Fail("请选择 TTS 参考音频");
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    return Fail(newCanvasConnectorError("TTS_REFERENCE_NOT_FOUND", "参考音频不存在", kTTSInstanceID, false,
                                        Error::System("stat", p, errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail("参考音频必须是文件");
  if (st.st_size == 0) return Fail("参考音频不能为空");
  // A file of exactly the limit passes. Shifting by 20 turns bytes into MiB for the message:
  // 268435456 becomes 256.
  if (st.st_size > kCanvasTTSReferenceMaxBytes) {
    return Fail(fmt::format("参考音频超过 {} MiB", kCanvasTTSReferenceMaxBytes >> 20));
  }
  return Ok();
}

// Source and destination go as separate arguments after the program text, so spaces or quotes in a
// path need no escaping.
Status runTTSReferenceNormalizer(const std::string& connectorsDir, const std::vector<std::string>& env,
                                 const CancelToken& ctx, const std::string& source, const std::string& destination) {
  ProcessOptions o;
  o.program = ttsPythonPath(connectorsDir);
  o.args = {"-c", std::string(embeddedTTSNormalizeProgram()), source, destination};
  o.env = env;
  o.dir = ttsRepositoryDir(connectorsDir);
  o.new_session = true;
  // Both output streams are captured together and only the tail is kept, since a Python traceback
  // ends with the actual error.
  o.error_output = ErrorOutputMode::kCombined;
  o.output_limit = kCanvasTTSNormalizeOutputTail;
  o.keep_output_tail = true;
  auto run = RunProcess(o, ctx);
  // Two failures are folded into one status: the process could not be run, or it ran and ended
  // badly. The message prefers the program's output and falls back to the status text when there
  // is none.
  Status status = run ? run->status() : Status(Fail(run.error()));
  if (status) return Ok();
  std::string output = run ? TrimSpace(run->output) : std::string();
  if (output.empty()) output = status.error().text();
  Error err("参考音频规范化失败: " + output);
  return Fail(std::move(err.WithCause(status.error())));
}

// Largest UpdatedAt first, compared as text; voices with equal values keep their incoming order.
void sortCanvasTTSVoices(std::vector<CanvasTTSVoice>& voices) {
  std::stable_sort(voices.begin(), voices.end(),
                   [](const CanvasTTSVoice& a, const CanvasTTSVoice& b) { return a.UpdatedAt > b.UpdatedAt; });
}

// ---- the library ----------------------------------------------------------------------------

Status canvasTTSVoiceLibrary::ensureStore() {
  // Safe to repeat: existing folders are accepted and an existing voices.json is left untouched.
  // An empty library is written only when stat says the file is absent; another error is returned,
  // so an unreadable path is not taken for a new store.
  if (auto s = makePrivateDirs(ttsActiveVoicesDir(dir_)); !s) return s;
  if (auto s = makePrivateDirs(ttsTrashedVoicesDir(dir_)); !s) return s;
  std::lock_guard lock(mu_);
  const std::string file = ttsVoiceStatePath(dir_);
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Fail(Error::System("stat", file, errno));
  return saveLocked(canvasTTSVoiceFile{});
}

// The caller must hold mu_ and keep it until any matching saveLocked, or a change made in between
// would be overwritten. A missing or null "voices" gives an empty library.
Result<canvasTTSVoiceFile> canvasTTSVoiceLibrary::loadLocked() {
  auto doc = ReadJSONFile(ttsVoiceStatePath(dir_));
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: the voice library must be an object");
  canvasTTSVoiceFile file;
  if (auto it = doc->find("schemaVersion"); it != doc->end()) file.SchemaVersion = *it;
  if (auto it = doc->find("voices"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: voices must be an object");
    for (auto& [id, value] : it->items()) {
      auto v = canvasTTSVoiceFromJSON(value);
      if (!v) return Fail(v.error());
      file.Voices[id] = std::move(*v);
    }
  }
  return file;
}

Status canvasTTSVoiceLibrary::saveLocked(const canvasTTSVoiceFile& file) {
  // A set failNextWrite_ is returned once instead of writing, then cleared, so the following save
  // goes through.
  if (failNextWrite_) {
    Error err = std::move(*failNextWrite_);
    failNextWrite_.reset();
    return Fail(std::move(err));
  }
  ordered_json doc = ordered_json::object();
  doc["schemaVersion"] = ordered_json(file.SchemaVersion);
  ordered_json voices = ordered_json::object();
  for (const auto& [id, v] : file.Voices) voices[id] = canvasTTSVoiceToJSON(v);
  doc["voices"] = std::move(voices);
  return writeCanvasConnectorJSON(ttsVoiceStatePath(dir_), doc);
}

Result<canvasTTSVoiceFile> canvasTTSVoiceLibrary::load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

// Works on a loaded copy, so mu_ is already released while filtering and sorting.
Result<std::vector<CanvasTTSVoice>> canvasTTSVoiceLibrary::list(bool includeArchived) {
  auto file = load();
  if (!file) return Fail(file.error());
  std::vector<CanvasTTSVoice> out;
  for (auto& [id, v] : file->Voices) {
    if (!includeArchived && !v.DeletedAt.empty()) continue;
    out.push_back(v);
  }
  sortCanvasTTSVoices(out);
  return out;
}

// Finds archived voices too, and matches the id exactly as given, without trimming.
Result<CanvasTTSVoice> canvasTTSVoiceLibrary::get(std::string_view voiceID) {
  auto file = load();
  if (!file) return Fail(file.error());
  auto it = file->Voices.find(std::string(voiceID));
  if (it == file->Voices.end()) return Fail(ttsVoicesNotFound("声线不存在"));
  return it->second;
}

// The folder and audio are finished before the record is saved. normalize runs with mu_ held, so
// other library calls wait for the conversion, and the callback must not call methods that take
// mu_.
Result<CanvasTTSVoice> canvasTTSVoiceLibrary::create(const std::string& source, const CanvasTTSVoiceRequest& request,
                                                     const Normalizer& normalize) {
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  if (!file) return Fail(file.error());
  auto id = randomID("voice");
  if (!id) return Fail(id.error());
  if (file->Voices.contains(*id)) return Fail("声线 ID 冲突，请重试");
  const std::string folder = path::Join({ttsActiveVoicesDir(dir_), *id});
  // mkdir fails if the folder already exists, so undo, defined only after this succeeded, removes
  // nothing but the folder made here.
  if (::mkdir(folder.c_str(), 0700) != 0) return Fail(Error::System("mkdir", folder, errno));
  auto undo = [&](Error err) -> Result<CanvasTTSVoice> {
    (void)ttsVoicesRemoveTree(folder);
    return Fail(std::move(err));
  };
  const std::string reference = path::Join({folder, kReferenceFile});
  if (auto s = normalize(source, reference); !s) return undo(s.error());
  // The digest is taken from the normalised file, not from the source.
  auto digest = fileSHA256(reference);
  if (!digest) return undo(digest.error());
  CanvasTTSVoice v;
  v.VoiceID = *id;
  v.DisplayName = TrimSpace(request.DisplayName);
  v.ReferenceText = TrimSpace(request.ReferenceText);
  v.Tags = normalizeCanvasTTSTags(request.Tags.value_or(std::vector<std::string>{}));
  v.CreatedAt = v.UpdatedAt = nowText();
  v.ReferenceFile = kReferenceFile;
  v.Sha256 = *digest;
  file->Voices[*id] = v;
  if (auto s = saveLocked(*file); !s) return undo(s.error());
  return v;
}

// Blank name or text keeps the old value. A new recording is swapped in by renames, with the old
// one kept as a backup until the record is saved.
Result<CanvasTTSVoice> canvasTTSVoiceLibrary::update(Side side, const std::string& source,
                                                     const CanvasTTSVoiceRequest& request,
                                                     const Normalizer& normalize) {
  const std::string id = TrimSpace(request.VoiceID);
  const char* missing = side == Side::kInterface ? "声线不存在或已归档" : "声线不存在";
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  if (!file) return Fail(file.error());
  auto it = file->Voices.find(id);
  // Archived voices are refused, because their folder lies in trash while the paths below point
  // into active.
  if (it == file->Voices.end() || !it->second.DeletedAt.empty()) return Fail(ttsVoicesNotFound(missing));
  // Being a key in voices.json does not make an id fit for a path, so it is checked before one is
  // built.
  if (auto s = requirePlainID(id); !s) return Fail(s.error());
  CanvasTTSVoice v = it->second;
  if (auto name = TrimSpace(request.DisplayName); !name.empty()) v.DisplayName = name;
  if (auto text = TrimSpace(request.ReferenceText); !text.empty()) v.ReferenceText = text;
  if (request.Tags) v.Tags = normalizeCanvasTTSTags(*request.Tags);

  // All three names share the voice's folder, so the renames stay on one file system:
  // reference.wav, reference.wav.tmp.wav and reference.wav.backup.
  const std::string reference = path::Join({ttsActiveVoicesDir(dir_), id, kReferenceFile});
  const std::string fresh = reference + ".tmp.wav";
  const std::string backup = reference + ".backup";
  bool replaced = false;
  auto putBack = [&] {
    (void)::unlink(reference.c_str());
    (void)::rename(backup.c_str(), reference.c_str());
  };
  // Conversion goes to the temporary name first, so a failed one leaves the current recording in
  // place.
  if (!source.empty()) {
    if (auto s = normalize(source, fresh); !s) {
      (void)::unlink(fresh.c_str());
      return Fail(s.error());
    }
    (void)::unlink(backup.c_str());
    if (auto s = ttsVoicesRenamePath(reference, backup); !s) {
      (void)::unlink(fresh.c_str());
      return Fail(s.error());
    }
    if (auto s = ttsVoicesRenamePath(fresh, reference); !s) {
      (void)::unlink(fresh.c_str());
      (void)::rename(backup.c_str(), reference.c_str());
      return Fail(s.error());
    }
    // From here the new file bears the real name, so failures must call putBack, which deletes it
    // and restores the backup.
    auto digest = fileSHA256(reference);
    if (!digest) {
      putBack();
      return Fail(digest.error());
    }
    v.Sha256 = *digest;
    replaced = true;
  }
  v.UpdatedAt = nowText();
  file->Voices[id] = v;
  if (auto s = saveLocked(*file); !s) {
    if (replaced) putBack();
    return Fail(s.error());
  }
  // The backup may go only now that the saved record carries the new digest.
  if (replaced) (void)::unlink(backup.c_str());
  return v;
}

Result<CanvasTTSVoice> canvasTTSVoiceLibrary::setDeleted(Side side, std::string_view rawID, bool archived) {
  (void)side;
  const std::string id = TrimSpace(rawID);
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  if (!file) return Fail(file.error());
  auto it = file->Voices.find(id);
  if (it == file->Voices.end()) return Fail(ttsVoicesNotFound("声线不存在"));
  if (auto s = requirePlainID(id); !s) return Fail(s.error());
  CanvasTTSVoice v = it->second;
  const std::string active = path::Join({ttsActiveVoicesDir(dir_), id});
  const std::string trash = path::Join({ttsTrashedVoicesDir(dir_), id});
  // Remembers the rename so that a failed save can reverse it; it stays empty when the voice is
  // already in the requested state.
  std::optional<std::pair<std::string, std::string>> moved;  // from, to
  // Folder and DeletedAt change together. Archiving an archived voice, or restoring an active one,
  // moves nothing and keeps DeletedAt, but still renews UpdatedAt.
  if (archived && v.DeletedAt.empty()) {
    if (auto s = ttsVoicesRenamePath(active, trash); !s) return Fail(s.error());
    moved.emplace(active, trash);
    v.DeletedAt = nowText();
  } else if (!archived && !v.DeletedAt.empty()) {
    if (auto s = ttsVoicesRenamePath(trash, active); !s) return Fail(s.error());
    moved.emplace(trash, active);
    v.DeletedAt.clear();
  }
  v.UpdatedAt = nowText();
  file->Voices[id] = v;
  if (auto s = saveLocked(*file); !s) {
    if (moved) (void)::rename(moved->second.c_str(), moved->first.c_str());
    return Fail(s.error());
  }
  return v;
}

// Works in three steps: rename the folder aside, save without the record, delete the files. The
// rename can be undone if the save fails, which a deletion could not.
Result<CanvasTTSVoice> canvasTTSVoiceLibrary::purge(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  if (auto s = requirePlainID(id); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  auto file = loadLocked();
  if (!file) return Fail(file.error());
  auto it = file->Voices.find(id);
  if (it == file->Voices.end()) return Fail(ttsVoicesNotFound("声线不存在"));
  if (it->second.DeletedAt.empty()) return Fail(voiceError("VOICE_NOT_ARCHIVED", "只能永久删除已归档的声线"));
  // Copied because erase destroys the record that is returned at the end.
  const CanvasTTSVoice removed = it->second;
  auto aside = randomID("voice");
  if (!aside) return Fail(Error::Wrap("暂存待删除声线失败: ", aside.error()));
  const std::string folder = path::Join({ttsTrashedVoicesDir(dir_), id});
  // A fresh random id keeps the name apart from earlier folders set aside in trash.
  const std::string deleting = path::Join({ttsTrashedVoicesDir(dir_), ".deleting-" + *aside});
  if (auto s = ttsVoicesRenamePath(folder, deleting); !s) return Fail(Error::Wrap("暂存待删除声线失败: ", s.error()));
  file->Voices.erase(it);
  if (auto s = saveLocked(*file); !s) {
    (void)::rename(deleting.c_str(), folder.c_str());
    return Fail(s.error());
  }
  // The record is already gone here, so a failure is reported with its own message and the folder
  // is not renamed back.
  if (auto s = ttsVoicesRemoveTree(deleting); !s) {
    return Fail(Error::Wrap("声线记录已删除，但清理归档文件失败: ", s.error()));
  }
  return removed;
}

// The caller must hold the voice lock. An archived voice is refused just like an unknown one.
Status canvasTTSVoiceLibrary::requireDefaultVoiceLocked(std::string_view voiceID) {
  auto file = loadLocked();
  if (!file) return Fail(file.error());
  auto it = file->Voices.find(std::string(voiceID));
  if (it == file->Voices.end() || !it->second.DeletedAt.empty()) return Fail(ttsVoicesNotFound("默认声线不存在或已归档"));
  return Ok();
}

}  // namespace quarnel::connectors
