"""Talvek's decode against the peer's CPU expert layer, alternated in one run.

Both run the same shapes (4 layers x 128 experts, hidden 2048, inter 768,
top-8, one token per layer forward, random experts, layers cycled) and each
timed run is paired with the strict read-bandwidth probe of its own thread
count. Talvek runs through a model loaded from its caches
(build/py/bench/bench_layer --model); the peer is ggml's expert layer
(../shared/peers/ggml/run.sh, built once). Every round runs each row once, in
turn, so that the machine's swings fall on all of them alike; the table gives
medians over the rounds with their ranges, and the time of each Talvek row
over its peer row of the same round.

    .venv/bin/python bench/bench_peer.py [--rounds 7] [--threads 2,1] [--tokens 300] [--out FILE]

Pairs compared: Talvek INT4 with ggml q4_K and q4_0, Talvek INT8 with ggml
q8_0. --out writes the table with the processor's model line, the date and the
command into a results file (bench/results/).
"""

import argparse
import datetime
import os
import pathlib
import re
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("TALVEK_LOG", "error")

from talvek_tools.models import write_model  # noqa: E402

BENCH_LAYER = ROOT / "build" / "py" / "bench" / "bench_layer"
PEER = ROOT.parent / "shared" / "peers" / "ggml" / "run.sh"
SHAPE = dict(layers=4, experts=128, hidden=2048, inter=768, topk=8)
MODEL = ROOT / "build" / "bench_models" / "caches_4x128x2048x768"

# (label, how to run it)
TALVEK_ROWS = [("Talvek INT4", 4), ("Talvek INT8", 8)]
PEER_ROWS = [("ggml q4_K", "q4_K"), ("ggml q4_0", "q4_0"), ("ggml q8_0", "q8_0")]
PAIRS = [("Talvek INT4", "ggml q4_K"), ("Talvek INT4", "ggml q4_0"), ("Talvek INT8", "ggml q8_0")]


def run_talvek(bits, threads, tokens):
    r = subprocess.run([str(BENCH_LAYER), "--model", str(MODEL), "--bits", str(bits), "--threads", str(threads),
                        "--pairs", "1", "--tokens", str(tokens)], capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        m = re.match(r"\S+\s+\d+\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", line)
        if m and int(m.group(1)) == threads:
            return float(m.group(2)), float(m.group(4)), float(m.group(5))  # us, probe GB/s, ratio
    raise RuntimeError(f"no row in bench_layer's output:\n{r.stdout}\n{r.stderr}")


def run_peer(qtype, threads, iters):
    args = [str(PEER), "--type", qtype, "--batch", "1", "--threads", str(threads), "--pairs", "1",
            "--iters", str(iters)]
    for k, v in SHAPE.items():
        args += [f"--{k}", str(v)]
    r = subprocess.run(args, capture_output=True, text=True, check=True)
    m = re.search(r"median:\s+([\d.]+) us/token-layer\s+([\d.]+) GB/s\s+probe\s+([\d.]+) GB/s\s+ratio ([\d.]+)",
                  r.stdout)
    if not m:
        raise RuntimeError(f"no median in the peer's output:\n{r.stdout}\n{r.stderr}")
    return float(m.group(1)), float(m.group(3)), float(m.group(4))


def spread(v, fmt="{:.3f}"):
    return f"{fmt.format(statistics.median(v))} [{fmt.format(min(v))}, {fmt.format(max(v))}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", default="2,1")
    ap.add_argument("--tokens", type=int, default=300, help="Talvek token-layers per run")
    ap.add_argument("--iters", type=int, default=50, help="peer graph runs (of all layers) per run")
    ap.add_argument("--out", help="also write the table into this results file")
    args = ap.parse_args()
    if not BENCH_LAYER.exists():
        sys.exit(f"{BENCH_LAYER} is missing: build with TALVEK_BUILD_BENCH=ON (make build)")
    if not (MODEL / "config.json").exists():
        print(f"writing the benchmark model to {MODEL} (4.8 GB of BF16) ...", flush=True)
        write_model(MODEL, SHAPE["hidden"], SHAPE["inter"], SHAPE["experts"], SHAPE["topk"], SHAPE["layers"],
                    first_dense=0, shared=0)
    threads = [int(t) for t in args.threads.split(",")]
    rows = {}  # (label, threads) -> list of (us, probe, ratio) per round
    for t in threads:
        for r in range(args.rounds):
            for label, bits in TALVEK_ROWS:
                rows.setdefault((label, t), []).append(run_talvek(bits, t, args.tokens))
            for label, qtype in PEER_ROWS:
                rows.setdefault((label, t), []).append(run_peer(qtype, t, args.iters))
            print(f"threads {t}: round {r + 1}/{args.rounds} done", flush=True)

    lines = []
    for t in threads:
        lines.append(f"\n{t} thread{'s' if t > 1 else ''}, medians of {args.rounds} rounds [range]:\n")
        lines.append("| row | us per token-layer | probe GB/s | ratio to the probe |")
        lines.append("|---|---|---|---|")
        for label, _ in TALVEK_ROWS + PEER_ROWS:
            v = rows[(label, t)]
            lines.append(f"| {label} | {spread([x[0] for x in v], '{:.0f}')} | {spread([x[1] for x in v], '{:.1f}')} "
                         f"| {spread([x[2] for x in v])} |")
        lines.append("")
        lines.append("| Talvek time / peer time, same round | median [range] |")
        lines.append("|---|---|")
        for ours, theirs in PAIRS:
            q = [a[0] / b[0] for a, b in zip(rows[(ours, t)], rows[(theirs, t)])]
            lines.append(f"| {ours} / {theirs} | {spread(q)} |")
    table = "\n".join(lines)
    print(table)
    if args.out:
        model = next((line.split(":", 1)[1].strip() for line in subprocess.run(
            ["lscpu"], capture_output=True, text=True).stdout.splitlines() if line.startswith("Model name")), "?")
        cmd = "bench/bench_peer.py " + " ".join(sys.argv[1:])
        text = (f"# {model}\n\n`lscpu` model line: {model}; {os.cpu_count()} CPUs; date: "
                f"{datetime.date.today().isoformat()}; command: `{cmd}`.\n\n"
                f"Shapes: {SHAPE['layers']} layers x {SHAPE['experts']} experts, hidden {SHAPE['hidden']}, inter "
                f"{SHAPE['inter']}, top-{SHAPE['topk']}, one token per layer forward; Talvek through a model loaded "
                f"from its caches (group 128), ggml through its expert layer (run.sh). Each run is paired with the "
                f"strict read-bandwidth probe of its thread count.\n{table}\n")
        pathlib.Path(args.out).write_text(text)
        print(f"\nwritten to {args.out}")


if __name__ == "__main__":
    main()
