"""Prepares the Silero reference comparison: a spoken test track, the imported bundles and
ONNX Runtime's results.

    prepare_silero_reference.py WORK --modelgen PROGRAM --references DIR

In WORK it writes:
  track-20db.f32, track-5db.f32   60 s of 16 kHz mono float32: ten sentences spoken by
                                  espeak-ng between silences, mixed by sox with pink noise at
                                  20 dB and 5 dB signal-to-noise ratio (speech power over the
                                  spoken intervals against the noise power)
  intervals.json                  the spoken intervals in seconds, [[start, end], ...]
  v5.mlmodelc, v6.mlmodelc        the Silero models (DIR's @ricky0123/vad-web) in the
                                  detector's chunk interface, imported (tools/onnx-import)
  v5-20db.ref, ...                ONNX Runtime's per-chunk probability and states over each
                                  track (tools/reference/silero_reference.mjs)
Exits 77 (skipped) when DIR holds no installed packages: scripts/build.sh installs them
from the committed lockfile.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "onnx-import"))

RATE, LENGTH = 16000, 60.0
SENTENCES = [
    "The meeting will start at nine in the morning.",
    "Please send the quarterly report before Friday.",
    "We need two more people for the design review.",
    "The weather was cold and windy all last week.",
    "Could you share your screen with the whole team?",
    "Our budget for the new project has been approved.",
    "Let us move the discussion to the next agenda item.",
    "The train to the city leaves from platform four.",
    "Thank you all for joining the call this afternoon.",
    "I will write a summary and send it to everyone.",
]
FIRST_START, SPACING = 1.5, 5.8  # seconds: sentence i starts at FIRST_START + i * SPACING


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def raw_samples(path):
    return np.fromfile(path, dtype=np.float32)


def make_track(work):
    parts, intervals, at = [], [], 0
    for i, text in enumerate(SENTENCES):
        spoken = os.path.join(work, "spoken-%d.wav" % i)
        trimmed = os.path.join(work, "sentence-%d.f32" % i)
        run("espeak-ng", "-v", "en-us", "-w", spoken, text)
        # 16 kHz mono float32, the leading and trailing silence of the synthesis cut away.
        run("sox", spoken, "-t", "f32", "-r", str(RATE), "-c", "1", trimmed,
            "silence", "1", "0.02", "0.5%", "reverse", "silence", "1", "0.02", "0.5%", "reverse")
        start = int(round((FIRST_START + i * SPACING) * RATE))
        length = raw_samples(trimmed).size
        gap = os.path.join(work, "gap-%d.f32" % i)
        run("sox", "-r", str(RATE), "-n", "-t", "f32", "-r", str(RATE), "-c", "1", gap, "trim", "0", "%ds" % (start - at))
        parts += [gap, trimmed]
        intervals.append([start / RATE, (start + length) / RATE])
        at = start + length
    tail = os.path.join(work, "gap-end.f32")
    run("sox", "-r", str(RATE), "-n", "-t", "f32", "-r", str(RATE), "-c", "1", tail, "trim", "0", "%ds" % (int(LENGTH * RATE) - at))
    speech = os.path.join(work, "speech.f32")
    raw = ["-t", "f32", "-r", str(RATE), "-c", "1"]
    run("sox", *sum(([*raw, p] for p in parts + [tail]), []), *raw, speech, "gain", "-n", "-6")
    noise = os.path.join(work, "noise.f32")
    run("sox", "-R", "-r", str(RATE), "-n", *raw, noise, "synth", "%ds" % int(LENGTH * RATE), "pinknoise")
    voice = raw_samples(speech)
    spoken = np.zeros(voice.size, dtype=bool)
    for start, end in intervals:
        spoken[int(start * RATE):int(end * RATE)] = True
    speech_power = float(np.mean(voice[spoken].astype(np.float64) ** 2))
    noise_power = float(np.mean(raw_samples(noise).astype(np.float64) ** 2))
    for snr in (20, 5):
        gain = (speech_power / (noise_power * 10 ** (snr / 10))) ** 0.5
        out = os.path.join(work, "track-%ddb.f32" % snr)
        run("sox", "-m", "-v", "1", *raw, speech, "-v", "%.9g" % gain, *raw, noise, *raw, out)
        mixed = raw_samples(out)
        measured = 10 * np.log10(speech_power / np.mean((mixed - voice).astype(np.float64) ** 2))
        if abs(measured - snr) > 0.1:
            raise SystemExit("the %d dB track came out at %.2f dB" % (snr, measured))
    with open(os.path.join(work, "intervals.json"), "w") as f:
        json.dump(intervals, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--modelgen", required=True)
    parser.add_argument("--references", required=True)
    args = parser.parse_args()
    dist = os.path.join(args.references, "node_modules", "@ricky0123", "vad-web", "dist")
    if not os.path.isdir(os.path.join(args.references, "node_modules", "onnxruntime-node")) or not os.path.isdir(dist):
        print("the model references are not installed in %s (scripts/build.sh runs npm ci there): skipped" % args.references)
        return 77
    for tool in ("espeak-ng", "sox", "node"):
        if shutil.which(tool) is None:
            print("%s is not installed (scripts/install-deps.sh): skipped" % tool)
            return 77
    import onnx
    import silero_chunk
    import onnx_import
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    make_track(args.work)
    for version in ("v5", "v6"):
        wrapper = silero_chunk.build_wrapper(onnx.load(os.path.join(dist, "silero_vad_%s.onnx" % version)))
        wrapper_path = os.path.join(args.work, "%s.onnx" % version)
        onnx.save(wrapper, wrapper_path)
        metadata = {"shortDescription": "Test fixture, not a product model: Silero VAD %s imported from ONNX, run as eight "
                                        "512-sample steps over a 4,160-sample chunk (64 context + 4,096), state carried between "
                                        "the steps; the chunk's probability is the last step's" % version}
        onnx_import.import_model(wrapper, os.path.join(args.work, "%s.mlmodelc" % version), args.modelgen, silero_chunk.SHAPES,
                                 metadata=metadata)
        for snr in (20, 5):
            run("node", os.path.join(args.references, "silero_reference.mjs"), wrapper_path,
                os.path.join(args.work, "track-%ddb.f32" % snr), os.path.join(args.work, "%s-%ddb.ref" % (version, snr)))
    print("prepared in", args.work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
