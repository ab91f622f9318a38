#!/usr/bin/env python3
"""Double-precision reference of the log-mel front end, for the golden values of the tests.

Written independently of the C++ code from the feature definition: Hann window, Slaney mel
filterbank with area normalisation, pre-emphasis, centre or no padding, an unscaled DFT
evaluated directly in double precision, and the natural logarithm with a floor. The input
signal is the same deterministic float32 signal the test builds.

    tools/mel-reference/mel_reference.py > tests/speech/Shared/fixtures/mel_golden.json
"""
import json
import math
import struct

C = 6.283185  # the window's 2*pi constant, as the features define it
HZ_PER_MEL = 66.666664
BREAK_MEL = 15.000001
LOG_STEP = 0.068751775


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def noise(n):
    """White noise in [-0.5, 0.5) from the index alone (the 32-bit MurmurHash3 finaliser)."""
    h = n & 0xFFFFFFFF
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & 0xFFFFFFFF
    h ^= h >> 16
    return h / 4294967296.0 - 0.5


def signal(length):
    # Tones over broadband noise: every band holds energy well above float32 round-off, so
    # a single-precision implementation can match this reference closely.
    out = []
    for n in range(length):
        t = n / 16000.0
        x = (0.3 * math.sin(2 * math.pi * 440.0 * t) + 0.15 * math.sin(2 * math.pi * 2000.5 * t + 0.3)
             + 0.08 * math.sin(2 * math.pi * 5555.0 * t) + 0.5 * noise(n))
        out.append(f32(x))
    return out


def hz_to_mel(f):
    return f / HZ_PER_MEL if f < 1000.0 else BREAK_MEL + math.log(f / 1000.0) / LOG_STEP


def mel_to_hz(m):
    return HZ_PER_MEL * m if m < BREAK_MEL else 1000.0 * math.exp(LOG_STEP * (m - BREAK_MEL))


def window(length, periodic):
    d = length if periodic else length - 1
    return [(1.0 - math.cos(i * C / d)) * 0.5 for i in range(length)]


def filterbank(n_fft, n_mels, rate):
    lo, hi = hz_to_mel(0.0), hz_to_mel(rate * 0.5)
    pts = [mel_to_hz(lo + (hi - lo) * k / (n_mels + 1)) for k in range(n_mels + 2)]
    bins = [j * rate / n_fft for j in range(n_fft // 2 + 1)]
    bank = []
    for b in range(n_mels):
        lower, centre, upper = pts[b], pts[b + 1], pts[b + 2]
        norm = 2.0 / (upper - lower)
        row = []
        for f in bins:
            if lower <= f < centre:
                row.append(norm * (f - lower) / (centre - lower))
            elif centre <= f <= upper:
                row.append(norm * (upper - f) / (upper - centre))
            else:
                row.append(0.0)
        bank.append(row)
    return bank


def power(frame):
    n = len(frame)
    out = []
    for k in range(n // 2 + 1):
        re = im = 0.0
        for i, x in enumerate(frame):
            if x != 0.0:
                a = 2.0 * math.pi * ((k * i) % n) / n
                re += x * math.cos(a)
                im -= x * math.sin(a)
        out.append(re * re + im * im)
    return out


def features(audio, cfg, frames_wanted):
    n_fft, hop, win = cfg["nFFT"], cfg["hopLength"], cfg["winLength"]
    side = n_fft // 2 if cfg["center"] else 0
    pre, last = cfg["preemph"], cfg["lastAudioSample"]
    emph = [audio[0] - pre * last] + [audio[k] - pre * audio[k - 1] for k in range(1, len(audio))]
    padded = [0.0] * side + emph + [0.0] * side
    w = window(win, cfg["periodic"])
    bank = filterbank(n_fft, cfg["nMels"], cfg["sampleRate"])
    offset = (n_fft - win) // 2
    result = {}
    for t in frames_wanted:
        frame = [0.0] * n_fft
        s = t * hop + offset
        for i in range(win):
            if 0 <= s + i < len(padded):
                frame[offset + i] = padded[s + i] * w[i]
        p = power(frame)
        row = []
        for b in range(cfg["nMels"]):
            e = sum(wt * pw for wt, pw in zip(bank[b], p))
            row.append(math.log(e + cfg["logFloor"]) if cfg["additive"] else math.log(max(e, cfg["logFloor"])))
        result[t] = row
    return result


CASES = [
    # The recognizers' front end, centre padding, band-major output (computeFlat).
    dict(name="defaults", length=4000, sampleRate=16000, nMels=128, nFFT=512, hopLength=160, winLength=400,
         preemph=0.97, logFloor=2.0 ** -24, additive=True, periodic=False, center=True, lastAudioSample=0.0,
         frames=[0, 1, 2, 13, 25]),
    # A chunk continuing a stream, no padding (computeFlatTransposed, prePadded).
    dict(name="prePadded", length=2000, sampleRate=16000, nMels=128, nFFT=512, hopLength=160, winLength=400,
         preemph=0.97, logFloor=2.0 ** -24, additive=True, periodic=False, center=False, lastAudioSample=0.3,
         frames=[0, 4, 9]),
    # A diarizer-style front end: no pre-emphasis, clamped floor, periodic window.
    dict(name="clampedPeriodic", length=3000, sampleRate=8000, nMels=23, nFFT=200, hopLength=80, winLength=200,
         preemph=0.0, logFloor=1e-10, additive=False, periodic=True, center=True, lastAudioSample=0.0,
         frames=[0, 7, 37]),
]


def main():
    out = {"signal": "0.3 sin(2pi 440 t) + 0.15 sin(2pi 2000.5 t + 0.3) + 0.08 sin(2pi 5555 t) "
                     "+ 0.5 noise(n), t = n / 16000, as float32; noise: MurmurHash3 finaliser of n / 2^32 - 0.5",
           "cases": []}
    for case in CASES:
        audio = signal(case["length"])
        rows = features(audio, case, case["frames"])
        out["cases"].append({**{k: v for k, v in case.items() if k != "frames"},
                             "frames": {str(t): rows[t] for t in case["frames"]}})
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
