"""A transformers MoE model with its experts on a Talvek engine.

    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=torch.bfloat16)
    engine = talvek.transformers.offload_experts(model, model_dir, cpu_num_bits=8)
    model.generate(...)

`offload_experts` loads the engine from the model's directory and, in every MoE block of the
model that the engine holds, replaces the routed experts (and the shared expert where the
engine runs it) by a `TalvekExperts` module that calls `TalvekEngine.forward`. The block keeps
the model's own router, in torch, so the experts chosen and their weights are the model's
bits; everything else (attention, norms, dense layers, the router, a gated shared expert the
engine does not run) stays a torch module on its own device. The replaced expert parameters
are released.

Hidden states on the CPU go to the engine as they are (converted to BF16 when the model runs
in another dtype); hidden states on a GPU are copied to pinned host buffers in BF16, in the
order of the current CUDA stream, and the result is copied back to the block's device and
dtype. Calls take any number of tokens: prefill and decode alike.

Hot experts: `expert_profile(model, inputs)` counts the router's choices over some inputs, and
`offload_experts(..., gpu_experts=N, profile=counts)` keeps the N most chosen experts of every
block in torch, on the model's device, while the engine computes the rest (it gets -1 for the
kept ones). The two parts are added with the router's weights.

This module is for inference: nothing here is differentiable, and a model whose experts are
offloaded no longer holds the weights that `save_pretrained` would write.
"""

from __future__ import annotations

import dataclasses
import itertools
import json
import numbers
import os
import stat
import types
from collections.abc import Iterable, Mapping
from typing import Any, Callable

import torch
import torch.nn.functional as F
from torch import nn

from talvek._talvek import TalvekEngine

__all__ = ["offload_experts", "expert_profile", "TalvekExperts", "supported_architectures"]


@dataclasses.dataclass(frozen=True)
class _Architecture:
    """How one transformers architecture lays out its MoE blocks."""

    block: str  # class name of the MoE block
    # "softmax": the block's forward routes (softmax over `gate` logits, top-k, optional
    # renormalisation, weights in the activations' dtype) and returns (hidden, router logits);
    # "gate": the block's `gate` module returns (expert ids, weights) and the block returns hidden.
    routing: str
    # "none"; "gated" (Qwen2-MoE: `shared_expert` times the sigmoid of `shared_expert_gate`,
    # which the engine does not have: it stays in torch); "engine" (`shared_experts`, which the
    # engine loads from `mlp.shared_experts` and adds to the routed sum scaled by
    # routed_scaling_factor).
    shared: str
    attr: str = "mlp"  # the decoder layer's attribute that holds the block
    proj: tuple[str, str, str] = ("gate_proj", "up_proj", "down_proj")  # an expert's gate, up, down Linear


_ARCHITECTURES = {
    "qwen2_moe": _Architecture("Qwen2MoeSparseMoeBlock", "softmax", "gated"),
    "qwen3_moe": _Architecture("Qwen3MoeSparseMoeBlock", "softmax", "none"),
    "olmoe": _Architecture("OlmoeSparseMoeBlock", "softmax", "none"),
    "deepseek_v2": _Architecture("DeepseekV2MoE", "gate", "engine"),
    "deepseek_v3": _Architecture("DeepseekV3MoE", "gate", "engine"),
    "glm4_moe": _Architecture("Glm4MoeMoE", "gate", "engine"),
    "mixtral": _Architecture("MixtralSparseMoeBlock", "softmax", "none", attr="block_sparse_moe",
                             proj=("w1", "w3", "w2")),
}


def supported_architectures() -> list[str]:
    """The transformers `model_type`s whose experts `offload_experts` can put on the engine."""
    return sorted(_ARCHITECTURES)


# ---------------------------------------------------------------------------------------------
# Moving a call's tensors to the engine and its result back


class _HostTransfer:
    """Hands a block's hidden states to the engine and brings the result back.

    CPU tensors go to `TalvekEngine.forward` directly (only converted to BF16 when they are in
    another dtype). Tensors on an accelerator are staged: converted to BF16 on their device,
    copied into host buffers (pinned for CUDA, so that the copies are true DMA), computed, and
    copied back. For CUDA every copy is queued on the current stream, after the work that
    produced the inputs; the host waits for the stream before the engine reads the buffers, and
    waits for the previous result's copy to the device before the engine overwrites the output
    buffer. One transfer object serves every block of a model: its calls come one at a time.
    """

    def __init__(self, hidden_size: int, stage_cpu: bool = False) -> None:
        self.hidden_size = hidden_size
        self.stage_cpu = stage_cpu  # stage CPU tensors too (tests take the staged path without a GPU)
        self._buffers: tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor] | None = None
        self._pinned = False
        self._result_copied: Any = None  # torch.cuda.Event of the last copy out of the output buffer

    def __call__(self, engine: TalvekEngine, layer: int, hidden: torch.Tensor, ids: torch.Tensor,
                 weights: torch.Tensor, shared_on_empty_rows: bool = False) -> torch.Tensor:
        if hidden.device.type == "cpu" and not self.stage_cpu:
            x = hidden.detach().to(torch.bfloat16).contiguous()
            out = torch.empty_like(x)
            engine.forward(layer, x, ids.detach().contiguous(), weights.detach().contiguous(), out=out,
                           shared_on_empty_rows=shared_on_empty_rows)
            return out.to(hidden.dtype)
        return self._staged(engine, layer, hidden, ids, weights, shared_on_empty_rows)

    def _take(self, tokens: int, top_k: int, pinned: bool) -> tuple[torch.Tensor, ...]:
        b = self._buffers
        if b is None or b[0].shape[0] < tokens or b[1].shape[1] != top_k or self._pinned != pinned:
            rows = max(tokens, 2 * b[0].shape[0] if b is not None else 0, 1)
            # A buffer dropped here may still be the source of a queued copy: the CUDA host
            # allocator keeps its memory until that copy has run.
            self._buffers = b = (
                torch.empty((rows, self.hidden_size), dtype=torch.bfloat16, pin_memory=pinned),
                torch.empty((rows, top_k), dtype=torch.int64, pin_memory=pinned),
                torch.empty((rows, top_k), dtype=torch.float32, pin_memory=pinned),
                torch.empty((rows, self.hidden_size), dtype=torch.bfloat16, pin_memory=pinned),
            )
            self._pinned = pinned
        return tuple(t[:tokens] for t in b)

    def _staged(self, engine: TalvekEngine, layer: int, hidden: torch.Tensor, ids: torch.Tensor,
                weights: torch.Tensor, shared_on_empty_rows: bool) -> torch.Tensor:
        device = hidden.device
        cuda = device.type == "cuda"
        if self._result_copied is not None:
            self._result_copied.synchronize()  # the last result has left the output buffer
            self._result_copied = None
        x, i, w, o = self._take(hidden.shape[0], ids.shape[1], pinned=cuda)
        # Converted on the device (half the bytes over the bus), then copied in stream order.
        x.copy_(hidden.detach().to(torch.bfloat16), non_blocking=cuda)
        i.copy_(ids.detach(), non_blocking=cuda)
        w.copy_(weights.detach(), non_blocking=cuda)
        stream = torch.cuda.current_stream(device) if cuda else None
        if stream is not None:
            stream.synchronize()  # the inputs have arrived in host memory
        engine.forward(layer, x, i, w, out=o, shared_on_empty_rows=shared_on_empty_rows)
        result = torch.empty((hidden.shape[0], self.hidden_size), dtype=torch.bfloat16, device=device)
        result.copy_(o, non_blocking=cuda)
        if stream is not None:
            event = torch.cuda.Event()  # type: ignore[no-untyped-call]
            event.record(stream)
            self._result_copied = event
        return result.to(hidden.dtype)


# ---------------------------------------------------------------------------------------------
# The module that replaces a block's experts


class TalvekExperts(nn.Module):
    """The routed experts of one MoE block, and its shared expert where the engine runs it,
    computed by a Talvek engine, except the experts kept in torch.

    `forward(hidden_states [T, hidden], topk_ids [T, K], topk_weights [T, K])` takes the block's
    flattened hidden states and its router's choice, and returns the weighted sum of the chosen
    experts' outputs (plus the shared expert, when `runs_shared`) with the device and dtype of
    `hidden_states`.

    Experts kept in torch (`kept`: expert id -> the block's own expert module) are children of
    this module named by their id, so their parameters keep their names and their device
    (`...mlp.experts.3.gate_proj.weight`). The engine gets -1 in their slots and computes the
    rest; the kept experts run in torch on their tokens, and the two parts are added with the
    router's weights. Without kept experts the module holds no parameters.
    """

    _kept_mask: torch.Tensor  # per expert id: kept in torch

    def __init__(self, engine: TalvekEngine, moe_layer_idx: int, model_layer_idx: int, runs_shared: bool,
                 routed_scaling_factor: float, transfer: _HostTransfer,
                 kept: Mapping[int, nn.Module] | None = None, device: torch.device | None = None) -> None:
        super().__init__()
        self.engine = engine
        self.moe_layer_idx = moe_layer_idx
        self.model_layer_idx = model_layer_idx
        self.runs_shared = runs_shared
        # The model's router has multiplied its weights by routed_scaling_factor; the engine
        # scales the routed sum by it itself before it adds the shared expert.
        self.weight_divisor = float(routed_scaling_factor) if runs_shared else 1.0
        self._transfer = transfer
        kept = dict(kept or {})
        self.kept_ids: list[int] = sorted(kept)
        for e in self.kept_ids:
            self.add_module(str(e), kept[e])
        mask = torch.zeros(engine.num_experts(), dtype=torch.bool, device=device)
        mask[self.kept_ids] = True
        self.register_buffer("_kept_mask", mask, persistent=False)

    def forward(self, hidden_states: torch.Tensor, topk_ids: torch.Tensor,
                topk_weights: torch.Tensor) -> torch.Tensor:
        weights = topk_weights.detach().to(torch.float32)
        if self.weight_divisor != 1.0:
            weights = weights / self.weight_divisor
        if not self.kept_ids:
            return self._transfer(self.engine, self.moe_layer_idx, hidden_states, topk_ids, weights)
        ids = topk_ids.detach()
        in_torch = self._kept_mask[ids]
        # A token whose experts are all kept still gets the shared expert from the engine.
        out = self._transfer(self.engine, self.moe_layer_idx, hidden_states, ids.masked_fill(in_torch, -1), weights,
                             shared_on_empty_rows=self.runs_shared)
        total = out.to(torch.float32)
        for e in self.kept_ids:
            tokens, slots = torch.where(ids == e)
            if tokens.numel() == 0:
                continue
            y = self.get_submodule(str(e))(hidden_states[tokens]) * topk_weights[tokens, slots, None]
            total.index_add_(0, tokens, y.to(torch.float32))
        return total.to(hidden_states.dtype)

    def extra_repr(self) -> str:
        kept = f", in torch={self.kept_ids}" if self.kept_ids else ""
        return (f"moe_layer_idx={self.moe_layer_idx}, model_layer={self.model_layer_idx}, "
                f"experts={self.engine.num_experts()}, top_k={self.engine.top_k()}, "
                f"cpu_bits={self.engine.cpu_num_bits()}, shared_expert={'engine' if self.runs_shared else 'no'}"
                f"{kept}")


# ---------------------------------------------------------------------------------------------
# The blocks' forwards with the engine's experts


def _softmax_routed_forward(self: Any, hidden_states: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    # The model's routing, statement for statement: softmax of the gate's logits in f32, top-k,
    # optional renormalisation, weights cast back to the activations' dtype. Only the loop over
    # the experts is replaced by one call to the engine for all tokens.
    batch_size, sequence_length, hidden_dim = hidden_states.shape
    hidden_states = hidden_states.view(-1, hidden_dim)
    router_logits = self.gate(hidden_states)

    routing_weights = F.softmax(router_logits, dim=1, dtype=torch.float)
    routing_weights, selected_experts = torch.topk(routing_weights, self.top_k, dim=-1)
    if getattr(self, "norm_topk_prob", True):  # Mixtral's block always renormalises
        routing_weights /= routing_weights.sum(dim=-1, keepdim=True)
    routing_weights = routing_weights.to(hidden_states.dtype)

    final_hidden_states = self.experts(hidden_states, selected_experts, routing_weights)
    if getattr(self, "shared_expert", None) is not None:
        shared_expert_output = self.shared_expert(hidden_states)
        shared_expert_output = F.sigmoid(self.shared_expert_gate(hidden_states)) * shared_expert_output
        final_hidden_states = final_hidden_states + shared_expert_output
    return final_hidden_states.reshape(batch_size, sequence_length, hidden_dim), router_logits


def _gate_routed_forward(self: Any, hidden_states: torch.Tensor) -> torch.Tensor:
    # The model's router module chooses; the engine computes the routed experts and, where the
    # model has one, the shared expert.
    orig_shape = hidden_states.shape
    topk_indices, topk_weights = self.gate(hidden_states)
    hidden_states = hidden_states.view(-1, hidden_states.shape[-1])
    return self.experts(hidden_states, topk_indices, topk_weights).view(*orig_shape)  # type: ignore[no-any-return]


_FORWARDS: dict[str, Callable[..., Any]] = {"softmax": _softmax_routed_forward, "gate": _gate_routed_forward}
_OFFLOADED_CLASSES: dict[type, type] = {}


def _offloaded_class(cls: type, routing: str) -> type:
    """A subclass of the model's block class whose forward calls the engine: the block stays an
    instance of its class (transformers' output recorders find it), with its router and hooks."""
    sub = _OFFLOADED_CLASSES.get(cls)
    if sub is None:
        sub = type(f"Talvek{cls.__name__}", (cls,), {
            "forward": _FORWARDS[routing],
            "__module__": __name__,
            "__doc__": f"{cls.__name__} whose experts run on a Talvek engine (talvek.transformers).",
        })
        _OFFLOADED_CLASSES[cls] = sub
    return sub


# ---------------------------------------------------------------------------------------------
# Checks


def _read_small(path: str, limit: int = 16 << 20) -> bytes:
    """A regular file of at most `limit` bytes, whole (as the engine reads its small files): a
    device or a FIFO named config.json must not stall or fill the process."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError(f"{path} is not a regular file")
        with os.fdopen(os.dup(fd), "rb") as f:
            data = f.read(limit + 1)
    finally:
        os.close(fd)
    if len(data) > limit:
        raise ValueError(f"{path} holds more than the {limit} bytes such a file may have")
    return data


def _read_dir_config(model_dir: str) -> dict[str, Any]:
    """The MoE dimensions of model_dir/config.json, read with the engine's rules."""
    root = json.loads(_read_small(os.path.join(model_dir, "config.json")))
    cfg = root.get("text_config", root) if isinstance(root, dict) else root
    if not isinstance(cfg, dict):
        cfg = {}

    def first(*keys: str) -> Any:
        for k in keys:
            if k in cfg:
                return cfg[k]
        return None

    first_k = cfg.get("first_k_dense_replace")
    shared = cfg.get("n_shared_experts")
    scaling = cfg.get("routed_scaling_factor")
    return {
        "hidden size": first("hidden_size"),
        "expert count": first("n_routed_experts", "num_experts", "num_local_experts"),
        "top-k": first("num_experts_per_tok", "experts_per_token"),
        "expert intermediate size": first("moe_intermediate_size", "intermediate_size"),
        "layer count": first("num_hidden_layers"),
        "first MoE layer": first_k if isinstance(first_k, int) else 0,
        "shared experts": shared if isinstance(shared, int) and shared >= 0 else 0,
        "routed_scaling_factor": float(scaling) if isinstance(scaling, (int, float)) else 1.0,
    }


def _ensure_index(model_dir: str) -> None:
    """The engine reads model.safetensors.index.json; a checkpoint saved as one unsharded
    model.safetensors has none, so write the index transformers would write for it."""
    index = os.path.join(model_dir, "model.safetensors.index.json")
    single = os.path.join(model_dir, "model.safetensors")
    if os.path.exists(index) or not os.path.exists(single):
        return
    with open(single, "rb") as f:
        header_len = int.from_bytes(f.read(8), "little")
        if header_len > 100 << 20 or header_len > os.fstat(f.fileno()).st_size:
            raise ValueError(f"{single} is not a safetensors file (header of {header_len} bytes)")
        header = json.loads(f.read(header_len))
    names = sorted(k for k in header if k != "__metadata__")
    tmp = f"{index}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"metadata": {}, "weight_map": {n: "model.safetensors" for n in names}}, f, indent=2)
    os.replace(tmp, index)


def _linear_out(module: nn.Module, name: str) -> int:
    lin = getattr(module, name)
    return int(lin.weight.shape[0])


def _text_config(model: nn.Module) -> Any:
    config: Any = getattr(model, "config", None)
    return config.get_text_config() if hasattr(config, "get_text_config") else config


def _moe_layers(arch: _Architecture, layers: Any) -> list[int]:
    """The decoder layers whose `mlp` is the architecture's MoE block (offloaded or not)."""
    return [i for i, layer in enumerate(layers)
            if any(c.__name__ == arch.block for c in type(getattr(layer, arch.attr, None)).__mro__)]


def _model_facts(model: nn.Module, arch: _Architecture, layers: Any) -> tuple[dict[str, Any], list[int]]:
    """The same dimensions as the model has them, and the indices of its MoE layers."""
    text = _text_config(model)
    moe = _moe_layers(arch, layers)
    if not moe:
        raise ValueError(f"the {text.model_type} model has no {arch.block} block to offload")
    if moe != list(range(moe[0], len(layers))):
        raise ValueError(f"the {text.model_type} model has MoE blocks in layers {moe}: the engine expects every "
                         f"layer from the first MoE layer on to be one (mlp_only_layers or a decoder_sparse_step "
                         f"above 1 interleave dense layers, which Talvek does not support)")
    for i in moe:
        block = getattr(layers[i], arch.attr)
        if isinstance(getattr(block, "experts", None), TalvekExperts):
            raise ValueError(f"the experts of layer {i} are already offloaded to a Talvek engine")
        if "forward" in vars(block) and "_old_forward" not in vars(block):
            raise ValueError(f"layer {i}'s {arch.block} has a forward of its own (a hook?) that "
                             f"talvek.transformers cannot redirect")
    block = getattr(layers[moe[0]], arch.attr)
    experts = getattr(block, "experts", None)
    if not isinstance(experts, nn.ModuleList) or len(experts) == 0:
        raise ValueError(f"{arch.block}.experts is not a list of expert modules; this transformers version lays "
                         f"out its experts in a way talvek.transformers does not know")
    expert = experts[0]
    for name in arch.proj:
        if getattr(getattr(expert, name, None), "bias", None) is not None:
            raise ValueError(f"the experts' {name} has a bias, which the engine does not load for this architecture")
    act = getattr(text, "hidden_act", "silu")
    if act != "silu":
        raise ValueError(f"the experts use the activation '{act}'; the engine computes SwiGLU with SiLU only")
    inter = _linear_out(expert, arch.proj[0])
    shared: int | float = 0  # a width that is no multiple of the experts' stays a fraction, and disagrees
    if arch.shared == "engine" and getattr(block, "shared_experts", None) is not None:
        width = _linear_out(block.shared_experts, "gate_proj")
        shared = width // inter if width % inter == 0 else width / inter
    facts = {
        "hidden size": int(text.hidden_size),
        "expert count": len(experts),
        "top-k": int(text.num_experts_per_tok),
        "expert intermediate size": inter,
        "layer count": len(layers),
        "first MoE layer": moe[0],
        "shared experts": shared,
        "routed_scaling_factor": float(getattr(text, "routed_scaling_factor", 1.0) or 1.0),
    }
    if arch.shared != "engine":  # the engine neither runs a shared expert nor scales for one here
        facts.pop("routed_scaling_factor")
    return facts, moe


def _architecture(model: nn.Module) -> _Architecture:
    text = _text_config(model)
    model_type = getattr(text, "model_type", None)
    arch = _ARCHITECTURES.get(model_type) if isinstance(model_type, str) else None
    if arch is None:
        raise ValueError(f"talvek.transformers does not know the architecture of {type(model).__name__} "
                         f"(model_type {model_type!r}); it supports {', '.join(supported_architectures())}")
    return arch


def _decoder_layers(model: nn.Module) -> Any:
    base = getattr(model, getattr(model, "base_model_prefix", "model"), model)
    layers = getattr(base, "layers", None)
    if not isinstance(layers, nn.ModuleList):
        raise ValueError(f"{type(model).__name__} has no decoder layer list (.{model.base_model_prefix}.layers)")
    return layers


# ---------------------------------------------------------------------------------------------
# Hot experts


def _expert_count(model: nn.Module) -> int:
    text = _text_config(model)
    for key in ("n_routed_experts", "num_experts", "num_local_experts"):
        n = getattr(text, key, None)
        if isinstance(n, int):
            return n
    raise ValueError(f"the config of {type(model).__name__} gives no expert count")


def _token_batches(inputs: Any) -> list[torch.Tensor]:
    """`inputs` as a list of [B, T] LongTensors: one tensor ([T] or [B, T]) or an iterable of them."""
    one = isinstance(inputs, torch.Tensor)
    items = [inputs] if one else list(inputs)
    batches = []
    for i, x in enumerate(items):
        x = x if isinstance(x, torch.Tensor) else torch.as_tensor(x)
        if x.dtype not in (torch.int64, torch.int32) or x.dim() not in (1, 2):
            raise ValueError(f"{'inputs' if one else f'inputs[{i}]'}: token ids must be a LongTensor [tokens] or "
                             f"[batch, tokens], got {x.dtype} of shape {tuple(x.shape)}")
        batches.append(x.long() if x.dim() == 2 else x.long()[None])
    return batches


def expert_profile(model: nn.Module, inputs: Any) -> Any:
    """How often the router of each MoE block chooses each expert over `inputs`.

    `inputs` is a LongTensor of token ids ([tokens] or [batch, tokens]) or an iterable of them;
    each is run through `model` once, without gradients. Returns a numpy int64 array
    [MoE blocks, experts]: row b counts the experts that the router of the model's b-th MoE
    block chose (every expert, whether the engine computes it or not), so that its total is
    tokens x top-k x blocks. Works before and after `offload_experts` (whose `gpu_experts=N`
    takes the result as `profile`), and leaves the model as it was: only hooks on the routers,
    removed afterwards. Once the experts are offloaded the engine computes (and counts) its part.
    """
    import numpy as np

    arch = _architecture(model)
    layers = _decoder_layers(model)
    blocks = [getattr(layers[i], arch.attr) for i in _moe_layers(arch, layers)]
    if not blocks:
        raise ValueError(f"{type(model).__name__} has no {arch.block} block")
    counts = np.zeros((len(blocks), _expert_count(model)), dtype=np.int64)

    def record(row: int, block: nn.Module) -> Callable[..., None]:
        top_k = int(getattr(block, "top_k")) if arch.routing == "softmax" else 0

        def hook(gate: nn.Module, args: Any, output: Any) -> None:
            if arch.routing == "softmax":  # the block's own choice from the gate's logits
                probs = F.softmax(output, dim=1, dtype=torch.float)
                ids = torch.topk(probs, top_k, dim=-1).indices
            else:  # the router returns the ids
                ids = output[0]
            counts[row] += np.bincount(ids.reshape(-1).cpu().numpy(), minlength=counts.shape[1])
        return hook

    handles = [b.gate.register_forward_hook(record(row, b)) for row, b in enumerate(blocks)]
    try:
        device = next(model.parameters()).device
        with torch.no_grad():
            for batch in _token_batches(inputs):
                model(input_ids=batch.to(device))
    finally:
        for h in handles:
            h.remove()
    return counts


def _kept_experts(gpu_experts: Any, profile: Any, blocks: int, experts: int) -> dict[int, list[int]]:
    """The experts each MoE block keeps in torch: block index -> ascending ids (none: left out)."""
    import numpy as np

    def is_int(v: Any) -> bool:
        return isinstance(v, numbers.Integral) and not isinstance(v, bool)

    if gpu_experts is None:
        if profile is not None:
            raise ValueError("profile= is given without gpu_experts: it chooses the N experts of gpu_experts=N")
        return {}
    if is_int(gpu_experts):
        n = int(gpu_experts)
        if not 0 <= n <= experts:
            raise ValueError(f"gpu_experts={n}: the experts kept in torch per block must be 0 ... {experts}")
        if profile is None:
            if n == 0:
                return {}
            raise ValueError(f"gpu_experts={n} needs profile=, the counts of expert_profile() that choose them")
        p = profile.detach().cpu().numpy() if isinstance(profile, torch.Tensor) else np.asarray(profile)
        if p.shape != (blocks, experts):
            raise ValueError(f"profile has shape {p.shape}; expert_profile() of this model gives ({blocks}, {experts}) "
                             f"(MoE blocks, experts)")
        if p.dtype.kind not in "iuf" or not np.isfinite(p).all():
            raise ValueError(f"profile must hold finite counts, got {p.dtype} values")
        # The n largest counts of each block; equal counts go to the lower id.
        return {b: sorted(int(e) for e in np.lexsort((np.arange(experts), -p[b]))[:n]) for b in range(blocks)
                if n > 0}
    if isinstance(gpu_experts, Mapping):
        if profile is not None:
            raise ValueError("profile= chooses the experts of gpu_experts=N; a mapping names them itself")
        kept: dict[int, list[int]] = {}
        for b, ids in gpu_experts.items():
            if not is_int(b) or not 0 <= b < blocks:
                raise ValueError(f"gpu_experts: MoE block {b!r} out of range: the model has {blocks} MoE blocks "
                                 f"(0 ... {blocks - 1})")
            if isinstance(ids, (str, bytes)) or not isinstance(ids, Iterable):
                raise ValueError(f"gpu_experts[{b}] must be expert ids, got {ids!r}")
            ids = list(ids)
            bad = [e for e in ids if not is_int(e) or not 0 <= e < experts]
            if bad:
                raise ValueError(f"gpu_experts[{b}]: expert id {bad[0]!r} out of range: the blocks have {experts} "
                                 f"experts (0 ... {experts - 1})")
            if ids:
                kept[int(b)] = sorted({int(e) for e in ids})
        return kept
    raise ValueError(f"gpu_experts must be a mapping from MoE block to expert ids, or an int with profile=; "
                     f"got {gpu_experts!r}")


# ---------------------------------------------------------------------------------------------


def _on_cpu(model: nn.Module) -> bool:
    """Whether every parameter and buffer of the model is on the CPU (no GPU prefill to feed)."""
    return all(t.device.type == "cpu" for t in itertools.chain(model.parameters(), model.buffers()))


def offload_experts(model: nn.Module, model_dir: str | os.PathLike[str], *, engine: TalvekEngine | None = None,
                    gpu_experts: Mapping[int, Iterable[int]] | int | None = None, profile: Any = None,
                    **load_options: Any) -> TalvekEngine:
    """Runs the experts of a transformers MoE model on a Talvek engine; returns the engine.

    `model` is a loaded transformers model (ForCausalLM or the base model) of a supported
    architecture (`supported_architectures()`: Qwen2-MoE, Qwen3-MoE, OLMoE, DeepSeek-V2/V3,
    GLM-4-MoE, Mixtral); `model_dir` its HuggingFace directory, from which the engine loads the experts
    (building its caches there on first use). `load_options` go to `TalvekEngine.load`
    (`cpu_num_bits=8`, `group_size`, `gguf_path`, `start_layer` / `max_layers` for a part of the
    MoE layers, `progress`, `cache_dir` for a `model_dir` you cannot write to, ...). A model
    whose parameters are all on the CPU has no use for the Marlin (GPU layout) experts: `marlin`
    then defaults to False, so no Marlin cache is built or held. `engine`: an engine to load into
    (for its constructor options); by default a new `TalvekEngine()`.

    `gpu_experts` keeps experts in torch, on the model's device with their own parameters: a
    mapping from MoE block (0-based over the model's MoE blocks, the rows of `expert_profile`;
    for a partial load the block of `start_layer` is engine layer 0) to the expert ids it
    keeps, or an int N with `profile=` an `expert_profile` array: the N experts of each block
    with the largest counts, equal counts to the lower id. The engine gets -1 for those experts
    and computes the others; both parts are added with the router's weights. None or 0: every
    expert on the engine. Experts named for a block the load leaves out stay in torch with it.

    Every MoE block the engine holds keeps its router and gets a `TalvekExperts` in place of its
    experts; the shared expert goes to the engine too where the engine runs it (DeepSeek and
    GLM style `shared_experts`), while Qwen2-MoE's gated shared expert stays in torch. The
    replaced parameters are released. Blocks outside a partial load keep their torch experts.

    Raises ValueError, before anything is loaded, for an architecture it does not know, for
    a `model_dir` whose config.json disagrees with the model (hidden size, expert count, top-k,
    expert width, layer count, first MoE layer, shared experts, routed_scaling_factor), and for
    `gpu_experts` naming a block or an expert the model does not have, N below 0 or above the
    expert count, N without a profile or a profile of another shape than (blocks, experts); and,
    after the load, when the blocks' shared experts belong on the engine but the loaded experts
    lack them (a GGUF file without them); the model is then unchanged. `engine.forward` adds
    the shared expert whatever `skip_shared_experts` says (that flag concerns `moe_forward`).
    """
    arch = _architecture(model)
    layers = _decoder_layers(model)
    facts, moe_layers = _model_facts(model, arch, layers)
    model_dir = os.fspath(model_dir)
    on_disk = _read_dir_config(model_dir)
    wrong = [f"{k} {on_disk[k]!r} there, {v!r} in the model" for k, v in facts.items() if on_disk[k] != v]
    if wrong:
        raise ValueError(f"{os.path.join(model_dir, 'config.json')} does not describe this model: " + "; ".join(wrong))
    kept = _kept_experts(gpu_experts, profile, len(moe_layers), facts["expert count"])

    _ensure_index(model_dir)
    if _on_cpu(model):
        load_options.setdefault("marlin", False)
    engine = engine if engine is not None else TalvekEngine()
    engine.load(model_dir, **load_options)
    loaded = {"hidden size": engine.hidden_size(), "expert count": engine.num_experts(), "top-k": engine.top_k(),
              "expert intermediate size": engine.intermediate_size()}
    wrong = [f"{k} {v} in the engine, {facts[k]} in the model" for k, v in loaded.items() if facts[k] != v]
    if wrong:  # the directory changed under us
        raise ValueError(f"the engine loaded from {model_dir} does not match the model: " + "; ".join(wrong))

    start = int(load_options.get("start_layer") or 0)
    runs_shared = arch.shared == "engine" and facts["shared experts"] > 0
    if runs_shared and not engine.has_shared_experts():
        # The block's shared expert would be dropped and its router weights left divided by
        # routed_scaling_factor: a wrong result without an error.
        raise ValueError(f"the experts loaded from {model_dir} lack the model's shared experts "
                         "(a GGUF file without them?); the blocks need them on the engine")
    scaling = facts.get("routed_scaling_factor", 1.0)
    transfer = _HostTransfer(engine.hidden_size())
    for i in range(engine.num_moe_layers()):
        layer_idx = moe_layers[0] + start + i
        block = getattr(layers[layer_idx], arch.attr)
        in_torch = {e: block.experts[e] for e in kept.get(start + i, [])}
        experts = TalvekExperts(engine, i, layer_idx, runs_shared, scaling, transfer, in_torch,
                                device=block.gate.weight.device)
        block.experts = experts  # the ModuleList and the parameters of every expert not kept go
        if runs_shared:
            del block.shared_experts
        block.__class__ = _offloaded_class(type(block), arch.routing)
        if "_old_forward" in vars(block):  # a device hook wraps the forward it kept here
            block._old_forward = types.MethodType(_FORWARDS[arch.routing], block)
    if torch.cuda.is_available() and torch.cuda.is_initialized():  # type: ignore[no-untyped-call]
        torch.cuda.empty_cache()  # the experts' device memory back to the driver
    return engine
