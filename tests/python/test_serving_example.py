"""examples/serving_layer.py, the MoE layer of docs/serving.md, on CPU tensors with a small random
model: both of its paths against engine.forward and against a torch reference of the experts, and
the expert counts it leaves."""

import importlib.util
import pathlib

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import models
import talvek

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "serving_layer.py"
HIDDEN, INTER, EXPERTS, TOPK = 128, 64, 8, 2


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("serving_layer", EXAMPLE)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return models.random_moe(tmp_path_factory.mktemp("serving") / "m", hidden=HIDDEN, inter=INTER, experts=EXPERTS,
                             topk=TOPK, layers=2, seed=8)


def expert_weights(d, layer, e):
    stem = f"model.layers.{layer}.mlp.experts.{e}"
    return [torch.from_numpy(models.bf16_to_f32(models.read_bf16(d, f"{stem}.{p}_proj.weight")))
            for p in ("gate", "up", "down")]


def torch_expert(d, layer, e):
    g, u, dn = expert_weights(d, layer, e)
    return lambda x: F.linear(F.silu(F.linear(x.float(), g)) * F.linear(x.float(), u), dn)


def reference(d, layer, hidden, ids, weights):
    """Every chosen expert in f32 from the checkpoint's BF16 weights."""
    out = torch.zeros(hidden.shape, dtype=torch.float32)
    for t in range(hidden.shape[0]):
        for k in range(ids.shape[1]):
            out[t] += weights[t, k] * torch_expert(d, layer, int(ids[t, k]))(hidden[t:t + 1])[0]
    return out


@pytest.mark.parametrize("layer_idx", [0, 1])
def test_the_layer_against_the_engine_and_torch(example, model_dir, layer_idx):
    engine = talvek.TalvekEngine()
    engine.load(model_dir, cpu_num_bits=8, marlin=False)
    torch.manual_seed(layer_idx)
    gate = torch.randn(EXPERTS, HIDDEN) * 0.3
    kept = {1: torch_expert(model_dir, layer_idx, 1), 5: torch_expert(model_dir, layer_idx, 5)}
    hidden = torch.randn(24, HIDDEN).to(torch.bfloat16)
    overlapped = example.TalvekMoELayer(engine, layer_idx, gate, TOPK, gpu_experts=kept)
    direct = example.TalvekMoELayer(engine, layer_idx, gate, TOPK, gpu_experts=kept, overlap=False)
    ids, weights = overlapped.route(hidden)
    assert set(ids.flatten().tolist()) & {1, 5}, "the routing should send some slots to the kept experts"

    engine.reset_expert_counts()
    with torch.no_grad():
        a = overlapped(hidden)
    counts = engine.expert_counts()
    b = direct(hidden)
    assert a.dtype == torch.bfloat16 and a.shape == hidden.shape
    assert torch.equal(a, b)  # submit/sync and forward give the same bits

    # The engine's share is exactly engine.forward of the ids with -1 for the kept experts.
    cpu_ids = ids.masked_fill((ids == 1) | (ids == 5), -1)
    cpu = engine.forward(layer_idx, hidden, cpu_ids, weights)
    gpu = overlapped.gpu_part(hidden, ids, weights)
    assert torch.equal(a, (cpu.float() + gpu).to(torch.bfloat16))

    # Against every expert in torch: INT8 CPU experts and BF16 rounding of the result.
    want = reference(model_dir, layer_idx, hidden, ids, weights)
    err = float((a.float() - want).norm() / want.norm())
    assert err < 0.02, err

    # The counts: the slots the CPU computed in this layer, none for the kept experts.
    want_counts = np.bincount(cpu_ids[cpu_ids >= 0].numpy(), minlength=EXPERTS)
    assert np.array_equal(counts[layer_idx], want_counts) and counts[layer_idx][[1, 5]].sum() == 0
    assert counts[1 - layer_idx].sum() == 0


def test_the_example_runs(example, model_dir, capsys):
    result = example.main([str(model_dir), "--tokens", "12", "--gpu-experts", "0", "3"])
    counts = result["counts"]
    assert counts.shape == (2, EXPERTS) and counts[0][[0, 3]].sum() == 0 and counts[1].sum() == 0
    assert 0 < counts[0].sum() <= 12 * TOPK
    assert tuple(result["out"].shape) == (12, HIDDEN)
    assert "slots computed on the CPU per expert of layer 0" in capsys.readouterr().out


def shared_expert(d, layer):
    stem = f"model.layers.{layer}.mlp.shared_experts"
    g, u, dn = [torch.from_numpy(models.bf16_to_f32(models.read_bf16(d, f"{stem}.{p}_proj.weight")))
                for p in ("gate", "up", "down")]
    return lambda x: F.linear(F.silu(F.linear(x.float(), g)) * F.linear(x.float(), u), dn)


def test_what_the_guide_says_of_shared_experts(tmp_path):
    """routed_scaling_factor x routed sum + shared; zeros for a row of -1 from submit_forward, the shared
    expert alone from forward(shared_on_empty_rows=True); skip_shared_experts: the plain sum."""
    d = models.random_moe(tmp_path / "m", hidden=HIDDEN, inter=INTER, experts=EXPERTS, topk=TOPK, layers=1,
                          shared=1, scaling=2.5, seed=9)
    torch.manual_seed(3)
    hidden = torch.randn(3, HIDDEN).to(torch.bfloat16)
    ids = torch.tensor([[0, 3], [-1, -1], [5, -1]], dtype=torch.int32)
    weights = torch.tensor([[0.6, 0.4], [0.5, 0.5], [0.7, 0.3]], dtype=torch.float32)

    def submit(e):
        e.submit_forward(0, hidden.view(torch.int16).numpy().tobytes(), ids.numpy().tobytes(),
                         weights.numpy().tobytes(), 3)
        return torch.frombuffer(bytearray(e.sync_forward()), dtype=torch.bfloat16).view(3, -1).float()

    routed = torch.stack([sum((weights[t, k] * torch_expert(d, 0, int(ids[t, k]))(hidden[t:t + 1])[0]
                               for k in range(2) if ids[t, k] >= 0), torch.zeros(HIDDEN)) for t in range(3)])
    shared = shared_expert(d, 0)(hidden)

    def close(a, b):
        return float((a - b).norm() / b.norm()) < 0.02

    e = talvek.TalvekEngine()
    e.load(d, cpu_num_bits=8, marlin=False)
    out = submit(e)
    assert close(out[[0, 2]], 2.5 * routed[[0, 2]] + shared[[0, 2]]) and not out[1].any()
    full = e.forward(0, hidden, ids, weights, shared_on_empty_rows=True).float()
    assert torch.equal(full[[0, 2]], out[[0, 2]]) and close(full[1], shared[1])

    skip = talvek.TalvekEngine(skip_shared_experts=True)
    skip.load(d, cpu_num_bits=8, marlin=False)
    out = submit(skip)
    assert close(out[[0, 2]], routed[[0, 2]]) and not out[1].any()
