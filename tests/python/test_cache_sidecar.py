"""The sidecar beside each cache (.bin.check): per-layer checksums that find a damaged cache while
it loads, and the identity of the shards it was built from, so that changed shards behind an
unchanged config.json rebuild it."""

import json
import os
import pathlib
import shutil

import numpy as np
import pytest
from gguf import GGMLQuantizationType as Q

import gguf_models
import models
import talvek

CACHE = ".talvek_cache"
CPU = "experts_cpu_int4_g128.bin"
MARLIN = "experts_marlin_g128.bin"


def load(d, **kw):
    e = talvek.TalvekEngine()
    e.load(str(d), **kw)
    return e


def outputs(e):
    """Every expert of every layer, one at a time, on one hidden state."""
    x = models.bf16_bits(np.linspace(-1, 1, e.hidden_size(), dtype=np.float32)).tobytes()
    return [e.moe_forward(layer, x, [i], [1.0]) for layer in range(e.num_moe_layers()) for i in range(e.num_experts())]


def model(path, seed=0, **kw):
    args = dict(hidden=256, inter=128, experts=8, layers=2, per_shard=24, shared=1, seed=seed)
    args.update(kw)
    return models.random_moe(path, **args)


def sidecar(d, name):
    return json.loads((pathlib.Path(d) / CACHE / f"{name}.check").read_text())


def flip(path, at, mask=0x40):
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ mask]))


@pytest.mark.parametrize("frac", [0.1, 0.3, 0.5, 0.7, 0.9, 0.999])
def test_a_flipped_byte_is_found_and_the_cache_rebuilt(tmp_path, capfd, frac):
    d = model(tmp_path / "m")
    ref = outputs(load(d))
    cpu = d / CACHE / CPU
    size, ino = cpu.stat().st_size, cpu.stat().st_ino
    at = int(size * frac)
    flip(cpu, at)
    layout = sidecar(d, CPU)
    routed_end = 64 + 2 * 8 * layout["routed"]["record_bytes"]
    layer = (at - 64) // (8 * layout["routed"]["record_bytes"]) if at < routed_end else \
        (at - routed_end) // layout["shared"]["record_bytes"]
    section = "routed experts" if at < routed_end else "shared expert"
    capfd.readouterr()
    e = load(d)
    err = capfd.readouterr().err
    assert f"CPU cache invalid: Checksum mismatch in layer {layer} of {cpu} ({section}): the cache is damaged" in err
    assert "Streaming build CPU INT4 cache" in err and "Streaming build MARLIN" not in err
    assert cpu.stat().st_ino != ino and cpu.stat().st_size == size
    assert outputs(e) == ref


@pytest.mark.parametrize("section", ["routed", "shared"])
def test_a_damaged_marlin_layer_fails_its_first_export_and_is_rebuilt(tmp_path, section):
    """The Marlin experts are read from their file by the exports: a layer is checked the
    first time an export reads it, whatever part of it the export asks for."""
    d = model(tmp_path / "m")
    first = load(d)
    want = [first.get_experts_all_batch(layer, list(range(8))) for layer in range(2)]
    want_shared = [first.get_shared_expert_weights(layer) for layer in range(2)]
    marlin = d / CACHE / MARLIN
    layout = sidecar(d, MARLIN)
    rec, shared_rec = layout["routed"]["record_bytes"], layout["shared"]["record_bytes"]
    at = 64 + 8 * rec + 3 * rec + 10 if section == "routed" else 64 + 16 * rec + shared_rec + 7
    flip(marlin, at)  # layer 1

    e = load(d)  # the load does not read the Marlin experts
    assert e.get_experts_all_batch(0, [2, 2]) == tuple(w[2 * len(w) // 8:3 * len(w) // 8] * 2 for w in want[0])
    assert e.get_shared_expert_weights(0) == want_shared[0]
    what = "routed experts" if section == "routed" else "shared expert"
    message = f"Checksum mismatch in layer 1 of {marlin} ({what}): the cache is damaged"
    export = (lambda: e.get_experts_all_batch(1, [5])) if section == "routed" else \
        (lambda: e.get_shared_expert_weights(1))
    for _ in range(2):  # found on the first export, and refused after
        with pytest.raises(RuntimeError) as err:
            export()
        assert message in str(err.value)
    assert not marlin.exists()  # so that the next load rebuilds it

    again = load(d)
    assert [again.get_experts_all_batch(layer, list(range(8))) for layer in range(2)] == want
    assert [again.get_shared_expert_weights(layer) for layer in range(2)] == want_shared


def test_a_partial_load_checks_the_layers_it_reads(tmp_path, capfd):
    d = model(tmp_path / "m", layers=3)
    load(d)
    cpu = d / CACHE / CPU
    rec = sidecar(d, CPU)["routed"]["record_bytes"]
    flip(cpu, 64 + 2 * 8 * rec + 5)  # layer 2
    capfd.readouterr()
    load(d, max_layers=2)
    assert "Checksum mismatch" not in capfd.readouterr().err
    load(d, start_layer=1)
    assert f"Checksum mismatch in layer 2 of {cpu}" in capfd.readouterr().err


def test_changed_shards_behind_an_unchanged_config_rebuild(tmp_path, capfd):
    d = model(tmp_path / "m")
    old = outputs(load(d))
    new = model(tmp_path / "new", seed=7)  # same shapes, same config.json, other weights
    assert (new / "config.json").read_bytes() == (d / "config.json").read_bytes()
    for s in new.glob("*.safetensors"):
        shutil.copy(s, d / s.name)
    capfd.readouterr()
    e = load(d)
    err = capfd.readouterr().err
    first = sorted(p.name for p in d.glob("*.safetensors"))[0]
    assert (f"Marlin cache invalid (gs=128): Shard {first} changed since the cache was built "
            "(its sampled pages differ") in err
    assert f"CPU cache invalid: Shard {first} changed since the cache was built" in err
    got = outputs(e)
    assert got != old and got == outputs(load(new))


def test_a_cache_from_before_sidecars_gets_one(tmp_path, capfd):
    d = model(tmp_path / "m")
    load(d)
    cache = d / CACHE
    want = {name: sidecar(d, name) for name in (CPU, MARLIN)}
    mtimes = {p.name: p.stat().st_mtime_ns for p in cache.glob("*.bin")}
    for name in want:
        (cache / f"{name}.check").unlink()
    capfd.readouterr()
    e = load(d)
    err = capfd.readouterr().err
    assert "building" not in err
    assert err.count("(a cache from before sidecars)") == 2
    assert {name: sidecar(d, name) for name in want} == want  # the same checksums and sources as the build's
    assert {p.name: p.stat().st_mtime_ns for p in cache.glob("*.bin")} == mtimes  # the caches untouched
    assert sorted(p.name for p in cache.iterdir()) == sorted([CPU, MARLIN, f"{CPU}.check", f"{MARLIN}.check"])
    assert e.num_moe_layers() == 2


def test_a_cache_from_before_sidecars_waits_for_its_lock(tmp_path, capfd):
    # Written under the cache's build lock: while another process holds it, a later load writes it.
    import fcntl

    d = model(tmp_path / "m")
    load(d)
    (d / CACHE / f"{CPU}.check").unlink()
    with open(d / CACHE / CPU.replace(".bin", ".bin.lock"), "w") as lock:
        lock.write("1")
        lock.flush()
        fcntl.flock(lock, fcntl.LOCK_EX)
        capfd.readouterr()
        load(d)
        assert "has no sidecar; another process holds its lock" in capfd.readouterr().err
        assert not (d / CACHE / f"{CPU}.check").exists()
    os.unlink(d / CACHE / CPU.replace(".bin", ".bin.lock"))
    load(d)
    assert (d / CACHE / f"{CPU}.check").exists()


@pytest.mark.parametrize("also_index", [False, True])
def test_shards_deleted_after_the_build_warn_once_and_the_cache_loads(tmp_path, capfd, also_index):
    d = model(tmp_path / "m")
    ref = outputs(load(d))
    shards = sorted(p.name for p in d.glob("*.safetensors"))
    for s in d.glob("*.safetensors"):
        s.unlink()
    if also_index:
        (d / "model.safetensors.index.json").unlink()
    capfd.readouterr()
    e = load(d)
    err = capfd.readouterr().err
    assert err.count("files the caches were built from are gone") == 1
    assert f"{len(shards)} of the {len(shards)} files the caches were built from are gone ({shards[0]}, ...)" in err
    assert "invalid" not in err and "building" not in err
    assert outputs(e) == ref


def hub_snapshot(root, src, blobs):
    """A HuggingFace hub cache: blobs/<hash> and snapshots/<rev>/ of symlinks to ../../blobs/<hash>."""
    snap = root / "snapshots" / "rev1"
    (root / "blobs").mkdir(parents=True, exist_ok=True)
    snap.mkdir(parents=True, exist_ok=True)
    for f in sorted(src.iterdir()):
        if f.name == CACHE:
            continue
        blob = blobs.get(f.name, f"{f.name}-blob")
        shutil.copy(f, root / "blobs" / blob)
        link = snap / f.name
        if link.exists() or link.is_symlink():
            link.unlink()
        os.symlink(f"../../blobs/{blob}", link)
    return snap


def test_a_hub_snapshot_is_known_by_its_blobs(tmp_path, capfd):
    src = model(tmp_path / "src")
    shards = sorted(p.name for p in src.glob("*.safetensors"))
    blobs = {name: f"{i:04x}beef" for i, name in enumerate(shards)}
    snap = hub_snapshot(tmp_path / "hub", src, blobs)
    ref = outputs(load(snap))
    assert [(s["name"], s.get("blob")) for s in sidecar(snap, CPU)["sources"]] == sorted(blobs.items())
    # A new revision of one shard: its symlink names another blob.
    new = model(tmp_path / "new", seed=5)
    last = shards[-1]
    shutil.copy(new / last, tmp_path / "hub" / "blobs" / "ccc3")
    (snap / last).unlink()
    os.symlink("../../blobs/ccc3", snap / last)
    capfd.readouterr()
    e = load(snap)
    err = capfd.readouterr().err
    assert (f"CPU cache invalid: Shard {last} is hub blob ccc3 now, the cache was built from blob {blobs[last]}") in err
    assert outputs(e) != ref
    # The same bytes copied out of the hub (plain files now): nothing to rebuild.
    plain = tmp_path / "plain"
    shutil.copytree(snap, plain, symlinks=False)
    capfd.readouterr()
    load(plain)
    assert "building" not in capfd.readouterr().err


def test_the_gguf_derived_cache_has_a_sidecar_too(tmp_path, capfd):
    d, _ = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", 256, 256, 4, 2, Q.Q4_K, Q.Q8_0, shared=1)
    g = tmp_path / "m.gguf"
    ref = outputs(load(d, gguf_path=str(g)))
    cache = next((d / CACHE).glob("experts_gguf_avx2_g*.bin"))
    s = json.loads(pathlib.Path(f"{cache}.check").read_text())
    assert [x["name"] for x in s["sources"]] == ["m.gguf"] and len(s["routed"]["layers"]) == 2
    # A damaged record.
    flip(cache, cache.stat().st_size // 2)
    capfd.readouterr()
    e = load(d, gguf_path=str(g))
    err = capfd.readouterr().err
    assert "GGUF AVX2 cache invalid: Checksum mismatch in layer" in err and str(cache) in err
    assert outputs(e) == ref
    # A byte of the file's last page changed (beyond the first bytes of every tensor, which the
    # header's hash covers): the sampled pages tell.
    flip(g, g.stat().st_size - 100, 0x01)
    capfd.readouterr()
    load(d, gguf_path=str(g))
    err = capfd.readouterr().err
    assert "GGUF AVX2 cache invalid: GGUF file m.gguf changed since the cache was built (its sampled pages differ" in err

