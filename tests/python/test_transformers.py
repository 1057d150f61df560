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
# Mixtral keeps its block under another name (block_sparse_moe): its own tests below.
assert sorted(ARCHS + ["mixtral"]) == tt.supported_architectures()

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
    ("other MoE", lambda: tiny("PhimoeConfig", "PhimoeForCausalLM", num_local_experts=4), {},
     "does not know the architecture of PhimoeForCausalLM"),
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


# ---------------------------------------------------------------------------------------------
# Hot experts: a profile of the routers' choices, and experts kept in torch


PROFILE_TOKENS = torch.randint(0, 256, (4, 64), generator=torch.Generator().manual_seed(2))


def top_n(profile, n):
    """The n most chosen experts of each block, equal counts to the lower id."""
    return [sorted(np.argsort(-row, kind="stable")[:n].tolist()) for row in profile]


def test_a_profile_counts_every_choice_and_leaves_the_model_as_it_was(arch):
    model = arch.ref
    params = {n: p.clone() for n, p in model.named_parameters()}
    before = logits(model, TOKENS)
    top_k, blocks = model.config.num_experts_per_tok, len(arch.moe_layers)
    for inputs, tokens in [(TOKENS, TOKENS.numel()), (TOKENS[0], 128), ([TOKENS[0, :5], TOKENS[1:, :9]], 14),
                           (iter([PROFILE_TOKENS]), PROFILE_TOKENS.numel())]:
        profile = tt.expert_profile(model, inputs)
        assert profile.dtype == np.int64 and profile.shape == (blocks, len(model.model.layers[-1].mlp.experts))
        assert (profile.sum(axis=1) == tokens * top_k).all()
    assert torch.equal(logits(model, TOKENS), before)
    assert all(torch.equal(p, params[n]) for n, p in model.named_parameters())
    assert not any(layer.mlp.gate._forward_hooks for layer in model.model.layers if hasattr(layer.mlp, "gate"))
    for bad in (TOKENS.float(), TOKENS[None], [TOKENS[0], TOKENS[0, 0]]):
        with pytest.raises(ValueError, match="token ids must be a LongTensor"):
            tt.expert_profile(model, bad)
    assert not any(layer.mlp.gate._forward_hooks for layer in model.model.layers if hasattr(layer.mlp, "gate"))


def test_a_profile_of_a_model_without_known_blocks_is_refused():
    with pytest.raises(ValueError, match="does not know the architecture of LlamaForCausalLM"):
        tt.expert_profile(tiny("LlamaConfig", "LlamaForCausalLM"), TOKENS)


def test_a_profile_of_an_offloaded_model_is_what_its_engine_computes(arch, int8):
    model, engine = int8
    engine.reset_expert_counts()
    profile = tt.expert_profile(model, TOKENS)
    assert np.array_equal(engine.expert_counts(), profile)


def test_kept_experts_run_in_torch_and_the_logits_stay_in_bounds(arch):
    profile = tt.expert_profile(arch.ref, PROFILE_TOKENS)
    kept = top_n(profile, 4)
    model = load(arch.dir)
    blocks = [model.model.layers[i].mlp for i in arch.moe_layers]
    stay = {(b, e): blocks[b].experts[e] for b in range(len(blocks)) for e in kept[b]}
    stay_params = {id(p) for m in stay.values() for p in m.parameters()}
    gone = [weakref.ref(p) for b, block in enumerate(blocks) for e, m in enumerate(block.experts)
            if e not in kept[b] for p in m.parameters()]
    engine = tt.offload_experts(model, arch.dir, cpu_num_bits=8, gpu_experts=4, profile=profile)
    gc.collect()

    # The kept experts are the blocks' own modules, under their own names, on the model's device.
    assert [m.kept_ids for m in talvek_experts(model)] == kept
    assert all(blocks[b].experts.get_submodule(str(e)) is m for (b, e), m in stay.items())
    expert_params = {n: p for n, p in model.named_parameters() if ".mlp.experts." in n}
    assert {id(p) for p in expert_params.values()} == stay_params
    assert all(f"model.layers.{arch.moe_layers[b]}.mlp.experts.{e}.down_proj.weight" in expert_params
               for b, e in stay)
    assert all(p.dtype == torch.bfloat16 and p.device == arch.ref.device for p in expert_params.values())
    assert gone and all(r() is None for r in gone)

    want = logits(arch.ref, TOKENS)
    engine.reset_expert_counts()
    err = rel(logits(model, TOKENS), want)
    counts = engine.expert_counts()
    with engine_silenced(model):
        effect = rel(logits(model, TOKENS), want)
    assert err < INT8_MAX and err < INT8_OF_EFFECT * effect, (arch.kind, err, effect)
    # The engine computed every choice of the routers but those of the kept experts.
    engine.reset_expert_counts()
    profile = tt.expert_profile(model, TOKENS)
    for b, ids in enumerate(kept):
        assert not counts[b, ids].any() and not engine.expert_counts()[b, ids].any()
        profile[b, ids] = 0
    assert np.array_equal(engine.expert_counts(), profile)


def test_a_block_whose_tokens_all_stay_in_torch_keeps_the_engine_s_shared_expert(deepseek_dir):
    """Every expert kept: the engine adds only the shared expert, to every token."""
    ref, model = load(deepseek_dir), load(deepseek_dir)
    engine = tt.offload_experts(model, deepseek_dir, cpu_num_bits=8, gpu_experts={0: range(8), 1: range(8)})
    assert rel(logits(model, TOKENS), logits(ref, TOKENS)) < INT8_MAX
    assert not engine.expert_counts().any()


def test_kept_experts_of_a_partial_load_are_named_by_the_model_s_blocks(deepseek_dir):
    ref = load(deepseek_dir)
    model, engine = offloaded(deepseek_dir, cpu_num_bits=8, start_layer=1, max_layers=1,
                              gpu_experts={0: [1, 2], 1: [0, 3, 3]})
    assert isinstance(model.model.layers[1].mlp.experts, nn.ModuleList)  # MoE block 0 stays in torch, whole
    assert len(model.model.layers[1].mlp.experts) == 8
    (only,) = talvek_experts(model)
    assert (only.moe_layer_idx, only.model_layer_idx, only.kept_ids) == (0, 2, [0, 3])
    assert rel(logits(model, TOKENS), logits(ref, TOKENS)) < INT8_MAX
    counts = engine.expert_counts()
    assert counts.shape == (1, 8) and not counts[0, [0, 3]].any() and counts.sum() > 0


def test_no_kept_experts_is_today_s_offload(deepseek_dir):
    ref_model, ref_engine = offloaded(deepseek_dir, cpu_num_bits=8)
    want = logits(ref_model, TOKENS)
    profile = tt.expert_profile(ref_model, TOKENS)
    for kw in [dict(gpu_experts=0), dict(gpu_experts=0, profile=profile), dict(gpu_experts={}),
               dict(gpu_experts={0: []})]:
        model, _ = offloaded(deepseek_dir, cpu_num_bits=8, **kw)
        assert all(m.kept_ids == [] and not list(m.parameters()) for m in talvek_experts(model))
        assert torch.equal(logits(model, TOKENS), want), kw


GOOD_PROFILE = np.ones((2, 8), dtype=np.int64)
KEPT_REFUSALS = [
    # (what, offload_experts arguments, message)
    ("expert id past the experts", dict(gpu_experts={0: [1, 8]}), r"gpu_experts\[0\]: expert id 8 out of range"),
    ("negative expert id", dict(gpu_experts={1: [-1]}), r"gpu_experts\[1\]: expert id -1 out of range"),
    ("expert id not an int", dict(gpu_experts={1: [1.0]}), r"gpu_experts\[1\]: expert id 1.0 out of range"),
    ("block past the blocks", dict(gpu_experts={2: [0]}), "MoE block 2 out of range: the model has 2 MoE blocks"),
    ("negative block", dict(gpu_experts={-1: [0]}), "MoE block -1 out of range"),
    ("ids not a list", dict(gpu_experts={0: 3}), r"gpu_experts\[0\] must be expert ids, got 3"),
    ("N below 0", dict(gpu_experts=-1, profile=GOOD_PROFILE), "gpu_experts=-1: .* must be 0 ... 8"),
    ("N above the experts", dict(gpu_experts=9, profile=GOOD_PROFILE), "gpu_experts=9: .* must be 0 ... 8"),
    ("N without a profile", dict(gpu_experts=2), "gpu_experts=2 needs profile="),
    ("profile of other blocks", dict(gpu_experts=2, profile=np.ones((3, 8))), r"profile has shape \(3, 8\)"),
    ("profile of other experts", dict(gpu_experts=2, profile=np.ones((2, 7))), r"profile has shape \(2, 7\)"),
    ("profile of one row", dict(gpu_experts=2, profile=np.ones(8)), r"profile has shape \(8,\)"),
    ("profile not counts", dict(gpu_experts=2, profile=np.full((2, 8), np.nan)), "profile must hold finite counts"),
    ("profile with a mapping", dict(gpu_experts={0: [1]}, profile=GOOD_PROFILE), "a mapping names them itself"),
    ("profile alone", dict(profile=GOOD_PROFILE), "profile= is given without gpu_experts"),
    ("neither", dict(gpu_experts="4"), "gpu_experts must be a mapping"),
    ("a bool", dict(gpu_experts=True, profile=GOOD_PROFILE), "gpu_experts must be a mapping"),
]


@pytest.mark.parametrize("what,kw,message", KEPT_REFUSALS, ids=[r[0] for r in KEPT_REFUSALS])
def test_kept_experts_refusals_come_before_anything_is_loaded(tmp_path_factory, what, kw, message):
    d = models.transformers_moe("qwen3_moe", tmp_path_factory.mktemp("refuse") / "model")
    model = load(d)
    engine = talvek.TalvekEngine()
    with pytest.raises(ValueError, match=message):
        tt.offload_experts(model, d, engine=engine, **kw)
    assert not (d / ".talvek_cache").exists()
    with pytest.raises(RuntimeError, match="Model not loaded"):
        engine.num_moe_layers()
    assert not talvek_experts(model)
    assert all(isinstance(layer.mlp.experts, nn.ModuleList) for layer in model.model.layers)


# ---- Mixtral: experts w1 (gate), w3 (up), w2 (down) under block_sparse_moe, no shared expert

MIXTRAL_INT8_MAX = 0.05
MIXTRAL_TOP1_MIN = 0.9


@pytest.fixture(scope="module")
def mixtral_dir(tmp_path_factory):
    return models.mixtral_model(tmp_path_factory.mktemp("mixtral") / "model")


def test_mixtral_logits_follow_the_model(mixtral_dir):
    ref = load(mixtral_dir)
    model, engine = offloaded(mixtral_dir, cpu_num_bits=8)
    assert engine.num_moe_layers() == 2 and engine.num_experts() == 8 and not engine.has_shared_experts()
    assert [(m.moe_layer_idx, m.model_layer_idx) for m in talvek_experts(model)] == [(0, 0), (1, 1)]
    assert all(isinstance(layer.block_sparse_moe.experts, tt.TalvekExperts) for layer in model.model.layers)
    want = logits(ref, TOKENS)
    got = logits(model, TOKENS)
    err = rel(got, want)
    top1 = (got.argmax(-1) == want.argmax(-1)).float().mean().item()
    with engine_silenced(model):
        effect = rel(logits(model, TOKENS), want)
    report = f"mixtral: INT8 {err:.4f}, top-1 agreement {top1:.3f}, without the engine {effect:.4f}"
    assert effect > 0.15, report
    assert err < MIXTRAL_INT8_MAX and top1 >= MIXTRAL_TOP1_MIN, report


def test_mixtral_experts_load_as_gate_up_down(mixtral_dir):
    """w1 is the gate, w3 the up and w2 the down projection: the engine's expert is the model's."""
    ref = load(mixtral_dir, torch.float32)
    e = talvek.TalvekEngine()
    e.load(mixtral_dir, cpu_num_bits=8, marlin=False)
    x = torch.randn(4, 128, generator=torch.Generator().manual_seed(3)).to(torch.bfloat16)
    for layer in range(2):
        expert = ref.model.layers[layer].block_sparse_moe.experts[5]
        with torch.no_grad():
            want = expert(x.float())
        got = e.forward(layer, x, torch.full((4, 1), 5), torch.ones(4, 1)).float()
        assert rel(got, want) < 0.02


def test_a_checkpoint_with_unknown_expert_names_is_refused_naming_them(tmp_path):
    h, i = 128, 64
    tensors = {f"model.layers.0.moe.expert_{e}.{p}.weight": ("BF16", (i, h), np.zeros((i, h), dtype=np.uint16))
               for e in range(2) for p in ("w_in", "w_gate")}
    d = models.write_shards(tmp_path / "m", tensors)
    (d / "config.json").write_text(json.dumps({"hidden_size": h, "intermediate_size": i, "num_local_experts": 2,
                                               "num_experts_per_tok": 1, "num_hidden_layers": 1}))
    with pytest.raises(RuntimeError) as info:
        talvek.TalvekEngine().load(d)
    msg = str(info.value)
    assert "mlp.experts.E.{gate_proj,up_proj,down_proj}.weight" in msg, msg
    assert "block_sparse_moe.experts.E.{w1,w2,w3}.weight" in msg and "model.layers.0.moe.expert_0.w_gate.weight" in msg
