"""Random MoE model directories written with the safetensors package (the demo
and the benchmarks use them; nothing here needs torch)."""

import json
import pathlib

import numpy as np


# The built-in model of `make demo` (the README's example runs against it).
DEMO_MODEL = dict(hidden=2048, inter=768, experts=16, topk=4, moe_layers=3, first_dense=1, shared=1)


def random_bf16(rng, shape, scale_exp=0x3C00):
    """Random BF16 bits of modest magnitude (|x| < 2^-7 * 2, either sign), cheap to make in bulk."""
    mag = rng.integers(scale_exp - 0x0400, scale_exp, size=shape, dtype=np.uint16)
    sign = (rng.integers(0, 2, size=shape, dtype=np.uint16) << 15).astype(np.uint16)
    return mag | sign


def normal_bf16(rng, shape, std=1.0):
    """N(0, std^2) values rounded to BF16 (to nearest even, as the engine rounds)."""
    u = (rng.standard_normal(shape, dtype=np.float32) * np.float32(std)).view(np.uint32)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def write_model(path, hidden, inter, experts, topk, moe_layers, first_dense=1, shared=1, scaling=2.5, seed=0,
                tensors_per_shard=96, normal=False):
    """A DeepSeek-style directory: config.json, an index and BF16 expert shards (cheap random bits of modest
    magnitude, or with `normal` N(0, 1) values, the distribution quantizer figures are quoted for)."""
    import safetensors

    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    names = []
    for l in range(first_dense, first_dense + moe_layers):
        for e in range(experts):
            for proj in ("gate_proj", "up_proj", "down_proj"):
                names.append((f"model.layers.{l}.mlp.experts.{e}.{proj}.weight", proj, inter))
        if shared:
            for proj in ("gate_proj", "up_proj", "down_proj"):
                names.append((f"model.layers.{l}.mlp.shared_experts.{proj}.weight", proj, shared * inter))
    chunks = [names[i:i + tensors_per_shard] for i in range(0, len(names), tensors_per_shard)]
    weight_map = {}
    for i, chunk in enumerate(chunks):
        fname = f"model-{i + 1:05d}-of-{len(chunks):05d}.safetensors"
        payload, keep = {}, []
        for name, proj, width in chunk:
            shape = (hidden, width) if proj == "down_proj" else (width, hidden)
            arr = normal_bf16(rng, shape) if normal else random_bf16(rng, shape)
            keep.append(arr)
            payload[name] = safetensors.TensorSpec(dtype="bfloat16", shape=list(shape), data_ptr=arr.ctypes.data,
                                                   data_len=arr.nbytes)
            weight_map[name] = fname
        safetensors.serialize_file(payload, str(path / fname))
    (path / "model.safetensors.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    cfg = {"architectures": ["DeepseekV3ForCausalLM"], "hidden_size": hidden, "moe_intermediate_size": inter,
           "n_routed_experts": experts, "num_experts_per_tok": topk, "num_hidden_layers": first_dense + moe_layers,
           "first_k_dense_replace": first_dense, "n_shared_experts": shared, "routed_scaling_factor": scaling}
    (path / "config.json").write_text(json.dumps(cfg, indent=2))
    return path


def cpu_expert_bytes(hidden, inter, group_size, bits):
    """Bytes of one expert in the CPU layout (packed weights plus BF16 scales)."""
    packed = 2 * inter * hidden * bits // 8 + hidden * inter * bits // 8
    scales = 2 * ((hidden // group_size) * 2 * inter + hidden * (inter // group_size))
    return packed + scales
