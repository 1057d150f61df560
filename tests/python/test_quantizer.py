"""The INT4 quantizer of the caches: absmax (the default) or the least-squares search ("mse"). The
cache files hold exactly the rule applied to the weights (numpy versions of both rules in
quant_rules.py), and which rule built a file is part of its identity: name, header byte and hash."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import gguf_models
import models
import quant_rules
import talvek

from gguf import GGMLQuantizationType as Q

CACHE = ".talvek_cache"
QUANTIZER_ID = {"absmax": 0, "mse": 1}


def fnv1a(data, h=0xCBF29CE484222325):
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def recorded_hash(config_bytes, rule, seed=None):
    h = fnv1a(config_bytes) if seed is None else seed
    return h if rule == "absmax" else fnv1a(f"quantizer={rule}".encode(), h)


def header(raw):
    fields = np.frombuffer(raw[:64], dtype="<u8")
    return {"group_size": int(fields[5]), "hash": int(fields[6]), "quantizer": raw[61]}


def load(d, **kw):
    e = talvek.TalvekEngine()
    e.load(str(d), **kw)
    return e


def names(d):
    return sorted(p.name for p in (pathlib.Path(d) / CACHE).glob("*.bin"))


@pytest.mark.parametrize("rule", [None, "absmax", "mse"])
def test_cpu_cache_holds_the_rule_applied_to_the_weights(random_dir, rule):
    """Every routed and shared record of the CPU cache equals the rule in numpy, byte for byte; the
    Marlin cache of the same load holds the same codes and scales (tiled)."""
    hidden, inter, experts, layers = 128, 64, 4, 2
    d = random_dir(hidden=hidden, inter=inter, experts=experts, layers=layers, shared=1, scale=1.0)
    e = load(d, **({} if rule is None else {"quantizer": rule}))
    rule = rule or "absmax"
    gs = e.group_size()
    suffix = "_mse" if rule == "mse" else ""
    assert names(d) == sorted([f"experts_cpu_int4_g{gs}{suffix}.bin", f"experts_marlin_g{gs}{suffix}.bin"])
    raw = (d / CACHE / f"experts_cpu_int4_g{gs}{suffix}.bin").read_bytes()
    marlin = (d / CACHE / f"experts_marlin_g{gs}{suffix}.bin").read_bytes()
    for blob in (raw, marlin):
        h = header(blob)
        assert h["quantizer"] == QUANTIZER_ID[rule]
        assert h["hash"] == recorded_hash((d / "config.json").read_bytes(), rule)

    def check(rec, stem, width):
        got = quant_rules.cpu_int4_record(rec, hidden, width, gs)
        for proj, (codes, scales) in got.items():
            want_codes, want_scales = quant_rules.quantize_matrix(models.read_bf16(d, f"{stem}.{proj}.weight"), gs, rule)
            assert np.array_equal(scales, want_scales), (stem, proj)
            assert np.array_equal(codes, want_codes), (stem, proj)
        return got

    def record_bytes(width):
        return hidden * width + 2 * width * (hidden // gs) * 2 + hidden * width // 2 + hidden * (width // gs) * 2

    rec, off = record_bytes(inter), 64
    for l in range(layers):
        for x in range(experts):
            got = check(raw[off:off + rec], f"model.layers.{l}.mlp.experts.{x}", inter)
            # Marlin tiles the same codes and permutes the same scales.
            m = marlin[off:off + rec]
            w13_words, w13_scales = hidden // 8 * 2 * inter * 4, hidden // gs * 2 * inter * 2
            m_s13 = np.frombuffer(m[w13_words:w13_words + w13_scales], np.uint16)
            assert sorted(m_s13) == sorted(np.concatenate([got["gate_proj"][1].ravel(), got["up_proj"][1].ravel()]))
            m_w13 = np.frombuffer(m[:w13_words], np.uint32)
            nibbles = np.bincount(np.concatenate([(m_w13 >> (4 * i)) & 0xF for i in range(8)]), minlength=16)
            want = np.bincount(np.concatenate([got["gate_proj"][0].ravel(), got["up_proj"][0].ravel()]) + 8,
                               minlength=16)
            assert np.array_equal(nibbles, want)
            off += rec
    for l in range(layers):
        check(raw[off:off + record_bytes(inter)], f"model.layers.{l}.mlp.shared_experts", inter)
        off += record_bytes(inter)
    assert off == len(raw)


def test_mse_lowers_the_error_of_the_loaded_layer(random_dir):
    """The same tokens through absmax and mse caches of one model: mse is clearly closer to the BF16 layer."""
    hidden, inter, experts = 256, 128, 8
    d = random_dir(hidden=hidden, inter=inter, experts=experts, layers=1, scale=1.0)
    ref, errs = [], {}
    rng = np.random.default_rng(3)
    xs = [rng.standard_normal(hidden).astype(np.float32) for _ in range(16)]
    ids = [sorted(rng.choice(experts, 2, replace=False).tolist()) for _ in range(16)]
    w = {p: [models.bf16_to_f32(models.read_bf16(d, f"model.layers.0.mlp.experts.{x}.{p}.weight")).astype(np.float64)
             for x in range(experts)] for p in ("gate_proj", "up_proj", "down_proj")}
    for x, sel in zip(xs, ids):
        xb = models.bf16_to_f32(models.bf16_bits(x)).astype(np.float64)
        y = 0
        for k in sel:
            g, u = w["gate_proj"][k] @ xb, w["up_proj"][k] @ xb
            y = y + 0.5 * (w["down_proj"][k] @ (g / (1 + np.exp(-g)) * u))
        ref.append(y)
    for rule in ("absmax", "mse"):
        e = load(d, quantizer=rule, group_size=128)
        num = den = 0.0
        for x, sel, y in zip(xs, ids, ref):
            got = np.frombuffer(e.moe_forward(0, models.bf16_bits(x).tobytes(), sel, [0.5, 0.5]), dtype=np.float32)
            num += float(((got - y) ** 2).sum())
            den += float((y ** 2).sum())
        errs[rule] = (num / den) ** 0.5
    assert errs["mse"] < 0.9 * errs["absmax"], errs


def _spoil_byte_61(path, value):
    raw = bytearray(path.read_bytes())
    raw[61] = value
    path.write_bytes(bytes(raw))


# Each scenario: loads in order (keyword arguments), then what the directory must show.
IDENTITY_CASES = {
    # Switching rules builds the other files beside the first ones; switching back rebuilds nothing.
    "both sets side by side": dict(steps=[{}, {"quantizer": "mse"}, {}, {"quantizer": "mse"}], builds=[True, True, False, False]),
    # INT8 caches are absmax whatever was asked for: the mse load reuses the CPU INT8 file.
    "int8 is shared": dict(steps=[{"cpu_num_bits": 8}, {"cpu_num_bits": 8, "quantizer": "mse"}],
                           builds=[True, True], shared_int8=True),
}


@pytest.mark.parametrize("case", IDENTITY_CASES, ids=list(IDENTITY_CASES))
def test_switching_quantizers_keeps_each_rule_in_its_own_files(random_dir, capfd, case):
    c = IDENTITY_CASES[case]
    d = random_dir(hidden=128, inter=64, experts=4, layers=2)
    outs = []  # (rule, output, whether the load built a cache)
    x = models.bf16_bits(np.linspace(-1, 1, 128, dtype=np.float32)).tobytes()
    for kw in c["steps"]:
        capfd.readouterr()
        e = load(d, **kw)
        y = np.frombuffer(e.moe_forward(1, x, [0, 3], [0.6, 0.4]), dtype=np.float32).copy()
        err = capfd.readouterr().err
        assert "invalid" not in err, err
        outs.append((kw.get("quantizer", "absmax"), y, "building from safetensors" in err))
    assert [b for _, _, b in outs] == c["builds"]
    got = names(d)
    if c.get("shared_int8"):
        assert got == ["experts_cpu_int8_g64.bin", "experts_marlin_g64.bin", "experts_marlin_g64_mse.bin"]
        return
    assert got == ["experts_cpu_int4_g64.bin", "experts_cpu_int4_g64_mse.bin", "experts_marlin_g64.bin",
                   "experts_marlin_g64_mse.bin"]
    by_rule = {}
    for rule, y, _ in outs:
        by_rule.setdefault(rule, []).append(y)
    for ys in by_rule.values():  # the same rule gives the same bits from any of its loads
        assert all(np.array_equal(ys[0], y) for y in ys)
    assert not np.array_equal(by_rule["absmax"][0], by_rule["mse"][0])


# A file put under the other rule's name: rejected, rebuilt, and the right bytes in the end.
MISPLACED = [
    # an mse file under the absmax name: its header byte says so
    ("mse", "absmax", None, "CPU cache invalid: CPU cache quantizer mismatch: cache=mse, expected absmax"),
    # an absmax file under the mse name with its byte rewritten to mse: the hash still tells
    ("absmax", "mse", 1, "CPU cache invalid: Config hash mismatch in CPU cache"),
    # an unknown rule in the byte
    ("absmax", "absmax", 7, "CPU cache invalid: CPU cache quantizer mismatch: cache=unknown (7), expected absmax"),
]


@pytest.mark.parametrize("built,loaded,byte,warning", MISPLACED)
def test_a_cache_of_the_other_rule_is_never_loaded(random_dir, capfd, built, loaded, byte, warning):
    d = random_dir(hidden=128, inter=64, experts=4, layers=2)
    load(d, quantizer=built)
    cache = d / CACHE
    src = cache / f"experts_cpu_int4_g64{'_mse' if built == 'mse' else ''}.bin"
    dst = cache / f"experts_cpu_int4_g64{'_mse' if loaded == 'mse' else ''}.bin"
    good = None
    if src != dst:
        load(d, quantizer=loaded)  # the right file, for comparison
        good = dst.read_bytes()
        shutil.copyfile(src, dst)
    else:
        good = dst.read_bytes()
    if byte is not None:
        _spoil_byte_61(dst, byte)
    capfd.readouterr()
    load(d, quantizer=loaded)
    err = capfd.readouterr().err
    assert warning in err, err
    assert dst.read_bytes() == good


def test_unknown_quantizer_is_refused_before_anything_is_written(random_dir):
    d = random_dir(hidden=128, inter=64, experts=4, layers=2)
    with pytest.raises(ValueError, match=r"^quantizer must be 'absmax' or 'mse', got 'best'$"):
        load(d, quantizer="best")
    assert not (d / CACHE).exists()


LOADER = textwrap.dedent("""
    import sys, talvek
    e = talvek.TalvekEngine()
    e.load(sys.argv[1], quantizer=sys.argv[2])
    print("LOADED", flush=True)
""")


def test_loaders_of_both_rules_at_once_each_build_their_own_files(random_dir, tmp_path):
    """Two processes of each rule start together on one model: each rule's files are built once, by one of
    its processes, and equal the files a lone load builds."""
    d = random_dir(hidden=256, inter=128, experts=16, layers=4)
    env = dict(os.environ, TALVEK_LOG="debug")
    procs = [subprocess.Popen([sys.executable, "-c", LOADER, str(d), rule], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
             for rule in ("absmax", "mse", "absmax", "mse")]
    errs = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0 and "LOADED" in out, err
        errs.append(err)
    for rule in ("absmax", "mse"):
        builders = [err for err, r in zip(errs, ("absmax", "mse", "absmax", "mse")) if r == rule
                    and "Streaming build MARLIN cache" in err]
        assert len(builders) == 1, rule
    together = {p: (d / CACHE / p).read_bytes() for p in names(d)}
    assert len(together) == 4
    lone = models.random_moe(tmp_path / "lone", hidden=256, inter=128, experts=16, layers=4)
    for rule in ("absmax", "mse"):
        load(lone, quantizer=rule)
    assert {p: (lone / CACHE / p).read_bytes() for p in names(lone)} == together


@pytest.mark.parametrize("rule", ["absmax", "mse"])
def test_gguf_cache_requantizes_with_the_rule(tmp_path, rule):
    """Q4_0 experts: the GGUF-derived cache holds the rule applied to the decoded values rounded to BF16."""
    hidden, inter, experts, layers = 128, 64, 4, 2
    d, t = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", hidden, inter, experts, layers, Q.Q4_0, Q.Q4_0)
    e = load(d, gguf_path=str(tmp_path / "m.gguf"), quantizer=rule)
    gs = e.group_size()
    suffix = "_mse" if rule == "mse" else ""
    path = d / CACHE / f"experts_gguf_avx2_g{gs}{suffix}.bin"
    raw = path.read_bytes()
    assert header(raw)["quantizer"] == QUANTIZER_ID[rule]
    assert raw[62] == 4 and raw[63] == 4
    rec = 2 * inter * hidden // 2 + 2 * inter * (hidden // gs) * 2 + hidden * inter // 2 + hidden * (inter // gs) * 2
    for l in range(layers):
        for x in range(experts):
            got = quant_rules.cpu_int4_record(raw[64 + (l * experts + x) * rec:][:rec], hidden, inter, gs)
            for p, proj in (("gate", "gate_proj"), ("up", "up_proj"), ("down", "down_proj")):
                qtype, arr = t[f"blk.{l}.ffn_{p}_exps.weight"]
                shape = (hidden, inter) if p == "down" else (inter, hidden)
                values = models.bf16_bits(gguf_models.dequant(arr[x], qtype).reshape(shape))
                want = quant_rules.quantize_matrix(values, gs, rule)
                assert np.array_equal(got[proj][1], want[1]) and np.array_equal(got[proj][0], want[0]), (l, x, p)
    others = [p.name for p in (d / CACHE).glob("experts_gguf_avx2_*.bin")]
    assert others == [path.name]


def test_build_cache_tool_takes_the_quantizer(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=2)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEK_")}
    r = subprocess.run([sys.executable, "-m", "talvek_tools", "build-cache", str(d), "--quantizer", "mse"],
                       capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "INT4 quantizer mse" in r.stdout, r.stdout
    assert names(d) == ["experts_cpu_int4_g64_mse.bin", "experts_marlin_g64_mse.bin"]
