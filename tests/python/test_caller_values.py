"""A caller's bad values: layer indices, expert ids, sizes that overflow,
routing state and group sizes. Each is refused with ValueError before
anything runs, is queued or is written, and the engine keeps serving."""

import json
import pathlib
import re
import subprocess
import sys
import time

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


# ---- one rule for every forward entry point: layers, slots, ids, addresses


def routed(e, layers=2):
    e.set_routing_config("softmax", True, 2, 8, 128, layers)
    gate = models.bf16_bits(np.random.default_rng(4).standard_normal((8, 128)).astype(np.float32))
    for layer in range(layers):
        e.set_routing_weights(layer, gate.tobytes())


@pytest.mark.parametrize("layer", [-1, -2**63, 2**64, 2**70])
def test_layers_no_model_can_have_are_value_errors_naming_them(engine, layer):
    e = engine
    routed(e)
    x = token()
    ids, w = np.array([[0, 1]], dtype=np.int32), np.array([[0.5, 0.5]], dtype=np.float32)
    out = np.full(128, 0x1234, dtype=np.uint16)
    msg = rf"^moe_layer_idx {layer} out of range: the model has 2 MoE layers loaded$"
    calls = [
        lambda: e.moe_forward(layer, x.tobytes(), [0, 1], [0.5, 0.5]),
        lambda: e.submit_forward(layer, x.tobytes(), ids.tobytes(), w.tobytes(), 1),
        lambda: e.forward_moe_direct(layer, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 2),
        lambda: e.forward(layer, x.reshape(1, -1), ids, w),
        lambda: e.forward_moe_routed(layer, x.ctypes.data, out.ctypes.data),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=msg):
            call()
    assert (out == 0x1234).all()
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()


def test_one_slot_limit_on_every_path(engine):
    e = engine
    x = token(5)
    msg = r"exceeds the limit of 32 expert slots per token \(-1 slots included\)$"
    for k in (33, 1000, 10000):
        ids = np.full((1, k), -1, dtype=np.int32)
        ids[0, 0] = 3
        w = np.full((1, k), 0.5, dtype=np.float32)
        out = np.full(128, 0x1234, dtype=np.uint16)
        with pytest.raises(ValueError, match=rf"^len\(expert_indices\) {k} {msg}"):
            e.moe_forward(0, x.tobytes(), [int(i) for i in ids[0]], [0.5] * k)
        with pytest.raises(ValueError, match=rf"^topk {k} {msg}"):
            e.submit_forward(0, x.tobytes(), ids.tobytes(), w.tobytes(), 1)
        with pytest.raises(ValueError, match=rf"^topk {k} {msg}"):
            e.forward_moe_direct(0, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, k)
        with pytest.raises(ValueError, match=rf"^topk \(ids columns\) {k} {msg}"):
            e.forward(0, x.reshape(1, -1), ids, w)
        with pytest.raises(ValueError, match=rf"^topk {k} {msg}"):
            e.set_routing_config("softmax", True, k, 100000, 128, 2)
    with pytest.raises(ValueError, match=r"^topk 9 exceeds n_experts 8"):
        e.set_routing_config("softmax", True, 9, 8, 128, 2)
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()
    # 32 slots are fine everywhere, and every path gives the same bits.
    ids = np.full(32, -1, dtype=np.int32)
    ids[[0, 5, 31]] = [3, 6, 1]
    w = np.linspace(0.1, 0.9, 32).astype(np.float32)
    f, worker, direct = all_paths(e, 1, x, ids, w)
    assert f.any() and np.array_equal(f, worker) and np.array_equal(f, direct)
    tensor = e.forward(1, x.reshape(1, -1), ids.reshape(1, -1), w.reshape(1, -1))
    assert np.array_equal(tensor.reshape(-1), direct)
    # -1 slots in moe_forward are dropped with their weights.
    listed = e.moe_forward(1, x.tobytes(), [int(i) for i in ids], [float(v) for v in w])
    assert listed == e.moe_forward(1, x.tobytes(), [3, 6, 1], [float(w[0]), float(w[5]), float(w[31])])


@pytest.mark.parametrize("bad", [-2, -7, -2**31])
def test_negative_ids_other_than_minus_one_are_refused_everywhere(engine, bad):
    e = engine
    x = token(6)
    ids = np.array([[0, bad]], dtype=np.int32)
    w = np.array([[0.5, 0.5]], dtype=np.float32)
    out = np.full(128, 0x1234, dtype=np.uint16)
    msg = rf"^expert id {bad} \(token 0, slot 1\) is not an expert: -1 skips a slot, and no other negative id is allowed$"
    with pytest.raises(ValueError, match=msg):
        e.submit_forward(0, x.tobytes(), ids.tobytes(), w.tobytes(), 1)
    with pytest.raises(ValueError, match=msg):
        e.forward_moe_direct(0, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 2)
    assert not out.any()  # zeroed, nothing computed
    for dtype in (np.int32, np.int64):
        with pytest.raises(ValueError, match=msg):
            e.forward(0, x.reshape(1, -1), ids.astype(dtype), w)
    with pytest.raises(ValueError, match=rf"^expert id {bad} \(slot 1\) is not an expert"):
        e.moe_forward(0, x.tobytes(), [0, bad], [0.5, 0.5])
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()


def test_ids_past_64_bits_are_refused(engine):
    for bad in (2**64, -2**63 - 1, 2**100):
        with pytest.raises(ValueError, match=rf"^expert id {bad} \(slot 1\) is not an expert id$"):
            engine.moe_forward(0, token().tobytes(), [0, bad], [0.5, 0.5])


def test_null_addresses_are_refused_before_anything_is_touched(engine):
    e = engine
    routed(e)
    x = token(7)
    ids, w = np.array([[0, 1]], dtype=np.int32), np.array([[0.5, 0.5]], dtype=np.float32)
    out = np.full(128, 0x1234, dtype=np.uint16)
    args = {"activation_ptr": x.ctypes.data, "topk_ids_ptr": ids.ctypes.data, "topk_weights_ptr": w.ctypes.data,
            "output_ptr": out.ctypes.data}
    for name in args:
        bad = dict(args, **{name: 0})
        with pytest.raises(ValueError, match=rf"^{name} is 0: a null address cannot hold the call's \d+ bytes$"):
            e.forward_moe_direct(0, bad["activation_ptr"], bad["topk_ids_ptr"], bad["topk_weights_ptr"],
                                 bad["output_ptr"], 1, 2)
        assert (out == 0x1234).all()  # not even zeroed
    e.forward_moe_direct(0, 0, 0, 0, 0, 0, 2)  # no tokens: nothing is read or written
    e.forward_moe_direct(0, x.ctypes.data, 0, 0, out.ctypes.data, 1, 0)  # no slots: no ids to read
    assert not out.any()
    out[:] = 0x1234
    with pytest.raises(ValueError, match=r"^activation_ptr is 0"):
        e.forward_moe_routed(0, 0, out.ctypes.data)
    with pytest.raises(ValueError, match=r"^output_ptr is 0"):
        e.forward_moe_routed(0, x.ctypes.data, 0)
    assert (out == 0x1234).all()
    with pytest.raises(ValueError, match=r"^input_ptrs\[1\] is 0"):
        e.reduce_sum_bf16([x.ctypes.data, 0], out.ctypes.data, 128)
    with pytest.raises(ValueError, match=r"^output_ptr is 0"):
        e.reduce_sum_bf16([x.ctypes.data], 0, 128)
    assert (out == 0x1234).all()
    e.reduce_sum_bf16([0, 0], 0, 0)  # nothing to sum
    e.reduce_sum_bf16([x.ctypes.data, x.ctypes.data], out.ctypes.data, 128)
    assert out.any()


# ---- config.json values that size memory


@pytest.mark.parametrize("key,value,msg", [
    ("num_experts_per_tok", 10**9, r"num_experts_per_tok out of range: 1000000000 \(must be 1 to 32\)"),
    ("num_experts_per_tok", 2**63, r"num_experts_per_tok out of range: 9223372036854775808 \(must be 1 to 32\)"),
    ("num_experts_per_tok", 9, r"num_experts_per_tok = 9 exceeds n_routed_experts = 8: a token cannot select more "
                               r"experts than a layer has"),
    ("num_experts_per_tok", 0, r"num_experts_per_tok out of range: 0 \(must be 1 to 32\)"),
    ("n_routed_experts", 2**40, r"n_routed_experts out of range: 1099511627776 \(must be 1 to 65536\)"),
    ("moe_intermediate_size", 10**12, r"moe_intermediate_size out of range: 1000000000000 \(must be 1 to 262144\)"),
    ("num_hidden_layers", 10**9, r"num_hidden_layers out of range: 1000000000 \(must be 1 to 65536\)"),
    ("n_shared_experts", 10**9, r"n_shared_experts out of range: 1000000000 \(must be 0 to 64\)"),
    ("hidden_size", -256, r"hidden_size out of range: -256 \(must be 1 to 262144\)"),
    ("hidden_size", 1e30, r"hidden_size is not an integer: 1e\+30"),
    ("hidden_size", "256", r'hidden_size is not an integer: "256"'),
    ("hidden_size", None, r"hidden_size is not an integer: null"),
    ("hidden_size", 128.0, r"hidden_size is not an integer: 128.0"),
])
def test_config_values_are_checked_before_anything_is_allocated(tmp_path, key, value, msg):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=8, topk=2, layers=1, per_shard=48)
    cfg_path = d / "config.json"
    cfg = json.loads(cfg_path.read_text())
    cfg[key] = value
    cfg_path.write_text(json.dumps(cfg))
    e = talvek.TalvekEngine()
    start = time.time()
    with pytest.raises(ValueError, match=rf"^Failed to extract MoE config: {msg}$"):
        e.load(str(d))
    assert time.time() - start < 10
    assert not (d / ".talvek_cache").exists()  # nothing built either
    with pytest.raises(RuntimeError, match="Model not loaded"):
        e.hidden_size()


def test_missing_keys_still_say_missing(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=8, layers=1)
    cfg = json.loads((d / "config.json").read_text())
    del cfg["hidden_size"]
    (d / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(ValueError, match=r"^Failed to extract MoE config: Missing hidden_size$"):
        talvek.TalvekEngine().load(str(d))


@pytest.mark.parametrize("first,then", [(128, 256), (256, 128)])
def test_a_model_loaded_by_an_argument_during_forward_is_refused(tmp_path, first, then):
    # The arrays' protocols run Python code after forward() has checked the
    # shapes against the loaded model; a reload there must not let the new
    # model's sizes read or write past the caller's arrays.
    dirs = {h: models.random_moe(tmp_path / f"m{h}", hidden=h, inter=64, experts=4, topk=2, layers=1, seed=h)
            for h in (first, then)}
    e = talvek.TalvekEngine()
    e.load(str(dirs[first]))
    ids = np.array([[0, 1]], dtype=np.int32)

    class ReloadingIds:
        def __dlpack_device__(self):
            e.load(str(dirs[then]))
            return (1, 0)

        def __dlpack__(self, *args, **kwargs):
            return ids.__dlpack__()

    x = np.full((1, first), 0x3F80, dtype=np.uint16)
    w = np.array([[0.5, 0.5]], dtype=np.float32)
    out = np.full((1, first), 7, dtype=np.uint16)
    with pytest.raises(RuntimeError, match="^the engine loaded another model during this forward\\(\\) call$"):
        e.forward(0, x, ReloadingIds(), w, out=out)
    assert e.hidden_size() == then
    assert (out == 7).all()  # nothing written
    assert e.forward(0, np.zeros((1, then), dtype=np.uint16), ids, w).shape == (1, then)  # and it goes on
