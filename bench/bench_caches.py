"""Cache build and load throughput, and memory during a build.

Writes a model of many layers (default ~2.4 GB of BF16 experts) under
build/bench_models, then in a child process builds the Marlin and the CPU INT4
caches while sampling /proc/<pid>/status, and reloads them warm.

    .venv/bin/python bench/bench_caches.py [--layers 24] [--experts 32]
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from talvek_tools.models import write_model  # noqa: E402

CHILD = """
import sys, time, talvek
e = talvek.TalvekEngine()
t = time.time(); e.load(sys.argv[1], max_layers=int(sys.argv[2])); print("TIME", time.time() - t, flush=True)
"""


def run_child(d, layers):
    """Runs one load in a child; returns (seconds, peak RssAnon kB, peak RssFile kB)."""
    env = dict(os.environ, TALVEK_LOG="warn")
    p = subprocess.Popen([sys.executable, "-c", CHILD, str(d), str(layers)], stdout=subprocess.PIPE, text=True, env=env)
    peak_anon = peak_file = 0
    while p.poll() is None:
        peak_anon = max(peak_anon, status_kb(p.pid, "RssAnon:"))
        peak_file = max(peak_file, status_kb(p.pid, "RssFile:"))
        time.sleep(0.01)
    out = p.stdout.read()
    return float(out.split("TIME")[1].split()[0]), peak_anon, peak_file


def status_kb(pid, key):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--layers", type=int, default=24)
    ap.add_argument("--experts", type=int, default=32)
    ap.add_argument("--hidden", type=int, default=1024)
    ap.add_argument("--inter", type=int, default=512)
    args = ap.parse_args()
    d = ROOT / "build" / "bench_models" / f"caches_{args.layers}x{args.experts}x{args.hidden}x{args.inter}"
    per_expert = 3 * args.hidden * args.inter * 2
    bf16_bytes = per_expert * args.experts * args.layers
    if not (d / "config.json").exists():
        print(f"writing {bf16_bytes / 1e9:.2f} GB of BF16 experts to {d} ...", flush=True)
        write_model(d, args.hidden, args.inter, args.experts, 8, args.layers, first_dense=0, shared=0)
    shutil.rmtree(d / ".talvek_cache", ignore_errors=True)

    def warm():
        # The page cache holds the shards: build figures are for a warm start.
        # (A build drops each layer's shard pages once consumed, so the second
        # cache of a two-cache build reads from disk; the single-cache figures
        # below are measured warm.)
        for f in d.glob("*.safetensors"):
            with open(f, "rb") as fh:
                while fh.read(1 << 24):
                    pass

    warm()
    # Build both (then load just one layer); each cache alone from a warm page
    # cache; and a full warm load.
    build, peak_anon, peak_file = run_child(d, 1)
    cache = d / ".talvek_cache"
    single = {}
    for name in ("experts_cpu_int4_g128.bin", "experts_marlin_g128.bin"):
        (cache / name).unlink()
        warm()
        single[name], _, _ = run_child(d, 1)
    load, _, _ = run_child(d, args.layers)
    cache_bytes = sum(f.stat().st_size for f in (d / ".talvek_cache").glob("*.bin"))
    cpu_bytes = (d / ".talvek_cache" / "experts_cpu_int4_g128.bin").stat().st_size
    layer_bytes = per_expert * args.experts
    print(f"model: {args.layers} layers x {args.experts} experts, hidden {args.hidden}, inter {args.inter}: "
          f"{bf16_bytes / 1e9:.2f} GB BF16")
    print(f"build of both caches (Marlin INT4 + CPU INT4): {build:.1f}s = "
          f"{2 * bf16_bytes / build / 1e9:.2f} GB/s of BF16 input read (each cache reads the model once)")
    for name, t in single.items():
        print(f"  {name} alone, warm: {t:.1f}s = {bf16_bytes / t / 1e9:.2f} GB/s of BF16 input")
    print(f"load of {args.layers} layers from the CPU cache ({cpu_bytes / 1e9:.2f} GB) and the Marlin cache, warm: "
          f"{load:.2f}s = {cache_bytes / load / 1e9:.2f} GB/s")
    print(f"during the build: peak RssAnon {peak_anon / 1024:.0f} MB (target below two layers of expert weights "
          f"+ 300 MB = {2 * layer_bytes / 1e6 + 300:.0f} MB), peak RssFile {peak_file / 1024:.0f} MB "
          f"(one layer of BF16 is {layer_bytes / 1e6:.0f} MB)")


if __name__ == "__main__":
    main()
