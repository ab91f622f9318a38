#!/usr/bin/env python3
"""The ParakeetEncoderBench network in PyTorch (random weights), for a side-by-side figure:
seconds per 15 s window at each thread count and precision (fp32, and bf16 through
torch.autocast on the CPU), one JSON line per figure.

    python3 parakeet_encoder_torch.py --threads 1,2,8 --runs 3 --dtypes fp32,bf16
    python3 parakeet_encoder_torch.py --layers 24 --export encoder.onnx

The second form writes the fp32 network as an ONNX graph (torch.onnx.export, fixed input
mel [1, 128, 1501]) for ONNX Runtime to time (parakeet_encoder_ort.mjs) and prints nothing.

Each thread count runs in a process of its own: OpenMP and the BLAS library size their
thread pools when torch is imported, so the counts (and a passive OpenMP wait) are set in
the environment first. Otherwise a BLAS pool sized for every core runs beside torch's own
spinning threads and the multi-thread figures measure oversubscription rather than PyTorch.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS")


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,8")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--layers", type=int, default=24)
    parser.add_argument("--dtypes", default="fp32,bf16")
    parser.add_argument("--export", default="")
    return parser.parse_args()


ARGS = arguments()
THREAD_COUNTS = [int(t) for t in ARGS.threads.split(",")]
if len(THREAD_COUNTS) == 1:
    for variable in THREAD_VARIABLES:
        os.environ[variable] = str(THREAD_COUNTS[0])
    # torch's OpenMP workers sleep between parallel regions instead of spinning: the linear
    # layers run in the BLAS library's own threads, which need those cores (spinning workers
    # make two threads slower than one).
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"

import torch  # noqa: E402  (after the thread variables)
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

D, HEADS, FF, KERNEL, MELS, FRAMES, SUB = 1024, 8, 4096, 9, 128, 1501, 256


class Norm(nn.LayerNorm):
    # Layer norms read fp32, as autocast makes them do in later PyTorch releases; older ones
    # refuse a bf16 input next to fp32 weights.
    def forward(self, x):
        return super().forward(x.float())


class FeedForward(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm, self.up, self.down = Norm(D), nn.Linear(D, FF), nn.Linear(FF, D)

    def forward(self, x):
        return x + 0.5 * self.down(F.silu(self.up(self.norm(x))))


class RelPositionAttention(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = Norm(D)
        self.q, self.k, self.v, self.out = (nn.Linear(D, D) for _ in range(4))
        self.pos = nn.Linear(D, D, bias=False)
        self.bias_u = nn.Parameter(torch.randn(HEADS, D // HEADS) * 0.05)
        self.bias_v = nn.Parameter(torch.randn(HEADS, D // HEADS) * 0.05)

    def forward(self, x, pos):
        t, dk = x.shape[1], D // HEADS
        n = self.norm(x)
        q = self.q(n).view(1, t, HEADS, dk)
        k = self.k(n).view(1, t, HEADS, dk).transpose(1, 2)
        v = self.v(n).view(1, t, HEADS, dk).transpose(1, 2)
        p = self.pos(pos).view(1, -1, HEADS, dk).transpose(1, 2)
        ac = torch.matmul((q + self.bias_u).transpose(1, 2), k.transpose(-2, -1))
        bd = torch.matmul((q + self.bias_v).transpose(1, 2), p.transpose(-2, -1))
        b, h, qlen, plen = bd.shape
        bd = F.pad(bd, (1, 0)).view(b, h, plen + 1, qlen)[:, :, 1:].reshape(b, h, qlen, plen)[..., :t]
        weights = torch.softmax((ac + bd) / math.sqrt(dk), dim=-1)
        context = torch.matmul(weights, v).transpose(1, 2).reshape(1, t, D)
        return x + self.out(context)


class ConvModule(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm, self.up, self.down = Norm(D), nn.Linear(D, 2 * D), nn.Linear(D, D)
        self.depthwise = nn.Conv1d(D, D, KERNEL, padding=(KERNEL - 1) // 2, groups=D)
        self.bn = nn.BatchNorm1d(D)

    def forward(self, x):
        h = F.glu(self.up(self.norm(x)), dim=-1).transpose(1, 2)
        h = F.silu(self.bn(self.depthwise(h))).transpose(1, 2)
        return x + self.down(h)


class Layer(nn.Module):
    def __init__(self):
        super().__init__()
        self.ff1, self.attn, self.conv, self.ff2, self.norm = FeedForward(), RelPositionAttention(), ConvModule(), FeedForward(), Norm(D)

    def forward(self, x, pos):
        return self.norm(self.ff2(self.conv(self.attn(self.ff1(x), pos))))


class Encoder(nn.Module):
    def __init__(self, layers):
        super().__init__()
        self.conv1 = nn.Conv2d(1, SUB, 3, 2, 1)
        self.dw2, self.pw2 = nn.Conv2d(SUB, SUB, 3, 2, 1, groups=SUB), nn.Conv2d(SUB, SUB, 1)
        self.dw3, self.pw3 = nn.Conv2d(SUB, SUB, 3, 2, 1, groups=SUB), nn.Conv2d(SUB, SUB, 1)
        self.proj = nn.Linear(SUB * (MELS // 8), D)
        self.layers = nn.ModuleList(Layer() for _ in range(layers))

    def forward(self, mel):
        x = mel.transpose(1, 2).unsqueeze(1)
        x = F.relu(self.conv1(x))
        x = F.relu(self.pw2(self.dw2(x)))
        x = F.relu(self.pw3(self.dw3(x)))
        t = x.shape[2]
        x = self.proj(x.transpose(1, 2).reshape(1, t, -1)) * math.sqrt(D)
        positions = torch.arange(t - 1, -t, -1, dtype=torch.float32).unsqueeze(1)
        rates = torch.exp(-math.log(10000.0) * torch.arange(0, D, 2, dtype=torch.float32) / D)
        pos = torch.zeros(2 * t - 1, D)
        pos[:, 0::2], pos[:, 1::2] = torch.sin(positions * rates), torch.cos(positions * rates)
        pos = pos.unsqueeze(0)
        for layer in self.layers:
            x = layer(x, pos)
        return x.transpose(1, 2)


def measure(threads, runs, layers, dtypes):
    torch.set_num_threads(threads)
    torch.set_num_interop_threads(1)
    torch.manual_seed(1)
    model = Encoder(layers).eval()
    mel = torch.randn(1, MELS, FRAMES)
    for dtype in dtypes:
        autocast = torch.autocast("cpu", dtype=torch.bfloat16, enabled=dtype == "bf16")
        with torch.inference_mode(), autocast:
            for _ in range(2):  # warm-up: allocator, kernel choice, thread pools
                model(mel)
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                out = model(mel)
                times.append(time.perf_counter() - start)
        assert out.shape == (1, D, 188)
        times.sort()
        print(json.dumps({"what": f"pytorch {torch.__version__} {dtype} encoder window, {threads} threads", "value": round(times[0], 4),
                          "unit": "s", "worst": round(times[-1], 4), "runs": runs}), flush=True)


def export(path, layers):
    torch.manual_seed(1)
    model = Encoder(layers).eval()
    with torch.inference_mode():
        torch.onnx.export(model, (torch.randn(1, MELS, FRAMES),), path, input_names=["mel"], output_names=["encoder"],
                          opset_version=17, do_constant_folding=True)


def main():
    if ARGS.export:
        export(ARGS.export, ARGS.layers)
        return
    dtypes = ARGS.dtypes.split(",")
    if len(THREAD_COUNTS) == 1:
        measure(THREAD_COUNTS[0], ARGS.runs, ARGS.layers, dtypes)
        return
    for threads in THREAD_COUNTS:
        subprocess.run([sys.executable, os.path.abspath(__file__), "--threads", str(threads), "--runs", str(ARGS.runs),
                        "--layers", str(ARGS.layers), "--dtypes", ARGS.dtypes], check=True)


if __name__ == "__main__":
    main()
