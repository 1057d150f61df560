"""Python-facing costs: decode through forward_moe_direct on a model loaded
from its caches (against the read-bandwidth probe, beside the same measurement
from C++), the binding overhead of forward_moe_direct, the copy bandwidth of the
GPU export, the router's share of forward_moe_routed, and the BF16 reduction.

Models of the benchmark shape (128 experts, hidden 2048, inter 768, top-8) are
written under build/bench_models on first use: four layers (1.2 GB of INT4
experts, 2.4 GB of INT8) for the decode figures, one layer for the rest.

    .venv/bin/python bench/bench_python.py [--pairs N] [--tokens N] [--skip-decode]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("TALVEK_LOG", "error")

import talvek  # noqa: E402
from talvek_tools.cli import decode_benchmark, format_decode  # noqa: E402
from talvek_tools.models import write_model  # noqa: E402

BENCH_LAYER = ROOT / "build" / "py" / "bench" / "bench_layer"


def per_call(fn, n):
    fn()
    best = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best.append((time.perf_counter() - t0) / n)
    return statistics.median(best)


def decode(pairs, tokens):
    d = ROOT / "build" / "bench_models" / "caches_4x128x2048x768"
    if not (d / "config.json").exists():
        print(f"writing the 4-layer benchmark model to {d} (4.8 GB of BF16) ...", flush=True)
        write_model(d, 2048, 768, 128, 8, 4, first_dense=0, shared=0)
    print(f"decode of {d.name} loaded from its caches, one token per forward_moe_direct call, random experts, "
          f"layers cycled ({tokens} token-layers x {pairs} pairs):")
    for bits in (4, 8):
        for parallel in (True, False):
            e = talvek.TalvekEngine(parallel=parallel)
            e.load(str(d), cpu_num_bits=bits)
            r = decode_benchmark(e, tokens=tokens, pairs=pairs)
            print(f"  Python INT{bits}: {format_decode(r)}", flush=True)
            del e
        if BENCH_LAYER.exists():
            r = subprocess.run([str(BENCH_LAYER), "--model", str(d), "--bits", str(bits), "--pairs", str(pairs),
                                "--tokens", str(tokens)], capture_output=True, text=True)
            lines = [line for line in r.stdout.splitlines() if line.startswith(("isa", "avx", "scalar"))]
            print("  the same from C++ (bench_layer --model):")
            for line in lines:
                print("    " + line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--tokens", type=int, default=400)
    ap.add_argument("--skip-decode", action="store_true")
    args = ap.parse_args()
    if not args.skip_decode:
        decode(args.pairs, args.tokens)

    d = ROOT / "build" / "bench_models" / "layer_128x2048x768"
    if not (d / "config.json").exists():
        print(f"writing the benchmark model to {d} ...", flush=True)
        write_model(d, hidden=2048, inter=768, experts=128, topk=8, moe_layers=1, first_dense=0, shared=0)
    e = talvek.TalvekEngine()
    e.load(str(d))
    h, k = e.hidden_size(), e.top_k()
    x = np.random.default_rng(0).integers(0x3800, 0x3F00, size=h, dtype=np.uint16)
    out = np.zeros(h, dtype=np.uint16)
    w = np.full(k, 1.0 / k, dtype=np.float32)

    # Addresses taken once: numpy's .ctypes.data costs about a microsecond per access.
    px, po, pw = x.ctypes.data, out.ctypes.data, w.ctypes.data
    skipped = np.full(k, -1, dtype=np.int32)
    ps = skipped.ctypes.data
    t = per_call(lambda: e.forward_moe_direct(0, px, ps, pw, po, 1, k), 20000)
    print(f"forward_moe_direct, one token, every slot -1: {t * 1e6:.2f} us per call (the binding's own cost)")

    ids = np.arange(k, dtype=np.int32)
    pi = ids.ctypes.data
    t_py = per_call(lambda: e.forward_moe_direct(0, px, pi, pw, po, 1, k), 300)
    print(f"forward_moe_direct, one token, experts 0..{k - 1} (hot in cache): {t_py * 1e6:.1f} us per call")

    # GPU export: a whole layer into pinned-style buffers, read from the Marlin cache file, against memcpy of
    # the same bytes: with the file in the page cache (warm) and dropped from it before each copy (cold).
    n = e.num_experts()
    sizes = [len(e.get_experts_batch(0, [0], kind)) * n for kind in ("w13_packed", "w13_scales", "w2_packed",
                                                                       "w2_scales")]
    dst = [np.empty(s, dtype=np.uint8) for s in sizes]
    src = [np.ones(s, dtype=np.uint8) for s in sizes]
    args = [v for a in dst for v in (a.ctypes.data, a.nbytes)]
    total = sum(sizes)
    marlin = next((d / ".talvek_cache").glob(f"experts_marlin_g{e.group_size()}*.bin"))

    def drop_page_cache():
        fd = os.open(marlin, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)

    ratios, copy_bw, mem_bw, cold_bw = [], [], [], []
    for _ in range(7):
        t0 = time.perf_counter()
        for a, b in zip(dst, src):
            np.copyto(a, b)
        m = total / (time.perf_counter() - t0) / 1e9
        t0 = time.perf_counter()
        e.write_experts_range_into_pinned(0, 0, n, *args)
        c = total / (time.perf_counter() - t0) / 1e9
        drop_page_cache()
        t0 = time.perf_counter()
        e.write_experts_range_into_pinned(0, 0, n, *args)
        cold_bw.append(total / (time.perf_counter() - t0) / 1e9)
        e.write_experts_range_into_pinned(0, 0, n, *args)  # warm again for the next round
        ratios.append(c / m)
        copy_bw.append(c)
        mem_bw.append(m)
    print(f"write_experts_range_into_pinned, whole layer ({total / 1e6:.0f} MB): page cache warm "
          f"{statistics.median(copy_bw):.1f} GB/s [{min(copy_bw):.1f}, {max(copy_bw):.1f}], cold "
          f"{statistics.median(cold_bw):.2f} GB/s [{min(cold_bw):.2f}, {max(cold_bw):.2f}]; memcpy in the same run "
          f"{statistics.median(mem_bw):.1f} GB/s; warm / memcpy {statistics.median(ratios):.2f}")

    # Router: forward_moe_routed against forward_moe_direct with the same number of experts.
    rng = np.random.default_rng(1)
    gate = rng.integers(0x3000, 0x3400, size=(n, h), dtype=np.uint16)
    e.set_routing_config("softmax", True, k, n, h, 1)
    e.set_routing_weights(0, gate.tobytes())
    t_routed = per_call(lambda: e.forward_moe_routed(0, px, po), 300)
    print(f"forward_moe_routed: {t_routed * 1e6:.1f} us per call; routing ({n} x {h} gate product, top-{k}) "
          f"adds {100 * (t_routed - t_py) / t_py:+.1f} % over forward_moe_direct")

    # Reduction of 4 partial results of 8 tokens x 7168.
    m = 8 * 7168
    parts = [rng.integers(0x3800, 0x3F00, size=m, dtype=np.uint16) for _ in range(4)]
    res = np.empty(m, dtype=np.uint16)
    ptrs = [p.ctypes.data for p in parts]
    pr = res.ctypes.data
    t = per_call(lambda: e.reduce_sum_bf16(ptrs, pr, m), 2000)
    print(f"reduce_sum_bf16, 4 inputs x {m} values: {t * 1e6:.1f} us, {5 * m * 2 / t / 1e9:.1f} GB/s read+written")


if __name__ == "__main__":
    main()
