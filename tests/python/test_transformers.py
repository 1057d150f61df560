"""talvek.transformers: transformers MoE models with their experts on the engine.

Every supported architecture has a tiny random model, built and saved by transformers at test
time (models.TRANSFORMERS_MOE). The offloaded model is compared with the same checkpoint run
by transformers itself in BF16.
"""

import contextlib
import copy
import gc
import json
import shutil
import types
import weakref

from gguf import GGMLQuantizationType as Q
import numpy as np
import pytest
import torch
from torch import nn

import gguf_models
import models
import talvek
import talvek.transformers as tt

transformers = pytest.importorskip("transformers")

ARCHS = sorted(models.TRANSFORMERS_MOE)
assert ARCHS == tt.supported_architectures()

# Bounds on the relative L2 error of the next-token logits over 256 positions (2 x 128 tokens)
# against the model's own BF16 forward. "Effect" is the same error with the engine's output
# replaced by zeros: how far the offloaded experts move the logits at all (19-90 % here).
# Measured: INT8 0.8-2.3 %, 0.02-0.05 of the effect; INT4 4-24 %, 0.21-0.27 of the effect. A
# wrong layer mapping or a missing routed_scaling_factor gives 19-97 %.
INT8_MAX, INT8_OF_EFFECT = 0.04, 0.1
INT4_MAX, INT4_OF_EFFECT = 0.35, 0.4
# Greedy continuations (16 prompts x 12 tokens) of the INT8 model: the share of tokens equal to
# the BF16 model's. A random model's top two logits are often close, and one flip changes the
# rest of a continuation: the model's own f32 forward agrees with its BF16 one on 0.77-0.98 of
# the tokens, the INT8 engine on 0.78-1.0. Both bounds must hold.
GREEDY_MIN_AGREEMENT = 0.65
GREEDY_BELOW_F32 = 0.15
# A 64-token prefill and 16 decode steps against 80 single-token steps, model in f32: the engine
# computes each token with the same bits whatever the batch, so only torch's own f32 rounding
# (and the BF16 rounding of hidden states it moves) differs. Measured at most 4e-4.
STEP_TOLERANCE = 2e-3

TOKENS = torch.randint(0, 256, (2, 128), generator=torch.Generator().manual_seed(0))
PROMPTS = torch.randint(0, 256, (16, 8), generator=torch.Generator().manual_seed(1))


def load(model_dir, dtype=torch.bfloat16):
    return transformers.AutoModelForCausalLM.from_pretrained(model_dir, dtype=dtype)


def offloaded(model_dir, dtype=torch.bfloat16, **load_options):
    model = load(model_dir, dtype)
    engine = tt.offload_experts(model, model_dir, **load_options)
    return model, engine


def talvek_experts(model):
    return [m for m in model.modules() if isinstance(m, tt.TalvekExperts)]


def logits(model, tokens):
    with torch.no_grad():
        return model(tokens).logits.float()


def rel(got, want):
    return ((got - want).norm() / want.norm()).item()


def greedy(model, prompt, new_tokens=12):
    with torch.no_grad():
        return model.generate(prompt[None], max_new_tokens=new_tokens, do_sample=False, pad_token_id=0)[0, len(prompt):]


@contextlib.contextmanager
def engine_silenced(model):
    """The engine's part of every offloaded block replaced by zeros."""
    mods = talvek_experts(model)
    for m in mods:
        m.forward = lambda hidden, ids, weights: torch.zeros_like(hidden)
    try:
        yield
    finally:
        for m in mods:
            del m.forward


@contextlib.contextmanager
def recorded_calls(model):
    """Every call of an offloaded block's experts: (model layer, hidden, ids, weights)."""
    calls = []
    hooks = [m.register_forward_pre_hook(lambda mod, args: calls.append((mod.model_layer_idx, *args)))
             for m in talvek_experts(model)]
    try:
        yield calls
    finally:
        for h in hooks:
            h.remove()


@pytest.fixture(scope="module", params=ARCHS)
def arch(request, tmp_path_factory):
    d = models.transformers_moe(request.param, tmp_path_factory.mktemp(request.param) / "model")
    ref = load(d)
    first = next(i for i, layer in enumerate(ref.model.layers) if hasattr(layer.mlp, "experts"))
    return types.SimpleNamespace(kind=request.param, dir=d, ref=ref, moe_layers=list(range(first, len(ref.model.layers))))


@pytest.fixture(scope="module")
def int8(arch):
    return offloaded(arch.dir, cpu_num_bits=8)


def test_logits_follow_the_model(arch, int8):
    model, engine = int8
    assert engine.cpu_num_bits() == 8 and engine.num_moe_layers() == len(arch.moe_layers)
    assert [(m.moe_layer_idx, m.model_layer_idx) for m in talvek_experts(model)] == list(enumerate(arch.moe_layers))
    want = logits(arch.ref, TOKENS)
    err8 = rel(logits(model, TOKENS), want)
    with engine_silenced(model):
        effect = rel(logits(model, TOKENS), want)
    model4, _ = offloaded(arch.dir, cpu_num_bits=4)
    err4 = rel(logits(model4, TOKENS), want)
    report = f"{arch.kind}: INT8 {err8:.4f}, INT4 {err4:.4f}, without the engine {effect:.4f}"
    assert effect > 0.15, report  # the experts matter, so the bounds below say something
    assert err8 < INT8_MAX and err8 < INT8_OF_EFFECT * effect, report
    assert err8 < err4 < INT4_MAX and err4 < INT4_OF_EFFECT * effect, report


def test_greedy_continuations_agree_as_with_a_change_of_precision(arch, int8):
    model, _ = int8
    want = [greedy(arch.ref, p) for p in PROMPTS]

    def agreement(m):  # the share of continuation tokens equal to the BF16 model's
        return sum((greedy(m, p) == w).float().mean().item() for p, w in zip(PROMPTS, want)) / len(want)

    talvek_agrees = agreement(model)
    f32_agrees = agreement(load(arch.dir, torch.float32))
    assert talvek_agrees >= GREEDY_MIN_AGREEMENT and talvek_agrees >= f32_agrees - GREEDY_BELOW_F32, \
        (arch.kind, talvek_agrees, f32_agrees)


def test_a_wrong_layer_mapping_would_be_far_outside_the_bound(arch, int8):
    model, _ = int8
    a, b = talvek_experts(model)
    a.moe_layer_idx, b.moe_layer_idx = b.moe_layer_idx, a.moe_layer_idx
    try:
        assert rel(logits(model, TOKENS), logits(arch.ref, TOKENS)) > 4 * INT8_MAX
    finally:
        a.moe_layer_idx, b.moe_layer_idx = b.moe_layer_idx, a.moe_layer_idx


class OneHot(nn.Module):
    """An expert whose output is 1 in column `e`: a block of these returns its routing matrix."""

    def __init__(self, e):
        super().__init__()
        self.e = e

    def forward(self, x):
        out = torch.zeros_like(x)
        out[:, self.e] = 1
        return out


def test_routing_is_the_models_own(arch, int8):
    model, _ = int8
    with recorded_calls(model) as calls:
        logits(model, TOKENS)
    assert [c[0] for c in calls] == arch.moe_layers
    for layer, hidden, ids, weights in calls:
        block = arch.ref.model.layers[layer].mlp
        assert hidden.shape == (TOKENS.numel(), arch.ref.config.hidden_size)
        with torch.no_grad():
            if isinstance(block.gate, nn.Linear):
                # Routing written out in the block's forward: run the model's own block, with
                # experts that report their weight, on the same hidden states.
                probe = copy.deepcopy(block)
                probe.experts = nn.ModuleList(OneHot(e) for e in range(len(block.experts)))
                if hasattr(probe, "shared_expert"):
                    nn.init.zeros_(probe.shared_expert.down_proj.weight)
                routing = probe(hidden[None])[0][0]
                assert torch.equal(torch.zeros_like(routing).scatter(1, ids, weights), routing), layer
            else:
                # A router module: its output reaches the engine's module unchanged.
                want_ids, want_weights = block.gate(hidden[None])
                assert torch.equal(ids, want_ids) and torch.equal(weights, want_weights), layer


def test_prefill_and_decode_give_the_logits_of_single_steps(arch):
    model, _ = offloaded(arch.dir, torch.float32, cpu_num_bits=8)
    tokens = TOKENS[:1, :80]
    with torch.no_grad(), recorded_calls(model) as calls:
        out = model(tokens[:, :64], use_cache=True)
        cache, batched = out.past_key_values, [out.logits]
        for t in range(64, 80):
            out = model(tokens[:, t:t + 1], past_key_values=cache, use_cache=True)
            cache = out.past_key_values
            batched.append(out.logits)
        cache, single = None, []
        for t in range(80):
            out = model(tokens[:, t:t + 1], past_key_values=cache, use_cache=True)
            cache = out.past_key_values
            single.append(out.logits)
    n = len(arch.moe_layers)
    assert [c[1].shape[0] for c in calls] == [64] * n + [1] * (16 * n + 80 * n)
    assert rel(torch.cat(batched, 1), torch.cat(single, 1)) < STEP_TOLERANCE


# ---------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def deepseek_dir(tmp_path_factory):
    """Sharded, with the index transformers writes (the other models are one unsharded file)."""
    d = models.transformers_moe("deepseek_v3", tmp_path_factory.mktemp("dsv3") / "model", max_shard_size="200KB")
    assert len(list(d.glob("model-*.safetensors"))) > 1
    return d


def test_replaced_parameters_are_released_and_the_rest_kept(deepseek_dir):
    model = load(deepseek_dir)
    blocks = [layer.mlp for layer in model.model.layers[1:]]
    gone = [weakref.ref(p) for b in blocks for p in [*b.experts.parameters(), *b.shared_experts.parameters()]]
    kept = {n: p for n, p in model.named_parameters() if ".experts." not in n and ".shared_experts." not in n}
    gates = [b.gate for b in blocks]
    block_class = type(blocks[0])
    tt.offload_experts(model, deepseek_dir)
    gc.collect()
    assert gone and all(r() is None for r in gone)
    now = dict(model.named_parameters())
    assert now.keys() == kept.keys() and all(now[n] is p for n, p in kept.items())
    assert [layer.mlp for layer in model.model.layers[1:]] == blocks  # the same block objects,
    assert all(isinstance(b, block_class) for b in blocks)  # still of their class,
    assert [b.gate for b in blocks] == gates  # with their routers
    assert all(not hasattr(b, "shared_experts") for b in blocks)  # the engine runs those
    assert "TalvekExperts(moe_layer_idx=1, model_layer=2, experts=8, top_k=2, cpu_bits=4" in repr(model)


def test_partial_load_offloads_its_layers_only(deepseek_dir):
    ref = load(deepseek_dir)
    model, engine = offloaded(deepseek_dir, cpu_num_bits=8, start_layer=1, max_layers=1)
    assert engine.num_moe_layers() == 1
    assert isinstance(model.model.layers[1].mlp.experts, nn.ModuleList)  # MoE layer 0 stays in torch
    (only,) = talvek_experts(model)
    assert (only.moe_layer_idx, only.model_layer_idx) == (0, 2)
    assert rel(logits(model, TOKENS), logits(ref, TOKENS)) < INT8_MAX


def test_experts_without_the_shared_ones_are_refused(deepseek_dir, tmp_path):
    """The blocks' shared experts go to the engine and their router weights are divided by
    routed_scaling_factor; experts loaded without them would give a plausible wrong result."""
    cfg = json.loads((deepseek_dir / "config.json").read_text())
    moe_layers = cfg["num_hidden_layers"] - cfg["first_k_dense_replace"]
    tensors = gguf_models.expert_tensors(moe_layers, cfg["first_k_dense_replace"], cfg["n_routed_experts"],
                                         cfg["hidden_size"], cfg["moe_intermediate_size"], Q.Q8_0, Q.Q8_0,
                                         np.random.default_rng(0))  # no shared-expert tensors
    gguf_models.write(tmp_path / "routed_only.gguf", tensors)
    model = load(deepseek_dir)
    with pytest.raises(ValueError, match="lack the model's shared experts"):
        tt.offload_experts(model, deepseek_dir, gguf_path=str(tmp_path / "routed_only.gguf"), gguf_native=True)
    assert not talvek_experts(model)
    assert all(hasattr(layer.mlp, "shared_experts") for layer in model.model.layers[1:])


def test_an_engine_that_skips_shared_experts_in_moe_forward_still_serves_the_blocks(deepseek_dir):
    # skip_shared_experts concerns moe_forward / submit_forward; forward() adds the shared expert.
    ref = load(deepseek_dir)
    model = load(deepseek_dir)
    engine = tt.offload_experts(model, deepseek_dir, cpu_num_bits=8,
                                engine=talvek.TalvekEngine(skip_shared_experts=True))
    assert engine.has_shared_experts()
    assert rel(logits(model, TOKENS), logits(ref, TOKENS)) < INT8_MAX


def edit_config(d, **changes):
    cfg = json.loads((d / "config.json").read_text())
    cfg.update(changes)
    (d / "config.json").write_text(json.dumps(cfg))


def tiny(config_class, model_class, **kw):
    base = dict(vocab_size=64, hidden_size=64, intermediate_size=128, num_hidden_layers=2, num_attention_heads=2,
                num_key_value_heads=1)
    return getattr(transformers, model_class)(getattr(transformers, config_class)(**(base | kw)))


REFUSALS = [
    # (what, model, change of config.json, message)
    ("hidden size", None, {"hidden_size": 256}, "hidden size 256 there, 128 in the model"),
    ("expert count", None, {"num_experts": 16}, "expert count 16 there, 8 in the model"),
    ("top-k", None, {"num_experts_per_tok": 4}, "top-k 4 there, 2 in the model"),
    ("expert width", None, {"moe_intermediate_size": 128}, "expert intermediate size 128 there, 64 in the model"),
    ("layers", None, {"num_hidden_layers": 3}, "layer count 3 there, 2 in the model"),
    ("dense model", lambda: tiny("LlamaConfig", "LlamaForCausalLM"), {},
     "does not know the architecture of LlamaForCausalLM (model_type 'llama')"),
    ("other MoE", lambda: tiny("MixtralConfig", "MixtralForCausalLM", num_local_experts=4), {},
     "does not know the architecture of MixtralForCausalLM"),
    ("interleaved", lambda: tiny("Qwen3MoeConfig", "Qwen3MoeForCausalLM", moe_intermediate_size=32, num_experts=4,
                                 num_hidden_layers=3, mlp_only_layers=[1]), {}, "MoE blocks in layers [0, 2]"),
    ("activation", lambda: tiny("Qwen3MoeConfig", "Qwen3MoeForCausalLM", moe_intermediate_size=32, num_experts=4,
                                hidden_act="gelu"), {}, "activation 'gelu'"),
]


@pytest.mark.parametrize("what,make_model,change,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_come_before_anything_is_loaded(tmp_path_factory, what, make_model, change, message):
    d = models.transformers_moe("qwen3_moe", tmp_path_factory.mktemp("refuse") / "model")
    model = make_model() if make_model else load(d)
    edit_config(d, **change)
    with pytest.raises(ValueError) as info:
        tt.offload_experts(model, d)
    assert message in str(info.value), str(info.value)
    assert not (d / ".talvek_cache").exists()  # refused before any cache was built
    assert not talvek_experts(model)


def test_a_hook_that_wraps_the_block_forward_keeps_working(tmp_path):
    """Device hooks (accelerate's) replace a block's forward by a wrapper of the forward they keep
    as `_old_forward`; the engine's forward must be what the wrapper calls."""
    d = models.transformers_moe("qwen3_moe", tmp_path / "model")
    ref, model = load(d), load(d)
    wrapped = []
    for layer in model.model.layers:
        block = layer.mlp
        block._old_forward = block.forward

        def wrapper(*args, _block=block, **kwargs):
            wrapped.append(_block)
            return _block._old_forward(*args, **kwargs)

        block.forward = wrapper
    tt.offload_experts(model, d, cpu_num_bits=8)
    assert rel(logits(model, TOKENS), logits(ref, TOKENS)) < INT8_MAX
    assert wrapped == [layer.mlp for layer in model.model.layers]


def test_offloading_twice_is_refused(tmp_path):
    d = models.transformers_moe("qwen3_moe", tmp_path / "model")
    model, _ = offloaded(d)
    with pytest.raises(ValueError, match="already offloaded"):
        tt.offload_experts(model, d)


def test_staged_transfer_gives_the_direct_results(tmp_path):
    """The path of hidden states on a GPU (host buffers, conversions, reuse across calls of any
    size), taken here with CPU tensors: the same bits as the direct call."""
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=8, topk=4, layers=2, shared=1, scaling=1.5)
    engine = talvek.TalvekEngine()
    engine.load(str(d))
    direct, staged = tt._HostTransfer(128), tt._HostTransfer(128, stage_cpu=True)
    gen = torch.Generator().manual_seed(0)
    kept = []
    for layer, tokens, dtype in [(0, 5, torch.bfloat16), (1, 1, torch.bfloat16), (0, 9, torch.float32),
                                 (1, 3, torch.float16), (0, 0, torch.bfloat16), (1, 64, torch.bfloat16)]:
        x = torch.randn(tokens, 128, generator=gen).to(dtype)
        ids = torch.stack([torch.randperm(8, generator=gen)[:4] for _ in range(tokens)]) if tokens else \
            torch.zeros(0, 4, dtype=torch.int64)
        w = torch.rand(tokens, 4, generator=gen)
        want = engine.forward(layer, x.to(torch.bfloat16), ids, w).to(dtype)
        for transfer in (direct, staged):
            got = transfer(engine, layer, x, ids, w)
            assert got.dtype == dtype and got.shape == x.shape and torch.equal(got, want), (layer, tokens, dtype)
        kept.append((got, want))
    assert all(torch.equal(got, want) for got, want in kept)  # later calls did not overwrite earlier results
