"""Cache build and load throughput, and memory during a build.

Writes a model (default 4 layers x 128 experts, hidden 2048, inter 768: 4.8 GB
of BF16 experts) under build/bench_models, then, each in a child process that
samples /proc/<pid>/status:

  - the build of both caches (Marlin INT4 + CPU INT4, one pass over the
    shards) with the shards in the page cache (warm), then again after
    dropping the page cache (cold; needs root), beside the time `cat` takes
    to read the shards once from a cold page cache;
  - a warm load of both caches, and the rise of the loading process's
    anonymous memory (RssAnon) across it against the CPU cache's bytes.

Throughputs are GB/s of BF16 read (the model's expert bytes, read once).
`--quantizer mse` builds the INT4 caches with the least-squares search.
`--load-only` skips the builds (the caches must exist). `--against PKG` loads
with another build of the package too (a directory holding `talvek/` with its
module, say the build of an earlier commit), alternated with this one's, and
gives the time of each over the other's within each pair.

    .venv/bin/python bench/bench_caches.py [--layers 4] [--experts 128] [--hidden 2048] [--inter 768] [--runs 3]
                                           [--quantizer absmax|mse] [--load-only] [--against PKG]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from procstat import status_kb  # noqa: E402
from talvek_tools.models import write_model  # noqa: E402

CHILD = """
import sys, time, talvek
def anon():
    for line in open("/proc/self/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024
e = talvek.TalvekEngine()
a = anon()
t = time.time(); e.load(sys.argv[1], max_layers=int(sys.argv[2]), quantizer=sys.argv[3])
print("TIME", time.time() - t, "ANON", anon() - a, flush=True)
"""


def run_child(d, layers, quantizer, package=None, anon_rise=None):
    """One load in a child: (seconds inside load, peak RssAnon kB, peak RssFile kB). With `package`, the
    child imports talvek from that directory alone (no site packages)."""
    env = dict(os.environ, TALVEK_LOG="error")
    cmd = [sys.executable, "-c", CHILD, str(d), str(layers), quantizer]
    if package is not None:
        env["PYTHONPATH"] = str(package)
        cmd.insert(1, "-S")
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=env)
    peak_anon = peak_file = 0
    while p.poll() is None:
        peak_anon = max(peak_anon, status_kb(p.pid, "RssAnon:"))
        peak_file = max(peak_file, status_kb(p.pid, "RssFile:"))
        time.sleep(0.01)
    out = p.stdout.read()
    if p.returncode != 0:
        raise SystemExit(f"load failed ({p.returncode})")
    if anon_rise is not None:
        anon_rise.append(int(out.split("ANON")[1].split()[0]))
    return float(out.split("TIME")[1].split()[0]), peak_anon, peak_file


def read_all(files):
    for f in files:
        with open(f, "rb") as fh:
            while fh.read(1 << 24):
                pass


def drop_page_cache():
    subprocess.run(["sync"], check=True)
    try:
        pathlib.Path("/proc/sys/vm/drop_caches").write_text("3\n")
        return True
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--experts", type=int, default=128)
    ap.add_argument("--hidden", type=int, default=2048)
    ap.add_argument("--inter", type=int, default=768)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--quantizer", default="absmax", choices=("absmax", "mse"))
    ap.add_argument("--load-only", action="store_true", help="skip the builds: the caches must exist")
    ap.add_argument("--against", help="another build of the package (a directory holding talvek/)")
    args = ap.parse_args()
    d = ROOT / "build" / "bench_models" / f"caches_{args.layers}x{args.experts}x{args.hidden}x{args.inter}"
    per_expert = 3 * args.hidden * args.inter * 2
    layer_bytes = per_expert * args.experts
    bf16 = layer_bytes * args.layers
    if not (d / "config.json").exists():
        print(f"writing {bf16 / 1e9:.2f} GB of BF16 experts to {d} ...", flush=True)
        write_model(d, args.hidden, args.inter, args.experts, 8, args.layers, first_dense=0, shared=0)
    shards = sorted(d.glob("*.safetensors"))
    cache = d / ".talvek_cache"
    print(f"model: {args.layers} layers x {args.experts} experts, hidden {args.hidden}, inter {args.inter}: "
          f"{bf16 / 1e9:.2f} GB BF16 in {len(shards)} shards; INT4 quantizer {args.quantizer}")

    warm, anon, rss_file = [], [], []
    for _ in range(0 if args.load_only else args.runs):
        shutil.rmtree(cache, ignore_errors=True)
        read_all(shards)
        t, a, f = run_child(d, 1, args.quantizer)
        warm.append(t)
        anon.append(a)
        rss_file.append(f)
    if warm:
        print(f"warm build of both caches: median {statistics.median(warm):.2f}s "
              f"({bf16 / statistics.median(warm) / 1e9:.2f} GB/s of BF16), runs {', '.join(f'{t:.2f}' for t in warm)}")

    if args.load_only:
        pass
    elif drop_page_cache():
        cold, cat = [], []
        for _ in range(args.runs):
            drop_page_cache()
            t0 = time.time()
            subprocess.run(["cat", *map(str, shards)], stdout=subprocess.DEVNULL, check=True)
            cat.append(time.time() - t0)
            shutil.rmtree(cache, ignore_errors=True)
            drop_page_cache()
            t, a, f = run_child(d, 1, args.quantizer)
            cold.append(t)
            anon.append(a)
            rss_file.append(f)
        c, k = statistics.median(cold), statistics.median(cat)
        print(f"cold build of both caches: median {c:.2f}s ({bf16 / c / 1e9:.2f} GB/s), runs "
              f"{', '.join(f'{t:.2f}' for t in cold)}; cold cat of the shards: median {k:.2f}s "
              f"({bf16 / k / 1e9:.2f} GB/s) -> build / cat = {c / k:.2f}")
    else:
        print("cold build: skipped (dropping the page cache needs root)")

    files = sorted(cache.glob("*.bin"))
    cache_bytes = sum(f.stat().st_size for f in files)
    # The CPU cache the loads below read (INT4, the default; an INT8 one another benchmark built may lie beside it).
    cpu_bytes = sum(f.stat().st_size for f in cache.glob("experts_cpu_int4_*.bin"))
    loads, rises, other, ratios = [], [], [], []
    for _ in range(args.runs):
        read_all(files)
        loads.append(run_child(d, args.layers, args.quantizer, anon_rise=rises)[0])
        if args.against:
            read_all(files)
            other.append(run_child(d, args.layers, args.quantizer, package=args.against)[0])
            ratios.append(loads[-1] / other[-1])
    ld = statistics.median(loads)
    print(f"warm load of both caches ({cache_bytes / 1e9:.2f} GB, {args.layers} layers): median {ld:.2f}s = "
          f"{cache_bytes / ld / 1e9:.2f} GB/s, runs {', '.join(f'{t:.2f}' for t in loads)}")
    print(f"RssAnon rise across the load: median {statistics.median(rises) / 1e9:.3f} GB = "
          f"{statistics.median(rises) / cpu_bytes:.3f} x the CPU cache's {cpu_bytes / 1e9:.3f} GB")
    if args.against:
        print(f"warm load with {args.against}: median {statistics.median(other):.2f}s, runs "
              f"{', '.join(f'{t:.2f}' for t in other)}; this build / that one, within each pair: median "
              f"{statistics.median(ratios):.3f} [{min(ratios):.3f}, {max(ratios):.3f}]")
    if not anon:
        return
    print(f"during the builds: peak RssAnon {max(anon) / 1024:.0f} MB (bound: two layers of BF16 experts + 300 MB "
          f"= {(2 * layer_bytes) / 1e6 + 300:.0f} MB), peak RssFile {max(rss_file) / 1024:.0f} MB "
          f"(one layer of BF16 is {layer_bytes / 1e6:.0f} MB)")


if __name__ == "__main__":
    main()
