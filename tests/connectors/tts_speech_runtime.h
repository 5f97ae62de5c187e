// A working speech runtime for tests: the runtime folder of FakeTTSRuntime with the program's
// own worker script, a real virtual environment (python3 -m venv --system-site-packages over
// Debian's Python, so Debian's torch and torchaudio are importable) and, in place of the
// model package, the espeak-backed stand-in (fixtures/tts/cosyvoice_standin) in the source
// checkout. Also makes reference recordings: espeak-ng speech padded with silence by sox, or
// sox tones of exact lengths.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/paths.h"
#include "connectors/media_runtime.h"
#include "connectors/tts/tts_runtime.h"
#include "testlib/test_support.h"
#include "tts_fixture.h"

namespace quarnel::connectors::testing {

// Shell quoting for the fixture's own command lines.
inline std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Why the speech tests cannot run here, or "" when they can.
inline std::string speechComponentsMissing() {
  auto r = quarnel::testing::RunShell(
      "/usr/bin/python3 -c 'import torch, torchaudio, numpy' && command -v espeak-ng && command -v sox && "
      "command -v soxi && command -v ffmpeg && command -v ffprobe",
      quarnel::testing::ShellErrors::kCombine);
  if (r.ok()) return "";
  return "python3-torch, python3-torchaudio, python3-numpy, espeak-ng, sox and ffmpeg are needed: " + r.output;
}

struct SpeechRuntime {
  FakeTTSRuntime files;
  std::string modelDir;

  explicit SpeechRuntime(const std::string& connectorsDir)
      : files(connectorsDir, std::string(embeddedTTSWorkerScript())), modelDir(ttsModelDir(connectorsDir)) {
    const std::string venv = path::Join({ttsRuntimeDir(connectorsDir), "venv"});
    const std::string standin = quarnel::testing::TestSourceDir() + "/tests/connectors/fixtures/tts/cosyvoice_standin";
    Run(fmt::format("rm -rf {0} && /usr/bin/python3 -m venv --without-pip --system-site-packages {0} && "
                    "cp -R {1}/. {2}/",
                    shq(venv), shq(standin), shq(ttsRepositoryDir(connectorsDir))));
  }

  // Options of the stand-in model (standin.json in the model folder).
  void Options(const json& options) const {
    quarnel::testing::WriteFileOrDie(path::Join({modelDir, "standin.json"}), options.dump());
  }
  // The stand-in's recorded calls, oldest first.
  std::vector<json> Calls() const {
    std::vector<json> out;
    for (const auto& line : Split(quarnel::testing::ReadFileOrEmpty(path::Join({modelDir, "calls.jsonl"})))) {
      if (auto j = ParseJSON(line)) out.push_back(*j);
    }
    return out;
  }

  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
  // Runs a shell line; throws with its output when it fails.
  static std::string Run(const std::string& line) {
    auto r = quarnel::testing::RunShell(line, quarnel::testing::ShellErrors::kCombine);
    if (!r.ok()) throw std::runtime_error("`" + line + "` failed: " + r.output);
    return r.output;
  }
  // espeak-ng speaking `text`, with `before` and `after` seconds of silence around it.
  static std::string Speech(const std::string& file, const std::string& text, double before = 0, double after = 0) {
    Run(fmt::format("mkdir -p \"$(dirname {0})\" && espeak-ng -w {0}.raw.wav {1} && sox {0}.raw.wav {0} pad {2} {3} && rm {0}.raw.wav", shq(file),
                    shq(text), before, after));
    return file;
  }
  // A 300 Hz tone of `seconds` between silences, at 22050 Hz.
  static std::string Tone(const std::string& file, double seconds, double before = 0, double after = 0) {
    Run(fmt::format("mkdir -p \"$(dirname {0})\" && sox -n -r 22050 -b 16 {0} synth {1} sine 300 vol 0.5 pad {2} {3}", shq(file), seconds, before,
                    after));
    return file;
  }
  // soxi's answer for one option ("-r", "-c", "-b", "-D", "-s").
  static std::string Soxi(const std::string& file, const std::string& option) {
    std::string out = Run("soxi " + option + " " + shq(file));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // sox stats' "Pk lev dB" of the file.
  static double PeakDB(const std::string& file) {
    std::string out = Run("sox " + shq(file) + " -n stats 2>&1 | awk '/Pk lev dB/ {print $4}'");
    return std::stod(out);
  }
};

}  // namespace quarnel::connectors::testing
