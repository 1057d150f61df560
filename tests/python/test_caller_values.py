"""A caller's bad values: layer indices, expert ids, sizes that overflow,
routing state and group sizes. Each is refused with ValueError before
anything runs, is queued or is written, and the engine keeps serving."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import models
import talvek

U32_MAX = 2**32 - 1
I32_MAX = 2**31 - 1


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    d = models.random_moe(tmp_path_factory.mktemp("m") / "m", hidden=128, inter=64, experts=8, topk=2, layers=2,
                          shared=1)
    e = talvek.TalvekEngine()
    e.load(str(d))
    return e


def token(seed=0):
    return models.bf16_bits(np.random.default_rng(seed).standard_normal(128).astype(np.float32))


def all_paths(e, layer, x, ids, w):
    """One token through moe_forward (BF16-rounded), the worker and the direct path."""
    keep = ids >= 0
    f = models.bf16_bits(np.frombuffer(e.moe_forward(layer, x.tobytes(), [int(i) for i in ids[keep]],
                                                     [float(v) for v in w[keep]]), dtype=np.float32))
    e.submit_forward(layer, x.tobytes(), ids.tobytes(), w.tobytes(), 1)
    worker = np.frombuffer(e.sync_forward(), dtype=np.uint16)
    direct = np.zeros(128, dtype=np.uint16)
    e.forward_moe_direct(layer, x.ctypes.data, ids.ctypes.data, w.ctypes.data, direct.ctypes.data, 1, len(ids))
    return f, worker, direct


# (layer, ids per token, expected message) — the first id past the end, the
# largest i32 / u32, a bad id in the last row of a batch, a bad layer.
BAD = [
    (0, [[8, 1]], r"^expert id 8 \(token 0, slot 0\) out of range: the model has 8 experts per layer$"),
    (0, [[1, I32_MAX]], r"^expert id 2147483647 \(token 0, slot 1\) out of range: the model has 8 experts per layer$"),
    (1, [[0, 1], [2, 3], [4, 9]], r"^expert id 9 \(token 2, slot 1\) out of range"),
    (2, [[0, 1]], r"^moe_layer_idx 2 out of range: the model has 2 MoE layers loaded$"),
    (U32_MAX, [[0, 1]], r"^moe_layer_idx 4294967295 out of range"),
]


@pytest.mark.parametrize("layer,ids,msg", BAD)
def test_bad_values_raise_value_error_on_every_path_and_the_engine_goes_on(engine, layer, ids, msg):
    e = engine
    ids = np.array(ids, dtype=np.int32)
    batch, k = ids.shape
    acts = np.stack([token(t) for t in range(batch)])
    w = np.full(ids.shape, 0.5, dtype=np.float32)
    with pytest.raises(ValueError, match=msg):
        e.submit_forward(layer, acts.tobytes(), ids.tobytes(), w.tobytes(), batch)
    out = np.full((batch, 128), 0x1234, dtype=np.uint16)
    with pytest.raises(ValueError, match=msg):
        e.forward_moe_direct(layer, acts.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, batch, k)
    assert not out.any()  # zeroed first, nothing computed
    bad_rows = [t for t in range(batch) if (ids[t] >= 8).any() or layer >= 2]
    t = bad_rows[-1]
    with pytest.raises(ValueError, match=msg.replace(f"token {t}, slot", "slot").replace(r"\(token 0, slot", r"\(slot")):
        e.moe_forward(layer, acts[t].tobytes(), [int(i) for i in ids[t]], [0.5] * k)
    # Nothing was queued: the next sync has nothing to collect.
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()
    # The same engine still computes correct tokens on every path, worker included.
    x, good, gw = token(9), np.array([3, -1], dtype=np.int32), np.array([0.7, 0.3], dtype=np.float32)
    f, worker, direct = all_paths(e, 1, x, good, gw)
    assert f.any() and np.array_equal(f, worker) and np.array_equal(f, direct)


def test_largest_u32_id_through_moe_forward(engine):
    with pytest.raises(ValueError, match=r"^expert id 4294967295 \(slot 1\) out of range"):
        engine.moe_forward(0, token().tobytes(), [0, U32_MAX], [0.5, 0.5])


def test_router_checks_the_layer(engine):
    e = engine
    e.set_routing_config("softmax", True, 2, 8, 128, 3)
    gate = models.bf16_bits(np.random.default_rng(1).standard_normal((8, 128)).astype(np.float32))
    for layer in range(3):
        e.set_routing_weights(layer, gate.tobytes())
    x, out = token(), np.zeros(128, dtype=np.uint16)
    with pytest.raises(ValueError, match=r"^moe_layer_idx 2 out of range: the model has 2 MoE layers loaded$"):
        e.forward_moe_routed(2, x.ctypes.data, out.ctypes.data)
    e.forward_moe_routed(1, x.ctypes.data, out.ctypes.data)
    assert out.any()


def test_sizes_that_overflow_are_refused_before_anything_is_queued_or_written(engine):
    e = engine
    with pytest.raises(ValueError, match="cannot be represented"):
        e.submit_forward(0, b"", b"", b"", 2**63)
    out = np.full(128, 0x1234, dtype=np.uint16)
    with pytest.raises(ValueError, match="cannot be represented"):
        e.forward_moe_direct(0, 0, 0, 0, out.ctypes.data, 2**62, 2)
    with pytest.raises(ValueError, match="cannot be represented"):
        e.forward_moe_direct(0, 0, 0, 0, out.ctypes.data, 2, 2**62)
    assert (out == 0x1234).all()
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()


def test_routing_config_is_replaced_whole_or_not_at_all(engine):
    e = engine
    e.set_routing_config("softmax", True, 2, 8, 128, 2)
    gate = models.bf16_bits(np.random.default_rng(2).standard_normal((8, 128)).astype(np.float32))
    e.set_routing_weights(0, gate.tobytes())
    x = token(3)
    before = np.zeros(128, dtype=np.uint16)
    e.forward_moe_routed(0, x.ctypes.data, before.ctypes.data)
    with pytest.raises(ValueError, match="cannot be represented"):
        e.set_routing_config("softmax", True, 2, 2**62, 2**62, 2)
    with pytest.raises((MemoryError, ValueError)):
        e.set_routing_config("softmax", True, 2, 8, 128, 2**60)
    with pytest.raises((MemoryError, ValueError)):
        e.set_routing_config("softmax", True, 2, 2**60, 1, 2)
    after = np.zeros(128, dtype=np.uint16)
    e.forward_moe_routed(0, x.ctypes.data, after.ctypes.data)  # the old configuration, untouched
    assert np.array_equal(before, after)


@pytest.mark.parametrize("group_size,cpu_bits,ok", [
    (4, 4, False), (12, 4, False), (24, 4, False), (0, 4, False), (8, 8, False), (512, 8, False),
    (8192, 4, False), (16, 4, True), (32, 8, True),
])
def test_group_sizes(tmp_path, group_size, cpu_bits, ok):
    d = models.random_moe(tmp_path / "m", hidden=96 if group_size in (12, 24) else 128, inter=64, experts=4,
                          layers=1)
    e = talvek.TalvekEngine()
    if ok:
        e.load(str(d), group_size=group_size, cpu_num_bits=cpu_bits)
        assert e.group_size() == group_size
        return
    with pytest.raises(ValueError, match=f"^group_size must be a multiple of 16 below .* got {group_size}$"):
        e.load(str(d), group_size=group_size, cpu_num_bits=cpu_bits)
    assert not (d / ".talvek_cache").exists()  # nothing written


def test_readme_example_runs_against_the_demo_model(tmp_path):
    from talvek_tools.models import DEMO_MODEL, write_model

    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    code = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    assert '".demo/model"' in code
    # The demo's experts and top-k; smaller matrices keep the test quick.
    model = write_model(tmp_path / "model", **dict(DEMO_MODEL, hidden=256, inter=128, moe_layers=1))
    code = code.replace('".demo/model"', repr(str(model)))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
