"""GGUF fixtures written at test time with the gguf package."""

import json
import pathlib

import gguf
import numpy as np
from gguf import GGMLQuantizationType as Q
from gguf.constants import GGML_QUANT_SIZES

import models

# Byte offsets of the f16 fields of each block type (scales and mins).
F16_FIELDS = {Q.Q4_0: [0], Q.Q5_0: [0], Q.Q8_0: [0], Q.Q4_K: [0, 2], Q.Q5_K: [0, 2], Q.Q6_K: [208]}


def random_blocks(qtype, n_values, rng, scale=1.0 / 64):
    """Random bytes of n_values / block elements blocks, with finite f16 scales (any bytes are then valid)."""
    elems, size = GGML_QUANT_SIZES[qtype]
    blocks = rng.integers(0, 256, size=(n_values // elems, size), dtype=np.uint8)
    for off in F16_FIELDS.get(qtype, []):
        d = (rng.uniform(0.25, 1.0, size=len(blocks)) * scale * rng.choice([-1, 1], size=len(blocks))).astype(np.float16)
        blocks[:, off:off + 2] = d.view(np.uint8).reshape(-1, 2)
    return blocks


def row_bytes(qtype, cols):
    elems, size = GGML_QUANT_SIZES[qtype]
    return cols // elems * size


def write(path, tensors, arch="qwen3moe", name="talvek-test", alignment=None, extra=None):
    """tensors: [(name, qtype, array)]: uint8 block bytes shaped (..., rows, row bytes), or f32/f16 values.
    `alignment`: general.alignment, and the layout that follows it; `extra(writer)` adds more metadata."""
    w = gguf.GGUFWriter(str(path), arch)
    if alignment is not None:
        w.add_custom_alignment(alignment)
    if extra is not None:
        extra(w)
    w.add_name(name)
    w.add_file_type(7)
    w.add_uint32("general.quantization_version", 2)
    w.add_array("tokenizer.ggml.tokens", ["a", "bb", "ccc"])
    for tname, qtype, arr in tensors:
        if qtype in (Q.F32, Q.F16):
            w.add_tensor(tname, arr)
        else:
            w.add_tensor(tname, arr, raw_dtype=qtype)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return pathlib.Path(path)


def expert_tensors(layers, first_dense, experts, hidden, inter, gate_type, down_type, rng, merged=True, shared=0,
                   values=None):
    """The expert tensors of a MoE GGUF file. `values(layer, expert, proj)` gives f32 matrices to quantize
    (block types the gguf package can quantize); random blocks otherwise."""
    out = []

    def matrix(qtype, rows, cols, l, e, proj):
        if values is not None:
            return gguf.quants.quantize(values(l, e, proj).astype(np.float32), qtype)
        return random_blocks(qtype, rows * cols, rng).reshape(rows, row_bytes(qtype, cols))

    for l in range(first_dense, first_dense + layers):
        for proj, (rows, cols), qtype in (("gate", (inter, hidden), gate_type), ("up", (inter, hidden), gate_type),
                                          ("down", (hidden, inter), down_type)):
            mats = [matrix(qtype, rows, cols, l, e, proj) for e in range(experts)]
            if merged:
                out.append((f"blk.{l}.ffn_{proj}_exps.weight", qtype, np.stack(mats)))
            else:
                out += [(f"blk.{l}.ffn_{proj}.{e}.weight", qtype, m) for e, m in enumerate(mats)]
        if shared:
            s = shared * inter
            for proj, (rows, cols), qtype in (("gate", (s, hidden), gate_type), ("up", (s, hidden), gate_type),
                                              ("down", (hidden, s), down_type)):
                out.append((f"blk.{l}.ffn_{proj}_shexp.weight", qtype, matrix(qtype, rows, cols, l, "shared", proj)))
    return out


def dequant(arr, qtype):
    """f32 values of a tensor written by `expert_tensors`, with the gguf package's own decoder."""
    if qtype in (Q.F32, Q.F16):
        return np.asarray(arr, dtype=np.float32)
    return gguf.quants.dequantize(np.ascontiguousarray(arr).reshape(-1), qtype)


def moe_model(dir_path, gguf_path, hidden, inter, experts, layers, gate_type, down_type, topk=2, first_dense=0,
              shared=0, merged=True, seed=0, values=None):
    """A model directory (BF16 safetensors for the Marlin side, config.json) and a GGUF file of its CPU experts."""
    rng = np.random.default_rng(seed)
    d = models.random_moe(dir_path, hidden=hidden, inter=inter, experts=experts, topk=topk, layers=layers,
                          first_dense=first_dense, shared=shared, seed=seed)
    tensors = expert_tensors(layers, first_dense, experts, hidden, inter, gate_type, down_type, rng, merged=merged,
                             shared=shared, values=values)
    write(gguf_path, tensors)
    return d, {name: (qtype, arr) for name, qtype, arr in tensors}
