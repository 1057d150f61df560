"""Model directories for the tests, made by real tools at test time.

`random_moe` writes BF16 experts with the safetensors package directly;
`qwen_model` / `deepseek_model` let transformers write tiny random models;
`prequant_moe` and `mxfp4_moe` write the two quantized checkpoint encodings.
"""

import json
import pathlib

import numpy as np
import safetensors


def bf16_bits(x):
    """f32 -> BF16 bits, round to nearest even (the engine's rule)."""
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFFFFFF
    return (u >> 16).astype(np.uint16)


def bf16_to_f32(b):
    return (np.asarray(b, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


ST_DTYPES = {"BF16": "bfloat16", "F16": "float16", "F32": "float32", "I32": "int32", "U8": "uint8", "I8": "int8"}


def write_shards(path, tensors, per_shard=24):
    """tensors: name -> (dtype, shape, numpy array). Writes shards + index."""
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    names = list(tensors)
    chunks = [names[i : i + per_shard] for i in range(0, len(names), per_shard)] or [[]]
    weight_map = {}
    for i, chunk in enumerate(chunks):
        fname = f"model-{i + 1:05d}-of-{len(chunks):05d}.safetensors"
        payload, keep = {}, []
        for n in chunk:
            dtype, shape, arr = tensors[n]
            arr = np.ascontiguousarray(arr)
            keep.append(arr)  # the serializer reads through raw pointers
            payload[n] = safetensors.TensorSpec(dtype=ST_DTYPES[dtype], shape=list(shape), data_ptr=arr.ctypes.data,
                                                data_len=arr.nbytes)
            weight_map[n] = fname
        safetensors.serialize_file(payload, str(path / fname))
    (path / "model.safetensors.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    return path


def read_bf16(path, name):
    """The BF16 bits of tensor `name` of a model directory (through its index), as [rows, cols] uint16."""
    path = pathlib.Path(path)
    shard = json.loads((path / "model.safetensors.index.json").read_text())["weight_map"][name]
    with open(path / shard, "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        info = json.loads(f.read(n))[name]
    assert info["dtype"] == "BF16"
    begin, end = info["data_offsets"]
    raw = np.memmap(path / shard, dtype=np.uint8, mode="r", offset=8 + n + begin, shape=(end - begin,))
    return np.array(raw.view(np.uint16).reshape(info["shape"]))


def random_moe(path, hidden=128, inter=64, experts=8, topk=2, layers=2, first_dense=0, shared=0, scaling=1.0,
               seed=0, scale=0.05, extra_config=None, per_shard=24, config_extra_text=""):
    """A model directory with random BF16 experts (std `scale`)."""
    rng = np.random.default_rng(seed)
    cfg = {
        "hidden_size": hidden,
        "moe_intermediate_size": inter,
        "n_routed_experts": experts,
        "num_experts_per_tok": topk,
        "num_hidden_layers": layers + first_dense,
        "first_k_dense_replace": first_dense,
        "n_shared_experts": shared,
        "routed_scaling_factor": scaling,
    }
    cfg.update(extra_config or {})
    tensors = {}

    def mat(rows, cols):
        return bf16_bits(rng.standard_normal((rows, cols), dtype=np.float32) * scale)

    for l in range(first_dense, first_dense + layers):
        for e in range(experts):
            stem = f"model.layers.{l}.mlp.experts.{e}"
            tensors[f"{stem}.gate_proj.weight"] = ("BF16", (inter, hidden), mat(inter, hidden))
            tensors[f"{stem}.up_proj.weight"] = ("BF16", (inter, hidden), mat(inter, hidden))
            tensors[f"{stem}.down_proj.weight"] = ("BF16", (hidden, inter), mat(hidden, inter))
        if shared:
            s = shared * inter
            stem = f"model.layers.{l}.mlp.shared_experts"
            tensors[f"{stem}.gate_proj.weight"] = ("BF16", (s, hidden), mat(s, hidden))
            tensors[f"{stem}.up_proj.weight"] = ("BF16", (s, hidden), mat(s, hidden))
            tensors[f"{stem}.down_proj.weight"] = ("BF16", (hidden, s), mat(hidden, s))
    path = write_shards(path, tensors, per_shard)
    (path / "config.json").write_text(json.dumps(cfg, indent=1) + config_extra_text)
    return path


def qwen_model(path, seed=0):
    import torch
    from transformers import Qwen3MoeConfig, Qwen3MoeForCausalLM

    torch.manual_seed(seed)
    cfg = Qwen3MoeConfig(vocab_size=64, hidden_size=128, intermediate_size=256, moe_intermediate_size=64,
                         num_hidden_layers=2, num_attention_heads=2, num_key_value_heads=1, head_dim=32,
                         num_experts=8, num_experts_per_tok=2, decoder_sparse_step=1, norm_topk_prob=True,
                         max_position_embeddings=64, mlp_only_layers=[], initializer_range=0.05)
    model = Qwen3MoeForCausalLM(cfg).to(torch.bfloat16)
    model.save_pretrained(path, max_shard_size="200KB")
    return pathlib.Path(path)


def deepseek_model(path, seed=0):
    import torch
    from transformers import DeepseekV3Config, DeepseekV3ForCausalLM

    torch.manual_seed(seed)
    cfg = DeepseekV3Config(vocab_size=64, hidden_size=128, intermediate_size=256, moe_intermediate_size=64,
                           num_hidden_layers=3, num_attention_heads=2, num_key_value_heads=2, n_routed_experts=8,
                           num_experts_per_tok=2, n_shared_experts=1, first_k_dense_replace=1,
                           routed_scaling_factor=2.5, kv_lora_rank=16, q_lora_rank=32, qk_rope_head_dim=16,
                           qk_nope_head_dim=16, v_head_dim=16, n_group=1, topk_group=1,
                           max_position_embeddings=64, initializer_range=0.05, norm_topk_prob=True)
    # One expert group: the router here chooses among all experts.
    model = DeepseekV3ForCausalLM(cfg)
    with torch.no_grad():
        for layer in model.model.layers[1:]:
            layer.mlp.gate.e_score_correction_bias.copy_(torch.randn(8) * 0.1)
    model = model.to(torch.bfloat16)
    model.save_pretrained(path, max_shard_size="200KB")
    return pathlib.Path(path)


def load_hf(path):
    """The transformers model of a fixture directory, in f32."""
    import torch
    from transformers import AutoModelForCausalLM

    return AutoModelForCausalLM.from_pretrained(path, torch_dtype=torch.float32)


def pack_int4_rows(q):
    """Signed 4-bit values [rows, cols] -> u32 words, lowest nibble first, stored as q + 8."""
    u = (q.astype(np.int64) + 8).astype(np.uint32).reshape(q.shape[0], -1, 8)
    words = np.zeros(u.shape[:2], dtype=np.uint32)
    for i in range(8):
        words |= u[:, :, i] << (4 * i)
    return words


def prequant_moe(path, hidden=128, inter=64, experts=4, topk=2, layers=2, group=32, seed=0, transposed_up=()):
    """Pre-quantized INT4 checkpoint: weight_packed (I32), weight_scale (BF16), weight_shape (I32).
    The (layer, expert) pairs in `transposed_up` get an up_proj of shape [hidden, inter]."""
    rng = np.random.default_rng(seed)
    tensors, truth = {}, {}
    for l in range(layers):
        for e in range(experts):
            stem = f"model.layers.{l}.mlp.experts.{e}"
            up = (hidden, inter) if (l, e) in transposed_up else (inter, hidden)
            for proj, (r, c) in {"gate_proj": (inter, hidden), "up_proj": up, "down_proj": (hidden, inter)}.items():
                q = rng.integers(-8, 8, size=(r, c))
                scales = bf16_bits(rng.uniform(0.001, 0.01, size=(r, c // group)).astype(np.float32))
                tensors[f"{stem}.{proj}.weight_packed"] = ("I32", (r, c // 8), pack_int4_rows(q).view(np.int32))
                tensors[f"{stem}.{proj}.weight_scale"] = ("BF16", (r, c // group), scales)
                tensors[f"{stem}.{proj}.weight_shape"] = ("I32", (2,), np.array([r, c], dtype=np.int32))
                truth[(l, e, proj)] = (q, scales)
    write_shards(path, tensors)
    cfg = {"hidden_size": hidden, "moe_intermediate_size": inter, "num_experts": experts,
           "num_experts_per_tok": topk, "num_hidden_layers": layers}
    (pathlib.Path(path) / "config.json").write_text(json.dumps(cfg))
    return pathlib.Path(path), truth


E2M1 = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, -0.0, -0.5, -1.0, -1.5, -2.0, -3.0, -4.0, -6.0],
                dtype=np.float32)


def mxfp4_decode(blocks, scales):
    """Independent table-driven decoder: blocks [..., nb, 16] u8, scales [..., nb] u8 -> f32 [..., nb*32]."""
    lo = E2M1[blocks & 0xF]
    hi = E2M1[blocks >> 4]
    vals = np.stack([lo, hi], axis=-1).reshape(*blocks.shape[:-1], 32)
    factor = np.ldexp(np.float32(1.0), scales.astype(np.int32) - 127).astype(np.float32)
    return (vals * factor[..., None]).reshape(*blocks.shape[:-2], -1)


def mxfp4_moe(path, hidden=128, inter=64, experts=4, topk=2, layers=2, seed=0, swiglu_limit=7.0, biases=True):
    """MXFP4 experts (gate/up interleaved per row pair) with BF16 expert biases."""
    rng = np.random.default_rng(seed)
    tensors = {}
    for l in range(layers):
        stem = f"model.layers.{l}.mlp.experts"
        gu_blocks = rng.integers(0, 256, size=(experts, 2 * inter, hidden // 32, 16), dtype=np.uint8)
        gu_scales = rng.integers(118, 124, size=(experts, 2 * inter, hidden // 32), dtype=np.uint8)
        d_blocks = rng.integers(0, 256, size=(experts, hidden, inter // 32, 16), dtype=np.uint8)
        d_scales = rng.integers(118, 124, size=(experts, hidden, inter // 32), dtype=np.uint8)
        tensors[f"{stem}.gate_up_proj_blocks"] = ("U8", gu_blocks.shape, gu_blocks)
        tensors[f"{stem}.gate_up_proj_scales"] = ("U8", gu_scales.shape, gu_scales)
        tensors[f"{stem}.down_proj_blocks"] = ("U8", d_blocks.shape, d_blocks)
        tensors[f"{stem}.down_proj_scales"] = ("U8", d_scales.shape, d_scales)
        if biases:
            tensors[f"{stem}.gate_up_proj_bias"] = ("BF16", (experts, 2 * inter),
                                                    bf16_bits(rng.standard_normal((experts, 2 * inter)) * 0.1))
            tensors[f"{stem}.down_proj_bias"] = ("BF16", (experts, hidden),
                                                 bf16_bits(rng.standard_normal((experts, hidden)) * 0.1))
        tensors[f"model.layers.{l}.mlp.router.weight"] = ("BF16", (experts, hidden),
                                                          bf16_bits(rng.standard_normal((experts, hidden))))
    write_shards(path, tensors, per_shard=6)
    cfg = {"hidden_size": hidden, "intermediate_size": inter, "num_local_experts": experts,
           "experts_per_token": topk, "num_hidden_layers": layers, "swiglu_limit": swiglu_limit}
    (pathlib.Path(path) / "config.json").write_text(json.dumps(cfg))
    return pathlib.Path(path), {k: v[2] for k, v in tensors.items()}


# Tiny random models of every architecture talvek.transformers supports, written by
# transformers itself (one unsharded model.safetensors, as save_pretrained writes small models).
# Two MoE layers each; the DeepSeek-style ones have one dense layer first, shared experts and a
# routed_scaling_factor other than 1, and route within expert groups.
TRANSFORMERS_MOE = {
    "qwen2_moe": ("Qwen2MoeConfig", "Qwen2MoeForCausalLM",
                  dict(moe_intermediate_size=64, shared_expert_intermediate_size=128, num_hidden_layers=2,
                       num_experts=8, decoder_sparse_step=1, norm_topk_prob=False, mlp_only_layers=[])),
    "qwen3_moe": ("Qwen3MoeConfig", "Qwen3MoeForCausalLM",
                  dict(moe_intermediate_size=64, num_hidden_layers=2, head_dim=32, num_experts=8,
                       decoder_sparse_step=1, norm_topk_prob=True, mlp_only_layers=[])),
    "olmoe": ("OlmoeConfig", "OlmoeForCausalLM", dict(intermediate_size=64, num_hidden_layers=2, num_experts=8)),
    "deepseek_v2": ("DeepseekV2Config", "DeepseekV2ForCausalLM",
                    dict(moe_intermediate_size=64, num_hidden_layers=3, n_routed_experts=8, n_shared_experts=2,
                         first_k_dense_replace=1, routed_scaling_factor=2.0, kv_lora_rank=16, q_lora_rank=32,
                         qk_rope_head_dim=16, qk_nope_head_dim=16, v_head_dim=16,
                         topk_method="group_limited_greedy", n_group=2, topk_group=1)),
    "deepseek_v3": ("DeepseekV3Config", "DeepseekV3ForCausalLM",
                    dict(moe_intermediate_size=64, num_hidden_layers=3, n_routed_experts=8, n_shared_experts=1,
                         first_k_dense_replace=1, routed_scaling_factor=2.5, kv_lora_rank=16, q_lora_rank=32,
                         qk_rope_head_dim=16, qk_nope_head_dim=16, v_head_dim=16, n_group=2, topk_group=1,
                         norm_topk_prob=True)),
    "glm4_moe": ("Glm4MoeConfig", "Glm4MoeForCausalLM",
                 dict(moe_intermediate_size=64, num_hidden_layers=3, n_routed_experts=8, n_shared_experts=1,
                      first_k_dense_replace=1, routed_scaling_factor=1.5, n_group=1, topk_group=1, head_dim=32,
                      partial_rotary_factor=0.5, norm_topk_prob=True)),
}


def transformers_moe(kind, path, seed=0, max_shard_size=None, **overrides):
    """A tiny random `kind` model (a key of TRANSFORMERS_MOE) saved by transformers in BF16, in
    one model.safetensors or, with `max_shard_size` ("200KB"), in shards with their index."""
    import torch
    import transformers

    config_class, model_class, extra = TRANSFORMERS_MOE[kind]
    torch.manual_seed(seed)
    kw = dict(vocab_size=256, hidden_size=128, intermediate_size=256, num_attention_heads=4, num_key_value_heads=2,
              max_position_embeddings=256, initializer_range=0.05, num_experts_per_tok=2)
    kw.update(extra)
    kw.update(overrides)
    model = getattr(transformers, model_class)(getattr(transformers, config_class)(**kw))
    with torch.no_grad():
        for layer in model.model.layers:
            bias = getattr(getattr(layer.mlp, "gate", None), "e_score_correction_bias", None)
            if bias is not None:  # trained models have one; zeros would hide it
                bias.copy_(torch.randn(bias.shape) * 0.1)
    model.generation_config.eos_token_id = None  # greedy runs go the full length
    model.to(torch.bfloat16).save_pretrained(path, **({"max_shard_size": max_shard_size} if max_shard_size else {}))
    return pathlib.Path(path)


def mixtral_model(path, seed=0):
    """A tiny random MixtralForCausalLM saved by transformers in BF16 (experts w1/w2/w3 under
    block_sparse_moe, one model.safetensors)."""
    import torch
    from transformers import MixtralConfig, MixtralForCausalLM

    torch.manual_seed(seed)
    cfg = MixtralConfig(vocab_size=256, hidden_size=128, intermediate_size=64, num_hidden_layers=2,
                        num_attention_heads=4, num_key_value_heads=2, num_local_experts=8, num_experts_per_tok=2,
                        max_position_embeddings=256, initializer_range=0.05)
    model = MixtralForCausalLM(cfg)
    model.generation_config.eos_token_id = None
    model.to(torch.bfloat16).save_pretrained(path)
    return pathlib.Path(path)


def gpt_oss_config(path, hidden=128, inter=64, experts=4, topk=2, layers=2, **overrides):
    """config.json of a GPT-OSS model as transformers writes it: model_type gpt_oss, and no
    swiglu_limit (transformers fixes the clamp and its alpha in the model's code)."""
    import transformers

    cfg = transformers.GptOssConfig(hidden_size=hidden, intermediate_size=inter, num_local_experts=experts,
                                    num_experts_per_tok=topk, num_hidden_layers=layers, vocab_size=256,
                                    num_attention_heads=4, num_key_value_heads=2, head_dim=32, **overrides)
    cfg.save_pretrained(str(path))
    return json.loads((pathlib.Path(path) / "config.json").read_text())


def gpt_oss_experts(tensors, layer, hidden=128, inter=64, experts=4, topk=2):
    """transformers' GptOssExperts holding layer `layer` of an `mxfp4_moe` checkpoint, decoded
    as transformers decodes MXFP4 (gate_up [E, hidden, 2 inter], gate and up interleaved)."""
    import torch
    import transformers
    from transformers.models.gpt_oss.modeling_gpt_oss import GptOssExperts

    cfg = transformers.GptOssConfig(hidden_size=hidden, intermediate_size=inter, num_local_experts=experts,
                                    num_experts_per_tok=topk, num_hidden_layers=1)
    m = GptOssExperts(cfg)
    stem = f"model.layers.{layer}.mlp.experts"
    gate_up = mxfp4_decode(tensors[f"{stem}.gate_up_proj_blocks"], tensors[f"{stem}.gate_up_proj_scales"])
    down = mxfp4_decode(tensors[f"{stem}.down_proj_blocks"], tensors[f"{stem}.down_proj_scales"])
    with torch.no_grad():
        m.gate_up_proj.copy_(torch.from_numpy(gate_up).transpose(1, 2))
        m.down_proj.copy_(torch.from_numpy(down).transpose(1, 2))
        for name in ("gate_up_proj_bias", "down_proj_bias"):
            getattr(m, name).copy_(torch.from_numpy(bf16_to_f32(tensors[f"{stem}.{name}"].view(np.uint16))))
    return m.eval()
