/*
 * Fills in, checks and converts the saved speech settings record between its struct and JSON
 * forms. Decoding only tests types, so a decoded record can still hold zeros or values out of
 * range; normalizeCanvasTTSSettings is the step that fills gaps and applies the limits. It works
 * on a copy and stops at the first failing check, so a caller gets either a complete record or one
 * message. An empty string or a zero number stands for "not set" in the stored form, which is why
 * the encoder can leave such keys out.
 */
#include "connectors/tts/tts_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "base/json_fields.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// Trims and lower-cases; empty becomes the default; anything outside `allowed` fails.
Status oneOf(std::string& value, const char* fallback, std::initializer_list<const char*> allowed,
             const char* message) {
  value = ToLower(TrimSpace(value));
  // The fallback goes through the loop like a given value, so it has to be one of `allowed` as
  // well. The result is written back in place: " Fast " leaves the caller's field as "fast".
  if (value.empty()) value = fallback;
  for (const char* a : allowed) {
    if (value == a) return Ok();
  }
  return Fail(message);
}

}  // namespace

// Fields not assigned here keep their empty or zero start: no voice, language, dialect, emotion,
// volume or instruction, seed 0, gain 0 and text normalization on.
CanvasTTSSettings defaultCanvasTTSSettings() {
  CanvasTTSSettings s;
  s.Mode = "clone";
  s.ComputeMode = "quality";
  s.Mastering = "clean";
  s.TruePeakDb = -1.0;
  s.BitDepth = 24;
  s.Speed = 1.0;
  s.Segmentation = "model";
  s.TextCleanup = "narration";
  s.Formats = std::vector<std::string>{"wav"};
  s.OutputDirectory = "media/tts";
  return s;
}

Result<std::vector<std::string>> normalizeCanvasTTSFormats(const std::vector<std::string>& formats) {
  // Starting with "wav" puts it in the result even when the caller leaves it out: {"MP3", "wav",
  // "mp3"} gives wav, mp3.
  std::vector<std::string> out{"wav"};
  for (const auto& raw : formats) {
    std::string f = ToLower(TrimSpace(raw));
    // A blank entry fails here too; only an empty list falls back to the default.
    if (f != "wav" && f != "mp3" && f != "flac") return Fail(fmt::format("不支持的音频格式: {}", f));
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

Result<CanvasTTSSettings> normalizeCanvasTTSSettings(const CanvasTTSSettings& in) {
  CanvasTTSSettings s = in;
  s.DefaultVoiceID = TrimSpace(s.DefaultVoiceID);
  if (auto st = oneOf(s.Mode, "clone", {"clone", "instruct"}, "TTS 合成模式必须是 clone 或 instruct"); !st) return Fail(st.error());
  if (auto st = oneOf(s.ComputeMode, "quality", {"quality", "fast"}, "TTS 推理引擎必须是 quality 或 fast"); !st) {
    return Fail(st.error());
  }
  if (auto st = oneOf(s.Mastering, "clean", {"clean", "raw"}, "TTS 音频处理必须是 clean 或 raw"); !st) return Fail(st.error());
  // Zero lies outside the allowed range, so it is free to mean "not set" and no valid ceiling is
  // lost.
  if (s.TruePeakDb == 0) s.TruePeakDb = -1;
  if (s.TruePeakDb < -6 || s.TruePeakDb > -0.1) return Fail("TTS 真实峰值上限必须在 -6 到 -0.1 dBTP 之间");
  if (s.BitDepth == 0) s.BitDepth = 24;
  if (s.BitDepth != 16 && s.BitDepth != 24) return Fail("TTS WAV 位深必须是 16 或 24");
  s.Language = TrimSpace(s.Language);
  s.Dialect = TrimSpace(s.Dialect);
  s.Emotion = TrimSpace(s.Emotion);
  s.Volume = ToLower(TrimSpace(s.Volume));
  // Volume has no default: empty stays empty and means that no loudness was asked for.
  if (!s.Volume.empty() && s.Volume != "soft" && s.Volume != "normal" && s.Volume != "loud") {
    return Fail("TTS 音量表达必须是 soft、normal 或 loud");
  }
  s.Instruction = TrimSpace(s.Instruction);
  // The limit counts bytes, not characters: at three bytes for a common Chinese character in
  // UTF-8, 8192 bytes hold about 2730 of them.
  if (s.Instruction.size() > kCanvasTTSInstructionMaxBytes) {
    return Fail(fmt::format("TTS 补充指令不能超过 {} KiB", kCanvasTTSInstructionMaxBytes / 1024));
  }
  if (s.Speed == 0) s.Speed = 1.0;
  if (s.Speed < 0.5 || s.Speed > 2.0) return Fail("TTS 默认语速必须在 0.5 到 2.0 之间");
  // Zero is a valid seed and is kept as it is; the upper bound is the largest signed 32-bit
  // integer.
  if (s.Seed < 0 || s.Seed > 2147483647) return Fail("TTS 随机种子必须在 0 到 2147483647 之间");
  if (auto st = oneOf(s.Segmentation, "model", {"model", "sentence"}, "TTS 分段方式必须是 model 或 sentence"); !st) {
    return Fail(st.error());
  }
  if (auto st = oneOf(s.TextCleanup, "narration", {"narration", "verbatim"}, "TTS 文本处理必须是 narration 或 verbatim");
      !st) {
    return Fail(st.error());
  }
  if (s.OutputGainDb < -12 || s.OutputGainDb > 12) return Fail("TTS 输出增益必须在 -12 dB 到 12 dB 之间");
  // A missing list and a present but empty one both end as ["wav"], the second by way of
  // normalizeCanvasTTSFormats.
  if (!s.Formats) {
    s.Formats = std::vector<std::string>{"wav"};
  } else {
    auto formats = normalizeCanvasTTSFormats(*s.Formats);
    if (!formats) return Fail(formats.error());
    s.Formats = std::move(*formats);
  }
  std::string dir = TrimSpace(s.OutputDirectory);
  if (dir.empty()) dir = "media/tts";
  // front() needs a non-empty string, which the default above guarantees.
  if (dir.front() == '/') return Fail("TTS 输出目录必须是当前 Canvas 内的相对路径");
  dir = path::Clean(dir);
  // These tests look only at the start of the path, so they must follow Clean, which folds inner
  // parent steps: "a/../../b" is caught as "../b". The Canvas root itself (".") is refused as
  // well.
  if (dir == "." || dir == ".." || HasPrefix(dir, "../")) return Fail("TTS 输出目录不能越出当前 Canvas");
  s.OutputDirectory = dir;
  return s;
}

// Keys appear in the order they are assigned here. An omitted zero or empty string reads back as
// the same value through canvasTTSSettingsFromJSON; an empty format list is omitted too and reads
// back as no list.
ordered_json canvasTTSSettingsToJSON(const CanvasTTSSettings& s) {
  ordered_json j = ordered_json::object();
  PutIfSet(j, "defaultVoiceId", s.DefaultVoiceID);
  PutIfSet(j, "mode", s.Mode);
  PutIfSet(j, "computeMode", s.ComputeMode);
  PutIfSet(j, "mastering", s.Mastering);
  if (s.TruePeakDb != 0) j["truePeakDb"] = s.TruePeakDb;
  if (s.BitDepth != 0) j["bitDepth"] = s.BitDepth;
  PutIfSet(j, "language", s.Language);
  PutIfSet(j, "dialect", s.Dialect);
  PutIfSet(j, "emotion", s.Emotion);
  PutIfSet(j, "volume", s.Volume);
  PutIfSet(j, "instruction", s.Instruction);
  if (s.Speed != 0) j["speed"] = s.Speed;
  if (s.Seed != 0) j["seed"] = s.Seed;
  if (s.DisableTextNormalization) j["disableTextNormalization"] = true;
  PutIfSet(j, "segmentation", s.Segmentation);
  PutIfSet(j, "textCleanup", s.TextCleanup);
  if (s.OutputGainDb != 0) j["outputGainDb"] = s.OutputGainDb;
  if (s.Formats && !s.Formats->empty()) j["formats"] = *s.Formats;
  PutIfSet(j, "outputDirectory", s.OutputDirectory);
  return j;
}

Result<CanvasTTSSettings> canvasTTSSettingsFromJSON(const json& v) {
  CanvasTTSSettings s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail("json: cannot unmarshal a non-object into the speech settings");
  try {
    auto text = [&](const char* key, std::string& out) {
      // A null counts as an absent key and keeps the field's start value. For a non-string value
      // get throws, and the catch below turns that into a failure.
      if (auto it = v.find(key); it != v.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto number = [&](const char* key, double& out) {
      if (auto it = v.find(key); it != v.end() && !it->is_null()) {
        if (!it->is_number()) throw std::runtime_error(fmt::format("json: cannot unmarshal {}", key));
        out = it->get<double>();
      }
    };
    auto integer = [&](const char* key, int64_t& out) {
      if (auto it = v.find(key); it != v.end() && !it->is_null()) {
        // Without this test get would silently cut a fraction, turning 24.5 into 24. A number
        // written as 24.0 is parsed as floating point and fails as well.
        if (!it->is_number_integer()) throw std::runtime_error(fmt::format("json: cannot unmarshal {}", key));
        out = it->get<int64_t>();
      }
    };
    text("defaultVoiceId", s.DefaultVoiceID);
    text("mode", s.Mode);
    text("computeMode", s.ComputeMode);
    text("mastering", s.Mastering);
    number("truePeakDb", s.TruePeakDb);
    integer("bitDepth", s.BitDepth);
    text("language", s.Language);
    text("dialect", s.Dialect);
    text("emotion", s.Emotion);
    text("volume", s.Volume);
    text("instruction", s.Instruction);
    number("speed", s.Speed);
    integer("seed", s.Seed);
    if (auto it = v.find("disableTextNormalization"); it != v.end() && !it->is_null()) {
      s.DisableTextNormalization = it->get<bool>();
    }
    text("segmentation", s.Segmentation);
    text("textCleanup", s.TextCleanup);
    number("outputGainDb", s.OutputGainDb);
    if (auto it = v.find("formats"); it != v.end() && !it->is_null()) {
      s.Formats = it->get<std::vector<std::string>>();
    }
    text("outputDirectory", s.OutputDirectory);
  } catch (const std::exception& e) {
    // The half-filled record is dropped; the caller sees only the message of the first field that
    // failed.
    return Fail(Error(e.what()));
  }
  return s;
}

}  // namespace quarnel::connectors
