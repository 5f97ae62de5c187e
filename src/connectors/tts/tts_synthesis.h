// Synthesis requests of the speech connector: the request as the agent tool and the
// interface send it, its merge with the saved settings, the text clean-up, the model
// instruction and the automatic sentence segments; the interface's request and the payload of
// a file handed to the interface; the nine tools the connector publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_tools.h"
#include "connectors/tts/tts_settings.h"

namespace quarnel::connectors {

// Limits of one synthesis.
inline constexpr size_t kCanvasTTSMaxSegments = 500;
inline constexpr size_t kCanvasTTSMaxTextBytes = 65536;
inline constexpr int64_t kCanvasTTSMaxPauseMs = 10000;
// Data URLs handed to the interface: synthesis audio and reference audio.
inline constexpr int64_t kCanvasTTSOutputDataURLMax = int64_t{64} << 20;
inline constexpr int64_t kCanvasTTSVoiceDataURLMax = int64_t{32} << 20;

struct canvasTTSSegment {
  std::string Text;
  int64_t PauseAfterMs = 0;
  bool operator==(const canvasTTSSegment&) const = default;
};

// The interface's synthesis request; each setting may be left out. Optional fields tell an
// absent value from a zero.
struct CanvasTTSSynthesisPreviewRequest {
  std::string VoiceID;
  std::string Text;
  std::string Mode;
  std::string ComputeMode;
  std::string Mastering;
  std::optional<double> TruePeakDB;
  int64_t BitDepth = 0;
  std::string Language;
  std::string Dialect;
  std::string Emotion;
  std::string Volume;
  std::string Instruction;
  double Speed = 0;
  std::optional<int64_t> Seed;
  std::optional<bool> DisableTextNormalization;
  std::string Segmentation;
  std::string TextCleanup;
  std::optional<double> OutputGainDB;
  std::vector<std::string> Formats;
  std::string OutputDirectory;
};

// A synthesis request as it arrives: the interface's request with the agent's segments and
// the two flags that decide how it merges with the saved settings.
struct canvasTTSSynthesisRequest : CanvasTTSSynthesisPreviewRequest {
  bool SettingsProvided = false;  // the interface's request: a complete settings set of its own
  bool OverrideDefaults = false;
  std::vector<canvasTTSSegment> Segments;
};

// Decodes the arguments of "synthesis_start" as a JSON decoder into the record would: unknown
// keys ignored, null leaves a field empty, a value of another type fails with the decoder's
// message.
Result<canvasTTSSynthesisRequest> canvasTTSSynthesisRequestFromArguments(std::string_view bytes);

// The merged request: the voice, the cleaned text, the request's segments as they came, and
// every setting normalised (Settings.DefaultVoiceID is the voice).
struct canvasTTSSynthesisResolved {
  std::string VoiceID;
  std::string Text;
  std::vector<canvasTTSSegment> Segments;
  CanvasTTSSettings Settings;
};

// Merges a request with the saved settings (or, for the interface's request, with the
// built-in defaults); the normalisation's failure is returned.
Result<canvasTTSSynthesisResolved> resolveCanvasTTSSynthesis(const CanvasTTSSettings& saved,
                                                             const canvasTTSSynthesisRequest& request);
// Control tokens always go; "narration" also drops narrator labels, bracketed cues, heading
// and list markers and emphasis marks; empty lines are dropped.
std::string cleanCanvasTTSText(std::string_view text, std::string_view mode);
// The model instruction of an "instruct" request, or "".
std::string canvasTTSInstruction(const canvasTTSSynthesisResolved& resolved);
// Sentence segments: a line feed ends one (350 ms), so do ! ; ? 。！；？ (250 ms); the last
// has no pause.
std::vector<canvasTTSSegment> canvasTTSAutoSegments(std::string_view text);
// The resolved configuration written into the worker request and the media manifest.
ordered_json canvasTTSResolvedConfig(const canvasTTSSynthesisResolved& resolved, std::string_view outputDirectory,
                                     std::string_view outputPath);

// The interface's request decoded as the agent's arguments are (null: an empty request).
Result<CanvasTTSSynthesisPreviewRequest> canvasTTSSynthesisPreviewRequestFromJSON(const json& value);
// The trimmed text must not be blank ("请输入要生成的文字") nor over 64 KiB; the result carries
// the request's own settings (SettingsProvided) and no segments.
Result<canvasTTSSynthesisRequest> normalizeTTSSynthesisPreviewRequest(const CanvasTTSSynthesisPreviewRequest& request);

// A file handed to the interface.
struct CanvasTTSOutputPayload {
  std::string JobID;    // left out when empty
  std::string VoiceID;  // left out when empty
  std::string Path;
  std::string MimeType;
  int64_t Size = 0;
  std::string DataURL;  // left out when empty
};
ordered_json canvasTTSOutputPayloadToJSON(const CanvasTTSOutputPayload& payload);

// The connector's nine tools in their published order.
CanvasConnectorToolList canvasTTSConnectorTools();

}  // namespace quarnel::connectors
