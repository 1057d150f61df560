"""A serving framework's MoE layer with its routed experts on Talvek (see docs/serving.md).

The layer routes in torch (softmax over the gate's logits, top-k, optional renormalisation), keeps
a few experts on the GPU and hands every other slot to the engine:

    engine = talvek.TalvekEngine(num_threads=...)
    engine.load(model_dir, cpu_num_bits=8, marlin=False)
    layer = TalvekMoELayer(engine, moe_layer_idx=0, gate_weight=..., top_k=engine.top_k(),
                           gpu_experts={3: expert3_module})
    out = layer(hidden_states)          # [T, hidden]

With `overlap=True` (the default) the engine's share runs on its worker thread while the layer
computes the GPU experts: `submit_forward` before the GPU work, `sync_forward` after it. With
`overlap=False` the layer calls `engine.forward` with tensors, on the calling thread.

Run it on a model directory to see the expert counts:

    python examples/serving_layer.py MODEL_DIR [--tokens 16] [--gpu-experts 0 3]
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Mapping

import torch
import torch.nn.functional as F

import talvek


class TalvekMoELayer(torch.nn.Module):
    """One MoE layer: the router in torch, `gpu_experts` (expert id -> module) in torch on their
    device, every other routed expert on the engine. Models whose engine runs no shared expert
    (Qwen3-MoE, OLMoE, Mixtral-like); see docs/serving.md for shared experts."""

    def __init__(self, engine: talvek.TalvekEngine, moe_layer_idx: int, gate_weight: torch.Tensor, top_k: int,
                 norm_topk_prob: bool = True, gpu_experts: Mapping[int, Callable[[torch.Tensor], torch.Tensor]]
                 | None = None, overlap: bool = True) -> None:
        super().__init__()
        self.engine = engine
        self.moe_layer_idx = moe_layer_idx
        self.top_k = top_k
        self.norm_topk_prob = norm_topk_prob
        self.overlap = overlap
        self.gate_weight = torch.nn.Parameter(gate_weight, requires_grad=False)  # [experts, hidden]
        self.gpu_experts = dict(gpu_experts or {})
        on_gpu = torch.zeros(engine.num_experts(), dtype=torch.bool, device=gate_weight.device)
        on_gpu[list(self.gpu_experts)] = True
        self.register_buffer("on_gpu", on_gpu, persistent=False)

    def route(self, hidden: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """Expert ids [T, K] (int64) and f32 weights [T, K]: the model's own routing."""
        logits = F.linear(hidden.float(), self.gate_weight.float())
        weights, ids = torch.topk(F.softmax(logits, dim=-1), self.top_k, dim=-1)
        if self.norm_topk_prob:
            weights = weights / weights.sum(dim=-1, keepdim=True)
        return ids, weights

    def gpu_part(self, hidden: torch.Tensor, ids: torch.Tensor, weights: torch.Tensor) -> torch.Tensor:
        """The weighted sum of the experts kept in torch, f32 [T, hidden]."""
        out = torch.zeros(hidden.shape, dtype=torch.float32, device=hidden.device)
        for e, expert in self.gpu_experts.items():
            tokens, slots = torch.where(ids == e)
            if tokens.numel():
                y = expert(hidden[tokens]).float() * weights[tokens, slots, None]
                out.index_add_(0, tokens, y)
        return out

    def forward(self, hidden: torch.Tensor) -> torch.Tensor:
        ids, weights = self.route(hidden)
        cpu_ids = ids.masked_fill(self.on_gpu[ids], -1)  # the engine skips -1 slots
        if not self.overlap:
            cpu = self.engine.forward(self.moe_layer_idx, hidden.to("cpu", torch.bfloat16).contiguous(),
                                      cpu_ids.cpu().contiguous(), weights.cpu().contiguous())
            return (cpu.to(hidden.device).float() + self.gpu_part(hidden, ids, weights)).to(hidden.dtype)

        # 1. The CPU share goes to the engine's worker thread; submit_forward returns at once.
        #    It takes bytes: BF16 hidden states, int32 ids, f32 weights, row after row.
        tokens = hidden.shape[0]
        x = hidden.detach().to("cpu", torch.bfloat16).contiguous()
        self.engine.submit_forward(self.moe_layer_idx, x.view(torch.int16).numpy().tobytes(),
                                   cpu_ids.to("cpu", torch.int32).contiguous().numpy().tobytes(),
                                   weights.detach().to("cpu", torch.float32).contiguous().numpy().tobytes(), tokens)
        # 2. Meanwhile the experts kept in torch (on the GPU in a real deployment).
        gpu = self.gpu_part(hidden, ids, weights)
        # 3. Collect the engine's result: [T, hidden] BF16 bytes. Every submit needs its sync.
        cpu = torch.frombuffer(bytearray(self.engine.sync_forward()), dtype=torch.bfloat16).view(tokens, -1)
        return (cpu.to(hidden.device).float() + gpu).to(hidden.dtype)


class SwiGLU(torch.nn.Module):
    """An expert: down(silu(gate(x)) * up(x))."""

    def __init__(self, hidden: int, inter: int) -> None:
        super().__init__()
        self.gate_proj = torch.nn.Linear(hidden, inter, bias=False)
        self.up_proj = torch.nn.Linear(hidden, inter, bias=False)
        self.down_proj = torch.nn.Linear(inter, hidden, bias=False)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = x.to(self.gate_proj.weight.dtype)
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


def main(argv: list[str] | None = None) -> dict[str, object]:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("model_dir")
    p.add_argument("--tokens", type=int, default=16)
    p.add_argument("--gpu-experts", type=int, nargs="*", default=[0])
    p.add_argument("--threads", type=int, default=None)
    args = p.parse_args(argv)

    engine = talvek.TalvekEngine(num_threads=args.threads)
    engine.load(args.model_dir, cpu_num_bits=8, marlin=False)  # CPU-only here: no Marlin cache
    h, n = engine.hidden_size(), engine.num_experts()
    torch.manual_seed(0)
    gate = torch.randn(n, h) * 0.05  # a stand-in for the model's router weights
    # Stand-ins for the experts kept on the GPU (a real layer keeps the model's own modules there).
    kept = {e: SwiGLU(h, engine.intermediate_size()) for e in args.gpu_experts}
    layer = TalvekMoELayer(engine, 0, gate, engine.top_k(), gpu_experts=kept)
    engine.reset_expert_counts()
    hidden = torch.randn(args.tokens, h).to(torch.bfloat16)
    with torch.no_grad():
        out = layer(hidden)
    counts = engine.expert_counts()  # [MoE layers, experts]: the slots the CPU computed
    print(f"output {tuple(out.shape)} {out.dtype}; slots computed on the CPU per expert of layer 0: "
          f"{counts[0].tolist()} (experts {sorted(kept)} are in torch: 0)")
    return {"out": out, "counts": counts}


if __name__ == "__main__":
    main()
