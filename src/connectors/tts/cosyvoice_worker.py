#!/usr/bin/env python3
"""The speech worker of the managed speech runtime.

It speaks JSON Lines over its standard streams: the first line it writes is
{"type":"ready","device":...}; then it reads one synthesis request per line and
answers each with progress lines and one "done" or "error" line. Standard
output carries protocol lines only: everything else printed there, by the
worker or the libraries it loads, goes to standard error with the diagnostics.

One request loads the model (once per path), prepares the voice's reference
recording, synthesises every segment, masters the joined signal and writes the
WAV master, the subtitles, the extra audio formats and the media manifest.
"""

import importlib
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import traceback
import types

MODEL_ID = "FunAudioLLM/Fun-CosyVoice3-0.5B-2512"
MODEL_REVISION = "b7e2c91d05a4f38e6c1b9d72a0e5f4c83d16b9a7"
SYSTEM_PROMPT = "You are a helpful assistant."
PROMPT_BOUNDARY = "<|endofprompt|>"
CONTROL_TOKENS = ("<|endofprompt|>", "<|endofsystem|>", "<|im_start|>", "<|im_end|>")
REFERENCE_RATE = 24000
KAISER_BETA = 14.769656459379492


def _protocol_stream():
    # Standard output as started, kept for protocol lines; descriptor 1 and sys.stdout then
    # point at standard error so that stray prints and native writes cannot break a line.
    fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return os.fdopen(fd, "w", encoding="utf-8", buffering=1)


_PROTOCOL = None


def emit(message):
    out = _PROTOCOL if _PROTOCOL is not None else sys.stdout
    out.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")
    out.flush()


# ---- start-up -------------------------------------------------------------------------------


def add_runtime_paths():
    here = os.path.dirname(os.path.abspath(__file__))
    checkout = os.path.join(here, "CosyVoice")
    matcha = os.path.join(checkout, "third_party", "Matcha-TTS")
    # Inserted in reverse so that the checkout ends up first.
    for folder in (matcha, checkout):
        if os.path.isdir(folder) and folder not in sys.path:
            sys.path.insert(0, folder)


def detect_device():
    if os.environ.get("QUARNEL_TTS_FORCE_CPU") == "1":
        return "cpu"
    try:
        import torch

        if torch.cuda.is_available():
            return "cuda"
        mps = getattr(getattr(torch, "backends", None), "mps", None)
        if mps is not None and mps.is_available():
            return "mps"
    except Exception:
        pass
    return "cpu"


# ---- model ----------------------------------------------------------------------------------


def _normalized_key(name):
    return (name or "").lower().replace("_", "-")


def ensure_pkg_resources_compat():
    try:
        import pkg_resources  # noqa: F401

        return
    except Exception:
        pass
    import importlib.metadata as metadata

    module = types.ModuleType("pkg_resources")

    class DistributionNotFound(Exception):
        pass

    class _Distribution:
        def __init__(self, dist):
            self._dist = dist
            self.project_name = dist.metadata.get("Name", "") if dist.metadata else ""
            self.key = _normalized_key(self.project_name)
            self.version = dist.version

        def __repr__(self):
            return "%s %s" % (self.project_name, self.version)

    def _distributions():
        seen = {}
        for dist in metadata.distributions():
            wrapped = _Distribution(dist)
            if wrapped.key and wrapped.key not in seen:
                seen[wrapped.key] = wrapped
        return seen

    def get_distribution(name):
        key = _normalized_key(getattr(name, "name", name))
        found = _distributions().get(key)
        if found is None:
            raise DistributionNotFound(name)
        return found

    def iter_entry_points(group, name=None):
        for dist in metadata.distributions():
            for ep in dist.entry_points:
                if ep.group == group and (name is None or ep.name == name):
                    yield ep

    class _Requirement:
        def __init__(self, text):
            self.text = text
            name = text
            for stop in (";", "[", "=", "<", ">", "!", "~", " "):
                name = name.split(stop, 1)[0]
            self.name = name.strip()
            self.project_name = self.name
            self.key = _normalized_key(self.name)

        def __str__(self):
            return self.text

    def _parse_requirement(text):
        try:
            from packaging.requirements import Requirement

            req = Requirement(text)
            req.project_name = req.name
            req.key = _normalized_key(req.name)
            return req
        except Exception:
            return _Requirement(text)

    class Requirement:
        @staticmethod
        def parse(text):
            return _parse_requirement(text)

    def parse_requirements(lines):
        if isinstance(lines, str):
            lines = lines.splitlines()
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line:
                yield _parse_requirement(line)

    def parse_version(text):
        try:
            from packaging.version import Version

            return Version(text)
        except Exception:
            return tuple(int(p) if p.isdigit() else p for p in str(text).split("."))

    def _package_dir(package):
        mod = sys.modules.get(package) or importlib.import_module(package)
        return os.path.dirname(os.path.abspath(getattr(mod, "__file__", "") or "."))

    def resource_filename(package, name):
        return os.path.join(_package_dir(package), name)

    def resource_exists(package, name):
        return os.path.exists(resource_filename(package, name))

    def resource_string(package, name):
        with open(resource_filename(package, name), "rb") as handle:
            return handle.read()

    def resource_stream(package, name):
        return open(resource_filename(package, name), "rb")

    module.DistributionNotFound = DistributionNotFound
    module.get_distribution = get_distribution
    module.working_set = list(_distributions().values())
    module.iter_entry_points = iter_entry_points
    module.Requirement = Requirement
    module.parse_requirements = parse_requirements
    module.parse_version = parse_version
    module.declare_namespace = lambda name: None
    module.resource_exists = resource_exists
    module.resource_filename = resource_filename
    module.resource_string = resource_string
    module.resource_stream = resource_stream
    sys.modules["pkg_resources"] = module


_MODEL = {"path": None, "model": None, "device": None}
_MPS_HYBRID = {"done": False}


def configure_mps_hybrid(model):
    """Keeps the vocoder's F0 predictor on the CPU in 64-bit floats, which MPS cannot hold."""
    if _MPS_HYBRID["done"]:
        return
    import torch

    hift = getattr(model.model, "hift", None)
    predictor = getattr(hift, "f0_predictor", None)
    if hift is None or predictor is None:
        _MPS_HYBRID["done"] = True
        return
    predictor.to("cpu").double()
    original = hift.inference
    first = None
    for layer in predictor.modules():
        if isinstance(layer, torch.nn.Conv1d):
            first = layer
            break
    causal = 0
    if first is not None:
        causal = int(getattr(first, "causal_padding", (first.kernel_size[0] - 1)))

    def inference(speech_feat, cache_source=None, finalize=True):
        if speech_feat.device.type != "mps":
            if cache_source is None:
                return original(speech_feat=speech_feat, finalize=finalize)
            return original(speech_feat=speech_feat, cache_source=cache_source, finalize=finalize)
        cpu_feat = speech_feat.detach().to("cpu", torch.float64)
        f0 = predictor(cpu_feat).to(speech_feat.dtype).to(speech_feat.device)
        s = hift.f0_upsamp(f0[:, None]).transpose(1, 2)
        s, _, _ = hift.m_source(s)
        s = s.transpose(1, 2)
        feat = speech_feat
        if not finalize and causal > 0:
            feat = speech_feat[:, :, :-causal]
            s = s[:, :, : feat.shape[2] * int(s.shape[2] // max(speech_feat.shape[2], 1))]
        generated = hift.decode(x=feat, s=s)
        return generated, s

    hift.inference = inference
    _MPS_HYBRID["done"] = True


def load_model(path):
    if _MODEL["model"] is not None and _MODEL["path"] == path:
        return _MODEL["model"]
    ensure_pkg_resources_compat()
    device = detect_device()
    from cosyvoice.cli.cosyvoice import AutoModel

    model = AutoModel(model_dir=path, load_trt=False, load_vllm=False, fp16=(device == "cuda"))
    if device == "mps":
        import torch

        target = torch.device("mps")
        inner = getattr(model, "model", None)
        if inner is not None:
            for part in ("llm", "flow", "hift"):
                piece = getattr(inner, part, None)
                if piece is not None:
                    piece.to(target)
            if hasattr(inner, "device"):
                inner.device = target
        configure_mps_hybrid(model)
    _MODEL["model"] = model
    _MODEL["path"] = path
    _MODEL["device"] = device
    return model


# ---- prompts and seeding --------------------------------------------------------------------


def _clean_prompt(text):
    text = (text or "").strip()
    for token in CONTROL_TOKENS:
        text = text.replace(token, "")
    text = text.strip()
    if text.startswith(SYSTEM_PROMPT):
        text = text[len(SYSTEM_PROMPT):].strip()
    return text


def prompt_text(reference_text):
    return SYSTEM_PROMPT + PROMPT_BOUNDARY + _clean_prompt(reference_text)


def instruction_text(instruction):
    if not instruction:
        return ""
    return SYSTEM_PROMPT + " " + _clean_prompt(instruction) + PROMPT_BOUNDARY


def set_inference_seed(seed):
    try:
        seed = int(seed or 0)
    except (TypeError, ValueError):
        seed = 0
    seed = max(0, min(seed, 2147483647))
    random.seed(seed)
    try:
        import numpy

        numpy.random.seed(seed)
    except Exception:
        pass
    import torch

    torch.manual_seed(seed)
    if torch.cuda.is_available():
        torch.cuda.manual_seed_all(seed)


# ---- signal helpers -------------------------------------------------------------------------


def _mono_float(torch, waveform):
    waveform = waveform.detach().to("cpu", torch.float32)
    if waveform.dim() == 1:
        waveform = waveform.unsqueeze(0)
    elif waveform.dim() > 2:
        waveform = waveform.reshape(-1, waveform.shape[-1])
    waveform = waveform.mean(dim=0, keepdim=True)
    waveform = torch.nan_to_num(waveform, nan=0.0, posinf=0.0, neginf=0.0)
    if waveform.numel() > 0:
        waveform = waveform - waveform.mean()
    return waveform


def _highpass(waveform, rate):
    try:
        import torchaudio.functional as F

        return F.highpass_biquad(waveform, rate, 45.0, 0.707)
    except Exception:
        return waveform


def _fade_edges(torch, waveform, rate):
    length = waveform.shape[-1]
    fade = min(int(round(0.005 * rate)), length // 2)
    if fade <= 0:
        return waveform
    waveform = waveform.clone()
    ramp = torch.linspace(0.0, 1.0, fade, dtype=waveform.dtype)
    waveform[..., :fade] *= ramp
    waveform[..., length - fade:] *= ramp.flip(0)
    return waveform


def _peak(waveform):
    return float(waveform.abs().max()) if waveform.numel() > 0 else 0.0


def _resample_kaiser(waveform, orig, new):
    import torchaudio.functional as F

    common = dict(lowpass_filter_width=64, rolloff=0.99, beta=KAISER_BETA)
    try:
        return F.resample(waveform, orig, new, resampling_method="sinc_interp_kaiser", **common)
    except Exception:
        return F.resample(waveform, orig, new, resampling_method="kaiser_window", **common)


def _save_wav(torchaudio, path, waveform, rate, bits):
    torchaudio.save(path, waveform, rate, encoding="PCM_S", bits_per_sample=bits, format="wav")


# ---- reference preparation ------------------------------------------------------------------


def prepare_reference_audio(path):
    """A clean 24 kHz mono master of the reference in a temporary file, and that file's path.

    The caller removes the file. Without an audio library, or when the library cannot load
    this file (a missing or broken decoding backend, a format it does not read), the
    reference is used unchanged (and None is returned for the temporary file)."""
    try:
        import torch
        import torchaudio

        waveform, rate = torchaudio.load(path)
    except Exception:  # noqa: BLE001 - any failure to load leaves the file as it is
        return path, None
    waveform = _mono_float(torch, waveform)
    if rate != REFERENCE_RATE:
        import torchaudio.functional as F

        waveform = F.resample(waveform, rate, REFERENCE_RATE)
        rate = REFERENCE_RATE
    waveform = _highpass(waveform, rate)
    peak = _peak(waveform)
    threshold = max(0.003, 0.015 * peak)
    active = (waveform[0].abs() > threshold).nonzero()
    if active.numel() > 0:
        pad = int(round(0.080 * rate))
        start = max(0, int(active[0]) - pad)
        end = min(waveform.shape[-1], int(active[-1]) + 1 + pad)
        waveform = waveform[:, start:end]
    seconds = waveform.shape[-1] / float(rate)
    if seconds < 1.0:
        raise ValueError("reference audio must contain at least 1 second of clear speech")
    if seconds > 30.0:
        raise ValueError("reference audio must be 30 seconds or shorter")
    peak = _peak(waveform)
    floor = max(0.003, 0.02 * peak)
    samples = waveform[0][waveform[0].abs() > floor]
    if samples.numel() > 0:
        rms = float(samples.pow(2).mean().sqrt())
        if rms > 0:
            gain = max(-6.0, min(6.0, -20.0 - 20.0 * math.log10(rms)))
            waveform = waveform * (10.0 ** (gain / 20.0))
    ceiling = 10.0 ** (-3.0 / 20.0)
    peak = _peak(waveform)
    if peak > ceiling:
        waveform = waveform * (ceiling / peak)
    fd, temp = tempfile.mkstemp(prefix="quarnel-tts-reference-", suffix=".wav")
    os.close(fd)
    try:
        _save_wav(torchaudio, temp, waveform, rate, 24)
    except BaseException:
        _remove_quietly(temp)
        raise
    return temp, temp


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


# ---- mastering ------------------------------------------------------------------------------


def _number(value, default):
    try:
        value = float(value)
    except (TypeError, ValueError):
        return default
    if not math.isfinite(value) or value == 0:
        return default
    return value


def postprocess_waveform(waveform, rate, request):
    import torch

    original = waveform
    current = waveform
    try:
        current = _mono_float(torch, current)
        mastering = str(request.get("mastering") or "clean").strip().lower()
        if mastering == "clean":
            current = _highpass(current, rate)
        gain = max(-12.0, min(12.0, _number(request.get("outputGainDb"), 0.0)))
        if gain != 0:
            current = current * (10.0 ** (gain / 20.0))
        if mastering == "clean":
            ceiling_db = max(-6.0, min(-0.1, _number(request.get("truePeakDb"), -1.0)))
            ceiling = 10.0 ** (ceiling_db / 20.0)
            oversampled = _resample_kaiser(current, rate, rate * 4)
            true_peak = max(_peak(oversampled), _peak(current))
            if true_peak > ceiling:
                current = current * (ceiling / true_peak)
        else:
            peak = _peak(current)
            if peak > 0.98:
                current = current * (0.98 / peak)
        current = _fade_edges(torch, current, rate)
        return current
    except Exception:
        traceback.print_exc(file=sys.stderr)
        try:
            return current.clamp(-0.98, 0.98)
        except Exception:
            return original


# ---- output files ---------------------------------------------------------------------------


def _ms(value):
    return round(float(value), 3)


def _clock(ms, separator):
    total = int(round(ms)) if ms > 0 else 0
    hours, rest = divmod(total, 3600000)
    minutes, rest = divmod(rest, 60000)
    seconds, millis = divmod(rest, 1000)
    return "%02d:%02d:%02d%s%03d" % (hours, minutes, seconds, separator, millis)


def write_subtitles(folder, captions):
    srt = []
    vtt = ["WEBVTT", ""]
    for number, caption in enumerate(captions, 1):
        srt.append(str(number))
        srt.append(_clock(caption["startMs"], ",") + " --> " + _clock(caption["endMs"], ","))
        srt.append(caption["text"])
        srt.append("")
        vtt.append(_clock(caption["startMs"], ".") + " --> " + _clock(caption["endMs"], "."))
        vtt.append(caption["text"])
        vtt.append("")
    _write_text(os.path.join(folder, "speech.srt"), "\n".join(srt) + "\n")
    _write_text(os.path.join(folder, "speech.vtt"), "\n".join(vtt) + "\n")
    _write_text(
        os.path.join(folder, "captions.json"),
        json.dumps({"schemaVersion": 1, "segments": captions}, ensure_ascii=False, indent=2) + "\n",
    )


def _write_text(path, text):
    with open(path, "w", encoding="utf-8", newline="") as handle:
        handle.write(text)


KINDS = {
    "speech.wav": ("audio", "audio/wav"),
    "speech.srt": ("captions", "application/x-subrip"),
    "speech.vtt": ("captions", "text/vtt"),
    "captions.json": ("captions", "application/json"),
    "speech.flac": ("audio", "audio/flac"),
    "speech.mp3": ("audio", "audio/mpeg"),
    "manifest.json": ("manifest", "application/json"),
}


def _entry(folder, relative, name):
    kind, mime = KINDS[name]
    path = name if not relative else relative.rstrip("/") + "/" + name
    return {"path": path, "kind": kind, "mimeType": mime, "size": os.path.getsize(os.path.join(folder, name))}


def convert_formats(folder, formats):
    ffmpeg = os.environ.get("FFMPEG_PATH") or "ffmpeg"
    master = os.path.join(folder, "speech.wav")
    for fmt in sorted(set(f for f in formats if f and f != "wav")):
        target = os.path.join(folder, "speech." + fmt)
        result = subprocess.run(
            [ffmpeg, "-y", "-i", master, target],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=sys.stderr,
        )
        if result.returncode != 0:
            raise RuntimeError("ffmpeg failed converting speech.%s: exit status %d" % (fmt, result.returncode))


# ---- synthesis ------------------------------------------------------------------------------


def _chunks_to_tensor(torch, chunks):
    parts = []
    for chunk in chunks:
        speech = chunk.get("tts_speech") if isinstance(chunk, dict) else None
        if speech is None:
            continue
        speech = speech.detach().to("cpu", torch.float32)
        if speech.dim() == 1:
            speech = speech.unsqueeze(0)
        if speech.shape[-1] > 0:
            parts.append(speech.reshape(1, -1) if speech.shape[0] == 1 else speech.mean(dim=0, keepdim=True))
    if not parts:
        return None
    return torch.cat(parts, dim=-1)


def synthesize(request):
    import torch
    import torchaudio

    folder = request.get("outputDirectory") or ""
    if not folder:
        raise ValueError("outputDirectory is required")
    os.makedirs(folder, exist_ok=True)
    model = load_model(request.get("modelPath") or "")
    prompt = prompt_text(request.get("referenceText"))
    instruction = instruction_text(request.get("instruction") or "")
    mode = str(request.get("mode") or "").strip().lower() or "clone"
    speed = _number(request.get("speed"), 1.0)
    frontend = request.get("textFrontend")
    frontend = True if frontend is None else bool(frontend)
    set_inference_seed(request.get("seed"))
    rate = int(model.sample_rate)

    segments = request.get("segments") or []
    total = len(segments)
    pieces = []
    captions = []
    position = 0
    reference, temporary = prepare_reference_audio(request.get("referenceAudio") or "")
    try:
        for i, segment in enumerate(segments):
            text = str((segment or {}).get("text") or "").strip()
            if mode == "instruct" and instruction:
                chunks = model.inference_instruct2(
                    text, instruction, reference, stream=False, speed=speed, text_frontend=frontend
                )
            else:
                chunks = model.inference_zero_shot(
                    text, prompt, reference, stream=False, speed=speed, text_frontend=frontend
                )
            speech = _chunks_to_tensor(torch, chunks)
            if speech is None:
                raise RuntimeError("segment %d returned no audio" % (i + 1))
            speech = _fade_edges(torch, speech, rate)
            start = position
            pieces.append(speech)
            position += speech.shape[-1]
            captions.append({"index": i, "text": text, "startMs": _ms(start * 1000.0 / rate),
                             "endMs": _ms(position * 1000.0 / rate)})
            try:
                pause = int((segment or {}).get("pauseAfterMs") or 0)
            except (TypeError, ValueError):
                pause = 0
            pause = max(0, min(pause, 10000))
            silence = int(round(pause * rate / 1000.0))
            if silence > 0:
                pieces.append(torch.zeros(1, silence))
                position += silence
            emit({"type": "progress", "progress": (i + 1) / total * 0.9,
                  "stage": "synthesizing %d/%d" % (i + 1, total)})
    finally:
        if temporary:
            _remove_quietly(temporary)

    duration_ms = _ms(position * 1000.0 / rate)
    if captions:
        captions[-1]["endMs"] = duration_ms
    joined = torch.cat(pieces, dim=-1) if pieces else torch.zeros(1, 0)
    mastered = postprocess_waveform(joined, rate, request)
    bits = 24 if request.get("bitDepth") in (None, 24) else 16
    _save_wav(torchaudio, os.path.join(folder, "speech.wav"), mastered, rate, bits)
    write_subtitles(folder, captions)
    formats = [str(f).strip().lower() for f in (request.get("formats") or [])]
    convert_formats(folder, formats)

    relative = request.get("outputRelative") or ""
    names = ["speech.wav", "speech.srt", "speech.vtt", "captions.json"]
    names += ["speech." + f for f in sorted(set(f for f in formats if f and f != "wav"))]
    files = [_entry(folder, relative, name) for name in names]
    configuration = request.get("resolvedConfig")
    if not isinstance(configuration, dict):
        configuration = {}
    manifest = {
        "schema": "quarnel.media.v1",
        "kind": "tts",
        "durationMs": duration_ms,
        "audio": {"sampleRate": rate, "channels": 1, "files": [f for f in files if f["kind"] == "audio"]},
        "captions": {"precision": "segment", "segments": captions,
                     "files": [f for f in files if f["kind"] == "captions"]},
        "generator": {"name": "TTS", "model": MODEL_ID, "modelRevision": MODEL_REVISION,
                      "device": detect_device(), "configuration": configuration},
    }
    _write_text(os.path.join(folder, "manifest.json"), json.dumps(manifest, ensure_ascii=False, indent=2) + "\n")
    files.append(_entry(folder, relative, "manifest.json"))
    emit({"type": "progress", "progress": 1, "stage": "finalizing"})
    emit({"type": "done", "files": files})


def main():
    global _PROTOCOL
    _PROTOCOL = _protocol_stream()
    add_runtime_paths()
    emit({"type": "ready", "device": detect_device()})
    for line in sys.stdin:
        try:
            request = json.loads(line)
            if not isinstance(request, dict) or request.get("type") != "synthesize":
                raise ValueError("unsupported worker request")
            synthesize(request)
        except Exception as exc:
            traceback.print_exc(file=sys.stderr)
            emit({"type": "error", "error": str(exc)})


if __name__ == "__main__":
    main()
