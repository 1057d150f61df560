"""Greedy generation with a transformers MoE model whose experts run on Talvek.

Builds a small random Qwen3-MoE with transformers and saves it (once), then decodes the same
prompt greedily twice: with the model as transformers runs it, and with its experts offloaded
to a Talvek engine. Prints tokens per second of both and how many tokens agree.

    .venv/bin/python examples/generate.py [--dir .demo/qwen3-moe] [--tokens 64] [--bits 8]

(`make demo` runs it last.)

The offload itself is three lines:

    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=torch.bfloat16)
    engine = talvek.transformers.offload_experts(model, model_dir, cpu_num_bits=8)
    model.generate(prompt, max_new_tokens=64, do_sample=False)
"""

import argparse
import os
import pathlib
import time

import torch
from transformers import AutoModelForCausalLM, Qwen3MoeConfig, Qwen3MoeForCausalLM

import talvek.transformers


def build_model(model_dir: pathlib.Path) -> None:
    """A random Qwen3-MoE: 4 MoE layers of 32 experts (top-4), 50 M expert parameters."""
    torch.manual_seed(0)
    config = Qwen3MoeConfig(vocab_size=4096, hidden_size=512, intermediate_size=1024, moe_intermediate_size=256,
                            num_hidden_layers=4, num_attention_heads=8, num_key_value_heads=2, head_dim=64,
                            num_experts=32, num_experts_per_tok=4, norm_topk_prob=True,
                            max_position_embeddings=1024, initializer_range=0.05)
    model = Qwen3MoeForCausalLM(config)
    model.generation_config.eos_token_id = None  # random tokens: always generate the full length
    model.to(torch.bfloat16).save_pretrained(model_dir)


def expert_parameters(model: torch.nn.Module) -> int:
    return sum(p.numel() for n, p in model.named_parameters() if ".experts." in n)


def decode(model: torch.nn.Module, prompt: torch.Tensor, tokens: int) -> tuple[torch.Tensor, float]:
    """Greedy continuation of `prompt` and its tokens per second (prefill included)."""
    with torch.no_grad():
        model.generate(prompt, max_new_tokens=2, do_sample=False)  # warm-up
        t0 = time.perf_counter()
        out = model.generate(prompt, max_new_tokens=tokens, do_sample=False)
        seconds = time.perf_counter() - t0
    return out[0, prompt.shape[1]:], tokens / seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TALVEK_DEMO_DIR", ".demo"), "qwen3-moe"),
                        help="where the model is written (and kept)")
    parser.add_argument("--tokens", type=int, default=64, help="tokens to generate")
    parser.add_argument("--bits", type=int, default=8, choices=(4, 8), help="the engine's expert width")
    args = parser.parse_args()

    model_dir = pathlib.Path(args.dir)
    if not (model_dir / "config.json").exists():
        t0 = time.perf_counter()
        build_model(model_dir)
        print(f"wrote a random Qwen3-MoE to {model_dir} in {time.perf_counter() - t0:.1f}s")
    prompt = torch.randint(0, 4096, (1, 16), generator=torch.Generator().manual_seed(0))

    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=torch.bfloat16)
    print(f"transformers, BF16 experts in torch ({expert_parameters(model) / 1e6:.0f} M parameters) ...")
    want, torch_rate = decode(model, prompt, args.tokens)
    del model

    t0 = time.perf_counter()
    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=torch.bfloat16)
    engine = talvek.transformers.offload_experts(model, model_dir, cpu_num_bits=args.bits)
    print(f"offloaded in {time.perf_counter() - t0:.1f}s (model load, engine load and caches): "
          f"{engine.num_moe_layers()} MoE layers x {engine.num_experts()} experts, top-{engine.top_k()}, "
          f"INT{engine.cpu_num_bits()} on the CPU; expert parameters left in torch: {expert_parameters(model)}")
    got, talvek_rate = decode(model, prompt, args.tokens)

    agree = (got == want).float().mean().item()
    print(f"greedy, {args.tokens} tokens after a {prompt.shape[1]}-token prompt:")
    print(f"  without Talvek: {torch_rate:7.1f} tokens/s")
    print(f"  with Talvek:    {talvek_rate:7.1f} tokens/s ({talvek_rate / torch_rate:.2f}x)")
    print(f"  tokens equal to the BF16 model's: {agree:.0%}")
    print(f"  continuation: {got[:16].tolist()} ...")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
