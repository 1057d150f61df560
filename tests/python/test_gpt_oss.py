"""GPT-OSS experts: the clamped SwiGLU and the biases, whatever config.json leaves out, on every load
path; an activation that config.json does not decide is refused."""

import json

import numpy as np
import pytest
import torch

import gguf_models
import models
import talvek
from gguf import GGMLQuantizationType as Q

H, I, E, K, LAYERS = 128, 64, 4, 2, 2


@pytest.fixture
def gpt_oss_dir(tmp_path):
    """An MXFP4 GPT-OSS checkpoint whose config.json transformers wrote (so it has no swiglu_limit)."""
    d, t = models.mxfp4_moe(tmp_path / "gpt-oss", hidden=H, inter=I, experts=E, topk=K, layers=LAYERS)
    cfg = models.gpt_oss_config(d, hidden=H, inter=I, experts=E, topk=K, layers=LAYERS)
    assert cfg["model_type"] == "gpt_oss" and "swiglu_limit" not in cfg
    return d, t


def tokens(n, seed=5):
    rng = np.random.default_rng(seed)
    x = models.bf16_to_f32(models.bf16_bits(rng.standard_normal((n, H)).astype(np.float32)))
    ids = np.stack([rng.choice(E, size=K, replace=False) for _ in range(n)])
    w = rng.uniform(0.2, 1.0, size=(n, K)).astype(np.float32)
    return x, ids, w


def torch_output(tensors, layer, x, ids, w):
    experts = models.gpt_oss_experts(tensors, layer, hidden=H, inter=I, experts=E, topk=K)
    dense = torch.zeros(len(x), E)
    dense.scatter_(1, torch.from_numpy(ids), torch.from_numpy(w))
    with torch.no_grad():
        return experts(torch.from_numpy(x)[None], torch.from_numpy(ids), dense)[0].numpy()


def engine_output(e, layer, x, ids, w):
    return np.stack([np.frombuffer(e.moe_forward(layer, models.bf16_bits(x[t]).tobytes(), ids[t].tolist(),
                                                 w[t].tolist()), dtype=np.float32) for t in range(len(x))])


def rel_err(got, want):
    return np.linalg.norm(got - want) / np.linalg.norm(want)


def test_config_without_swiglu_limit_gives_the_clamped_activation(gpt_oss_dir):
    d, t = gpt_oss_dir
    e = talvek.TalvekEngine()
    e.load(str(d), cpu_num_bits=8)
    # Inputs large enough that the clamp at 7 and the (up + 1) form both matter.
    x, ids, w = tokens(6)
    x = x * 4
    for layer in range(LAYERS):
        want = torch_output(t, layer, x, ids, w)
        assert rel_err(engine_output(e, layer, x, ids, w), want) < 0.03


def gguf_for(d, t, qtype=Q.Q8_0, biases=True):
    """The same experts in a GGUF file as the GPT-OSS conversion lays them out (gate and up split,
    merged per layer, with their biases)."""
    def values(l, e, proj):
        stem = f"model.layers.{l}.mlp.experts"
        if proj == "down":
            return models.mxfp4_decode(t[f"{stem}.down_proj_blocks"][e], t[f"{stem}.down_proj_scales"][e])
        gu = models.mxfp4_decode(t[f"{stem}.gate_up_proj_blocks"][e], t[f"{stem}.gate_up_proj_scales"][e])
        return gu[0::2] if proj == "gate" else gu[1::2]

    tensors = gguf_models.expert_tensors(LAYERS, 0, E, H, I, qtype, qtype, None, values=values)
    if biases:
        for l in range(LAYERS):
            stem = f"model.layers.{l}.mlp.experts"
            gu = models.bf16_to_f32(t[f"{stem}.gate_up_proj_bias"].view(np.uint16))
            down = models.bf16_to_f32(t[f"{stem}.down_proj_bias"].view(np.uint16))
            tensors += [(f"blk.{l}.ffn_gate_exps.bias", Q.F32, np.ascontiguousarray(gu[:, 0::2])),
                        (f"blk.{l}.ffn_up_exps.bias", Q.F32, np.ascontiguousarray(gu[:, 1::2])),
                        (f"blk.{l}.ffn_down_exps.bias", Q.F32, np.ascontiguousarray(down))]
    return gguf_models.write(d / "gpt-oss.gguf", tensors, arch="gpt-oss")


@pytest.mark.parametrize("native", [True, False])
def test_gguf_experts_get_the_clamp_and_the_biases(gpt_oss_dir, native):
    d, t = gpt_oss_dir
    path = gguf_for(d, t)
    e = talvek.TalvekEngine()
    e.load(str(d), gguf_path=str(path), gguf_native=native, cpu_num_bits=8)
    assert e.has_gguf() == native
    x, ids, w = tokens(4, seed=9)
    x = x * 4
    for layer in range(LAYERS):
        assert rel_err(engine_output(e, layer, x, ids, w), torch_output(t, layer, x, ids, w)) < 0.03


def test_gguf_without_the_directorys_biases_is_refused(gpt_oss_dir):
    d, t = gpt_oss_dir
    path = gguf_for(d, t)
    idx = d / "model.safetensors.index.json"
    wm = json.loads(idx.read_text())
    wm["weight_map"] = {k: v for k, v in wm["weight_map"].items() if not k.endswith("_bias")}
    idx.write_text(json.dumps(wm))
    e = talvek.TalvekEngine()
    with pytest.raises(RuntimeError, match=r"model_type gpt_oss experts need their biases, which layer 0 lacks: "
                                           r"model\.layers\.0\.mlp\.experts\.gate_up_proj_bias is not in the index"):
        e.load(str(d), gguf_path=str(path), gguf_native=True)
    with pytest.raises(RuntimeError, match="Model not loaded"):
        e.num_moe_layers()


def test_undecided_activation_is_refused(tmp_path):
    # GPT-OSS's layout with a config.json that names neither the type nor the clamp.
    d, t = models.mxfp4_moe(tmp_path / "mx", hidden=H, inter=I, experts=E, topk=K, layers=LAYERS)
    cfg = json.loads((d / "config.json").read_text())
    del cfg["swiglu_limit"]
    (d / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(RuntimeError, match=r"gate_up_proj_(bias|blocks) is a tensor of GPT-OSS's expert layout, but "
                                           r"config\.json \(no model_type\) sets no swiglu_limit"):
        talvek.TalvekEngine().load(str(d))
    path = gguf_for(d, t)
    with pytest.raises(RuntimeError, match=r"GGUF tensor blk\.0\.ffn_gate_exps\.bias is an expert bias"):
        talvek.TalvekEngine().load(str(d), gguf_path=str(path), gguf_native=True)


@pytest.mark.parametrize("key,value,message", [
    ("hidden_act", "gelu", 'hidden_act "gelu" is not supported: the experts compute SwiGLU'),
    ("swiglu_limit", "7", 'swiglu_limit is not a number: "7"'),
    ("swiglu_limit", 0, r"swiglu_limit out of range: 0 \(model_type gpt_oss clamps its SwiGLU"),
])
def test_activation_keys_that_cannot_be_computed(gpt_oss_dir, key, value, message):
    d, _ = gpt_oss_dir
    cfg = json.loads((d / "config.json").read_text())
    cfg[key] = value
    (d / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(ValueError, match=message):
        talvek.TalvekEngine().load(str(d))
