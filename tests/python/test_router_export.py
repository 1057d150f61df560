"""The built-in router against the transformers routers, the GPU weight export
against the Marlin cache file, and the BF16 reduction."""

import pathlib
import threading

import numpy as np
import pytest
import torch

import models
import talvek


def ptr(a):
    return a.ctypes.data


def bf16_bytes_of(t):
    return models.bf16_bits(t.detach().float().numpy()).tobytes()


def routed(e, layer, x_bits):
    out = np.zeros(x_bits.size, dtype=np.uint16)
    e.forward_moe_routed(layer, ptr(x_bits), ptr(out))
    return out


def close_bf16(a, b):
    """Equal up to the BF16 rounding of a result that differs in its last f32 bits."""
    fa, fb = models.bf16_to_f32(a), models.bf16_to_f32(b)
    return np.all(np.abs(fa - fb) <= np.abs(fb) * 2.0 ** -7 + 1e-30) and np.mean(a == b) > 0.95


@pytest.mark.parametrize("kind", ["qwen", "deepseek"])
def test_router_matches_transformers(kind, qwen_dir, deepseek_dir, hf_qwen, hf_deepseek):
    model_dir, hf = (qwen_dir, hf_qwen) if kind == "qwen" else (deepseek_dir, hf_deepseek)
    first_dense = 0 if kind == "qwen" else 1
    e = talvek.TalvekEngine()
    e.load(str(model_dir))
    n_layers = e.num_moe_layers()
    e.set_routing_config("softmax" if kind == "qwen" else "sigmoid", True, e.top_k(), e.num_experts(),
                         e.hidden_size(), n_layers)
    for l in range(n_layers):
        mlp = hf.model.layers[first_dense + l].mlp
        bias = None
        if kind == "deepseek":
            bias = mlp.gate.e_score_correction_bias.detach().float().numpy().tobytes()
        e.set_routing_weights(l, bf16_bytes_of(mlp.gate.weight), bias)
    rng = np.random.default_rng(7)
    for l in range(n_layers):
        mlp = hf.model.layers[first_dense + l].mlp
        for _ in range(8):
            x = models.bf16_bits(rng.standard_normal(e.hidden_size()).astype(np.float32))
            t = torch.from_numpy(models.bf16_to_f32(x))[None, :]
            with torch.no_grad():
                if kind == "qwen":
                    probs = torch.softmax(mlp.gate(t).float(), dim=-1)
                    w, ids = torch.topk(probs, mlp.top_k, dim=-1)
                    w = w / w.sum(dim=-1, keepdim=True)
                else:
                    ids, w = mlp.gate(t)
                    w = w / mlp.gate.routed_scaling_factor
            ids, w = ids[0].tolist(), w[0].tolist()
            ref = models.bf16_bits(np.frombuffer(e.moe_forward(l, x.tobytes(), ids, w), dtype=np.float32))
            assert close_bf16(routed(e, l, x), ref)


def test_routing_selection_rules(random_dir):
    d = random_dir(hidden=64, inter=32, experts=6, topk=2, layers=1)
    e = talvek.TalvekEngine()
    e.load(str(d))
    x = models.bf16_bits(np.random.default_rng(1).standard_normal(64).astype(np.float32))
    gate = models.bf16_bits(np.random.default_rng(2).standard_normal((6, 64)).astype(np.float32) * 0.1)
    gate[2] = gate[5] = models.bf16_bits(np.abs(models.bf16_to_f32(x)) * np.sign(models.bf16_to_f32(x)))  # best, tied

    def fwd(ids, w):
        return models.bf16_bits(np.frombuffer(e.moe_forward(0, x.tobytes(), ids, w), dtype=np.float32))

    # k = 1 with normalisation: weight exactly 1.0, the lower of two tied experts wins.
    e.set_routing_config("softmax", True, 1, 6, 64, 1)
    e.set_routing_weights(0, gate.tobytes())
    assert np.array_equal(routed(e, 0, x), fwd([2], [1.0]))
    # A correction bias changes the choice, not the weight.
    bias = np.zeros(6, dtype=np.float32)
    bias[3] = 1e6
    e.set_routing_weights(0, gate.tobytes(), bias.tobytes())
    assert np.array_equal(routed(e, 0, x), fwd([3], [1.0]))
    # Sigmoid with normalisation: the k weights sum to one.
    e.set_routing_config("sigmoid", True, 2, 6, 64, 1)
    e.set_routing_weights(0, gate.tobytes())
    logits = (models.bf16_to_f32(gate).astype(np.float64) @ models.bf16_to_f32(x)).astype(np.float32)
    s = 1 / (1 + np.exp(-logits.astype(np.float64)))
    assert close_bf16(routed(e, 0, x), fwd([2, 5], [0.5, 0.5]))
    # Without normalisation the raw scores are the weights.
    e.set_routing_config("sigmoid", False, 2, 6, 64, 1)
    e.set_routing_weights(0, gate.tobytes())
    assert close_bf16(routed(e, 0, x), fwd([2, 5], [float(s[2]), float(s[5])]))


def test_routing_errors_in_order(qwen_dir):
    e = talvek.TalvekEngine()
    out = np.zeros(128, dtype=np.uint16)
    x = np.zeros(128, dtype=np.uint16)
    with pytest.raises(RuntimeError, match="^Call set_routing_config first$"):
        e.set_routing_weights(0, b"")
    e.set_routing_config("softmax", True, 2, 8, 128, 2)  # no model needed
    with pytest.raises(RuntimeError, match="^Model not loaded$"):
        e.forward_moe_routed(0, ptr(x), ptr(out))
    e.load(str(qwen_dir))
    gate = bytes(8 * 128 * 2)
    with pytest.raises(ValueError, match="^Expected 2048 gate bytes, got 10$"):
        e.set_routing_weights(5, b"\0" * 10)  # the gate length is checked before the layer
    with pytest.raises(ValueError, match="^Expected 32 bias bytes, got 4$"):
        e.set_routing_weights(0, gate, b"\0" * 4)
    with pytest.raises(ValueError, match="^moe_layer_idx 2 >= num_moe_layers 2$"):
        e.set_routing_weights(2, gate, bytes(32))
    with pytest.raises(RuntimeError, match="^Routing weights not set for layer 1$"):
        e.forward_moe_routed(1, ptr(x), ptr(out))
    e.set_routing_weights(1, gate)
    e.forward_moe_routed(1, ptr(x), ptr(out))
    e.set_routing_config("softmax", True, 2, 8, 128, 2)  # drops every layer's weights
    with pytest.raises(RuntimeError, match="^Routing weights not set for layer 1$"):
        e.forward_moe_routed(1, ptr(x), ptr(out))
    fresh = talvek.TalvekEngine()
    fresh.load(str(qwen_dir))
    with pytest.raises(RuntimeError, match="^Routing config not set$"):
        fresh.forward_moe_routed(0, ptr(x), ptr(out))


def test_clamped_model_softmax_after_topk(tmp_path):
    d, _ = models.mxfp4_moe(tmp_path / "mx", experts=4, topk=2)
    e = talvek.TalvekEngine()
    e.load(str(d))
    rng = np.random.default_rng(4)
    gate = models.bf16_bits(rng.standard_normal((4, 128)).astype(np.float32) * 0.05)
    e.set_routing_config("sigmoid", False, 2, 4, 128, 2)  # scoring and norm are ignored here
    e.set_routing_weights(0, gate.tobytes())
    x = models.bf16_bits(rng.standard_normal(128).astype(np.float32))
    logits = models.bf16_to_f32(gate).astype(np.float64) @ models.bf16_to_f32(x)
    top = np.argsort(-logits, kind="stable")[:2]
    w = np.exp(logits[top] - logits[top].max())
    w /= w.sum()
    ref = models.bf16_bits(np.frombuffer(e.moe_forward(0, x.tobytes(), top.tolist(), w.tolist()), dtype=np.float32))
    assert close_bf16(routed(e, 0, x), ref)


# ---------------------------------------------------------------- export

@pytest.fixture(scope="module")
def export_engine(tmp_path_factory):
    d = models.random_moe(tmp_path_factory.mktemp("exp") / "m", hidden=256, inter=128, experts=8, layers=2, shared=1)
    e = talvek.TalvekEngine()
    e.load(str(d))
    return d, e


def marlin_file_records(d, e):
    """The routed and shared records of the Marlin cache file, split into their four arrays."""
    h, i, gs, E, L = e.hidden_size(), e.intermediate_size(), e.group_size(), e.num_experts(), e.num_moe_layers()
    raw = (pathlib.Path(d) / ".talvek_cache" / f"experts_marlin_g{gs}.bin").read_bytes()

    def sizes(x):
        n2 = e.marlin_w2_padded_n() if x == i else h
        return [4 * (h // 8) * 2 * x, 2 * (h // gs) * 2 * x, 4 * (x // 8) * n2, 2 * (x // gs) * n2]

    off = 64
    routed_recs = {}
    for l in range(L):
        for ex in range(E):
            parts = []
            for s in sizes(i):
                parts.append(raw[off:off + s])
                off += s
            routed_recs[(l, ex)] = parts
    shared = []
    for l in range(L):
        parts = []
        for s in sizes(i):  # one shared expert of width i here
            parts.append(raw[off:off + s])
            off += s
        shared.append(parts)
    assert off == len(raw)
    return routed_recs, shared


def test_export_bytes_match_the_cache_file(export_engine):
    d, e = export_engine
    recs, shared = marlin_file_records(d, e)
    getters = [e.get_expert_w13_packed, e.get_expert_w13_scales, e.get_expert_w2_packed, e.get_expert_w2_scales]
    for k, get in enumerate(getters):
        assert get(1) == b"".join(recs[(1, x)][k] for x in range(8))
        assert get(0, 2, 5) == b"".join(recs[(0, x)][k] for x in range(2, 5))
        assert get(0, 3, 3) == b""
    assert len(e.get_expert_w2_scales(1)) == 8 * len(recs[(1, 0)][3])
    assert e.get_experts_batch(1, [5, 5], "w2_packed") == recs[(1, 5)][2] * 2
    assert e.get_experts_batch(1, [], "w13_packed") == b""
    assert e.get_experts_all_batch(0, [7, 1]) == tuple(recs[(0, 7)][k] + recs[(0, 1)][k] for k in range(4))
    assert e.get_shared_expert_weights(1) == tuple(shared[1])

    bufs = [bytearray(b"\xAA" * (len(recs[(0, 0)][k]) * 8 + 3)) for k in range(4)]
    e.write_experts_all_into(0, *bufs)
    for k in range(4):
        assert bytes(bufs[k][:-3]) == b"".join(recs[(0, x)][k] for x in range(8)) and bufs[k][-3:] == b"\xAA" * 3
    bufs = [bytearray(len(recs[(1, 0)][k]) * 3) for k in range(4)]
    e.write_experts_range_into(1, 4, 7, *bufs)
    assert [bytes(b) for b in bufs] == [b"".join(recs[(1, x)][k] for x in range(4, 7)) for k in range(4)]
    arrs = [np.zeros(len(recs[(1, 0)][k]) * 2, dtype=np.uint8) for k in range(4)]
    args = [v for a in arrs for v in (ptr(a), a.nbytes)]
    e.write_experts_range_into_pinned(1, 6, 8, *args)
    assert [a.tobytes() for a in arrs] == [b"".join(recs[(1, x)][k] for x in range(6, 8)) for k in range(4)]
    sb = [bytearray(len(shared[0][k])) for k in range(4)]
    e.write_shared_expert_into(0, *sb)
    assert [bytes(b) for b in sb] == shared[0]
    sa = [np.zeros(len(shared[1][k]), dtype=np.uint8) for k in range(4)]
    e.write_shared_expert_into_pinned(1, *[v for a in sa for v in (ptr(a), a.nbytes)])
    assert [a.tobytes() for a in sa] == shared[1]


def rss_anon():
    for line in open("/proc/self/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024


def test_the_marlin_experts_stay_in_their_file(tmp_path):
    """The exports read the Marlin cache file: a load holds no copy of it, a file
    replaced by a rebuild leaves the loaded engine with the file it checked, and a
    file cut short under the engine makes the export fail, naming it."""
    d = models.random_moe(tmp_path / "m", hidden=512, inter=256, experts=16, layers=2, shared=1)
    talvek.TalvekEngine().load(str(d))  # builds the caches
    cache = d / ".talvek_cache"
    marlin = next(cache.glob("experts_marlin_*.bin"))
    cpu_bytes = next(cache.glob("experts_cpu_*.bin")).stat().st_size
    before = rss_anon()
    e = talvek.TalvekEngine()
    e.load(str(d))
    grown = rss_anon() - before
    # The CPU experts and the scratch; the Marlin cache (as large again) is not copied.
    assert grown < cpu_bytes + marlin.stat().st_size // 2, (grown, cpu_bytes)
    recs, _ = marlin_file_records(d, e)
    want = tuple(recs[(1, 3)][k] for k in range(4))
    assert e.get_experts_all_batch(1, [3]) == want

    # Replaced by a rename, as rebuilds do: the engine keeps reading the file it loaded.
    raw = marlin.read_bytes()
    other = marlin.with_suffix(".new")
    other.write_bytes(b"\0" * len(raw))
    other.replace(marlin)
    assert e.get_experts_all_batch(1, [3]) == want

    # Cut short in place under the engine: an error, not a fault.
    marlin.write_bytes(raw)
    e2 = talvek.TalvekEngine()
    e2.load(str(d))
    with open(marlin, "r+b") as f:
        f.truncate(len(raw) * 3 // 4)  # into layer 1
    with pytest.raises(RuntimeError, match="cut short") as err:
        e2.get_experts_all_batch(1, [3])
    assert str(marlin) in str(err.value)
    buf = [bytearray(len(want[k])) for k in range(4)]
    with pytest.raises(RuntimeError, match="cut short"):
        e2.write_experts_range_into(1, 3, 4, *buf)
    assert e2.get_experts_all_batch(0, [0])[0][:16] == recs[(0, 0)][0][:16]  # what is left still reads


def test_export_checks_before_writing(export_engine, qwen_dir):
    d, e = export_engine
    sizes = [len(e.get_experts_batch(0, [0], k)) * 8 for k in ("w13_packed", "w13_scales", "w2_packed", "w2_scales")]
    bufs = [bytearray(b"\x11" * s) for s in sizes]
    bufs[2] = bytearray(b"\x11" * (sizes[2] - 1))
    with pytest.raises(ValueError, match=f"^w2p_buf too small: {sizes[2] - 1} < {sizes[2]}$"):
        e.write_experts_all_into(0, *bufs)
    assert all(set(b) == {0x11} for b in bufs)  # nothing written
    with pytest.raises(ValueError, match=r"^Invalid range \[3, 3\), layer has 8 experts$"):
        e.write_experts_range_into(0, 3, 3, *bufs)
    with pytest.raises(ValueError, match=r"^Invalid range \[0, 9\), layer has 8 experts$"):
        e.write_experts_range_into_pinned(0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0)
    with pytest.raises(ValueError, match="^w13p buffer too small$"):
        e.write_experts_range_into_pinned(0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    with pytest.raises(ValueError, match="^w13s_buf too small$"):
        e.write_experts_range_into(0, 0, 8, bytearray(sizes[0]), bytearray(1), bytearray(sizes[2]), bytearray(sizes[3]))
    with pytest.raises(ValueError, match="^Shared expert buffer too small$"):
        e.write_shared_expert_into(0, bytearray(1), bytearray(1), bytearray(1), bytearray(1))
    with pytest.raises(TypeError):
        e.write_experts_all_into(0, bytes(10), *bufs[1:])
    with pytest.raises(ValueError, match=r"^Invalid range \[5, 2\), layer has 8 experts$"):
        e.get_expert_w13_packed(0, 5, 2)
    with pytest.raises(talvek.InternalError):
        e.get_expert_w13_packed(0, 0, 9)
    with pytest.raises(talvek.InternalError):
        e.get_expert_w13_packed(2)
    with pytest.raises(talvek.InternalError):
        e.get_experts_batch(0, [8], "w2_packed")
    with pytest.raises(ValueError, match="^Unknown weight_type: 'w2_pakced'. Expected one of: w13_packed, "
                                         "w13_scales, w2_packed, w2_scales$"):
        e.get_experts_batch(0, [0], "w2_pakced")
    fresh = talvek.TalvekEngine()
    with pytest.raises(RuntimeError, match="^Model not loaded$"):
        fresh.get_experts_batch(0, [0], "bogus")
    no_shared = talvek.TalvekEngine()
    no_shared.load(str(qwen_dir))
    with pytest.raises(RuntimeError, match="^No shared experts$"):
        no_shared.get_shared_expert_weights(0)


def test_parallel_copies_and_access_conflicts(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=1024, inter=512, experts=32, layers=1)
    e = talvek.TalvekEngine()
    e.load(str(d))
    want = [e.get_expert_w13_packed(0), e.get_expert_w13_scales(0), e.get_expert_w2_packed(0), e.get_expert_w2_scales(0)]
    errors, conflicts = [], []
    stop = threading.Event()

    def copier(start, end):
        try:
            while not stop.is_set():
                arrs = [np.zeros(len(w) // 32 * (end - start), dtype=np.uint8) for w in want]
                e.write_experts_range_into_pinned(0, start, end, *[v for a in arrs for v in (ptr(a), a.nbytes)])
                for k, a in enumerate(arrs):
                    per = len(want[k]) // 32
                    if a.tobytes() != want[k][start * per:end * per]:
                        errors.append((start, k))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=copier, args=(s, s + 16)) for s in (0, 16)]
    for t in threads:
        t.start()
    x = bytes(2048)
    for _ in range(2000):
        try:
            e.moe_forward(0, x, [0], [1.0])
        except RuntimeError as exc:
            assert str(exc) == "Already borrowed"
            conflicts.append(exc)
            if len(conflicts) > 3:
                break
        assert e.hidden_size() == 1024  # shared access works during copies
    stop.set()
    for t in threads:
        t.join()
    assert not errors
    assert conflicts, "an exclusive call during a copy must fail at once"


def test_reduce_sum_bf16():
    e = talvek.TalvekEngine()
    rng = np.random.default_rng(5)
    n = 8 * 7168 + 3
    ins = [models.bf16_bits(rng.standard_normal(n).astype(np.float32)) for _ in range(4)]
    out = np.zeros(n, dtype=np.uint16)
    e.reduce_sum_bf16([ptr(a) for a in ins], ptr(out), n)
    s = np.zeros(n, dtype=np.float32)
    for a in ins:
        s = s + models.bf16_to_f32(a)
    assert np.array_equal(out, models.bf16_bits(s))
    a, b = np.array([0x3F80], dtype=np.uint16), np.array([0x3B80], dtype=np.uint16)
    e.reduce_sum_bf16([ptr(a), ptr(b)], ptr(a), 1)
    assert a[0] == 0x3F80  # 1 + 2^-8 rounds to even, in place
    nan = np.array([0x7FC1, 0xFF81], dtype=np.uint16)
    out2 = np.zeros(2, dtype=np.uint16)
    e.reduce_sum_bf16([ptr(nan)], ptr(out2), 2)
    assert np.array_equal(out2, nan)
    keep = np.array([7], dtype=np.uint16)
    e.reduce_sum_bf16([], ptr(keep), 1)
    assert keep[0] == 7
