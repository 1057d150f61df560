"""Engine load and the forward entry points against the transformers MoE blocks."""

import gc
import os
import pathlib

import numpy as np
import pytest
import torch

import models
import talvek


def worker_threads():
    n = 0
    for t in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (t / "comm").read_text().strip() == "talvek-moe-work":
                n += 1
        except OSError:
            pass
    return n


def bf16_round(x):
    return models.bf16_to_f32(models.bf16_bits(x))


def rel_err(a, b):
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


def route(mlp, x, kind):
    """The HF block's own choice for one token: (ids, weights without routed scaling)."""
    with torch.no_grad():
        t = torch.from_numpy(x)[None, :]
        if kind == "qwen":
            probs = torch.softmax(mlp.gate(t).float(), dim=-1)
            w, ids = torch.topk(probs, mlp.top_k, dim=-1)
            w = w / w.sum(dim=-1, keepdim=True)
            return ids[0].numpy(), w[0].numpy()
        ids, w = mlp.gate(t)
        return ids[0].numpy(), (w[0] / mlp.gate.routed_scaling_factor).numpy()


# The quantization error the comparison allows, as a relative L2 error of the
# layer output. INT8 groups of 32/64 Gaussian weights quantize with a step of
# about 2*2.5 sigma/255, i.e. a noise of ~0.6 % of a weight per matrix; two
# matrices in series give ~1 %: we allow 3 %. INT4 steps are 2.5 sigma/7, a
# noise of ~10 % per matrix, ~15 % for the expert: we allow 35 %. A wrong
# layout or a wrong expert gives errors near or above 100 %.
TOLERANCE = {8: 0.03, 4: 0.35}


@pytest.mark.parametrize("bits", [8, 4])
@pytest.mark.parametrize("kind", ["qwen", "deepseek"])
def test_moe_forward_matches_transformers(kind, bits, qwen_dir, deepseek_dir, hf_qwen, hf_deepseek):
    model_dir, hf = (qwen_dir, hf_qwen) if kind == "qwen" else (deepseek_dir, hf_deepseek)
    e = talvek.TalvekEngine()
    e.load(str(model_dir), cpu_num_bits=bits)
    assert e.cpu_num_bits() == bits
    first_dense = 1 if kind == "deepseek" else 0
    assert e.num_moe_layers() == len(hf.model.layers) - first_dense
    rng = np.random.default_rng(bits)
    errs = []
    for layer in range(e.num_moe_layers()):
        mlp = hf.model.layers[first_dense + layer].mlp
        for _ in range(4):
            x = bf16_round(rng.standard_normal(e.hidden_size()).astype(np.float32))
            ids, w = route(mlp, x, kind)
            with torch.no_grad():
                want = mlp(torch.from_numpy(x)[None, None, :])
                want = (want[0] if isinstance(want, tuple) else want).reshape(-1).numpy()
            got = np.frombuffer(e.moe_forward(layer, models.bf16_bits(x).tobytes(), [int(i) for i in ids],
                                              [float(v) for v in w]), dtype=np.float32)
            errs.append(rel_err(got, want))
    assert max(errs) < TOLERANCE[bits], errs


def run_three_paths(e, layer, acts, ids, weights):
    """moe_forward (rounded to BF16), the worker and the direct path for one batch."""
    h = e.hidden_size()
    batch, topk = ids.shape
    via_forward = []
    for t in range(batch):
        keep = ids[t] >= 0
        if not keep.any():
            via_forward.append(np.zeros(h, dtype=np.uint16))
            continue
        out = np.frombuffer(e.moe_forward(layer, acts[t].tobytes(), [int(i) for i in ids[t][keep]],
                                          [float(v) for v in weights[t][keep]]), dtype=np.float32)
        via_forward.append(models.bf16_bits(out))
    via_forward = np.stack(via_forward)
    e.submit_forward(layer, acts.tobytes(), ids.astype(np.int32).tobytes(), weights.astype(np.float32).tobytes(), batch)
    via_worker = np.frombuffer(e.sync_forward(), dtype=np.uint16).reshape(batch, h)
    out = np.full((batch, h), 0xFFFF, dtype=np.uint16)
    ids32 = np.ascontiguousarray(ids, dtype=np.int32)
    w32 = np.ascontiguousarray(weights, dtype=np.float32)
    e.forward_moe_direct(layer, acts.ctypes.data, ids32.ctypes.data, w32.ctypes.data, out.ctypes.data, batch, topk)
    return via_forward, via_worker, out


@pytest.mark.parametrize("parallel", [True, False])
def test_entry_points_agree_bit_for_bit(deepseek_dir, parallel):
    e = talvek.TalvekEngine(parallel=parallel)
    e.load(str(deepseek_dir))
    rng = np.random.default_rng(1)
    batch, topk = 5, 2
    acts = models.bf16_bits(rng.standard_normal((batch, e.hidden_size())).astype(np.float32))
    ids = rng.integers(0, e.num_experts(), size=(batch, topk))
    ids[1, 0] = -1       # one slot handled elsewhere
    ids[2, :] = -1       # a whole row handled elsewhere: zeros
    weights = rng.uniform(0.1, 1.0, size=(batch, topk)).astype(np.float32)
    f, w, d = run_three_paths(e, 1, acts, ids, weights)
    assert np.array_equal(f, w) and np.array_equal(f, d)
    assert not d[2].any()
    assert d[0].any()


@pytest.mark.parametrize("shared", [True, False])
def test_rows_without_experts_get_the_shared_expert_when_asked(deepseek_dir, qwen_dir, shared):
    """forward(..., shared_on_empty_rows=True): a row whose slots are all -1 (its routed experts
    all run elsewhere) gets the shared expert alone, as moe_forward gives it for an empty list;
    every other row keeps its bits."""
    e = talvek.TalvekEngine()
    e.load(str(deepseek_dir if shared else qwen_dir))
    rng = np.random.default_rng(2)
    acts = models.bf16_bits(rng.standard_normal((4, e.hidden_size())).astype(np.float32))
    ids = np.array([[0, 3], [-1, -1], [5, -1], [-1, -1]], dtype=np.int32)
    w = rng.uniform(0.1, 1.0, size=ids.shape).astype(np.float32)
    default = e.forward(0, acts, ids, w)
    asked = e.forward(0, acts, ids, w, shared_on_empty_rows=True)
    assert not default[[1, 3]].any()
    assert np.array_equal(asked[[0, 2]], default[[0, 2]])
    for t in (1, 3):
        alone = models.bf16_bits(np.frombuffer(e.moe_forward(0, acts[t].tobytes(), [], []), dtype=np.float32))
        assert np.array_equal(asked[t], alone)
        assert asked[t].any() == shared


def test_skip_shared_experts_only_affects_forward_and_worker(deepseek_dir):
    full = talvek.TalvekEngine()
    full.load(str(deepseek_dir))
    skip = talvek.TalvekEngine(skip_shared_experts=True)
    skip.load(str(deepseek_dir))
    x = models.bf16_bits(np.random.default_rng(2).standard_normal(128).astype(np.float32))
    a = np.frombuffer(full.moe_forward(0, x.tobytes(), [1, 2], [0.5, 0.5]), dtype=np.float32)
    b = np.frombuffer(skip.moe_forward(0, x.tobytes(), [1, 2], [0.5, 0.5]), dtype=np.float32)
    assert not np.array_equal(a, b)
    # Without the shared expert the routed sum is not scaled.
    c = np.frombuffer(skip.moe_forward(0, x.tobytes(), [], []), dtype=np.float32)
    assert not c.any()
    # The direct path passes the shared scratch whenever it exists.
    ids = np.array([[1, 2]], dtype=np.int32)
    w = np.array([[0.5, 0.5]], dtype=np.float32)
    out1 = np.zeros(128, dtype=np.uint16)
    out2 = np.zeros(128, dtype=np.uint16)
    full.forward_moe_direct(0, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out1.ctypes.data, 1, 2)
    skip.forward_moe_direct(0, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out2.ctypes.data, 1, 2)
    assert np.array_equal(out1, out2) and np.array_equal(out1, models.bf16_bits(a))


def test_forward_argument_checks(qwen_dir):
    e = talvek.TalvekEngine()
    x = bytes(256)
    with pytest.raises(RuntimeError, match="^Model not loaded — call load\\(\\) first$"):
        e.moe_forward(0, x, [], [])
    with pytest.raises(RuntimeError, match="^Model not loaded — call load\\(\\) first$"):
        e.submit_forward(0, x, b"", b"", 1)
    with pytest.raises(RuntimeError, match="^Worker not started$"):
        e.sync_forward()
    e.load(str(qwen_dir))
    cases = [
        (lambda: e.moe_forward(0, b"\0" * 10, [], []), "Expected 256 bytes (hidden_size=128 × 2), got 10"),
        (lambda: e.moe_forward(0, x, [1, 2, 3], [0.1, 0.2]), "expert_indices len (3) != expert_weights len (2)"),
        (lambda: e.submit_forward(0, x, b"", b"", 2), "Expected 512 activation bytes, got 256"),
        (lambda: e.submit_forward(0, x, b"\0" * 10, b"\0" * 10, 1),
         "topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)"),
        (lambda: e.submit_forward(0, x, b"\0" * 8, b"\0" * 4, 1), "topk_ids (2) and topk_weights (1) count mismatch"),
        (lambda: e.submit_forward(0, b"", b"", b"", 0), "topk_ids len (0) not divisible by batch_size (0)"),
        (lambda: e.submit_forward(0, x * 2, b"\0" * 12, b"\0" * 12, 2), "topk_ids len (3) not divisible by batch_size (2)"),
    ]
    for call, msg in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == msg
    # Out-of-range layers and ids are the caller's values (test_caller_values.py covers every path).
    with pytest.raises(ValueError, match="moe_layer_idx 5 out of range"):
        e.moe_forward(5, x, [0], [1.0])
    assert np.frombuffer(e.moe_forward(0, x, [0], [1.0]), dtype=np.float32).shape == (128,)


def test_direct_path_limits(qwen_dir):
    e = talvek.TalvekEngine()
    e.load(str(qwen_dir))
    out = np.full(128 * 2, 0x1234, dtype=np.uint16)
    e.forward_moe_direct(0, 0, 0, 0, out.ctypes.data, 0, 99)  # batch 0: any topk, nothing written
    assert (out == 0x1234).all()
    x = np.zeros(128, dtype=np.uint16)
    ids = np.zeros(33, dtype=np.int32)
    w = np.zeros(33, dtype=np.float32)
    with pytest.raises(ValueError, match=r"^topk 33 exceeds the limit of 32 expert slots per token \(-1 slots included\)$"):
        e.forward_moe_direct(0, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 33)
    assert not out[:128].any()  # zeroed before the failure


def test_worker_protocol(qwen_dir):
    e = talvek.TalvekEngine()
    e.load(str(qwen_dir))
    rng = np.random.default_rng(3)
    acts = [models.bf16_bits(rng.standard_normal(128).astype(np.float32)) for _ in range(4)]
    ids = np.array([[0, 1]], dtype=np.int32).tobytes()
    w = np.array([[0.6, 0.4]], dtype=np.float32).tobytes()
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()
    # Two submits then two syncs: results in submission order.
    e.submit_forward(0, acts[0].tobytes(), ids, w, 1)
    e.submit_forward(0, acts[1].tobytes(), ids, w, 1)
    r0, r1 = e.sync_forward(), e.sync_forward()
    for a, r in ((acts[0], r0), (acts[1], r1)):
        want = models.bf16_bits(np.frombuffer(e.moe_forward(0, a.tobytes(), [0, 1], [0.6, 0.4]), dtype=np.float32))
        assert np.frombuffer(r, dtype=np.uint16).tobytes() == want.tobytes()
    # Three may be outstanding; the fourth is refused instead of blocking forever.
    for a in acts[:3]:
        e.submit_forward(0, a.tobytes(), ids, w, 1)
    with pytest.raises(RuntimeError, match="outstanding"):
        e.submit_forward(0, acts[3].tobytes(), ids, w, 1)
    for _ in range(3):
        e.sync_forward()
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()


def test_worker_survives_a_bad_request(qwen_dir):
    e = talvek.TalvekEngine()
    e.load(str(qwen_dir))
    x = bytes(256)
    ok_ids = np.array([[0]], dtype=np.int32).tobytes()
    bad_ids = np.array([[99]], dtype=np.int32).tobytes()
    w = np.array([[1.0]], dtype=np.float32).tobytes()
    e.submit_forward(0, x, ok_ids, w, 1)
    with pytest.raises(ValueError, match="expert id 99"):
        e.submit_forward(0, x, bad_ids, w, 1)  # refused before it reaches the worker
    assert len(e.sync_forward()) == 256
    e.submit_forward(0, x, ok_ids, w, 1)
    assert len(e.sync_forward()) == 256
    with pytest.raises(RuntimeError, match="No forward job outstanding"):
        e.sync_forward()


def test_reload_keeps_one_worker_and_teardown_with_unclaimed_result(qwen_dir, deepseek_dir):
    gc.collect()  # engines of earlier tests
    before = worker_threads()
    e = talvek.TalvekEngine()
    e.load(str(qwen_dir))
    assert worker_threads() == before + 1
    x = bytes(256)
    ids = np.array([[0, 1]], dtype=np.int32).tobytes()
    w = np.array([[0.5, 0.5]], dtype=np.float32).tobytes()
    for _ in range(3):
        e.submit_forward(0, x, ids, w, 1)  # never collected
    e.load(str(deepseek_dir))
    e.load(str(qwen_dir))
    assert worker_threads() == before + 1
    assert e.num_experts() == 8 and e.num_moe_layers() == 2
    for _ in range(3):
        e.submit_forward(0, x, ids, w, 1)
    del e
    gc.collect()
    assert worker_threads() == before


def test_load_bit_width_rules(qwen_dir, tmp_path):
    e = talvek.TalvekEngine()
    with pytest.raises(ValueError, match="^cpu_num_bits must be 4 or 8, got 5$"):
        e.load(str(qwen_dir), cpu_num_bits=5)
    with pytest.raises(ValueError, match=r"^gpu_num_bits must be 4 or 8 \(Marlin\), got 3$"):
        e.load(str(qwen_dir), gpu_num_bits=3)
    with pytest.raises(RuntimeError, match="Model not loaded"):
        e.hidden_size()
    e.load(str(qwen_dir), num_bits=8)
    assert e.cpu_num_bits() == 8
    e.load(str(qwen_dir), num_bits=8, cpu_num_bits=4)
    assert e.cpu_num_bits() == 4 and e.gpu_num_bits() == 4


def test_failed_load_keeps_serving_the_old_model(qwen_dir, tmp_path):
    e = talvek.TalvekEngine()
    with pytest.raises(RuntimeError, match="Failed to read config.json"):
        e.load(str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match="Model not loaded"):
        e.num_experts()
    e.load(str(qwen_dir))
    x = bytes(256)
    before = e.moe_forward(0, x, [0], [1.0])
    with pytest.raises(RuntimeError, match="start_layer=2 >= total MoE layers=2"):
        e.load(str(qwen_dir), start_layer=2)
    assert e.moe_forward(0, x, [0], [1.0]) == before
    e.submit_forward(0, x, np.array([[0]], dtype=np.int32).tobytes(), np.array([[1.0]], dtype=np.float32).tobytes(), 1)
    assert len(e.sync_forward()) == 256


def test_load_diagnostics(qwen_dir, capfd):
    e = talvek.TalvekEngine()
    e.load(str(qwen_dir), max_layers=1)
    err = capfd.readouterr().err
    assert f"[TALVEK] load() called: model_dir={qwen_dir}, start_layer=None, max_layers=1, cpu_bits=4, gpu_bits=4, gguf=None" in err
    for label in ["load() entry", "before load_from_hf", "after load_from_hf", "after scratch alloc", "after worker spawn"]:
        assert f"[TALVEK] {label}: process RSS=" in err
    assert "NUMA: single node, no migration needed" in err
    assert "Async MoE worker thread started" in err
    assert e.num_moe_layers() == 1


# ---- non-finite hidden states


def bf16_of(v):
    return int(np.float32(v).view(np.uint32) >> 16)


def every_path(e, layer, acts, ids, weights):
    """BF16 outputs of one batch through moe_forward, the worker, the direct path (one token and
    batched) and the tensor entry point; every token of the batch has all its slots."""
    batch, k = ids.shape
    h = e.hidden_size()
    outs = {}
    outs["moe_forward"] = np.stack([models.bf16_bits(np.frombuffer(
        e.moe_forward(layer, acts[t].tobytes(), [int(i) for i in ids[t]], [float(v) for v in weights[t]]),
        dtype=np.float32)) for t in range(batch)])
    e.submit_forward(layer, acts.tobytes(), ids.tobytes(), weights.tobytes(), batch)
    outs["worker"] = np.frombuffer(e.sync_forward(), dtype=np.uint16).reshape(batch, h)
    direct = np.zeros((batch, h), dtype=np.uint16)
    e.forward_moe_direct(layer, acts.ctypes.data, ids.ctypes.data, weights.ctypes.data, direct.ctypes.data, batch, k)
    outs["direct"] = direct
    for t in range(batch):  # one token at a time: the one-token layer forward
        one = np.zeros(h, dtype=np.uint16)
        e.forward_moe_direct(layer, acts[t].ctypes.data, ids[t].ctypes.data, weights[t].ctypes.data, one.ctypes.data,
                             1, k)
        outs.setdefault("direct, one token", []).append(one)
    outs["direct, one token"] = np.stack(outs["direct, one token"])
    outs["forward"] = np.asarray(e.forward(layer, acts, ids, weights))
    return outs


@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("bad", ["inf", "-inf", "nan"])
def test_a_non_finite_hidden_state_gives_nan_on_every_path(random_dir, bits, bad):
    # A shared expert too, and the clean tokens of the same batch must keep
    # their values.
    d = random_dir(hidden=256, inter=128, experts=8, topk=2, layers=1, shared=1)
    e = talvek.TalvekEngine()
    e.load(str(d), cpu_num_bits=bits)
    rng = np.random.default_rng(11)
    acts = models.bf16_bits(rng.standard_normal((3, 256)).astype(np.float32))
    acts[1, 77] = bf16_of(float(bad))  # one value of the middle token
    ids = np.array([[0, 5], [1, 2], [3, 4]], dtype=np.int32)
    w = np.full((3, 2), 0.5, dtype=np.float32)
    clean = acts.copy()
    clean[1, 77] = 0
    ref = every_path(e, 0, clean, ids, w)
    for path, out in every_path(e, 0, acts, ids, w).items():
        as_f32 = models.bf16_to_f32(out)
        assert np.isnan(as_f32[1]).all(), (path, as_f32[1][:8])
        assert np.isfinite(as_f32[[0, 2]]).all(), path
        assert np.array_equal(out[[0, 2]], ref[path][[0, 2]]), path
    # The router path too.
    e.set_routing_config("softmax", True, 2, 8, 256, 1)
    e.set_routing_weights(0, models.bf16_bits(rng.standard_normal((8, 256)).astype(np.float32)).tobytes())
    out = np.zeros(256, dtype=np.uint16)
    e.forward_moe_routed(0, acts[1].ctypes.data, out.ctypes.data)
    assert np.isnan(models.bf16_to_f32(out)).all()
