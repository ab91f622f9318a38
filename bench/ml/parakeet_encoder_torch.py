#!/usr/bin/env python3
"""The ParakeetEncoderBench network in PyTorch (fp32, random weights), for a side-by-side
figure: seconds per 15 s window at each thread count, one JSON line per figure.

    python3 parakeet_encoder_torch.py --threads 1,2,8 --runs 3
"""
import argparse
import json
import math
import time

import torch
import torch.nn as nn
import torch.nn.functional as F

D, HEADS, FF, KERNEL, MELS, FRAMES, SUB, LAYERS = 1024, 8, 4096, 9, 128, 1501, 256, 24


class FeedForward(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm, self.up, self.down = nn.LayerNorm(D), nn.Linear(D, FF), nn.Linear(FF, D)

    def forward(self, x):
        return x + 0.5 * self.down(F.silu(self.up(self.norm(x))))


class RelPositionAttention(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(D)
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
        self.norm, self.up, self.down = nn.LayerNorm(D), nn.Linear(D, 2 * D), nn.Linear(D, D)
        self.depthwise = nn.Conv1d(D, D, KERNEL, padding=(KERNEL - 1) // 2, groups=D)
        self.bn = nn.BatchNorm1d(D)

    def forward(self, x):
        h = F.glu(self.up(self.norm(x)), dim=-1).transpose(1, 2)
        h = F.silu(self.bn(self.depthwise(h))).transpose(1, 2)
        return x + self.down(h)


class Layer(nn.Module):
    def __init__(self):
        super().__init__()
        self.ff1, self.attn, self.conv, self.ff2, self.norm = FeedForward(), RelPositionAttention(), ConvModule(), FeedForward(), nn.LayerNorm(D)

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,8")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--layers", type=int, default=LAYERS)
    args = parser.parse_args()
    torch.manual_seed(1)
    model = Encoder(args.layers).eval()
    mel = torch.randn(1, MELS, FRAMES)
    for threads in [int(t) for t in args.threads.split(",")]:
        torch.set_num_threads(threads)
        with torch.inference_mode():
            model(mel)  # warm-up
            times = []
            for _ in range(args.runs):
                start = time.perf_counter()
                out = model(mel)
                times.append(time.perf_counter() - start)
        assert out.shape == (1, D, 188)
        times.sort()
        print(json.dumps({"what": f"pytorch {torch.__version__} encoder window, {threads} threads", "value": round(times[0], 4),
                          "unit": "s", "worst": round(times[-1], 4), "runs": args.runs}), flush=True)


if __name__ == "__main__":
    main()
