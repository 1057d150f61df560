"""The cache pipeline: one pass builds both caches with the bytes of single
builds; concurrent loaders of one model all succeed with the same weights;
builders that die or throw release their claim; progress reaches the host."""

import hashlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import models
import talvek

CACHE = ".talvek_cache"

# A loader process: loads (slowly while building, so that builds overlap),
# then prints a digest of a few tokens through the CPU experts and of the
# Marlin export, which every process must agree on.
LOADER = textwrap.dedent("""
    import hashlib, os, signal, sys, time
    import numpy as np
    import talvek
    d, mode = sys.argv[1], sys.argv[2]
    def progress(stage, cache, done, total, bytes_done, bytes_total):
        # A builder holds its locks a while (the others arrive meanwhile) and
        # may stop at its last report, after writing, before the renames.
        if stage == "build" and bytes_done == 0:
            time.sleep(1.0)
        if stage == "build" and bytes_done == bytes_total:
            if mode == "kill":
                os.kill(os.getpid(), signal.SIGKILL)
            if mode == "raise":
                raise KeyboardInterrupt("stop the build")
    e = talvek.TalvekEngine()
    try:
        e.load(d, progress=progress)
    except KeyboardInterrupt as exc:
        print("INTERRUPTED", exc, flush=True)
        sys.exit(3)
    rng = np.random.default_rng(0)
    h = hashlib.sha256()
    for layer in range(e.num_moe_layers()):
        x = rng.integers(0x3800, 0x3F00, size=e.hidden_size(), dtype=np.uint16)
        ids = np.array([[0, 3], [1, 2]], dtype=np.int32)
        w = np.array([[0.6, 0.4], [0.5, 0.5]], dtype=np.float32)
        acts = np.stack([x, x[::-1].copy()])
        out = np.zeros_like(acts)
        e.forward_moe_direct(layer, acts.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 2, 2)
        h.update(out.tobytes())
        h.update(e.get_expert_w13_packed(layer, 0, 2))
    print("DIGEST", h.hexdigest(), flush=True)
""")


def spawn(d, mode="plain"):
    env = dict(os.environ, TALVEK_LOG="debug")
    return subprocess.Popen([sys.executable, "-c", LOADER, str(d), mode], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def digest_of(out):
    return [line.split()[1] for line in out.splitlines() if line.startswith("DIGEST")][0]


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return models.random_moe(tmp_path_factory.mktemp("pipe") / "m", hidden=256, inter=128, experts=4, layers=4,
                             shared=1, per_shard=12)


@pytest.fixture(scope="module")
def reference(model, tmp_path_factory):
    """The digest of a clean single-process load of a copy of the model."""
    clean = tmp_path_factory.mktemp("clean") / "m"
    shutil.copytree(model, clean, ignore=shutil.ignore_patterns(CACHE))
    p = spawn(clean)
    out, err = p.communicate(timeout=300)
    assert p.returncode == 0, err
    return digest_of(out), clean


def cache_bytes(d):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted((pathlib.Path(d) / CACHE).glob("*.bin"))}


def run_staggered(d, n=4, gap=0.25, modes=None):
    procs = []
    for i in range(n):
        procs.append(spawn(d, (modes or {}).get(i, "plain")))
        time.sleep(gap)
    return [(p, *p.communicate(timeout=300)) for p in procs]


@pytest.mark.parametrize("missing", ["both", "cpu"])
def test_staggered_loaders_all_succeed_with_the_same_weights(model, reference, missing):
    want, clean = reference
    cache = pathlib.Path(model) / CACHE
    if missing == "both":
        shutil.rmtree(cache, ignore_errors=True)
    else:
        shutil.rmtree(cache, ignore_errors=True)
        shutil.copytree(pathlib.Path(clean) / CACHE, cache)
        (cache / "experts_cpu_int4_g128.bin").unlink()
    results = run_staggered(model)
    for p, out, err in results:
        assert p.returncode == 0, err
        assert digest_of(out) == want
    logs = "".join(err for _, _, err in results)
    assert logs.count("Streaming build CPU INT4 cache") == 1  # one builder, the others waited
    assert "cache, waiting... Lock:" in logs
    assert logs.count("Streaming build MARLIN cache") == (1 if missing == "both" else 0)
    assert sorted(p.name for p in cache.iterdir()) == ["experts_cpu_int4_g128.bin", "experts_cpu_int4_g128.bin.check",
                                                       "experts_marlin_g128.bin", "experts_marlin_g128.bin.check"]
    assert cache_bytes(model) == cache_bytes(clean)


@pytest.mark.parametrize("mode", ["kill", "raise"])
def test_a_builder_that_dies_or_throws_never_blocks_the_others(model, reference, mode):
    want, _ = reference
    cache = pathlib.Path(model) / CACHE
    shutil.rmtree(cache, ignore_errors=True)
    # The first process builds and stops when everything is written but not
    # yet renamed into place; three more started behind it must all end with
    # correct weights.
    start = time.time()
    results = run_staggered(model, modes={0: mode})
    first, out0, err0 = results[0]
    if mode == "kill":
        assert first.returncode == -signal.SIGKILL
    else:
        assert first.returncode == 3 and "INTERRUPTED stop the build" in out0, err0
        assert "Releasing Marlin cache build lock" in err0
    for p, out, err in results[1:]:
        assert p.returncode == 0, err
        assert digest_of(out) == want
    logs = "".join(err for _, _, err in results[1:])
    if mode == "kill":
        # Its lock is stale at once (its flock went with it), whether or not
        # its process id is still visible (not yet reaped).
        assert any(t in logs for t in ("died during build, cleaning up and retrying...", "is dead), cleaning up...",
                                       "is not its builder), cleaning up..."))
    else:
        assert "build by another process failed — building it here" in logs
    assert time.time() - start < 120
    assert sorted(p.name for p in cache.iterdir()) == ["experts_cpu_int4_g128.bin", "experts_cpu_int4_g128.bin.check",
                                                       "experts_marlin_g128.bin", "experts_marlin_g128.bin.check"]


@pytest.mark.parametrize("cpu_bits,gpu_bits", [(4, 4), (8, 4), (4, 8)])
def test_one_pass_writes_the_bytes_of_single_builds(random_dir, cpu_bits, gpu_bits, capfd):
    d = random_dir(hidden=128, inter=64, experts=4, layers=3, shared=1, first_dense=1)
    talvek.TalvekEngine().load(str(d), cpu_num_bits=cpu_bits, gpu_num_bits=gpu_bits)
    err = capfd.readouterr().err
    assert err.count("Opening") == 1 and "No CPU INT" not in err  # one pass over the shards
    both = cache_bytes(d)
    assert len(both) == 2
    for name in both:
        (pathlib.Path(d) / CACHE / name).unlink()
        talvek.TalvekEngine().load(str(d), cpu_num_bits=cpu_bits, gpu_num_bits=gpu_bits)  # rebuilt alone
        err = capfd.readouterr().err
        assert err.count("Streaming build") == 1
        assert cache_bytes(d) == both


def test_progress_reports_builds_and_loads_and_its_exception_stops_the_load(random_dir):
    d = random_dir(hidden=128, inter=64, experts=4, layers=3)
    events = []
    e = talvek.TalvekEngine()
    e.load(str(d), progress=lambda *a: events.append(a))
    # A build hands its layers to the load: nothing is read back.
    assert {(s, c) for s, c, *_ in events} == {("build", "cpu+marlin")}
    events.clear()
    e.load(str(d), progress=lambda *a: events.append(a))
    # The Marlin cache is not read at load (the exports read it): only the CPU experts report.
    assert {(s, c) for s, c, *_ in events} == {("load", "cpu")}
    for s, c, done, total, b, btotal in events:
        assert 0 <= done <= total == 3 and 0 <= b <= btotal
    assert events[-1][4] == events[-1][5]  # the last report of a step always arrives

    class Stop(Exception):
        pass

    def stop(stage, *_):
        if stage == "load":
            raise Stop("enough")

    before = e.num_moe_layers()
    with pytest.raises(Stop, match="enough"):
        e.load(str(d), max_layers=1, progress=stop)
    assert e.num_moe_layers() == before  # the engine keeps serving its model
    with pytest.raises(TypeError):
        e.load(str(d), progress=5)


def test_a_load_right_after_a_build_equals_a_load_from_the_files(random_dir):
    d = random_dir(hidden=128, inter=64, experts=4, layers=3, shared=1, first_dense=1)
    built = talvek.TalvekEngine()
    built.load(str(d), start_layer=1, max_layers=2)  # builds, keeps layers 1-2 in memory
    loaded = talvek.TalvekEngine()
    loaded.load(str(d), start_layer=1, max_layers=2)  # reads them from the files
    x = models.bf16_bits(np.random.default_rng(5).standard_normal(128).astype(np.float32))
    for layer in range(2):
        a = built.moe_forward(layer, x.tobytes(), [0, 3], [0.5, 0.5])
        b = loaded.moe_forward(layer, x.tobytes(), [0, 3], [0.5, 0.5])
        assert a == b
        assert built.get_experts_all_batch(layer, [0, 1, 2, 3]) == loaded.get_experts_all_batch(layer, [0, 1, 2, 3])
        assert built.get_shared_expert_weights(layer) == loaded.get_shared_expert_weights(layer)
