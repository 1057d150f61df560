"""GGUF files: the block decoders against the gguf package's own, the reader on
files its writer made, the GGUF-derived CPU cache, and the native forward."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap

import gguf
import numpy as np
import pytest
from gguf import GGMLQuantizationType as Q
from gguf.constants import GGML_QUANT_SIZES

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
    assert np.allclose(forward(e, 0, x, [1], [1.0]), 0.0, atol=1e-6)
    # A NaN or an infinity in the hidden state: NaN out, never a plausible
    # finite value, even through an expert whose weights are all zero.
    for bad in (np.nan, np.inf, -np.inf):
        y = x.copy()
        y[40] = np.float32(bad).view(np.uint32) >> 16
        for expert in (0, 1):
            assert np.isnan(forward(e, 0, y, [expert], [1.0])).all(), (bad, expert)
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
    env = dict(os.environ, TALVEK_LOG="debug")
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
    assert "GGUF AVX2 cache invalid: GGUF file other.gguf is not the one the cache was built from (m.gguf: its " \
           in err and "GGUF→AVX2 cache built" in err
    x = token(256, 3)
    want = reference_layer({n: (q, a) for n, q, a in other}, 1, models.bf16_to_f32(x), [0], [1.0], 256, 256, shared=1)
    assert rel_err(forward(e, 0, x, [0], [1.0]), want) < 0.35
    # Without the sidecar, the hash the header records (folded with the file's fingerprint) tells.
    cache = next((pathlib.Path(d) / CACHE).glob("experts_gguf_avx2_g*.bin"))
    pathlib.Path(str(cache) + ".check").unlink()
    talvek.TalvekEngine().load(str(d), gguf_path=str(g))
    err = capfd.readouterr().err
    assert "GGUF AVX2 cache invalid: Config hash mismatch in GGUF CPU cache" in err and "GGUF→AVX2 cache built" in err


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


# ---- the file against config.json: shapes, types, alignment


def load_error(d, g, native):
    with pytest.raises(RuntimeError) as info:
        talvek.TalvekEngine().load(str(d), gguf_path=str(g), gguf_native=native)
    return str(info.value)


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("case,found", [
    ("experts twice the size", "128, 128, 4"),
    ("wrong hidden size", "256, 64, 4"),
    ("more experts", "128, 64, 8"),
    ("every matrix transposed", "64, 128, 4"),
])
def test_expert_shapes_must_be_the_configs(tmp_path, native, case, found):
    d, _ = gguf_models.moe_model(tmp_path / "m", tmp_path / "ok.gguf", hidden=128, inter=64, experts=4, layers=1,
                                 gate_type=Q.Q8_0, down_type=Q.Q8_0, seed=13)
    h, i, e = 128, 64, 4
    if case == "experts twice the size":
        i = 128
    elif case == "wrong hidden size":
        h = 256
    elif case == "more experts":
        e = 8
    else:
        h, i = 64, 128  # gate and up stored [inter, hidden], down [hidden, inter]: the same element count
    rng = np.random.default_rng(5)
    bad = gguf_models.write(tmp_path / "bad.gguf",
                            gguf_models.expert_tensors(1, 0, e, h, i, Q.Q8_0, Q.Q8_0, rng))
    msg = load_error(d, bad, native)
    assert re.search(rf"^GGUF tensor 'blk\.0\.ffn_gate_exps\.weight' has shape \[{found}\] \(Q8_0\); config\.json implies "
                     r"\[128, 64, 4\] \(hidden_size 128 × moe_intermediate_size 64 × 4 experts, fastest-varying "
                     r"dimension first\)$", msg), msg
    assert not (pathlib.Path(d) / ".talvek_cache" / "experts_gguf_avx2_g128.bin").exists()
    # The same checks for per-expert tensors and the down projection.
    per = gguf_models.write(tmp_path / "per.gguf", [
        (n, q, np.ascontiguousarray(a[:, :34]) if n == "blk.0.ffn_down.3.weight" else a)  # half its columns
        for n, q, a in gguf_models.expert_tensors(1, 0, 4, 128, 64, Q.Q8_0, Q.Q8_0, rng, merged=False)])
    msg = load_error(d, per, native)
    assert msg == ("GGUF tensor 'blk.0.ffn_down.3.weight' has shape [32, 128] (Q8_0); config.json implies [64, 128] "
                   "(moe_intermediate_size 64 × hidden_size 128, fastest-varying dimension first)"), msg
    more = gguf_models.write(tmp_path / "more.gguf",
                             gguf_models.expert_tensors(1, 0, 5, 128, 64, Q.Q8_0, Q.Q8_0, rng, merged=False))
    msg = load_error(d, more, native)
    assert msg == "GGUF tensor 'blk.0.ffn_gate.4.weight' is an expert config.json does not have: n_routed_experts = 4"


def patch_type(path, tensor, type_id):
    """Rewrites a tensor's GGML type id in the file's directory (nothing else changes)."""
    b = bytearray(pathlib.Path(path).read_bytes())
    name = tensor.encode()
    at = b.index(struct.pack("<Q", len(name)) + name) + 8 + len(name)
    n_dims = struct.unpack_from("<I", b, at)[0]
    struct.pack_into("<I", b, at + 4 + 8 * n_dims, type_id)
    pathlib.Path(path).write_bytes(bytes(b))


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("written,claimed", [(Q.Q4_K, Q.Q8_0), (Q.Q8_0, Q.Q4_K), (Q.Q6_K, Q.Q4_K)])
def test_a_type_id_that_does_not_match_the_data_is_refused(tmp_path, native, written, claimed):
    d, _ = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", hidden=256, inter=256, experts=2, layers=1,
                                 gate_type=written, down_type=written, seed=14)
    patch_type(tmp_path / "m.gguf", "blk.0.ffn_up_exps.weight", int(claimed))
    msg = load_error(d, tmp_path / "m.gguf", native)
    assert re.search(rf"^GGUF tensor 'blk\.0\.ffn_up_exps\.weight' of shape \[256, 256, 2\] takes \d+ bytes as "
                     rf"{claimed.name}, but \d+ bytes lie between its start and the next tensor's: its type id does "
                     r"not match its data$", msg), msg


@pytest.mark.parametrize("native", [False, True])
def test_a_smaller_type_id_on_the_last_tensor_is_refused(tmp_path, native):
    """The last tensor's place runs to the end of the file: a type id of fewer bytes than its data
    leaves bytes over there too."""
    d, _ = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", hidden=256, inter=256, experts=2, layers=1,
                                 gate_type=Q.Q8_0, down_type=Q.Q8_0, seed=16)
    last = max(talvek._gguf_directory(str(tmp_path / "m.gguf"))[3], key=lambda entry: entry[3])[0]
    patch_type(tmp_path / "m.gguf", last, int(Q.Q4_0))
    msg = load_error(d, tmp_path / "m.gguf", native)
    assert re.search(rf"^GGUF tensor '{re.escape(last)}' of shape \[256, 256, 2\] takes \d+ bytes as Q4_0, but \d+ "
                     r"bytes lie between its start and the end of the file: its type id does not match its data$",
                     msg), msg


def data_offsets(path):
    return talvek._gguf_directory(str(path))[1], gguf.GGUFReader(str(path)).data_offset


@pytest.mark.parametrize("native", [False, True])
def test_general_alignment_is_honoured(tmp_path, native):
    d, t = gguf_models.moe_model(tmp_path / "m", tmp_path / "m32.gguf", hidden=128, inter=64, experts=2, layers=1,
                                 gate_type=Q.Q8_0, down_type=Q.Q4_0, seed=15)
    tensors = [(n, q, a) for n, (q, a) in t.items()]
    # A name whose length puts the end of the directory where rounding it up
    # to 32 and to 64 gives different data offsets.
    for pad in range(64):
        name = "talvek-test" + "x" * pad
        end = data_offsets(gguf_models.write(tmp_path / "probe.gguf", tensors, name=name, alignment=1))[1]
        if 0 < end % 64 <= 32:
            break
    path = gguf_models.write(tmp_path / "m64.gguf", tensors, name=name, alignment=64)
    ours, theirs = data_offsets(path)
    assert ours == theirs == (end + 63) // 64 * 64 != (end + 31) // 32 * 32
    for name, type_id, dims, offset, n in talvek._gguf_directory(str(path))[3]:
        got = np.frombuffer(talvek._gguf_tensor_f32(str(path), name), dtype=np.float32)
        assert np.array_equal(got, gguf_models.dequant(t[name][1], t[name][0]).reshape(-1)), name
    outs = []
    for g in (tmp_path / "m32.gguf", path):
        e = talvek.TalvekEngine()
        e.load(str(d), gguf_path=str(g), gguf_native=native)
        outs.append(forward(e, 0, token(128, 3), [0, 1], [0.6, 0.4]))
        del e
    assert np.array_equal(outs[0], outs[1])
    ref = reference_layer(t, 0, models.bf16_to_f32(token(128, 3)), [0, 1], [0.6, 0.4], 128, 64)
    # Right too, not only the same: native blocks within the activation's
    # rounding, the converted cache within its requantization (Q4_0 to INT4
    # groups of 64); bytes from wrong offsets are off by 100 % and more.
    assert rel_err(outs[1], ref) < (0.02 if native else 0.25)


@pytest.mark.parametrize("value,msg", [
    (48, r"^Invalid general\.alignment: 48 is not a power of two$"),
    (0, r"^Invalid general\.alignment: 0 is not a power of two$"),
])
def test_an_invalid_alignment_is_refused(tmp_path, value, msg):
    d, t = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", hidden=128, inter=64, experts=2, layers=1,
                                 gate_type=Q.Q8_0, down_type=Q.Q8_0, seed=16)
    bad = gguf_models.write(tmp_path / "bad.gguf", [(n, q, a) for n, (q, a) in t.items()],
                            extra=lambda w: w.add_uint32("general.alignment", value))
    for native in (False, True):
        with pytest.raises(RuntimeError, match=msg):
            talvek.TalvekEngine().load(str(d), gguf_path=str(bad), gguf_native=native)
    with pytest.raises(ValueError, match=msg):
        talvek._gguf_directory(str(bad))


def test_the_type_table_has_the_geometry_of_every_ggml_type():
    # Every id the gguf package knows, with its block size in elements and bytes: the table gives
    # each tensor its byte size, which every offset check relies on.
    ours = {row[0]: row[1:] for row in talvek._ggml_types()}
    for q in Q:
        assert int(q) in ours, f"{q.name} (id {int(q)}) has no row"
        name, elems, size, _ = ours[int(q)]
        assert (name, elems, size) == (q.name, *GGML_QUANT_SIZES[q]), q.name
    # Decoders exactly where the tests above compare them with the gguf package.
    assert sorted(name for name, *_, decodes in ours.values() if decodes) == sorted(
        ["F32", "F16", "BF16", "Q4_0", "Q5_0", "Q8_0", "Q4_K", "Q5_K", "Q6_K"])


OTHER_TYPES = [q for q in Q if q not in (Q.F32, Q.F16)]  # written from raw blocks below


def test_tensors_of_any_type_beside_the_experts_load(tmp_path):
    # Real files mix types in their attention tensors: one of every GGML type beside Q4_K experts.
    rng = np.random.default_rng(3)
    d = models.random_moe(tmp_path / "m", hidden=256, inter=256, experts=4, layers=1)
    ts = gguf_models.expert_tensors(1, 0, 4, 256, 256, Q.Q4_K, Q.Q4_K, rng)
    for q in OTHER_TYPES:
        elems, size = GGML_QUANT_SIZES[q]
        ts.append((f"blk.0.attn_{q.name.lower()}.weight", q,
                   rng.integers(0, 256, size=(2, 256 // elems * size), dtype=np.uint8)))
    gguf_models.write(tmp_path / "m.gguf", ts)
    listed = {name: tid for name, tid, *_ in talvek._gguf_directory(str(tmp_path / "m.gguf"))[3]}
    assert listed["blk.0.attn_iq4_xs.weight"] == int(Q.IQ4_XS)
    for native in (False, True):
        e = talvek.TalvekEngine()
        e.load(str(d), gguf_path=str(tmp_path / "m.gguf"), gguf_native=native)
        assert e.num_moe_layers() == 1 and e.has_gguf() == native


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("qtype", [Q.IQ2_XS, Q.Q4_1, Q.MXFP4])
def test_an_expert_tensor_of_a_type_without_a_decoder_is_refused_by_name(tmp_path, native, qtype):
    d, _ = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", 256, 256, 4, 1, qtype, Q.Q8_0)
    with pytest.raises(RuntimeError, match=rf"^GGUF tensor 'blk\.0\.ffn_gate_exps\.weight' has type {qtype.name}, "
                                           r"which Talvek cannot compute: expert tensors must be one of F32, F16, "
                                           r"Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K, BF16$"):
        talvek.TalvekEngine().load(str(d), gguf_path=str(tmp_path / "m.gguf"), gguf_native=native)
    assert not list((pathlib.Path(d) / CACHE).glob("experts_gguf_avx2_*"))
