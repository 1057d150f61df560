"""GGUF -> CPU-layout cache build: throughput in GB/s of GGUF tensor bytes and peak RssAnon.

Writes (on first use, under build/bench_models) two GGUF files of MoE experts of the benchmark
shape (128 experts, hidden 2048, inter 768): Q4_K gate/up with Q6_K down (as Q4_K_M files mix
them), three layers, and Q8_0, two layers; each over 1 GB. The page cache is warmed by reading the
file, then each build runs in a child (bench_gguf_cache) whose RssAnon is sampled while it runs.
Runs alternate between the two files; medians are printed. The memory bound: two layers of
converted experts + 300 MB.

    .venv/bin/python bench/bench_gguf_cache.py [--runs N]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import gguf_models  # noqa: E402
import numpy as np  # noqa: E402
from gguf import GGMLQuantizationType as Q  # noqa: E402
from procstat import status_kb  # noqa: E402

BIN = ROOT / "build" / "py" / "bench" / "bench_gguf_cache"
H, I, E = 2048, 768, 128


def write(path, gate, down, layers):
    if path.exists():
        return
    print(f"writing {path.name} ...", flush=True)
    rng = np.random.default_rng(0)
    tensors = gguf_models.expert_tensors(layers, 0, E, H, I, gate, down, rng)
    gguf_models.write(path, tensors)


def tensor_bytes(path):
    from gguf import GGUFReader
    return sum(int(t.n_bytes) for t in GGUFReader(str(path)).tensors)


def converted_layer_bytes(w13, w2):
    def part(bits, rows, cols):
        return rows * cols * bits // 8 + (cols // 128) * rows * 2
    return E * (part(w13, 2 * I, H) + part(w2, H, I))


def build(path, layers, out):
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)  # warm page cache
    out.unlink(missing_ok=True)
    p = subprocess.Popen([str(BIN), str(path), str(out), str(H), str(I), str(E), str(layers)],
                         stdout=subprocess.PIPE, text=True, env=dict(os.environ, TALVEK_LOG="warn"))
    peak = 0
    while p.poll() is None:
        peak = max(peak, status_kb(p.pid, "RssAnon:"))
        time.sleep(0.005)
    text = p.stdout.read()
    if p.returncode != 0:
        sys.exit(f"build of {path} failed")
    f = text.split()
    return float(f[1]), int(f[3]), int(f[5]), peak * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    d = ROOT / "build" / "bench_models"
    d.mkdir(parents=True, exist_ok=True)
    files = [("Q4_K gate/up + Q6_K down", d / "experts_q4k_q6k_3x128x2048x768.gguf", Q.Q4_K, Q.Q6_K, 3),
             ("Q8_0", d / "experts_q8_0_2x128x2048x768.gguf", Q.Q8_0, Q.Q8_0, 2)]
    for _, path, gate, down, layers in files:
        write(path, gate, down, layers)
    results = {name: [] for name, *_ in files}
    out = d / "gguf_cache_bench.bin"
    for _ in range(args.runs):
        for name, path, _, _, layers in files:
            results[name].append(build(path, layers, out))
    out.unlink(missing_ok=True)
    for name, path, _, _, layers in files:
        rs = results[name]
        nbytes = tensor_bytes(path)
        secs = [r[0] for r in rs]
        w13, w2 = rs[0][1], rs[0][2]
        peak = max(r[3] for r in rs)
        bound = 2 * converted_layer_bytes(w13, w2) + 300e6
        gbs = [nbytes / s / 1e9 for s in secs]
        print(f"{name}: {nbytes / 1e9:.2f} GB of GGUF tensors, {layers} layers -> INT{w13} w13 / INT{w2} w2: "
              f"median {statistics.median(secs):.2f} s = {statistics.median(gbs):.2f} GB/s "
              f"(runs {', '.join(f'{g:.2f}' for g in gbs)}); peak RssAnon {peak / 1e6:.0f} MB "
              f"(bound: 2 converted layers + 300 MB = {bound / 1e6:.0f} MB)")


if __name__ == "__main__":
    main()
