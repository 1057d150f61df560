"""The fidelity report (talvek.fidelity, `talvek fidelity`), and the end-to-end effect of the INT4
quantizer and the width on a small transformers model."""

import os
import subprocess
import sys

import numpy as np
import pytest

import gguf_models
import models
import quant_rules
import talvek
from talvek.fidelity import report

from gguf import GGMLQuantizationType as Q

PROJS = ("gate_proj", "up_proj", "down_proj")


def weights(d, layers, experts):
    return {(l, e, p): models.read_bf16(d, f"model.layers.{l}.mlp.experts.{e}.{p}.weight")
            for l in layers for e in range(experts) for p in PROJS}


def rel_rms(pairs):
    num = sum(float(((a - b) ** 2).sum()) for a, b in pairs)
    den = sum(float((a ** 2).sum()) for a, _ in pairs)
    return (num / den) ** 0.5


@pytest.fixture(scope="module")
def gaussian_model(tmp_path_factory):
    """N(0, 1) expert weights: the distribution the quantizers' targets are stated for."""
    return models.random_moe(tmp_path_factory.mktemp("gauss") / "m", hidden=256, inter=256, experts=8, topk=2,
                             layers=3, scale=1.0, seed=4)


@pytest.mark.parametrize("group_size,mse_target", [(32, 0.082), (128, 0.099)])
def test_report_on_gaussian_weights(gaussian_model, group_size, mse_target):
    r = report(gaussian_model, group_size=group_size, tokens=128)
    assert r.layers == [0, 1, 2] and r.group_size == group_size and r.top_k == 2
    assert [f.name for f in r.forms] == ["INT4 absmax", "INT4 mse", "INT8"]
    assert [f.bits_per_weight for f in r.forms] == [4 + 16 / group_size, 4 + 16 / group_size, 8 + 16 / group_size]
    absmax, mse, int8 = r.forms
    # The weight errors are the rules' own, computed here apart from the engine.
    w = weights(gaussian_model, [0, 1, 2], 8)
    for form, rule in ((absmax, "absmax"), (mse, "mse")):
        pairs = []
        for bits in w.values():
            q, s = quant_rules.quantize_matrix(bits, group_size, rule)
            deq = q * np.repeat(models.bf16_to_f32(s).astype(np.float64), group_size, axis=1)
            pairs.append((models.bf16_to_f32(bits).astype(np.float64), deq))
        assert form.weight_rel_rms == pytest.approx(rel_rms(pairs), rel=1e-9)
    assert mse.weight_rel_rms <= mse_target < absmax.weight_rel_rms
    assert int8.weight_rel_rms < 0.01
    # The layer output: INT8 lies within its weight error's reach of the f64 reference (a wrong
    # reference would be off by far more), and mse is at least 10 % closer than absmax.
    assert int8.output_rel_err < 0.02
    assert mse.output_rel_err <= 0.9 * absmax.output_rel_err
    for f in r.forms:
        assert f.output_rel_err <= f.output_rel_err_p99 < 2 * f.output_rel_err
    # The same seed gives the same report; another seed other tokens.
    assert report(gaussian_model, group_size=group_size, tokens=128) == r
    assert report(gaussian_model, group_size=group_size, tokens=128, seed=1).forms[0].output_rel_err != \
        absmax.output_rel_err


# (the gguf package quantizes the 32-value block types, not the K-quants)
@pytest.mark.parametrize("gate_type,down_type,w2", [(Q.Q4_0, Q.Q8_0, 8), (Q.Q5_0, Q.Q4_0, 4)])
def test_report_with_a_gguf_file_of_the_same_weights(tmp_path, gate_type, down_type, w2):
    hidden = inter = 256
    d = models.random_moe(tmp_path / "m", hidden=hidden, inter=inter, experts=4, layers=2, scale=0.05, seed=2)
    hf = {"gate": "gate_proj", "up": "up_proj", "down": "down_proj"}

    def values(l, e, p):
        return models.bf16_to_f32(models.read_bf16(d, f"model.layers.{l}.mlp.experts.{e}.{hf[p]}.weight"))

    tensors = gguf_models.expert_tensors(2, 0, 4, hidden, inter, gate_type, down_type, np.random.default_rng(0),
                                         values=values)
    gguf_models.write(tmp_path / "m.gguf", tensors)
    r = report(d, [1], tokens=64, gguf_path=tmp_path / "m.gguf")
    gs = r.group_size
    names = [f.name for f in r.forms]
    assert names == ["INT4 absmax", "INT4 mse", "INT8", f"GGUF {gate_type.name}/{down_type.name}",
                     f"GGUF→CPU INT4/INT{w2} absmax", f"GGUF→CPU INT4/INT{w2} mse"]
    bits = {Q.Q4_0: 18 * 8 / 32, Q.Q5_0: 22 * 8 / 32, Q.Q8_0: 34 * 8 / 32}
    native, cpu_absmax, cpu_mse = r.forms[3:]
    assert native.bits_per_weight == pytest.approx((2 * bits[gate_type] + bits[down_type]) / 3)
    assert cpu_absmax.bits_per_weight == pytest.approx((2 * (4 + 16 / gs) + (w2 + 16 / gs)) / 3)
    # The native form's weight error is the GGUF blocks' own (the gguf package's decoder).
    t = {name: (qtype, arr) for name, qtype, arr in tensors}
    pairs = []
    for e in range(4):
        for p in ("gate", "up", "down"):
            qtype, arr = t[f"blk.1.ffn_{p}_exps.weight"]
            pairs.append((values(1, e, p).astype(np.float64),
                          gguf_models.dequant(arr[e], qtype).astype(np.float64).reshape(values(1, e, p).shape)))
    assert native.weight_rel_rms == pytest.approx(rel_rms(pairs), rel=1e-6)
    # Re-quantizing the blocks adds to their error; the least-squares rule adds less.
    assert native.weight_rel_rms < cpu_mse.weight_rel_rms < cpu_absmax.weight_rel_rms
    assert cpu_mse.output_rel_err < cpu_absmax.output_rel_err
    assert native.output_rel_err < 2 * native.weight_rel_rms + 0.05
    assert not (d / ".talvek_cache").exists()  # measured in memory


def test_refusals(tmp_path, gaussian_model):
    with pytest.raises(ValueError, match=r"^MoE layer 3 is out of range: the model has 3 MoE layers$"):
        report(gaussian_model, [0, 3])
    with pytest.raises(ValueError, match=r"^tokens must be at least 1$"):
        report(gaussian_model, tokens=0)
    pre, _ = models.prequant_moe(tmp_path / "pre")
    with pytest.raises(RuntimeError, match="compares with BF16 expert weights"):
        report(pre)
    with pytest.raises(RuntimeError, match="Failed to read config.json"):
        report(tmp_path / "missing")
    for kwargs in ({"layers": [-1]}, {"tokens": -1}, {"seed": -1}):
        with pytest.raises(ValueError, match="must not be negative"):
            report(gaussian_model, **kwargs)


def test_a_gguf_file_that_does_not_match_the_model_is_refused(tmp_path):
    # Experts of half the model's width: measured, they would be misread blocks.
    d = models.random_moe(tmp_path / "m", hidden=256, inter=256, experts=4, layers=1, seed=3)
    tensors = gguf_models.expert_tensors(1, 0, 4, 256, 128, Q.Q8_0, Q.Q8_0, np.random.default_rng(0))
    gguf_models.write(tmp_path / "m.gguf", tensors)
    with pytest.raises(RuntimeError, match=r"^GGUF tensor 'blk\.0\.ffn_gate_exps\.weight' has shape .*config\.json implies"):
        report(d, [0], tokens=8, gguf_path=tmp_path / "m.gguf")


def test_fidelity_tool_prints_one_table(gaussian_model):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEK_")}
    r = subprocess.run([sys.executable, "-m", "talvek_tools", "fidelity", str(gaussian_model), "--layers", "1",
                        "--tokens", "32", "--group-size", "64"], capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "m: MoE layers 1, 32 random tokens per layer, top-2, group size 64"
    assert lines[2].startswith("| form | bits per weight | weight rel. RMS error |")
    assert [row.split(" | ")[0] for row in lines[4:]] == ["| INT4 absmax", "| INT4 mse", "| INT8"]
    assert lines[4].split(" | ")[1] == "4.250"


# ------------------------------------------------------------------------------ end to end

def next_token_logprobs(model, ids):
    import torch

    with torch.no_grad():
        return torch.log_softmax(model(ids).logits.float(), dim=-1)


def test_quantizer_and_width_end_to_end(tmp_path):
    """A Qwen3-MoE model with random weights and four MoE layers, run on its own BF16 experts and with
    every MoE block's experts on the engine: the mean KL divergence of the next-token distributions and
    the top-1 agreement over 256 positions. INT8 is closer than INT4, mse no further than absmax."""
    import torch
    from talvek.transformers import offload_experts

    d = models.transformers_moe("qwen3_moe", tmp_path / "qwen", num_hidden_layers=4, initializer_range=0.1)
    ids = torch.randint(0, 256, (4, 64), generator=torch.Generator().manual_seed(0))
    base = next_token_logprobs(models.load_hf(d), ids)
    results = {}
    for name, opts in (("INT4 absmax", {}), ("INT4 mse", {"quantizer": "mse"}), ("INT8", {"cpu_num_bits": 8})):
        model = models.load_hf(d)
        offload_experts(model, d, **opts)
        got = next_token_logprobs(model, ids)
        kl = (base.exp() * (base - got)).sum(-1).mean().item()
        top1 = (base.argmax(-1) == got.argmax(-1)).float().mean().item()
        results[name] = (kl, top1)
    print("\nmean KL / top-1 agreement over 256 positions:",
          ", ".join(f"{k} {kl:.2e} / {t:.3f}" for k, (kl, t) in results.items()))
    kl = {k: v[0] for k, v in results.items()}
    assert kl["INT8"] < kl["INT4 mse"] <= kl["INT4 absmax"]
    assert results["INT8"][1] >= results["INT4 absmax"][1]
