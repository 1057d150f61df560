"""The `talvek` console tool: host check, ahead-of-time cache builds, the fidelity
report of a model's forms, decode benchmark of a model, and the demo run."""

import argparse
import ctypes
import os
import pathlib
import subprocess
import sys
import time

import numpy as np


def _engine(parallel=True):
    import talvek

    return talvek.TalvekEngine(parallel=parallel)


def cmd_check(args) -> int:
    import talvek

    # Printed whatever the log filter says: this command exists to show them.
    for level, text in talvek.system_check_report():
        print(f"{'WARNING: ' if level == 'warn' else ''}{text}")
    print(f"Integer kernels: {talvek.simd_level()}")
    return 0


def progress_bars():
    """A progress callback for load(): one bar per step (tqdm when installed)."""
    try:
        from tqdm import tqdm
    except ImportError:  # pragma: no cover - tqdm is in the tools extra
        tqdm = None
    bars = {}

    def report(stage, cache, layers_done, layers_total, bytes_done, bytes_total):
        key = (stage, cache)
        if tqdm is None:
            print(f"{stage} {cache}: {layers_done}/{layers_total} layers", file=sys.stderr)
            return
        bar = bars.get(key)
        if bar is None:
            bar = bars[key] = tqdm(total=bytes_total, unit="B", unit_scale=True, desc=f"{stage} {cache}",
                                   file=sys.stderr, leave=True)
        bar.update(bytes_done - bar.n)
        bar.set_postfix_str(f"{layers_done}/{layers_total} layers", refresh=False)
        if bytes_done >= bytes_total:
            bar.close()

    return report


def cmd_build_cache(args) -> int:
    e = _engine()
    t0 = time.time()
    # Caches always cover every MoE layer; loading one layer keeps this cheap.
    e.load(args.model_dir, group_size=args.group_size, max_layers=1, cpu_num_bits=args.cpu_bits,
           gpu_num_bits=args.gpu_bits, progress=progress_bars(), quantizer=args.quantizer, cache_dir=args.cache_dir)
    print(f"caches ready in {time.time() - t0:.1f}s: group size {e.group_size()}, CPU INT{e.cpu_num_bits()}, "
          f"GPU Marlin INT{e.gpu_num_bits()}, INT4 quantizer {args.quantizer}")
    cache = pathlib.Path(args.cache_dir) if args.cache_dir else pathlib.Path(args.model_dir) / ".talvek_cache"
    for p in sorted(cache.glob("*.bin")):
        print(f"  {p.name}: {p.stat().st_size / 1e9:.2f} GB")
    return 0


def decode_benchmark(e, tokens=400, pairs=5, seed=0, probe_bytes=2 << 30):
    """Decode through forward_moe_direct: one token per call, experts drawn at random per token, the
    layers cycled token by token (so the weights come from DRAM, not from a cache that holds one layer).

    Alternates the read-bandwidth probe (`talvek._ReadProbe` over `probe_bytes`, with the pool's
    thread count for a parallel engine, one thread otherwise) with runs of `tokens` token-layers, `pairs` times.
    Returns a dict of medians: us per token-layer, GB/s of expert weights read, the probe's GB/s,
    the ratio of the two (median of the per-pair ratios) and its range over the pairs.
    """
    import statistics

    import talvek
    from talvek_tools.models import cpu_expert_bytes

    rng = np.random.default_rng(seed)
    h, k, n, layers = e.hidden_size(), e.top_k(), e.num_experts(), e.num_moe_layers()
    per_expert = cpu_expert_bytes(h, e.intermediate_size(), e.group_size(), e.cpu_num_bits())
    threads = talvek._pool_threads() if e.is_parallel() else 1
    probe = talvek._ReadProbe(threads, probe_bytes)
    x = rng.integers(0x3800, 0x3F00, size=h, dtype=np.uint16)
    out = np.zeros(h, dtype=np.uint16)
    w = np.full(k, 1.0 / k, dtype=np.float32)
    px, pw, po = x.ctypes.data, w.ctypes.data, out.ctypes.data
    warm = np.arange(k, dtype=np.int32)
    for layer in range(layers):
        e.forward_moe_direct(layer, px, warm.ctypes.data, pw, po, 1, k)
    us, gbs, bw, ratio = [], [], [], []
    for _ in range(pairs):
        ids = np.stack([rng.choice(n, size=k, replace=False) for _ in range(tokens)]).astype(np.int32)
        ptrs = [row.ctypes.data for row in ids]
        b = probe.measure(3)
        t0 = time.perf_counter()
        for t in range(tokens):
            e.forward_moe_direct(t % layers, px, ptrs[t], pw, po, 1, k)
        dt = (time.perf_counter() - t0) / tokens
        g = per_expert * k / dt / 1e9
        us.append(dt * 1e6)
        gbs.append(g)
        bw.append(b)
        ratio.append(g / b)
    return {"threads": threads, "us": statistics.median(us), "gbs": statistics.median(gbs),
            "probe": statistics.median(bw), "ratio": statistics.median(ratio),
            "ratio_range": (min(ratio), max(ratio))}


def format_decode(r) -> str:
    lo, hi = r["ratio_range"]
    return (f"{r['us']:8.1f} us per token-layer, {r['gbs']:6.2f} GB/s of expert weights, "
            f"{r['ratio']:.2f} of the read bandwidth ({r['probe']:.1f} GB/s, {r['threads']} "
            f"thread{'s' if r['threads'] > 1 else ''}; "
            f"pairs {lo:.2f}-{hi:.2f})")


def cmd_bench(args) -> int:
    print(f"{'threads':>7}  decode through forward_moe_direct, {args.tokens} token-layers x {args.pairs} pairs")
    for parallel in (True, False):
        e = _engine(parallel)
        t0 = time.time()
        e.load(args.model_dir, cpu_num_bits=args.cpu_bits, cache_dir=args.cache_dir)
        if parallel:
            print(f"loaded in {time.time() - t0:.1f}s: {e.num_moe_layers()} MoE layers, {e.num_experts()} experts, "
                  f"top-{e.top_k()}, hidden {e.hidden_size()}, inter {e.intermediate_size()}, INT{e.cpu_num_bits()}")
        r = decode_benchmark(e, tokens=args.tokens, pairs=args.pairs, probe_bytes=args.probe_mb << 20)
        print(f"{r['threads']:>7}  {format_decode(r)}")
        del e
    return 0


def cmd_demo(args) -> int:
    from talvek_tools.models import DEMO_MODEL, write_model

    root = pathlib.Path(args.dir)
    model = root / "model"
    if not (model / "config.json").exists():
        print(f"writing the built-in demo model to {model} (BF16 experts, ~0.5 GB) ...")
        t0 = time.time()
        write_model(model, **DEMO_MODEL)
        print(f"  written in {time.time() - t0:.1f}s")
    import talvek

    talvek.system_check()
    fresh = not (model / ".talvek_cache").exists()
    e = talvek.TalvekEngine()
    t0 = time.time()
    e.load(str(model))
    first = time.time() - t0
    print(("cache build + load: " if fresh else "load (caches present): ") + f"{first:.2f}s")
    t0 = time.time()
    e.load(str(model))
    print(f"reload from the caches: {time.time() - t0:.2f}s")
    h, k = e.hidden_size(), e.top_k()
    print(f"model: {e.num_moe_layers()} MoE layers x {e.num_experts()} experts (+1 shared), hidden {h}, "
          f"inter {e.intermediate_size()}, top-{k}, group {e.group_size()}, CPU INT{e.cpu_num_bits()}, "
          f"Marlin INT{e.gpu_num_bits()}")

    # The same tokens through the three entry points must agree bit for bit.
    rng = np.random.default_rng(1)
    batch = 4
    acts = rng.integers(0x3800, 0x3F00, size=(batch, h), dtype=np.uint16)
    ids = np.stack([rng.choice(e.num_experts(), size=k, replace=False) for _ in range(batch)]).astype(np.int32)
    ids[1, 0] = -1  # a slot the GPU would handle
    weights = rng.uniform(0.1, 1.0, size=(batch, k)).astype(np.float32)
    for layer in range(e.num_moe_layers()):
        sync = []
        for t in range(batch):
            keep = ids[t] >= 0
            f = np.frombuffer(e.moe_forward(layer, acts[t].tobytes(), ids[t][keep].tolist(),
                                            weights[t][keep].tolist()), dtype=np.float32)
            u = f.view(np.uint32).astype(np.uint64)
            sync.append(((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16))
        e.submit_forward(layer, acts.tobytes(), ids.tobytes(), weights.tobytes(), batch)
        worker = np.frombuffer(e.sync_forward(), dtype=np.uint16).reshape(batch, h)
        direct = np.zeros((batch, h), dtype=np.uint16)
        e.forward_moe_direct(layer, acts.ctypes.data, ids.ctypes.data, weights.ctypes.data, direct.ctypes.data,
                             batch, k)
        agree = np.array_equal(np.stack(sync), worker) and np.array_equal(worker, direct)
        print(f"layer {layer}: moe_forward, submit/sync and forward_moe_direct agree bit for bit: {agree}")
        if not agree:
            return 1

    # A batch through the batched forward (each distinct expert read once) beside the same tokens one call each.
    n = 64
    acts = rng.integers(0x3800, 0x3F00, size=(n, h), dtype=np.uint16)
    ids = np.stack([rng.choice(e.num_experts(), size=k, replace=False) for _ in range(n)]).astype(np.int32)
    weights = rng.uniform(0.1, 1.0, size=(n, k)).astype(np.float32)
    batched, one_by_one = np.zeros((n, h), dtype=np.uint16), np.zeros((n, h), dtype=np.uint16)
    e.forward_moe_direct(0, acts.ctypes.data, ids.ctypes.data, weights.ctypes.data, batched.ctypes.data, n, k)
    t0 = time.perf_counter()
    e.forward_moe_direct(0, acts.ctypes.data, ids.ctypes.data, weights.ctypes.data, batched.ctypes.data, n, k)
    t_batch = time.perf_counter() - t0
    t0 = time.perf_counter()
    for t in range(n):
        e.forward_moe_direct(0, acts[t].ctypes.data, ids[t].ctypes.data, weights[t].ctypes.data,
                             one_by_one[t].ctypes.data, 1, k)
    t_loop = time.perf_counter() - t0
    same = np.array_equal(batched, one_by_one)
    print(f"{n} tokens in one call: {t_batch * 1e3:.1f} ms; one call per token: {t_loop * 1e3:.1f} ms "
          f"({t_loop / t_batch:.1f}x); same bits: {same}")
    if not same:
        return 1

    print("decode (forward_moe_direct, one token, random experts, layers cycled):")
    print("  " + format_decode(decode_benchmark(e, tokens=100, pairs=3)))

    bench = pathlib.Path(__file__).resolve().parents[2] / "build" / "py" / "bench" / "bench_layer"
    if bench.exists() and talvek.simd_level() != "scalar":
        print("in-memory layers, 128 random experts (hidden 2048, inter 768, top-8, 1.2 GB of INT4):")
        subprocess.run([str(bench), "--pairs", "3", "--tokens", "100", "--bits", "4", "--isa", talvek.simd_level()],
                       check=False)
    return 0


def cmd_fidelity(args) -> int:
    from talvek.fidelity import report

    r = report(args.model_dir, args.layers, tokens=args.tokens, seed=args.seed, group_size=args.group_size,
               gguf_path=args.gguf)
    print(r.table(), end="")
    return 0


def cmd_tune(args) -> int:
    import talvek

    quick = args.quick
    r = talvek._tune_stream(seconds=1.0 if quick else args.seconds, nbytes=(64 << 20) if quick else (1 << 30),
                            min_rounds=1 if quick else 3, tokens=20 if quick else 100)
    print(f"Stream tuning on {r['cpu']}: every run's ratio to the read-bandwidth probe of the same threads")
    print(r["table"], end="")
    path = args.out or talvek.stream_tuning()["path"]
    if not path:
        print("TALVEK_TUNE=off: nothing saved")
        return 0
    talvek._save_stream_tuning(path, r["matmul_ahead"], r["gguf_ahead"], r["amx_ahead"], r["table"])
    used = path == talvek.stream_tuning()["path"]
    print(f"{'a better row than the built-in one' if r['changed'] else 'the built-in row'} saved to {path}; "
          + ("loads use it from now on" if used else f"loads use it with TALVEK_TUNE={path}"))
    return 0


# What to do about the errors a user meets first, by a piece of their message.
_FIXES = (
    ("Failed to read config.json", "give the HuggingFace model directory, the one that holds config.json"),
    ("Cannot write the cache directory", "pass --cache-dir DIR, a directory you can write to"),
    ("Failed to open", "check that the file exists and is readable"),
    ("Failed to extract MoE config", "this config.json does not describe a supported MoE model"),
)


def _one_line_error(cmd: str, where: str | None, err: BaseException) -> str:
    """`talvek CMD: error: WHERE: MESSAGE (FIX)` on one line."""
    msg = " ".join(str(err).split()) or type(err).__name__
    fix = next((f for key, f in _FIXES if key in msg), "run again with --debug for the traceback")
    place = f"{where}: " if where and where not in msg else ""
    return f"talvek {cmd}: error: {place}{msg} ({fix})"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="talvek", description="Talvek — hybrid LLM MoE runtime tools")
    parser.add_argument("--debug", action="store_true",
                        help="on an error, print the full traceback instead of one line")
    sub = parser.add_subparsers(dest="cmd", required=True)
    model_help = "HuggingFace model directory (config.json, safetensors shards)"
    cache_help = "directory of the caches (default: MODEL_DIR/.talvek_cache), for a model directory you cannot write"

    p = sub.add_parser("check", help="host checks: governor, huge pages, memory, NUMA, CPU features")
    p.set_defaults(func=cmd_check)

    p = sub.add_parser("build-cache", help="build the CPU and Marlin caches of a model ahead of time")
    p.add_argument("model_dir", help=model_help)
    p.add_argument("--group-size", type=int, default=None,
                   help="quantization group size (default 128, adjusted to the model's dimensions)")
    p.add_argument("--cpu-bits", type=int, default=4, choices=(4, 8), help="width of the CPU experts")
    p.add_argument("--gpu-bits", type=int, default=4, choices=(4, 8), help="width of the Marlin (GPU) experts")
    p.add_argument("--cache-dir", help=cache_help)
    p.add_argument("--quantizer", default="absmax", choices=("absmax", "mse"),
                   help="INT4 rule: the group's largest magnitude sets the scale (absmax), or a least-squares "
                        "search over the whole code range (mse: about 30%% less squared error, slower to build)")
    p.set_defaults(func=cmd_build_cache)

    p = sub.add_parser("bench", help="per-layer decode latency and GB/s through forward_moe_direct")
    p.add_argument("model_dir", help=model_help)
    p.add_argument("--tokens", type=int, default=400, help="token-layers per timed run")
    p.add_argument("--pairs", type=int, default=5, help="alternations of the bandwidth probe and a timed run")
    p.add_argument("--probe-mb", type=int, default=2048, help="buffer of the read-bandwidth probe, in MiB")
    p.add_argument("--cpu-bits", type=int, default=4, choices=(4, 8), help="width of the CPU experts")
    p.add_argument("--cache-dir", help=cache_help)
    p.set_defaults(func=cmd_bench)

    p = sub.add_parser("fidelity", help="errors of every form of a model's experts against its BF16 weights")
    p.add_argument("model_dir", help=model_help)
    p.add_argument("--layers", type=int, nargs="+", help="MoE layer indices (default: first, middle, last)")
    p.add_argument("--tokens", type=int, default=256, help="random hidden states per layer")
    p.add_argument("--seed", type=int, default=0, help="seed of the random hidden states")
    p.add_argument("--group-size", type=int, default=128, help="as asked of a load (reduced the same way)")
    p.add_argument("--gguf", help="also the native form of this GGUF file and the CPU cache derived from it")
    p.set_defaults(func=cmd_fidelity)

    p = sub.add_parser("tune", help="measure the stream parameters of this machine and save them for loads")
    p.add_argument("--seconds", type=float, default=45.0, help="measuring budget")
    p.add_argument("--out", help="save here instead of TALVEK_TUNE's file or the user's cache directory")
    p.add_argument("--quick", action="store_true", help="a short run on small layers (to try the command)")
    p.set_defaults(func=cmd_tune)

    p = sub.add_parser("demo", help="write a small built-in model, load it and run tokens through every path")
    p.add_argument("--dir", default=os.environ.get("TALVEK_DEMO_DIR", ".demo"),
                   help="where the model is written (default: TALVEK_DEMO_DIR or .demo)")
    p.set_defaults(func=cmd_demo)
    return parser


def main(argv=None) -> int:
    args = build_parser().parse_args(argv)
    if args.cmd != "check":
        os.environ.setdefault("TALVEK_LOG", "warn")
    try:
        return args.func(args)
    except KeyboardInterrupt:
        print(f"talvek {args.cmd}: interrupted", file=sys.stderr)
        return 130
    except Exception as err:  # noqa: BLE001 - every failure reaches the user as one line
        if args.debug:
            raise
        where = getattr(args, "model_dir", None) or getattr(args, "dir", None)
        print(_one_line_error(args.cmd, where, err), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
