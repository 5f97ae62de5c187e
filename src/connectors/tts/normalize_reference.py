# Normalises a voice's reference recording: python -c <this> <source> <destination>.
# The result is one channel at 24000 Hz, signed 24-bit PCM, speech between 1 and 30 seconds
# with its silent edges trimmed, levelled towards -20 dBFS RMS and kept under -3 dBFS.
# A failure ends with a non-zero status and its message as the last line of the output.
import math
import sys

import torch
import torchaudio
import torchaudio.functional as F

RATE = 24000


def main(source, destination):
    waveform, rate = torchaudio.load(source)
    waveform = waveform.to(torch.float32)
    if waveform.dim() == 1:
        waveform = waveform.unsqueeze(0)
    waveform = waveform.mean(dim=0, keepdim=True)
    waveform = torch.nan_to_num(waveform, nan=0.0, posinf=0.0, neginf=0.0)
    if waveform.numel() > 0:
        waveform = waveform - waveform.mean()
    if rate != RATE:
        waveform = F.resample(waveform, rate, RATE)
    try:
        waveform = F.highpass_biquad(waveform, RATE, 45.0, 0.707)
    except Exception:
        pass
    length = waveform.shape[-1]
    if length > 6000:
        peak = float(waveform.abs().max())
        active = (waveform[0].abs() > max(0.008, 0.015 * peak)).nonzero()
        if active.numel() > 0:
            start = max(0, int(active[0]) - 1920)
            end = min(length, int(active[-1]) + 1 + 1920)
            if end - start >= 4800:
                waveform = waveform[:, start:end]
    seconds = waveform.shape[-1] / float(RATE)
    if seconds < 1.0:
        raise SystemExit("reference audio must contain at least 1 second of clear speech")
    if seconds > 30.0:
        raise SystemExit("reference audio must be 30 seconds or shorter")
    peak = float(waveform.abs().max()) if waveform.numel() > 0 else 0.0
    loud = waveform[0][waveform[0].abs() > max(0.003, 0.02 * peak)]
    if loud.numel() > 0:
        rms = float(loud.pow(2).mean().sqrt())
        if rms > 0:
            gain = max(-6.0, min(6.0, -20.0 - 20.0 * math.log10(rms)))
            waveform = waveform * (10.0 ** (gain / 20.0))
    ceiling = 10.0 ** (-3.0 / 20.0)
    peak = float(waveform.abs().max())
    if peak > ceiling:
        waveform = waveform * (ceiling / peak)
    torchaudio.save(destination, waveform, RATE, encoding="PCM_S", bits_per_sample=24, format="wav")


main(sys.argv[1], sys.argv[2])
