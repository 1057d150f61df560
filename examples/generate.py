"""Greedy generation with a transformers MoE model whose experts run on Talvek.

Builds a small random Qwen3-MoE with transformers and saves it (once), then decodes the same
prompt greedily three times: with the model as transformers runs it, with its experts offloaded
to a Talvek engine, and with the hot experts (the N most chosen of each layer in a profile of
the routers) kept in torch and the others on the engine. Prints tokens per second, how many
tokens agree with the BF16 model's, and, over a fixed 64-token input run teacher-forced, how
far the logits are from the BF16 model's and how often the most likely next token is the same.

    .venv/bin/python examples/generate.py [--dir .demo/qwen3-moe-16] [--tokens 64] [--bits 8] [--gpu-experts 4]

(`make demo` runs it last.)

The offload itself is three lines, four with the profile:

    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=torch.bfloat16)
    profile = talvek.transformers.expert_profile(model, sample_token_ids)
    engine = talvek.transformers.offload_experts(model, model_dir, cpu_num_bits=8, gpu_experts=4, profile=profile)
    model.generate(prompt, max_new_tokens=64, do_sample=False)
"""

import argparse
import os
import pathlib
import time

import torch
from transformers import AutoModelForCausalLM, Qwen3MoeConfig, Qwen3MoeForCausalLM

import talvek.transformers

VOCAB = 4096


def build_model(model_dir: pathlib.Path) -> None:
    """A random Qwen3-MoE: 4 MoE layers of 16 experts (top-4), 50 M expert parameters."""
    torch.manual_seed(0)
    config = Qwen3MoeConfig(vocab_size=VOCAB, hidden_size=512, intermediate_size=1024, moe_intermediate_size=512,
                            num_hidden_layers=4, num_attention_heads=8, num_key_value_heads=2, head_dim=64,
                            num_experts=16, num_experts_per_tok=4, norm_topk_prob=True,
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


def logits(model: torch.nn.Module, tokens: torch.Tensor) -> torch.Tensor:
    with torch.no_grad():
        return model(tokens).logits.float()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TALVEK_DEMO_DIR", ".demo"), "qwen3-moe-16"),
                        help="where the model is written (and kept)")
    parser.add_argument("--tokens", type=int, default=64, help="tokens to generate")
    parser.add_argument("--bits", type=int, default=8, choices=(4, 8), help="the engine's expert width")
    parser.add_argument("--gpu-experts", type=int, default=4, help="hot experts per layer kept in torch")
    args = parser.parse_args()

    model_dir = pathlib.Path(args.dir)
    if not (model_dir / "config.json").exists():
        t0 = time.perf_counter()
        build_model(model_dir)
        print(f"wrote a random Qwen3-MoE to {model_dir} in {time.perf_counter() - t0:.1f}s")
    prompt = torch.randint(0, VOCAB, (1, 16), generator=torch.Generator().manual_seed(0))
    sample = torch.randint(0, VOCAB, (8, 64), generator=torch.Generator().manual_seed(1))  # what the profile sees
    fixed = torch.randint(0, VOCAB, (1, 64), generator=torch.Generator().manual_seed(2))  # teacher-forced input

    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=torch.bfloat16)
    print(f"transformers, BF16 experts in torch ({expert_parameters(model) / 1e6:.0f} M parameters) ...")
    want, torch_rate = decode(model, prompt, args.tokens)
    want_logits = logits(model, fixed)
    t0 = time.perf_counter()
    profile = talvek.transformers.expert_profile(model, sample)
    print(f"profile of the routers over {sample.numel()} tokens in {time.perf_counter() - t0:.1f}s")
    del model

    rows = [("without Talvek", torch_rate, want, want_logits)]
    for kept in (0, args.gpu_experts):
        t0 = time.perf_counter()
        model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=torch.bfloat16)
        engine = talvek.transformers.offload_experts(model, model_dir, cpu_num_bits=args.bits, gpu_experts=kept,
                                                     profile=profile)
        print(f"offloaded in {time.perf_counter() - t0:.1f}s (model load, engine load and caches): "
              f"{engine.num_moe_layers()} MoE layers x {engine.num_experts()} experts, top-{engine.top_k()}, "
              f"INT{engine.cpu_num_bits()} on the CPU; expert parameters left in torch: {expert_parameters(model)}")
        got, rate = decode(model, prompt, args.tokens)
        name = "with Talvek" if kept == 0 else f"with Talvek, {kept} hot experts per layer in torch"
        rows.append((name, rate, got, logits(model, fixed)))
        if kept:
            # The share of the routed slots of this generation that the kept experts took.
            sequence = torch.cat([prompt[0], got])
            routed = talvek.transformers.expert_profile(model, sequence)
            blocks = [m for m in model.modules() if isinstance(m, talvek.transformers.TalvekExperts)]
            share = sum(routed[b, m.kept_ids].sum() for b, m in enumerate(blocks)) / routed.sum()
        del model

    print(f"greedy, {args.tokens} tokens after a {prompt.shape[1]}-token prompt:")
    for name, rate, got, _ in rows:
        agree = (got == want).float().mean().item()
        print(f"  {name + ':':50s} {rate:7.1f} tokens/s ({rate / torch_rate:.2f}x), "
              f"tokens equal to the BF16 model's: {agree:.0%}")
    if args.gpu_experts:
        print(f"  the {args.gpu_experts} hot experts of each layer took {share:.0%} of the routed slots of this "
              f"generation")
    print(f"logits over a fixed {fixed.shape[1]}-token input, teacher-forced, against the BF16 model's:")
    for name, _, _, got_logits in rows[1:]:
        err = ((got_logits - want_logits).norm() / want_logits.norm()).item()
        top1 = (got_logits.argmax(-1) == want_logits.argmax(-1)).float().mean().item()
        print(f"  {name + ':':50s} {err:.2%} relative error, the same top token at {top1:.0%} of the positions")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
