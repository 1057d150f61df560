"""GGUF files: the block decoders against the gguf package's own, the reader on
files its writer made, the GGUF-derived CPU cache, and the native forward."""

import os
import pathlib
import subprocess
import sys
import textwrap

import gguf
import numpy as np
import pytest
from gguf import GGMLQuantizationType as Q

import gguf_models
import models
import talvek

CACHE = ".talvek_cache"
RNG = np.random.default_rng(2024)


def decode(qtype, data, n):
    return np.frombuffer(talvek._ggml_dequantize(int(qtype), bytes(data), n), dtype=np.float32)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32)
    nan = np.isnan(a) | np.isnan(b)
    return a.shape == b.shape and np.array_equal(np.isnan(a), np.isnan(b)) and np.array_equal(
        a[~nan].view(np.uint32), b[~nan].view(np.uint32))


@pytest.mark.parametrize("qtype", [Q.Q4_0, Q.Q5_0, Q.Q8_0, Q.Q4_K, Q.Q5_K, Q.Q6_K])
def test_random_blocks_decode_bit_for_bit_as_the_gguf_package(qtype):
    elems, _ = gguf.constants.GGML_QUANT_SIZES[qtype]
    blocks = gguf_models.random_blocks(qtype, 64 * elems, RNG, scale=1.0)
    blocks[3] = 0  # a zero block
    want = gguf.quants.dequantize(blocks.reshape(-1), qtype)
    assert same_bits(decode(qtype, blocks, 64 * elems), want)
    # A partial last block stays zero; extra bytes are ignored.
    got = decode(qtype, blocks, 2 * elems + 7)
    assert same_bits(got[:2 * elems], want[:2 * elems]) and not got[2 * elems:].any()


@pytest.mark.parametrize("qtype", [Q.F32, Q.F16, Q.BF16])
def test_float_types_decode_as_the_gguf_package(qtype):
    raw = RNG.integers(0, 256, size=4096, dtype=np.uint8)
    n = 4096 // (4 if qtype == Q.F32 else 2)
    want = gguf.quants.dequantize(raw, qtype)
    # numpy leaves a signalling f16 NaN signalling; F16C (and this reader) quiet it: compare NaN-ness there.
    assert same_bits(decode(qtype, raw, n), want)


@pytest.mark.parametrize("qtype", [Q.Q4_0, Q.Q5_0, Q.Q8_0])
def test_tensors_quantized_by_the_gguf_package(qtype):
    x = (RNG.standard_normal((16, 256)) * np.exp(RNG.uniform(-4, 2, size=(16, 1)))).astype(np.float32)
    x[3] = 0.0
    q = gguf.quants.quantize(x, qtype)
    assert same_bits(decode(qtype, q, x.size), gguf.quants.dequantize(q, qtype).reshape(-1))


def test_decoder_errors():
    with pytest.raises(ValueError, match=r"^Q8_0 data too short: 67 < 68$"):
        decode(Q.Q8_0, bytes(67), 64)
    with pytest.raises(ValueError, match=r"^Dequantization not implemented for Q4_1$"):
        decode(Q.Q4_1, bytes(20), 32)
    with pytest.raises(ValueError, match=r"^Unknown GGML type: 4$"):
        decode(4, bytes(20), 32)


def test_files_written_by_the_gguf_writer(tmp_path):
    tensors = [("blk.0.ffn_gate_exps.weight", Q.Q4_K, gguf_models.random_blocks(Q.Q4_K, 3 * 2 * 512, RNG).reshape(3, 2, -1)),
               ("blk.0.ffn_down.1.weight", Q.Q8_0, gguf.quants.quantize(RNG.standard_normal((4, 64)).astype(np.float32), Q.Q8_0)),
               ("norm.weight", Q.F32, RNG.standard_normal(96).astype(np.float32)),
               ("emb.weight", Q.F16, RNG.standard_normal((3, 32)).astype(np.float16))]
    path = gguf_models.write(tmp_path / "f.gguf", tensors)
    version, data_offset, meta, listed = talvek._gguf_directory(str(path))
    assert version == 3 and data_offset % 32 == 0
    assert meta == {"general.name": "talvek-test", "general.file_type": 7, "general.quantization_version": 2,
                    "general.architecture": "qwen3moe"}
    reader = gguf.GGUFReader(str(path))
    theirs = {t.name: t for t in reader.tensors}
    assert [t[0] for t in listed] == [name for name, _, _ in tensors]
    for (name, type_id, dims, offset, n), (_, qtype, arr) in zip(listed, tensors):
        t = theirs[name]
        assert type_id == int(qtype) and dims == [int(d) for d in t.shape] and n == int(t.n_elements)
        assert data_offset + offset == t.data_offset
        got = np.frombuffer(talvek._gguf_tensor_f32(str(path), name), dtype=np.float32)
        assert same_bits(got, gguf_models.dequant(arr, qtype).reshape(-1)), name
    with pytest.raises(ValueError, match="Tensor 'norm.weight' data"):
        (tmp_path / "cut.gguf").write_bytes(path.read_bytes()[:data_offset + listed[2][3] + 10])
        talvek._gguf_tensor_f32(str(tmp_path / "cut.gguf"), "norm.weight")


# ---- model fixtures: a model directory (for the Marlin side) and a GGUF file of its CPU experts


def silu(x):
    with np.errstate(over="ignore"):
        return x / (1.0 + np.exp(-x))


def reference_layer(t, layer, x, ids, w, hidden, inter, shared=0, scaling=1.0, merged=True):
    """The layer in f32 from the gguf package's decode of the file's blocks."""
    def mat(proj, e, rows, cols):
        if e == "shared":
            qtype, arr = t[f"blk.{layer}.ffn_{proj}_shexp.weight"]
            return gguf_models.dequant(arr, qtype).reshape(rows, cols)
        if merged:
            qtype, arr = t[f"blk.{layer}.ffn_{proj}_exps.weight"]
            return gguf_models.dequant(arr[e], qtype).reshape(rows, cols)
        qtype, arr = t[f"blk.{layer}.ffn_{proj}.{e}.weight"]
        return gguf_models.dequant(arr, qtype).reshape(rows, cols)

    def expert(e, i):
        g, u, d = mat("gate", e, i, hidden), mat("up", e, i, hidden), mat("down", e, hidden, i)
        return d @ (silu(g @ x) * (u @ x))

    out = sum(wi * expert(int(e), inter) for e, wi in zip(ids, w))
    if shared:
        out = out * scaling + expert("shared", shared * inter)
    return out


def rel_err(a, b):
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


def token(hidden, seed):
    return models.bf16_bits(np.random.default_rng(seed).standard_normal(hidden).astype(np.float32))


def forward(e, layer, x_bits, ids, w):
    return np.frombuffer(e.moe_forward(layer, x_bits.tobytes(), [int(i) for i in ids], [float(v) for v in w]),
                         dtype=np.float32)


@pytest.fixture(scope="module")
def kquant(tmp_path_factory):
    """Merged Q4_K gate/up and Q6_K down tensors, as Q4_K_M files mix them, with a shared expert."""
    root = tmp_path_factory.mktemp("kq")
    d, t = gguf_models.moe_model(root / "m", root / "m.gguf", hidden=256, inter=256, experts=4, layers=2,
                                 gate_type=Q.Q4_K, down_type=Q.Q6_K, shared=1, first_dense=1, seed=3)
    return d, root / "m.gguf", t


@pytest.fixture(scope="module")
def q8_per_expert(tmp_path_factory):
    root = tmp_path_factory.mktemp("q8")
    d, t = gguf_models.moe_model(root / "m", root / "m.gguf", hidden=128, inter=64, experts=4, layers=2,
                                 gate_type=Q.Q8_0, down_type=Q.Q8_0, merged=False, seed=4,
                                 values=lambda l, e, p: RNG.standard_normal((64, 128) if p != "down" else (128, 64)) * 0.1)
    return d, root / "m.gguf", t


def test_cpu_cache_from_mixed_k_quants(kquant, capfd):
    d, g, t = kquant
    e = talvek.TalvekEngine()
    e.load(str(d), gguf_path=str(g))
    err = capfd.readouterr().err
    assert f'Loading CPU experts from GGUF: {g} (native=false)' in err
    assert "GGUF expert format: merged (ffn_gate_exps)" in err
    assert err.count("GGUF down type Q6_K will be rounded to INT8 (not an exact match)") == 1
    assert "GGUF gate/up type" not in err
    assert "GGUF types: gate/up=[Q4_K] → INT4, down=[Q6_K] → INT8 (mixed precision)" in err
    assert "GGUF→AVX2 cache built:" in err and "w13=INT4, w2=INT8" in err
    assert not e.has_gguf() and e.has_unified() and e.is_marlin_format()
    x = token(256, 1)
    xf = models.bf16_to_f32(x)
    for layer in range(2):
        got = forward(e, layer, x, [1, 3], [0.6, 0.4])
        want = reference_layer(t, layer + 1, xf, [1, 3], [0.6, 0.4], 256, 256, shared=1)
        assert rel_err(got, want) < 0.35  # INT4 re-quantization of w13 dominates
    # Reloading reads the cache; partial loads give the same experts.
    e2 = talvek.TalvekEngine()
    e2.load(str(d), gguf_path=str(g), start_layer=1, max_layers=1)
    err = capfd.readouterr().err
    assert "building from GGUF" not in err and "Loaded GGUF→AVX2 CPU cache in" in err
    assert np.array_equal(forward(e2, 0, x, [2], [1.0]), forward(e, 1, x, [2], [1.0]))


def test_cpu_cache_is_rebuilt_when_invalid(kquant, capfd):
    d, g, _ = kquant
    talvek.TalvekEngine().load(str(d), gguf_path=str(g))
    path = next((pathlib.Path(d) / CACHE).glob("experts_gguf_avx2_g*.bin"))
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.truncate(size - 1)
    capfd.readouterr()
    talvek.TalvekEngine().load(str(d), gguf_path=str(g))
    err = capfd.readouterr().err
    assert f"GGUF AVX2 cache invalid: GGUF CPU cache size mismatch: expected {size} bytes, got {size - 1}" in err
    assert "Loaded GGUF→AVX2 cache after build in" in err and path.stat().st_size == size
    # A CPU cache of the safetensors kind under the GGUF name fails the version check.
    cpu = next((pathlib.Path(d) / CACHE).glob("experts_cpu_int4_g*.bin"), None)
    if cpu is None:
        talvek.TalvekEngine().load(str(d))
        cpu = next((pathlib.Path(d) / CACHE).glob("experts_cpu_int4_g*.bin"))
    path.write_bytes(cpu.read_bytes())
    capfd.readouterr()
    talvek.TalvekEngine().load(str(d), gguf_path=str(g))
    assert "Cache version 4, expected 5 (GGUF CPU)" in capfd.readouterr().err


def test_per_expert_q8_0_is_exact_int8(q8_per_expert, capfd):
    d, g, t = q8_per_expert
    e = talvek.TalvekEngine()
    e.load(str(d), gguf_path=str(g))
    err = capfd.readouterr().err
    assert "GGUF expert format: per-expert (ffn_gate.E)" in err
    assert "GGUF types: gate/up=[Q8_0] → INT8, down=[Q8_0] → INT8" in err and "not an exact match" not in err
    assert "(mixed precision)" not in err
    x = token(128, 2)
    got = forward(e, 1, x, [0, 2], [0.5, 0.5])
    want = reference_layer(t, 1, models.bf16_to_f32(x), [0, 2], [0.5, 0.5], 128, 64, merged=False)
    assert rel_err(got, want) < 0.03


def test_gguf_cache_equals_the_cache_of_the_same_weights_from_safetensors(tmp_path):
    """Q8_0 experts give INT8 experts exactly as BF16 safetensors holding their decoded values do."""
    hidden, inter, experts, layers = 128, 64, 4, 2
    vals = {}

    def values(l, e, p):
        rows, cols = (hidden, inter) if p == "down" else (inter, hidden)
        vals[(l, e, p)] = RNG.standard_normal((rows, cols)).astype(np.float32) * 0.05
        return vals[(l, e, p)]

    _, t = gguf_models.moe_model(tmp_path / "unused", tmp_path / "m.gguf", hidden, inter, experts, layers,
                                 Q.Q8_0, Q.Q8_0, values=values)
    tensors = {}
    for l in range(layers):
        for e in range(experts):
            for p, hf in (("gate", "gate_proj"), ("up", "up_proj"), ("down", "down_proj")):
                qtype, arr = t[f"blk.{l}.ffn_{p}_exps.weight"]
                m = gguf_models.dequant(arr[e], qtype).reshape(vals[(l, e, p)].shape)
                tensors[f"model.layers.{l}.mlp.experts.{e}.{hf}.weight"] = ("BF16", m.shape, models.bf16_bits(m))
    d = models.write_shards(tmp_path / "m", tensors)
    import json
    (d / "config.json").write_text(json.dumps({"hidden_size": hidden, "moe_intermediate_size": inter,
                                               "n_routed_experts": experts, "num_experts_per_tok": 2,
                                               "num_hidden_layers": layers}))
    from_hf, from_gguf = talvek.TalvekEngine(), talvek.TalvekEngine()
    from_hf.load(str(d), cpu_num_bits=8)
    from_gguf.load(str(d), gguf_path=str(tmp_path / "m.gguf"))
    for layer in range(layers):
        x = token(hidden, 10 + layer)
        assert forward(from_hf, layer, x, [0, 1, 3], [0.5, 0.3, 0.2]).tobytes() == \
            forward(from_gguf, layer, x, [0, 1, 3], [0.5, 0.3, 0.2]).tobytes()


@pytest.mark.parametrize("gate_type,down_type", [(Q.Q4_K, Q.Q6_K), (Q.Q4_0, Q.Q8_0), (Q.Q8_0, Q.Q5_0),
                                                 (Q.Q5_K, Q.Q4_K)])
def test_native_forward_against_the_float_reference(tmp_path, gate_type, down_type):
    d, t = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", hidden=256, inter=256, experts=4, layers=1,
                                 gate_type=gate_type, down_type=down_type, shared=1, seed=5)
    e = talvek.TalvekEngine()
    e.load(str(d), gguf_path=str(tmp_path / "m.gguf"), gguf_native=True)
    assert e.has_gguf() and e.num_moe_layers() == 1
    for seed in range(3):
        x = token(256, seed)
        got = forward(e, 0, x, [0, 2, 3], [0.5, 0.3, 0.2])
        want = reference_layer(t, 0, models.bf16_to_f32(x), [0, 2, 3], [0.5, 0.3, 0.2], 256, 256, shared=1)
        assert rel_err(got, want) < 2e-3  # the int16 activation blocks are the only approximation


def test_native_forward_through_every_path(kquant):
    d, g, _ = kquant
    e = talvek.TalvekEngine()
    e.load(str(d), gguf_path=str(g), gguf_native=True)
    acts = np.stack([token(256, s) for s in range(3)])
    ids = np.array([[0, 3], [-1, -1], [2, 2]], dtype=np.int32)  # a row of GPU slots, a repeated id
    w = np.array([[0.7, 0.3], [0.5, 0.5], [0.4, 0.6]], dtype=np.float32)
    e.submit_forward(1, acts.tobytes(), ids.tobytes(), w.tobytes(), 3)
    worker = np.frombuffer(e.sync_forward(), dtype=np.uint16).reshape(3, 256)
    direct = np.zeros((3, 256), dtype=np.uint16)
    e.forward_moe_direct(1, acts.ctypes.data, ids.ctypes.data, w.ctypes.data, direct.ctypes.data, 3, 2)
    assert np.array_equal(worker, direct) and not direct[1].any() and direct[0].any()
    for row in (0, 2):
        f = models.bf16_bits(forward(e, 1, acts[row], ids[row], w[row]))
        assert np.array_equal(f, direct[row])
    # The routed path picks its experts itself: route to 0 and 3 with weights 0.7 / 0.3.
    gate = np.zeros((4, 256), dtype=np.float32)
    e.set_routing_config("softmax", True, 2, 4, 256, 2)
    gate[0], gate[3] = 1e-3, 1e-3
    e.set_routing_weights(1, models.bf16_bits(gate).tobytes())
    out = np.zeros(256, dtype=np.uint16)
    e.forward_moe_routed(1, acts[0].ctypes.data, out.ctypes.data)
    assert out.any()
    with pytest.raises(ValueError, match="expert id 4"):
        e.moe_forward(0, acts[0].tobytes(), [4], [1.0])


def test_native_edge_cases(tmp_path):
    # A Q4_0 expert whose nibbles are all 8 is zero whatever the activation.
    d, t = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", hidden=128, inter=64, experts=2, layers=1,
                                 gate_type=Q.Q4_0, down_type=Q.Q4_0, seed=6)
    arr = t["blk.0.ffn_down_exps.weight"][1].copy()
    arr[:, :, 2:] = 0x88
    t["blk.0.ffn_down_exps.weight"] = (Q.Q4_0, arr)
    gguf_models.write(tmp_path / "m.gguf", [(n, q, a) for n, (q, a) in t.items()])
    e = talvek.TalvekEngine(skip_shared_experts=True)
    e.load(str(d), gguf_path=str(tmp_path / "m.gguf"), gguf_native=True)
    x = token(128, 7)
    x[:32] = np.float32(np.nan).view(np.uint32) >> 16  # a NaN in the first block is quantized to 0
    out = forward(e, 0, x, [1], [1.0])
    assert np.allclose(out, 0.0, atol=1e-6)
    assert np.isfinite(forward(e, 0, x, [0], [1.0])).all()
    # Types without a decoder are refused at load, not at the first forward.
    d2, t2 = gguf_models.moe_model(tmp_path / "m2", tmp_path / "m2.gguf", hidden=128, inter=64, experts=2, layers=1,
                                   gate_type=Q.Q4_0, down_type=Q.Q4_0, seed=8)
    raw = gguf_models.random_blocks(Q.Q4_1, 2 * 64 * 128, RNG).reshape(2, 64, -1)
    t2["blk.0.ffn_gate_exps.weight"] = (Q.Q4_1, raw)
    t2["blk.0.ffn_up_exps.weight"] = (Q.Q4_1, raw)
    gguf_models.write(tmp_path / "m2.gguf", [(n, q, a) for n, (q, a) in t2.items()])
    with pytest.raises(RuntimeError, match="Q4_1"):
        talvek.TalvekEngine().load(str(d2), gguf_path=str(tmp_path / "m2.gguf"), gguf_native=True)


def test_gguf_load_errors(tmp_path, kquant):
    d, g, t = kquant
    e = talvek.TalvekEngine()
    with pytest.raises(RuntimeError, match=r"start_layer=2 >= total MoE layers=2"):
        e.load(str(d), gguf_path=str(g), start_layer=2)
    with pytest.raises(RuntimeError, match="Failed to open GGUF file"):
        e.load(str(d), gguf_path=str(tmp_path / "missing.gguf"))
    # A merged tensor shorter than n_routed_experts runs ends the load.
    short = {n: (q, a[:3] if n == "blk.1.ffn_up_exps.weight" else a) for n, (q, a) in t.items()}
    gguf_models.write(tmp_path / "short.gguf", [(n, q, a) for n, (q, a) in short.items()])
    with pytest.raises(RuntimeError, match=r"blk.1.ffn_up_exps.weight.* 4 experts"):
        e.load(str(d), gguf_path=str(tmp_path / "short.gguf"), gguf_native=True)
    # Shared experts in some layers only.
    partial = {n: v for n, v in t.items() if not n.startswith("blk.2.ffn_") or "shexp" not in n}
    gguf_models.write(tmp_path / "partial.gguf", [(n, q, a) for n, (q, a) in partial.items()])
    with pytest.raises(RuntimeError, match="shared expert tensors for 1 of 2 loaded layers"):
        e.load(str(d), gguf_path=str(tmp_path / "partial.gguf"), gguf_native=True)
    with pytest.raises(RuntimeError, match="Missing shared expert tensors for layer 2"):
        e.load(str(d), gguf_path=str(tmp_path / "partial.gguf"))
    with pytest.raises(RuntimeError, match="Model not loaded"):
        e.has_gguf()


def test_two_processes_build_the_gguf_cache_once(kquant, tmp_path):
    d, g, _ = kquant
    for p in (pathlib.Path(d) / CACHE).glob("experts_gguf_avx2_*"):
        p.unlink()
    code = textwrap.dedent("""
        import sys, time, numpy as np, talvek
        e = talvek.TalvekEngine()
        e.load(sys.argv[1], gguf_path=sys.argv[2],
               progress=lambda s, c, *a: time.sleep(0.3) if (s, c) == ("build", "gguf") else None)
        x = np.full(256, 0x3F80, dtype=np.uint16)
        print("OUT", np.frombuffer(e.moe_forward(0, x.tobytes(), [1, 2], [0.5, 0.5]), dtype=np.float32).sum())
    """)
    env = dict(os.environ, TALVEK_LOG="info")
    procs = [subprocess.Popen([sys.executable, "-c", code, str(d), str(g)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env) for _ in range(2)]
    results = [p.communicate(timeout=300) for p in procs]
    assert all(p.returncode == 0 for p in procs), [r[1] for r in results]
    assert sum(err.count("Building GGUF→AVX2 CPU cache") for _, err in results) == 1
    outs = {out.split("OUT")[1].strip() for out, _ in results}
    assert len(outs) == 1


def test_a_cache_from_another_gguf_file_is_rebuilt(kquant, tmp_path, capfd):
    d, g, t = kquant
    talvek.TalvekEngine().load(str(d), gguf_path=str(g))
    other = gguf_models.expert_tensors(2, 1, 4, 256, 256, Q.Q4_K, Q.Q6_K, np.random.default_rng(99), shared=1)
    gguf_models.write(tmp_path / "other.gguf", other)
    capfd.readouterr()
    e = talvek.TalvekEngine()
    e.load(str(d), gguf_path=str(tmp_path / "other.gguf"))
    err = capfd.readouterr().err
    assert "GGUF AVX2 cache invalid: Config hash mismatch in GGUF CPU cache" in err and "GGUF→AVX2 cache built" in err
    x = token(256, 3)
    want = reference_layer({n: (q, a) for n, q, a in other}, 1, models.bf16_to_f32(x), [0], [1.0], 256, 256, shared=1)
    assert rel_err(forward(e, 0, x, [0], [1.0]), want) < 0.35


@pytest.mark.parametrize("native", [False, True])
def test_routing_a_transformers_model_through_its_gguf_experts(qwen_dir, hf_qwen, tmp_path, native):
    import shutil

    import torch

    d = tmp_path / "qwen"
    shutil.copytree(qwen_dir, d, ignore=shutil.ignore_patterns(CACHE))
    layers = hf_qwen.model.layers
    tensors = []
    for l, layer in enumerate(layers):
        for p in ("gate", "up", "down"):
            mats = [getattr(ex, f"{p}_proj").weight.detach().float().numpy() for ex in layer.mlp.experts]
            tensors.append((f"blk.{l}.ffn_{p}_exps.weight", Q.Q8_0, np.stack([gguf.quants.quantize(m, Q.Q8_0) for m in mats])))
    gguf_models.write(tmp_path / "qwen.gguf", tensors)
    e = talvek.TalvekEngine()
    e.load(str(d), gguf_path=str(tmp_path / "qwen.gguf"), gguf_native=native)
    assert e.has_gguf() == native
    e.set_routing_config("softmax", True, e.top_k(), e.num_experts(), e.hidden_size(), len(layers))
    for l, layer in enumerate(layers):
        e.set_routing_weights(l, models.bf16_bits(layer.mlp.gate.weight.detach().float().numpy()).tobytes())
    rng = np.random.default_rng(11)
    errs = []
    for l, layer in enumerate(layers):
        for _ in range(4):
            x = models.bf16_bits(rng.standard_normal(e.hidden_size()).astype(np.float32))
            out = np.zeros(e.hidden_size(), dtype=np.uint16)
            e.forward_moe_routed(l, x.ctypes.data, out.ctypes.data)
            with torch.no_grad():
                want = layer.mlp(torch.from_numpy(models.bf16_to_f32(x))[None, None, :])
                want = (want[0] if isinstance(want, tuple) else want).reshape(-1).numpy()
            errs.append(rel_err(models.bf16_to_f32(out), want))
    assert max(errs) < 0.05, errs  # Q8_0 and (in the CPU layout) INT8: about 1 %
