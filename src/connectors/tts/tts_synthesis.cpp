/*
 * Turns a speech request into what the model needs: merged settings, cleaned text, an optional
 * instruction and sentence segments. Agent arguments and interface JSON pass through the same
 * decoder, and two flags on the request then tell resolveCanvasTTSSynthesis whether built-in
 * defaults or saved settings lie underneath and how much of the request counts. The merged
 * settings are normalised before the text is cleaned, because the clean-up mode is one of them.
 * The instruction builder works from that resolved record, while the segment splitter needs only
 * text.
 */
#include "connectors/tts/tts_synthesis.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "connectors/tool_arguments.h"

namespace quarnel::connectors {

namespace {

// These markers structure a model prompt, and canvasTTSInstruction ends its own output with one of
// them, so they must not survive in the text to be spoken. The static is compiled once, on first
// use.
const RE2& controlTokens() {
  static const RE2 re(R"((?i)<\|(?:endofprompt|endofsystem|im_start|im_end)\|>)");
  return re;
}
const RE2& narratorLabels() {
  // A label counts only at the start of a line and only with a colon, ASCII or full-width: "旁白：你好"
  // becomes "你好", while "旁白你好" stays whole.
  static const RE2 re(R"((?im)^\s*(旁白|画外音|解说|narrator|voice\s*over)\s*[:：]\s*)");
  return re;
}
const RE2& bracketGroups() {
  // A group needs 1 to 96 characters and must close on the same line, so an unclosed bracket
  // cannot swallow the text after it. Longer asides are left alone.
  static const RE2 re(R"((?i)(\[[^\]\n]{1,96}\]|【[^】\n]{1,96}】|（[^）\n]{1,96}）|\([^\)\n]{1,96}\)))");
  return re;
}
const RE2& cueWords() {
  // The words match anywhere inside a group, so the stem "narrat" covers both "narrator" and
  // "narration". Adding a short word widens what dropBracketedCues removes.
  static const RE2 re(
      R"((?i)(背景|音乐|音效|旁白|画外音|语气|情绪|停顿|轻声|低声|大声|缓慢|快速|笑|哭|叹气|喘息|吸气|呼气|bgm|music|sfx|sound|narrat|voice.?over|whisper|softly|pause|laugh|breath|emotion|tone))");
  return re;
}
const RE2& markdownMarkers() {
  // The marker needs white space after it, so "# Title" loses its "# " while "-5" keeps its sign.
  static const RE2 re(R"((?m)^\s{0,3}(#{1,6}\s+|[-*+]\s+))");
  return re;
}

// Drops every bracketed group that holds a cue word, keeping the others.
std::string dropBracketedCues(const std::string& text) {
  // Copies the text between groups and then each group without a cue word: "你好[音乐]世界(2024)" gives
  // "你好世界(2024)".
  std::string out;
  re2::StringPiece input(text);
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && bracketGroups().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    // The match points into `text` itself, so the subtraction gives a byte offset. `text` must
    // therefore stay unchanged while the loop runs.
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const size_t end = start + match.size();
    out.append(text, pos, start - pos);
    if (!RE2::PartialMatch(match, cueWords())) out.append(match.data(), match.size());
    // Moving on by one byte keeps the loop from standing still should the pattern ever be loosened
    // to allow an empty match.
    if (end == start) {
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// `what` must not be empty, since find would then match at the same place forever. The search
// resumes where the erased part began, so "a****b" loses both pairs of "**" and gives "ab".
std::string removeAll(std::string text, std::string_view what) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) text.erase(at, what.size());
  return text;
}

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t runeLength(unsigned char lead) {
  // The tests must run from the highest bound down, as each checks only a lower limit: 0xE4, the
  // first byte of "你", fails the first and passes the second, giving 3.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string cleanCanvasTTSText(std::string_view input, std::string_view mode) {
  std::string text = TrimSpace(input);
  RE2::GlobalReplace(&text, controlTokens(), "");
  // Any mode other than "narration", an empty one included, stops here and keeps its inner line
  // breaks. The second trim removes white space that a deleted token may have exposed at the ends.
  if (ToLower(TrimSpace(mode)) != "narration") return TrimSpace(text);
  RE2::GlobalReplace(&text, narratorLabels(), "");
  // Cues go before the Markdown markers because dropping one can move a marker to the start of its
  // line: "[音乐] # 标题" becomes " # 标题", and the next step then leaves "标题".
  text = dropBracketedCues(text);
  RE2::GlobalReplace(&text, markdownMarkers(), "");
  // The marks go whether or not they are paired, so "__init__" becomes "init". A single "*" or "_"
  // within a line stays.
  for (std::string_view mark : {"**", "__", "~~", "`"}) text = removeAll(std::move(text), mark);
  std::string joined;
  size_t at = 0;
  // The last line has no line feed, so `nl` becomes the text size and `at` ends one past it, which
  // stops the loop. Empty text makes one pass and adds nothing.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = TrimSpace(std::string_view(text).substr(at, nl - at));
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back('\n');
      joined += line;
    }
    at = nl + 1;
  }
  return TrimSpace(joined);
}

// Joins one phrase per given setting with "；". Emotion "开心" with volume "soft" gives "You are a
// helpful assistant. 请以开心的情绪表达；请用较小音量自然表达。<|endofprompt|>".
std::string canvasTTSInstruction(const canvasTTSSynthesisResolved& resolved) {
  const CanvasTTSSettings& s = resolved.Settings;
  if (ToLower(TrimSpace(s.Mode)) != "instruct") return "";
  const std::string language = TrimSpace(s.Language);
  const std::string dialect = TrimSpace(s.Dialect);
  const std::string emotion = TrimSpace(s.Emotion);
  const std::string volume = TrimSpace(s.Volume);
  const std::string instruction = TrimSpace(s.Instruction);
  if (language.empty() && dialect.empty() && emotion.empty() && volume.empty() && instruction.empty()) return "";
  std::vector<std::string> phrases;
  if (!language.empty()) phrases.push_back("请使用" + language + "语言");
  if (!dialect.empty()) phrases.push_back("请使用" + dialect + "方言或口音");
  if (!emotion.empty()) phrases.push_back("请以" + emotion + "的情绪表达");
  // The comparison is case-sensitive and relies on normalizeCanvasTTSSettings having lower-cased
  // the volume.
  if (volume == "loud") phrases.push_back("请用较大音量清晰表达");
  if (volume == "soft") phrases.push_back("请用较小音量自然表达");
  if (!instruction.empty()) phrases.push_back(instruction);
  std::string out = "You are a helpful assistant. ";
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) out += "；";
    out += phrases[i];
  }
  return out + "。<|endofprompt|>";
}

// The closing mark stays with its sentence: "你好。再见！" gives "你好。" with 250 ms and "再见！" with 0. An
// ASCII full stop ends nothing, so "3.14" stays in one piece.
std::vector<canvasTTSSegment> canvasTTSAutoSegments(std::string_view input) {
  std::vector<canvasTTSSegment> out;
  const std::string text = TrimSpace(input);
  std::string piece;
  auto flush = [&](int64_t pause) {
    std::string trimmed = TrimSpace(piece);
    // A blank piece adds no segment and its pause is lost: in "你好。\n再见" the line feed follows an
    // already flushed sentence, so the pause stays 250 ms, not 350.
    if (!trimmed.empty()) out.push_back({std::move(trimmed), pause});
    piece.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    // The full-width marks take three bytes, so the text is read a whole character at a time. The
    // limit keeps a sequence cut off at the end from reading past the text.
    const size_t n = std::min(runeLength(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view rune(text.data() + i, n);
    piece.append(rune);
    i += n;
    if (rune == "\n") {
      flush(350);
    } else if (rune == "!" || rune == ";" || rune == "?" || rune == "。" || rune == "！" || rune == "；" ||
               rune == "？") {
      flush(250);
    }
  }
  flush(0);
  // When the text ends with a mark, its sentence was flushed with 250 ms, so the pause is cleared
  // here once the last segment is known.
  if (!out.empty()) out.back().PauseAfterMs = 0;
  return out;
}

Result<canvasTTSSynthesisResolved> resolveCanvasTTSSynthesis(const CanvasTTSSettings& saved,
                                                             const canvasTTSSynthesisRequest& in) {
  // There are three cases: the interface's request lies over the built-in defaults, an overriding
  // agent request lies over the saved settings, and any other request uses the saved settings with
  // only its text, segments and perhaps its voice.
  const CanvasTTSSettings base = in.SettingsProvided ? defaultCanvasTTSSettings() : saved;
  canvasTTSSynthesisRequest request = in;
  if (!in.SettingsProvided && !in.OverrideDefaults) {
    // An agent that did not ask to override gets the saved settings; its voice counts only
    // while no default voice is saved.
    canvasTTSSynthesisRequest reduced;
    const std::string savedVoice = TrimSpace(saved.DefaultVoiceID);
    reduced.VoiceID = savedVoice.empty() ? TrimSpace(in.VoiceID) : savedVoice;
    reduced.Text = in.Text;
    reduced.Segments = in.Segments;
    request = std::move(reduced);
  }
  CanvasTTSSettings merged = base;
  auto text = [](const std::string& requested, const std::string& fallback) {
    // A blank string means "left out", so a request can replace a saved emotion, for example, but
    // cannot clear it.
    std::string v = TrimSpace(requested);
    return v.empty() ? fallback : v;
  };
  merged.DefaultVoiceID = text(request.VoiceID, base.DefaultVoiceID);
  merged.Mode = text(request.Mode, base.Mode);
  merged.ComputeMode = text(request.ComputeMode, base.ComputeMode);
  merged.Mastering = text(request.Mastering, base.Mastering);
  merged.Language = text(request.Language, base.Language);
  merged.Dialect = text(request.Dialect, base.Dialect);
  merged.Emotion = text(request.Emotion, base.Emotion);
  merged.Volume = text(request.Volume, base.Volume);
  merged.Instruction = text(request.Instruction, base.Instruction);
  merged.Segmentation = text(request.Segmentation, base.Segmentation);
  merged.TextCleanup = text(request.TextCleanup, base.TextCleanup);
  merged.OutputDirectory = text(request.OutputDirectory, base.OutputDirectory);
  // These four are optional so that a zero or false sent on purpose counts: seed 0 replaces a
  // saved 7. A true peak of 0 gets this far but is then normalised to -1.
  if (request.TruePeakDB) merged.TruePeakDb = *request.TruePeakDB;
  if (request.Seed) merged.Seed = *request.Seed;
  if (request.DisableTextNormalization) merged.DisableTextNormalization = *request.DisableTextNormalization;
  if (request.OutputGainDB) merged.OutputGainDb = *request.OutputGainDB;
  // Zero is never a valid bit depth or speed, so it can mean "left out" without an optional.
  if (request.BitDepth != 0) merged.BitDepth = request.BitDepth;
  if (request.Speed != 0) merged.Speed = request.Speed;
  if (!request.Formats.empty()) merged.Formats = request.Formats;
  // The checks run on the merged record, so a bad value fails the request whether it came from the
  // request or from the saved settings.
  auto normalized = normalizeCanvasTTSSettings(merged);
  if (!normalized) return Fail(normalized.error());
  canvasTTSSynthesisResolved out;
  // The voice must be copied before the next line moves the settings away.
  out.VoiceID = normalized->DefaultVoiceID;
  out.Settings = std::move(*normalized);
  out.Text = cleanCanvasTTSText(request.Text, out.Settings.TextCleanup);
  out.Segments = request.Segments;
  return out;
}

// Unlike canvasTTSSettingsToJSON, this writes each key even when its value is empty or zero, so a
// reader needs no knowledge of the defaults. The directory comes from the argument, not from the
// settings.
ordered_json canvasTTSResolvedConfig(const canvasTTSSynthesisResolved& r, std::string_view outputDirectory,
                                     std::string_view outputPath) {
  const CanvasTTSSettings& s = r.Settings;
  ordered_json j = ordered_json::object();
  j["voiceId"] = r.VoiceID;
  j["mode"] = s.Mode;
  j["computeMode"] = s.ComputeMode;
  j["mastering"] = s.Mastering;
  j["truePeakDb"] = s.TruePeakDb;
  j["bitDepth"] = s.BitDepth;
  j["language"] = s.Language;
  j["dialect"] = s.Dialect;
  j["emotion"] = s.Emotion;
  j["volume"] = s.Volume;
  j["instruction"] = s.Instruction;
  j["speed"] = s.Speed;
  j["seed"] = s.Seed;
  j["disableTextNormalization"] = s.DisableTextNormalization;
  j["segmentation"] = s.Segmentation;
  j["textCleanup"] = s.TextCleanup;
  j["outputGainDb"] = s.OutputGainDb;
  j["formats"] = s.Formats ? *s.Formats : std::vector<std::string>{"wav"};
  j["outputDirectory"] = std::string(outputDirectory);
  j["outputPath"] = std::string(outputPath);
  return j;
}

Result<canvasTTSSynthesisRequest> canvasTTSSynthesisRequestFromArguments(std::string_view bytes) {
  argDecoder d(bytes);
  if (!d.ok()) return Fail(d.error());
  canvasTTSSynthesisRequest r;
  r.OverrideDefaults = d.boolean("overrideDefaults");
  r.VoiceID = d.str("voiceId");
  r.Text = d.str("text");
  if (auto segments = d.value("segments")) {
    if (!segments->is_array()) return Fail(fmt::format("json: cannot unmarshal {} into field segments of type []canvasTTSSegment",
                                                       segments->type_name()));
    for (const auto& item : *segments) {
      canvasTTSSegment segment;
      // A null entry becomes an empty segment instead of being skipped, so the other segments keep
      // their positions.
      if (!item.is_null()) {
        if (!item.is_object()) {
          return Fail(fmt::format("json: cannot unmarshal {} into field segments of type canvasTTSSegment", item.type_name()));
        }
        // Encoding the entry again lets its fields go through the same decoder, with the same type
        // rules, as the outer arguments.
        argDecoder one(item.dump());
        segment.Text = one.str("text");
        segment.PauseAfterMs = one.integer("pauseAfterMs");
        if (!one.ok()) return Fail(one.error());
      }
      r.Segments.push_back(std::move(segment));
    }
  }
  r.Mode = d.str("mode");
  r.ComputeMode = d.str("computeMode");
  r.Mastering = d.str("mastering");
  // The optional is set only if the key has a value; otherwise the number read for a missing key
  // would look like a chosen zero and override the saved setting.
  if (d.value("truePeakDb")) r.TruePeakDB = d.number("truePeakDb");
  r.BitDepth = d.integer("bitDepth");
  r.Language = d.str("language");
  r.Dialect = d.str("dialect");
  r.Emotion = d.str("emotion");
  r.Volume = d.str("volume");
  r.Instruction = d.str("instruction");
  r.Speed = d.number("speed");
  if (d.value("seed")) r.Seed = d.integer("seed");
  if (d.value("disableTextNormalization")) r.DisableTextNormalization = d.boolean("disableTextNormalization");
  r.Segmentation = d.str("segmentation");
  r.TextCleanup = d.str("textCleanup");
  if (d.value("outputGainDb")) r.OutputGainDB = d.number("outputGainDb");
  r.Formats = d.strings("formats");
  r.OutputDirectory = d.str("outputDirectory");
  // The reads above are not checked one by one; this single test reports a type error from them.
  if (!d.ok()) return Fail(d.error());
  return r;
}

Result<CanvasTTSSynthesisPreviewRequest> canvasTTSSynthesisPreviewRequestFromJSON(const json& value) {
  if (value.is_null()) return CanvasTTSSynthesisPreviewRequest{};
  if (!value.is_object()) return Fail("TTS 合成请求必须是 JSON 对象");
  auto decoded = canvasTTSSynthesisRequestFromArguments(value.dump());
  if (!decoded) return Fail(decoded.error());
  // Assigning to the base type keeps only the interface's fields, so segments or
  // "overrideDefaults" in the JSON have no effect.
  CanvasTTSSynthesisPreviewRequest r = std::move(*decoded);  // the interface sends no segments
  return r;
}

Result<canvasTTSSynthesisRequest> normalizeTTSSynthesisPreviewRequest(const CanvasTTSSynthesisPreviewRequest& in) {
  const std::string text = TrimSpace(in.Text);
  if (text.empty()) return Fail("请输入要生成的文字");
  // The limit applies to bytes after trimming: exactly 65536 pass, which is about 21845 Chinese
  // characters at three bytes each.
  if (text.size() > kCanvasTTSMaxTextBytes) {
    return Fail(fmt::format("单次合成文本不能超过 {} KiB", kCanvasTTSMaxTextBytes / 1024));
  }
  canvasTTSSynthesisRequest r;
  // Copying through the base reference leaves the flags and segments at their start values. It
  // also brings in the untrimmed text, so the trimmed one has to be assigned afterwards.
  static_cast<CanvasTTSSynthesisPreviewRequest&>(r) = in;
  r.SettingsProvided = true;
  r.Text = text;
  return r;
}

// Path, type and size are written even when empty or zero, so a reader can count on those three
// keys.
ordered_json canvasTTSOutputPayloadToJSON(const CanvasTTSOutputPayload& p) {
  ordered_json j = ordered_json::object();
  if (!p.JobID.empty()) j["jobId"] = p.JobID;
  if (!p.VoiceID.empty()) j["voiceId"] = p.VoiceID;
  j["path"] = p.Path;
  j["mimeType"] = p.MimeType;
  j["size"] = p.Size;
  if (!p.DataURL.empty()) j["dataUrl"] = p.DataURL;
  return j;
}

}  // namespace quarnel::connectors
