"""Smoke test of an installed wheel, with nothing but the standard library and what the wheel
itself installs (numpy): write a tiny model, load it, run a forward through every entry point,
and check that every shared library the process loaded is glibc's, libstdc++/libgcc's, the
interpreter's, the optional libnuma, numpy's or the wheel's own.

    python smoke.py WORKDIR
"""

import array
import json
import math
import os
import pathlib
import random
import struct
import sys

import talvek

HIDDEN, INTER, EXPERTS, TOPK, LAYERS = 128, 64, 8, 2, 2


def bf16(values):
    out = array.array("H")
    for v in values:
        u = struct.unpack("<I", struct.pack("<f", v))[0]
        out.append(((u + 0x7FFF + ((u >> 16) & 1)) >> 16) & 0xFFFF)
    return out


def write_model(d):
    d.mkdir(parents=True, exist_ok=True)
    rng = random.Random(0)
    tensors, blobs, offset = {}, [], 0
    for layer in range(LAYERS):
        for e in range(EXPERTS):
            for name, shape in (("gate_proj", (INTER, HIDDEN)), ("up_proj", (INTER, HIDDEN)),
                                ("down_proj", (HIDDEN, INTER))):
                data = bf16(rng.gauss(0.0, 0.05) for _ in range(shape[0] * shape[1])).tobytes()
                key = f"model.layers.{layer}.mlp.experts.{e}.{name}.weight"
                tensors[key] = {"dtype": "BF16", "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
                blobs.append(data)
                offset += len(data)
    header = json.dumps(tensors).encode()
    header += b" " * (-len(header) % 8)
    (d / "model.safetensors").write_bytes(struct.pack("<Q", len(header)) + header + b"".join(blobs))
    (d / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {}, "weight_map": {name: "model.safetensors" for name in tensors}}))
    (d / "config.json").write_text(json.dumps({
        "hidden_size": HIDDEN, "moe_intermediate_size": INTER, "n_routed_experts": EXPERTS,
        "num_experts_per_tok": TOPK, "num_hidden_layers": LAYERS, "first_k_dense_replace": 0,
        "n_shared_experts": 0, "routed_scaling_factor": 1.0}))


def matrix(typecode, values, cols):
    a = array.array(typecode, values)
    return memoryview(a).cast("B").cast(typecode, [len(a) // cols, cols])


def main():
    work = pathlib.Path(sys.argv[1])
    write_model(work / "model")
    e = talvek.TalvekEngine()
    e.load(str(work / "model"))
    assert (e.num_moe_layers(), e.hidden_size(), e.top_k()) == (LAYERS, HIDDEN, TOPK)
    x = bf16(math.sin(i) for i in range(2 * HIDDEN))
    one = e.moe_forward(0, x[:HIDDEN].tobytes(), [1, 5], [0.6, 0.4])
    f = array.array("f", one)
    assert len(f) == HIDDEN and all(math.isfinite(v) for v in f) and any(v != 0 for v in f)
    out = e.forward(0, matrix("H", x, HIDDEN), matrix("i", [1, 5, 2, -1], TOPK),
                    matrix("f", [0.6, 0.4, 1.0, 0.0], TOPK))
    rows = array.array("H", bytes(out))
    assert len(rows) == 2 * HIDDEN and any(rows[:HIDDEN]) and any(rows[HIDDEN:])
    e.submit_forward(1, x.tobytes(), array.array("i", [0, 3, 4, 7]).tobytes(),
                     array.array("f", [0.5, 0.5, 0.5, 0.5]).tobytes(), 2)
    assert len(e.sync_forward()) == 2 * HIDDEN * 2
    # The slots computed per layer and expert (an int64 memoryview without numpy).
    want = [[0] * EXPERTS for _ in range(LAYERS)]
    for layer, ids in [(0, [1, 5]), (0, [1, 5, 2]), (1, [0, 3, 4, 7])]:
        for i in ids:
            want[layer][i] += 1
    assert e.expert_counts().tolist() == want, e.expert_counts().tolist()
    e.reset_expert_counts()
    assert not any(map(any, e.expert_counts().tolist()))

    site = pathlib.Path(talvek.__file__).resolve().parents[1]  # site-packages: the package and talvek.libs
    # glibc, libstdc++ and libgcc, the interpreter's own (with what its ctypes and zlib modules
    # link: numpy, which the counts come back in, imports them), and libnuma: NUMA placement opens
    # it at run time where the host has it and does without it elsewhere.
    allowed = ("linux-vdso", "ld-linux", "libc.so", "libm.so", "libpthread", "libdl.so", "librt.so",
               "libstdc++.so", "libgcc_s.so", "libpython", "libutil.so", "libffi.so", "libz.so", "libnuma.so")
    loaded = sorted({line.split()[-1] for line in open("/proc/self/maps") if ".so" in line.split()[-1]})
    foreign = [p for p in loaded if not pathlib.Path(p).resolve().is_relative_to(site)
               and not pathlib.Path(p).name.startswith(allowed) and "/lib-dynload/" not in p]
    print("libraries loaded:", *loaded, sep="\n  ")
    print(f"SIMD level: {talvek.simd_level()}")
    if foreign:
        sys.exit(f"loaded from outside the wheel, glibc and libstdc++: {foreign}")
    print("smoke test passed")


if __name__ == "__main__":
    main()
