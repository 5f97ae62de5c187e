// The speech connector's saved synthesis settings: the record, its defaults and the rule
// every reader and writer applies (the settings operations, configure, snapshots and the
// merge of a synthesis request with the saved settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

struct CanvasTTSSettings {
  std::string DefaultVoiceID;
  std::string Mode;
  std::string ComputeMode;
  std::string Mastering;
  double TruePeakDb = 0;
  int64_t BitDepth = 0;
  std::string Language;
  std::string Dialect;
  std::string Emotion;
  std::string Volume;
  std::string Instruction;
  double Speed = 0;
  int64_t Seed = 0;
  bool DisableTextNormalization = false;
  std::string Segmentation;
  std::string TextCleanup;
  double OutputGainDb = 0;
  std::optional<std::vector<std::string>> Formats;  // none: the default list
  std::string OutputDirectory;

  bool operator==(const CanvasTTSSettings&) const = default;
};

// The instance id of the speech connector (it has one instance).
inline constexpr const char* kTTSInstanceID = "tts";

// The most bytes of the free-text instruction.
inline constexpr size_t kCanvasTTSInstructionMaxBytes = 8192;

// Mode "clone", compute mode "quality", mastering "clean", true peak -1 dB, 24 bit, speed
// 1.0, segmentation "model", text clean-up "narration", formats ["wav"], output "media/tts".
CanvasTTSSettings defaultCanvasTTSSettings();
// The normalised copy, or the first failing check's message.
Result<CanvasTTSSettings> normalizeCanvasTTSSettings(const CanvasTTSSettings& settings);
// "wav" first, then "mp3"/"flac" in order of first mention; an empty list gives ["wav"].
Result<std::vector<std::string>> normalizeCanvasTTSFormats(const std::vector<std::string>& formats);

// JSON form: every key omitted when empty or zero ("formats" kept when present).
ordered_json canvasTTSSettingsToJSON(const CanvasTTSSettings& settings);
// Decodes an object (null gives empty settings); a field of the wrong type fails.
Result<CanvasTTSSettings> canvasTTSSettingsFromJSON(const json& value);

}  // namespace quarnel::connectors
