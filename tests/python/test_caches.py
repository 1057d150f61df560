"""Both cache files end to end: build, reuse, invalidation, partial loads, the
checkpoint encodings, and the cross-process build lock."""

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


def cache_files(d):
    """Every file of the cache directory: each cache beside its sidecar (.bin.check)."""
    return sorted(p.name for p in (pathlib.Path(d) / CACHE).glob("*")) if (pathlib.Path(d) / CACHE).exists() else []


def mtimes(d):
    return {p.name: p.stat().st_mtime_ns for p in (pathlib.Path(d) / CACHE).glob("*.bin")}


def load(d, capfd=None, **kw):
    e = talvek.TalvekEngine()
    e.load(str(d), **kw)
    return e


def forward(e, layer, x, ids, w):
    return np.frombuffer(e.moe_forward(layer, models.bf16_bits(x).tobytes(), ids, w), dtype=np.float32)


LOADER = textwrap.dedent("""
    import sys, talvek
    e = talvek.TalvekEngine()
    e.load(sys.argv[1], **eval(sys.argv[2]) if len(sys.argv) > 2 else {})
    print("LOADED", e.group_size(), e.is_marlin_format(), e.has_unified(), flush=True)
""")


def spawn_loader(d, kwargs="{}"):
    env = dict(os.environ, TALVEK_LOG="debug")
    return subprocess.Popen([sys.executable, "-c", LOADER, str(d), kwargs], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def test_build_reuse_and_invalidation(random_dir, capfd):
    d = random_dir(hidden=128, inter=64, experts=4, layers=2, shared=1, scaling=2.0)
    e = load(d)
    err = capfd.readouterr().err
    assert "No Marlin INT4 cache found, building from safetensors..." in err
    # Both caches come from one pass over the shards.
    assert "Streaming build MARLIN cache (INT4)" in err and "Streaming build CPU INT4 cache" in err
    assert err.count("Opening 2/2 safetensors shards") == 1
    assert "No CPU INT4 cache found" not in err
    assert "Dual cache loaded in" in err and "GPU=Marlin CPU=INT4, gs=64" in err
    assert cache_files(d) == ["experts_cpu_int4_g64.bin", "experts_cpu_int4_g64.bin.check",
                              "experts_marlin_g64.bin", "experts_marlin_g64.bin.check"]
    x = np.random.default_rng(0).standard_normal(128).astype(np.float32)
    ref = forward(e, 1, x, [0, 3], [0.7, 0.3])
    first = mtimes(d)

    # Second load: nothing is built.
    e2 = load(d)
    err = capfd.readouterr().err
    assert "building from safetensors" not in err
    assert mtimes(d) == first
    assert np.array_equal(forward(e2, 1, x, [0, 3], [0.7, 0.3]), ref)

    # Deleting the CPU cache rebuilds only that one.
    (pathlib.Path(d) / CACHE / "experts_cpu_int4_g64.bin").unlink()
    load(d)
    err = capfd.readouterr().err
    assert "No CPU INT4 cache found" in err and "No Marlin" not in err
    assert mtimes(d)["experts_marlin_g64.bin"] == first["experts_marlin_g64.bin"]

    # A cache one byte short is rejected by its size check and rebuilt.
    cpu = pathlib.Path(d) / CACHE / "experts_cpu_int4_g64.bin"
    size = cpu.stat().st_size
    with open(cpu, "r+b") as f:
        f.truncate(size - 1)
    e3 = load(d)
    err = capfd.readouterr().err
    assert f"CPU cache invalid: CPU cache size mismatch: expected {size} bytes, got {size - 1}" in err
    assert cpu.stat().st_size == size
    assert np.array_equal(forward(e3, 1, x, [0, 3], [0.7, 0.3]), ref)

    # One more byte in config.json changes the hash: both caches are rebuilt.
    cfg = pathlib.Path(d) / "config.json"
    cfg.write_text(cfg.read_text() + "\n")
    load(d)
    err = capfd.readouterr().err
    assert "Marlin cache invalid (gs=128)" not in err  # the hint is 128; g64 is a later candidate
    assert "No Marlin INT4 cache found" in err
    assert "CPU cache invalid: Config hash mismatch in CPU cache" in err
    assert all(mtimes(d)[k] != first[k] for k in first)


def test_partial_loads_match_full_loads(random_dir, capfd):
    d = random_dir(hidden=128, inter=64, experts=4, layers=4, first_dense=1, shared=1)
    full = load(d)
    part = load(d, start_layer=1, max_layers=2)
    err = capfd.readouterr().err
    assert "Partial load: MoE layers [1..3), 2/4 total" in err
    assert "Loading CPU INT4 cache (partial): layers [1-3), 2 of 4" in err
    assert part.num_moe_layers() == 2
    rest = load(d, start_layer=3, max_layers=10)
    assert rest.num_moe_layers() == 1
    x = np.random.default_rng(1).standard_normal(128).astype(np.float32)
    for i in range(2):
        assert np.array_equal(forward(part, i, x, [1, 2], [0.5, 0.5]), forward(full, i + 1, x, [1, 2], [0.5, 0.5]))
    assert np.array_equal(forward(rest, 0, x, [3], [1.0]), forward(full, 3, x, [3], [1.0]))
    # Marlin weights are sliced the same way.
    assert part.get_expert_w2_scales(0) == full.get_expert_w2_scales(1)
    with pytest.raises(RuntimeError, match="start_layer=4 >= total MoE layers=4"):
        load(d, start_layer=4)


def test_group_size_follows_the_model_dimensions(random_dir, capfd):
    d = random_dir(hidden=192, inter=192, experts=2, layers=1)
    e = load(d)
    err = capfd.readouterr().err
    assert "CPU cache: adjusted group_size 128 → 64 (model dimensions not divisible)" in err
    assert "Adjusted group_size 128 → 64 (model dimensions not divisible by 128)" in err
    assert "Renamed Marlin cache to" in err
    assert e.group_size() == 64
    assert cache_files(d) == ["experts_cpu_int4_g64.bin", "experts_cpu_int4_g64.bin.check",
                              "experts_marlin_g64.bin", "experts_marlin_g64.bin.check"]
    # hidden == inter and not a multiple of 256: w2 is padded to hidden + 64
    assert e.marlin_w2_padded_n() == 256
    assert len(e.get_expert_w2_scales(0, 0, 1)) == 2 * (192 // 64) * 256
    # Reload finds the g64 Marlin cache under its fourth candidate, then the CPU one.
    e2 = load(d)
    err = capfd.readouterr().err
    assert "building" not in err and e2.group_size() == 64
    e8 = load(d, group_size=32)
    assert e8.group_size() == 64  # an existing Marlin cache at 64 wins over building at 32


def test_2880_wide_model_builds_at_group_size_64(random_dir, capfd):
    d = random_dir(hidden=2880, inter=2880, experts=1, topk=1, layers=1, scale=0.02)
    e = load(d)
    err = capfd.readouterr().err
    assert "CPU cache: adjusted group_size 128 → 64 (model dimensions not divisible)" in err
    assert e.group_size() == 64
    assert e.marlin_w2_padded_n() == 2944
    assert len(e.get_expert_w2_scales(0)) == 2 * (2880 // 64) * 2944
    assert len(e.get_expert_w2_packed(0)) == 4 * (2880 // 8) * 2944


def test_int8_caches_and_marlin_names(random_dir):
    d = random_dir(hidden=128, inter=64, experts=4, layers=1)
    e = load(d, cpu_num_bits=8, gpu_num_bits=8)
    assert cache_files(d) == ["experts_cpu_int8_g64.bin", "experts_cpu_int8_g64.bin.check",
                              "experts_marlin_8b_g64.bin", "experts_marlin_8b_g64.bin.check"]
    assert e.cpu_num_bits() == 8 and e.gpu_num_bits() == 8
    assert len(e.get_expert_w13_packed(0, 0, 1)) == 4 * (128 // 4) * 2 * 64


def test_shape_mismatch_fails_before_writing(random_dir):
    d = random_dir(hidden=128, inter=64, experts=2, layers=1)
    cfg = pathlib.Path(d) / "config.json"
    cfg.write_text(cfg.read_text().replace('"moe_intermediate_size": 64', '"moe_intermediate_size": 32'))
    with pytest.raises(RuntimeError, match=r"has shape \[64, 128\], config.json implies \[32, 128\]"):
        load(d)
    assert not list((pathlib.Path(d) / CACHE).glob("*.bin"))


def test_dense_layers_beyond_layer_count_are_rejected(random_dir):
    # Two values of config.json that contradict each other: the caller's file.
    d = random_dir(experts=2, layers=1, extra_config={"first_k_dense_replace": 5})
    with pytest.raises(ValueError, match="^Failed to extract MoE config: first_k_dense_replace=5 exceeds num_hidden_layers=1$"):
        load(d)
    assert not (pathlib.Path(d) / CACHE).exists()


def test_prequantized_checkpoint(tmp_path, capfd):
    d, truth = models.prequant_moe(tmp_path / "pq", group=32)
    e = load(d, group_size=128)
    err = capfd.readouterr().err
    assert "Detected pre-quantized group_size=32 for cache path" in err
    assert "Pre-quantized model has group_size=32, overriding requested 128" in err
    assert e.group_size() == 32
    # The CPU experts hold the checkpoint's codes and scales exactly: the
    # output equals the dequantized product up to the activation's 16-bit
    # quantization.
    rng = np.random.default_rng(2)
    x = models.bf16_to_f32(models.bf16_bits(rng.standard_normal(128).astype(np.float32)))

    def deq(l, ex, proj):
        q, s = truth[(l, ex, proj)]
        return q * np.repeat(models.bf16_to_f32(s), 32, axis=1)

    g, u, dn = (deq(1, 2, p) for p in ("gate_proj", "up_proj", "down_proj"))
    a, b = g @ x, u @ x
    want = dn @ (a / (1 + np.exp(-a)) * b)
    got = forward(e, 1, x, [2], [1.0])
    assert np.linalg.norm(got - want) / np.linalg.norm(want) < 2e-3
    with pytest.raises(RuntimeError, match="CPU INT8 cache not supported for pre-quantized INT4 models"):
        load(d, cpu_num_bits=8)


def test_prequantized_shape_errors_name_the_first_expert(tmp_path):
    # Experts are read on the pool: each failure must land in its own
    # expert's slot, so the report names the first wrong expert.
    d, _ = models.prequant_moe(tmp_path / "pq", experts=8, layers=1, transposed_up={(0, 5), (0, 6), (0, 7)})
    with pytest.raises(RuntimeError, match=r"Pre-quantized model\.layers\.0\.mlp\.experts\.5\.up_proj has shape "
                                           r"\[128, 64\], config\.json implies \[64, 128\]"):
        load(d)


def test_mxfp4_checkpoint_with_biases(tmp_path, capfd):
    d, t = models.mxfp4_moe(tmp_path / "mx", swiglu_limit=7.0)
    e = load(d, cpu_num_bits=8)
    err = capfd.readouterr().err
    assert "MXFP4 model: using group_size=64 (hidden=128, intermediate=64)" in err
    assert "Detected MXFP4 experts — will dequant to BF16 then quantize to CPU INT8" in err
    assert "Attached expert biases for 2 MoE layers" in err
    assert e.group_size() == 64
    # Independent decode of expert 1 of layer 1, with its biases.
    stem = "model.layers.1.mlp.experts"
    gate_up = models.mxfp4_decode(t[f"{stem}.gate_up_proj_blocks"][1], t[f"{stem}.gate_up_proj_scales"][1])
    down = models.mxfp4_decode(t[f"{stem}.down_proj_blocks"][1], t[f"{stem}.down_proj_scales"][1])
    gu_bias = t[f"{stem}.gate_up_proj_bias"][1].view(np.uint16)
    d_bias = models.bf16_to_f32(t[f"{stem}.down_proj_bias"][1].view(np.uint16))
    gb, ub = models.bf16_to_f32(gu_bias[0::2]), models.bf16_to_f32(gu_bias[1::2])
    x = models.bf16_to_f32(models.bf16_bits(np.random.default_rng(3).standard_normal(128).astype(np.float32) * 0.1))
    gate = gate_up[0::2] @ x + gb
    up = gate_up[1::2] @ x + ub
    g = np.minimum(gate, 7.0)
    uu = np.clip(up, -7.0, 7.0)
    h = g / (1 + np.exp(-1.702 * g)) * (uu + 1)
    want = down @ h + d_bias
    got = forward(e, 1, x, [1], [1.0])
    assert np.linalg.norm(got - want) / np.linalg.norm(want) < 0.03


HOLDER = textwrap.dedent("""
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1], os.O_CREAT | os.O_RDWR, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, str(os.getpid()).encode())
    print("HELD", flush=True)
    time.sleep(120)
""")


def test_lock_held_by_a_live_process_waits_for_the_file(random_dir, tmp_path):
    d = random_dir(hidden=128, inter=64, experts=2, layers=1)
    cache = pathlib.Path(d) / CACHE
    cache.mkdir()
    # A builder as another tool would be one: the lock file with its PID, and
    # the flock held on it for as long as it builds.
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(cache / "experts_marlin_g128.bin.lock")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "HELD"
        waiter = spawn_loader(d)
        time.sleep(1.0)
        # Build the same cache elsewhere (same config.json, same hash) and put
        # it in place the way a builder would: by rename.
        other = tmp_path / "other"
        shutil.copytree(d, other, ignore=shutil.ignore_patterns(CACHE))
        load(other)
        os.rename(other / CACHE / "experts_marlin_g64.bin", cache / "experts_marlin_g64.bin")
        out, err = waiter.communicate(timeout=60)
        assert waiter.returncode == 0, err
        assert f"Another process (PID {holder.pid}) is building Marlin INT4 cache, waiting..." in err
        assert "Marlin cache ready after" in err and "(gs=64)" in err
        assert "Streaming build MARLIN" not in err
        assert out.startswith("LOADED 64 True True"), err
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("who", ["pid 1", "a live unrelated process"])
def test_unheld_lock_naming_a_live_process_is_stale(random_dir, who):
    # A builder killed inside a PID namespace leaves "1"; one whose PID was
    # reused after a crash names an unrelated live process. Nobody holds the
    # flock on either: the lock is cleaned up and the cache built at once.
    d = random_dir(hidden=128, inter=64, experts=2, layers=1)
    cache = pathlib.Path(d) / CACHE
    cache.mkdir()
    other = subprocess.Popen(["sleep", "120"])
    try:
        pid = 1 if who == "pid 1" else other.pid
        (cache / "experts_marlin_g128.bin.lock").write_text(str(pid))
        (cache / "experts_marlin_g128.bin.tmp").write_bytes(b"half written")
        start = time.time()
        p = spawn_loader(d)
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        assert (f"Stale Marlin cache lock detected (nobody holds it; PID {pid} is not its builder), cleaning up..."
                in err)
        assert "is building" not in err
        assert time.time() - start < 30  # no waiting round, let alone two hours
        assert out.startswith("LOADED 64 True True")
        assert cache_files(d) == ["experts_cpu_int4_g64.bin", "experts_cpu_int4_g64.bin.check",
                                  "experts_marlin_g64.bin", "experts_marlin_g64.bin.check"]
    finally:
        other.kill()
        other.wait()


def test_stale_lock_is_cleaned_up_and_rebuilt_at_once(random_dir):
    d = random_dir(hidden=128, inter=64, experts=2, layers=1)
    cache = pathlib.Path(d) / CACHE
    cache.mkdir()
    dead = subprocess.Popen(["true"])
    dead.wait()
    (cache / "experts_marlin_g128.bin.lock").write_text(f"  {dead.pid}\n")
    (cache / "experts_marlin_g128.bin.tmp").write_bytes(b"half written")
    start = time.time()
    p = spawn_loader(d)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert f"Stale Marlin cache lock detected (PID {dead.pid} is dead), cleaning up..." in err
    assert time.time() - start < 5  # no polling round
    assert cache_files(d) == ["experts_cpu_int4_g64.bin", "experts_cpu_int4_g64.bin.check",
                              "experts_marlin_g64.bin", "experts_marlin_g64.bin.check"]


def test_unheld_lock_with_garbage_text_is_stale_too(random_dir):
    d = random_dir(hidden=128, inter=64, experts=2, layers=1)
    cache = pathlib.Path(d) / CACHE
    cache.mkdir()
    (cache / "experts_marlin_g128.bin.lock").write_text("not-a-pid")
    p = spawn_loader(d)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert "Stale Marlin cache lock detected (nobody holds it; 'not-a-pid' is not a process id), cleaning up..." in err
    assert out.startswith("LOADED 64 True True")


def test_holder_that_leaves_without_a_file_is_built_after(random_dir):
    d = random_dir(hidden=128, inter=64, experts=2, layers=1)
    cache = pathlib.Path(d) / CACHE
    cache.mkdir()
    lock = cache / "experts_marlin_g128.bin.lock"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "HELD"
        p = spawn_loader(d)
        time.sleep(1.0)
        assert p.poll() is None  # held: it waits
        lock.unlink()  # the holder gives up as a builder does: the file goes first
    finally:
        holder.kill()
        holder.wait()
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert f"Another process (PID {holder.pid}) is building Marlin INT4 cache, waiting..." in err
    assert "Marlin cache build by another process failed — building it here" in err
    assert out.startswith("LOADED 64 True True")


@pytest.fixture(scope="module")
def big_dir(tmp_path_factory):
    """Large enough (~200 MB of BF16 experts) that a build takes a noticeable time."""
    return models.random_moe(tmp_path_factory.mktemp("big") / "m", hidden=1024, inter=512, experts=16, layers=4,
                             per_shard=48)


def test_two_processes_build_once(big_dir):
    shutil.rmtree(pathlib.Path(big_dir) / CACHE, ignore_errors=True)
    a = spawn_loader(big_dir)
    b = spawn_loader(big_dir)
    (oa, ea), (ob, eb) = a.communicate(timeout=300), b.communicate(timeout=300)
    assert a.returncode == 0 and b.returncode == 0, ea + eb
    assert (ea + eb).count("Streaming build MARLIN cache") == 1
    assert oa.split()[:2] == ob.split()[:2] == ["LOADED", "128"]


def test_killed_build_leaves_nothing_under_the_final_name(big_dir):
    cache = pathlib.Path(big_dir) / CACHE
    shutil.rmtree(cache, ignore_errors=True)
    p = spawn_loader(big_dir)
    tmp = cache / "experts_marlin_g128.bin.tmp"
    deadline = time.time() + 120
    while not tmp.exists() and time.time() < deadline:
        time.sleep(0.005)
    p.send_signal(signal.SIGKILL)
    p.communicate()
    assert tmp.exists() or not (cache / "experts_marlin_g128.bin").exists()
    assert not (cache / "experts_marlin_g128.bin").exists()
    assert (cache / "experts_marlin_g128.bin.lock").exists()
    # The next load meets the dead holder's lock, cleans up and builds a valid cache.
    q = spawn_loader(big_dir)
    out, err = q.communicate(timeout=300)
    assert q.returncode == 0, err
    assert "is dead), cleaning up" in err
    assert out.startswith("LOADED 128 True True")
    assert "invalid" not in err


@pytest.mark.parametrize("cut", ["shard_during_build", "gguf_during_native_load"])
def test_a_file_cut_short_under_a_load_gives_an_error_not_a_crash(tmp_path, cut):
    """A file rewritten by another tool while it is being read would make a read of its mapping a fatal
    SIGBUS: the load fails with an error naming the file, leaves no temporary or lock file, and the engine
    serves on."""
    import gguf
    import gguf_models

    if cut == "shard_during_build":
        d = models.random_moe(tmp_path / "m", hidden=256, inter=128, experts=8, layers=4, per_shard=12)
        victim = sorted(d.glob("*.safetensors"))[-1]  # the last layers' experts, read after the first report
        kwargs = {}
    else:
        victim = tmp_path / "m.gguf"
        d, _ = gguf_models.moe_model(tmp_path / "m", victim, hidden=256, inter=256, experts=8, layers=4,
                                     gate_type=gguf.GGMLQuantizationType.Q8_0, down_type=gguf.GGMLQuantizationType.Q8_0)
        talvek.TalvekEngine().load(str(d))  # the Marlin cache first: the native load reads the GGUF file alone
        kwargs = {"gguf_path": str(victim), "gguf_native": True}
    done = []

    def progress(*_):
        if not done:
            os.truncate(victim, victim.stat().st_size // 8)
            done.append(1)

    e = talvek.TalvekEngine()
    with pytest.raises(RuntimeError, match="was cut short while it was being read") as err:
        e.load(str(d), progress=progress, **kwargs)
    assert str(victim) in str(err.value)
    cache = d / ".talvek_cache"
    assert not list(cache.glob("*.tmp")) and not list(cache.glob("*.lock"))
