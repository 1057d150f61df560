"""Load options for CPU-only use and read-only model directories: marlin=False, cache_dir=, and
path-like arguments."""

import os
import pathlib

import numpy as np
import pytest

import models
import talvek
import talvek.transformers as tt

CACHE = ".talvek_cache"


def names(d):
    return sorted(p.name for p in pathlib.Path(d).iterdir()) if pathlib.Path(d).exists() else []


def one_token(e):
    x = models.bf16_bits(np.random.default_rng(1).standard_normal(e.hidden_size()).astype(np.float32))
    return np.frombuffer(e.moe_forward(0, x.tobytes(), [0, 1], [0.5, 0.5]), dtype=np.float32)


def test_without_marlin_no_marlin_cache_and_exports_say_why(random_dir):
    d = random_dir(hidden=128, inter=64, experts=4, layers=2)
    e = talvek.TalvekEngine()
    e.load(d, marlin=False)
    assert not any("marlin" in n for n in names(d / CACHE)), names(d / CACHE)
    assert any(n.startswith("experts_cpu_int4") for n in names(d / CACHE))
    assert not e.is_marlin_format()
    # Loaded again CPU-only, the CPU cache is found under the group size its build chose.
    stamps = {p.name: p.stat().st_mtime_ns for p in (d / CACHE).iterdir()}
    talvek.TalvekEngine().load(d, marlin=False)
    assert {p.name: p.stat().st_mtime_ns for p in (d / CACHE).iterdir()} == stamps
    msg = r"^The Marlin experts were not loaded: the model was loaded with marlin=False"
    for call in (lambda: e.get_expert_w13_packed(0, 0), lambda: e.get_experts_all_batch(0, [0]),
                 lambda: e.write_experts_all_into(0, bytearray(1), bytearray(1), bytearray(1), bytearray(1)),
                 lambda: e.get_shared_expert_weights(0)):
        with pytest.raises(RuntimeError, match=msg):
            call()
    # The CPU experts are the ones a load with Marlin gives.
    full = talvek.TalvekEngine()
    full.load(d)
    assert full.is_marlin_format()
    assert np.array_equal(one_token(e), one_token(full))


def test_cache_dir_keeps_the_model_directory_untouched(random_dir, tmp_path):
    d = random_dir(hidden=128, inter=64, experts=4, layers=2)
    before = names(d)
    caches = tmp_path / "elsewhere"
    e = talvek.TalvekEngine()
    e.load(d, cache_dir=caches)
    assert names(d) == before
    assert any(n.startswith("experts_cpu_int4") for n in names(caches))
    assert any(n.startswith("experts_marlin") for n in names(caches))
    # A second load finds them there (nothing rebuilt).
    stamps = {p.name: p.stat().st_mtime_ns for p in caches.iterdir()}
    again = talvek.TalvekEngine()
    again.load(str(d), cache_dir=str(caches))
    assert {p.name: p.stat().st_mtime_ns for p in caches.iterdir()} == stamps
    assert np.array_equal(one_token(e), one_token(again))


def test_unwritable_cache_directory_names_the_option(random_dir):
    d = random_dir(hidden=128, inter=64, experts=4, layers=1)
    # What a read-only directory does to any user, root included: the cache directory cannot be made.
    (d / CACHE).write_text("not a directory")
    with pytest.raises(RuntimeError, match=rf"Cannot write the cache directory {d / CACHE}: .*Pass "
                                           r"load\(\.\.\., cache_dir=\.\.\.\) a directory you can write to"):
        talvek.TalvekEngine().load(d)


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes to any directory")
def test_read_only_model_directory_names_the_option(random_dir, tmp_path):
    d = random_dir(hidden=128, inter=64, experts=4, layers=1)
    d.chmod(0o555)
    try:
        with pytest.raises(RuntimeError, match=r"cache_dir="):
            talvek.TalvekEngine().load(d)
        talvek.TalvekEngine().load(d, cache_dir=tmp_path / "c")
    finally:
        d.chmod(0o755)


def test_path_arguments(random_dir):
    d = random_dir(hidden=128, inter=64, experts=4, layers=1)
    e = talvek.TalvekEngine()
    e.load(pathlib.Path(d), cache_dir=pathlib.Path(d) / "c")
    assert e.num_moe_layers() == 1
    with pytest.raises(TypeError):
        e.load(1)


def test_cpu_only_offload_writes_no_marlin_cache(tmp_path):
    import torch
    import transformers

    d = models.transformers_moe("qwen3_moe", tmp_path / "qwen3")
    model = transformers.AutoModelForCausalLM.from_pretrained(d, dtype=torch.bfloat16)
    engine = tt.offload_experts(model, d)
    assert not engine.is_marlin_format()
    assert names(d / CACHE) and not any("marlin" in n for n in names(d / CACHE)), names(d / CACHE)
    with torch.no_grad():
        model(torch.randint(0, 256, (1, 8)))
