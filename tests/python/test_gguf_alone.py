"""GGUF files without the BF16 checkpoint: a model directory with config.json and no shards, and a
GGUF file alone, its configuration read from the file's metadata. The CPU experts are the ones a
load beside the full checkpoint gives; the Marlin experts are skipped and the exports say why."""

import json
import pathlib
import shutil

import gguf
import numpy as np
import pytest
from gguf import GGMLQuantizationType as Q

import gguf_models
import models
import talvek

CACHE = ".talvek_cache"
HIDDEN, INTER, EXPERTS, LAYERS, FIRST_DENSE, SHARED, SCALING = 256, 256, 4, 2, 1, 1, 2.5


def names(d):
    return sorted(p.name for p in pathlib.Path(d).iterdir()) if pathlib.Path(d).exists() else []


def tokens(layer, n=3):
    rng = np.random.default_rng(100 + layer)
    return [models.bf16_bits(rng.standard_normal(HIDDEN).astype(np.float32)) for _ in range(n)]


def outputs(e):
    """Every layer's output for a few tokens and expert choices, f32 bytes."""
    out = []
    for layer in range(e.num_moe_layers()):
        for x, ids in zip(tokens(layer), ([0, 1], [2, 3], [3, 0])):
            out.append(e.moe_forward(layer, x.tobytes(), ids, [0.6, 0.4]))
    return out


def deepseek_metadata(w, scaling=SCALING):
    w.add_block_count(LAYERS + FIRST_DENSE)
    w.add_embedding_length(HIDDEN)
    w.add_feed_forward_length(4 * HIDDEN)  # the dense layers' width: not the experts'
    w.add_expert_feed_forward_length(INTER)
    w.add_expert_count(EXPERTS)
    w.add_expert_used_count(2)
    w.add_leading_dense_block_count(FIRST_DENSE)
    w.add_expert_shared_count(SHARED)
    w.add_expert_weights_scale(scaling)
    w.add_expert_weights_norm(True)
    w.add_expert_gating_func(gguf.ExpertGatingFuncType.SIGMOID)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A model directory with config.json and BF16 shards, and a GGUF file of its CPU experts (Q4_K gate/up,
    Q6_K down, a shared expert, a leading dense layer) whose metadata states the same configuration."""
    root = tmp_path_factory.mktemp("alone")
    full = models.random_moe(root / "full", hidden=HIDDEN, inter=INTER, experts=EXPERTS, layers=LAYERS,
                             first_dense=FIRST_DENSE, shared=SHARED, scaling=SCALING, seed=21)
    tensors = gguf_models.expert_tensors(LAYERS, FIRST_DENSE, EXPERTS, HIDDEN, INTER, Q.Q4_K, Q.Q6_K,
                                         np.random.default_rng(21), shared=SHARED)
    (root / "gguf").mkdir()
    g = gguf_models.write(root / "gguf" / "m.gguf", tensors, arch="deepseek2", extra=deepseek_metadata)
    return full, g


@pytest.fixture(scope="module")
def reference(model):
    """The outputs with the full checkpoint beside the GGUF file, converted and native."""
    full, g = model
    out = {}
    for native in (False, True):
        e = talvek.TalvekEngine()
        e.load(full, gguf_path=g, gguf_native=native)
        assert e.is_marlin_format()
        out[native] = outputs(e)
    return out


def config_only(model, tmp_path):
    full, _ = model
    d = tmp_path / "config-only"
    d.mkdir()
    shutil.copy(full / "config.json", d / "config.json")
    return d


def check_no_marlin(e, why):
    assert not e.is_marlin_format() and e.has_unified()
    msg = r"^The Marlin experts were not loaded: .*" + why
    for call in (lambda: e.get_expert_w13_packed(0, 0), lambda: e.get_experts_all_batch(0, [0]),
                 lambda: e.write_experts_all_into(0, bytearray(1), bytearray(1), bytearray(1), bytearray(1)),
                 lambda: e.get_shared_expert_weights(0)):
        with pytest.raises(RuntimeError, match=msg):
            call()


@pytest.mark.parametrize("native", [False, True])
def test_config_json_without_shards(model, reference, tmp_path, native, capfd):
    _, g = model
    d = config_only(model, tmp_path)
    capfd.readouterr()
    e = talvek.TalvekEngine()
    e.load(d, gguf_path=g, gguf_native=native)
    err = capfd.readouterr().err
    assert "Marlin experts skipped" in err and "GPU prefill will not be available" in err
    assert "model.safetensors.index.json not found" in err
    assert e.has_gguf() == native and e.num_moe_layers() == LAYERS and e.has_shared_experts()
    check_no_marlin(e, "holds no safetensors checkpoint")
    assert outputs(e) == reference[native]
    # Only the GGUF-derived cache is written; nothing Marlin.
    assert not any("marlin" in n for n in names(d / CACHE))
    assert any(n.startswith("experts_gguf_avx2") for n in names(d / CACHE)) != native


@pytest.mark.parametrize("native", [False, True])
def test_gguf_file_alone_reads_its_metadata(model, reference, native, capfd):
    _, g = model
    folder = g.parent
    capfd.readouterr()
    e = talvek.TalvekEngine()
    e.load(folder, gguf_path=g, gguf_native=native)
    err = capfd.readouterr().err
    assert f"{folder} holds no config.json: the model's configuration from the metadata of {g}" in err
    assert '"routed_scaling_factor":2.5' in err and '"norm_topk_prob":true' in err and '"gating":"sigmoid"' in err
    assert "GPU prefill will not be available" in err
    assert (e.hidden_size(), e.intermediate_size(), e.num_experts(), e.top_k(), e.num_moe_layers()) == \
        (HIDDEN, INTER, EXPERTS, 2, LAYERS)
    assert e.has_gguf() == native and e.has_shared_experts()
    check_no_marlin(e, "holds no config.json")
    assert outputs(e) == reference[native]
    # A second load takes the cache in the GGUF file's folder as it is.
    if not native:
        stamps = {p.name: p.stat().st_mtime_ns for p in (folder / CACHE).iterdir()}
        again = talvek.TalvekEngine()
        again.load(folder, gguf_path=g)
        assert {p.name: p.stat().st_mtime_ns for p in (folder / CACHE).iterdir()} == stamps
        assert outputs(again) == reference[False]


def test_gguf_alone_with_cache_dir_and_a_layer_range(model, reference, tmp_path):
    _, g = model
    caches = tmp_path / "caches"
    e = talvek.TalvekEngine()
    e.load(g.parent, gguf_path=g, cache_dir=caches, start_layer=1, max_layers=1)
    assert e.num_moe_layers() == 1
    assert any(n.startswith("experts_gguf_avx2") for n in names(caches))
    x = tokens(1)[0]
    assert e.moe_forward(0, x.tobytes(), [0, 1], [0.6, 0.4]) == reference[False][3]


def test_the_metadata_ties_the_cache(model, tmp_path, capfd):
    """The same tensors under other metadata (another scaling factor) do not take the cache built before."""
    _, g = model
    d = tmp_path / "copy"
    d.mkdir()
    shutil.copy(g, d / "m.gguf")
    talvek.TalvekEngine().load(d, gguf_path=d / "m.gguf")
    tensors = gguf_models.expert_tensors(LAYERS, FIRST_DENSE, EXPERTS, HIDDEN, INTER, Q.Q4_K, Q.Q6_K,
                                         np.random.default_rng(21), shared=SHARED)

    gguf_models.write(d / "m.gguf", tensors, arch="deepseek2", extra=lambda w: deepseek_metadata(w, scaling=1.5))
    capfd.readouterr()
    talvek.TalvekEngine().load(d, gguf_path=d / "m.gguf")
    assert "GGUF AVX2 cache invalid" in capfd.readouterr().err


def test_a_mixtral_style_file_takes_the_experts_width_from_feed_forward_length(tmp_path):
    hidden, inter, experts = 128, 64, 4
    tensors = gguf_models.expert_tensors(2, 0, experts, hidden, inter, Q.Q8_0, Q.Q8_0, np.random.default_rng(5))

    def meta(w):
        w.add_block_count(2)
        w.add_embedding_length(hidden)
        w.add_feed_forward_length(inter)
        w.add_expert_count(experts)
        w.add_expert_used_count(2)

    (tmp_path / "mx").mkdir()
    g = gguf_models.write(tmp_path / "mx" / "m.gguf", tensors, arch="llama", extra=meta)
    e = talvek.TalvekEngine()
    e.load(g.parent, gguf_path=g)
    assert (e.hidden_size(), e.intermediate_size(), e.num_experts(), e.num_moe_layers()) == (hidden, inter, experts, 2)
    assert not e.has_shared_experts()
    # The same as with a config.json stating it.
    d = tmp_path / "cfg"
    d.mkdir()
    (d / "config.json").write_text(json.dumps({"hidden_size": hidden, "intermediate_size": inter,
                                               "num_local_experts": experts, "num_experts_per_tok": 2,
                                               "num_hidden_layers": 2}))
    with_config = talvek.TalvekEngine()
    with_config.load(d, gguf_path=g)
    x = models.bf16_bits(np.random.default_rng(1).standard_normal(hidden).astype(np.float32)).tobytes()
    assert e.moe_forward(1, x, [1, 3], [0.5, 0.5]) == with_config.moe_forward(1, x, [1, 3], [0.5, 0.5])


def metadata_error(tmp_path, arch, meta, names_file=True):
    tensors = gguf_models.expert_tensors(1, 0, 4, 128, 64, Q.Q8_0, Q.Q8_0, np.random.default_rng(2))
    folder = tmp_path / f"err-{arch}-{len(list(tmp_path.iterdir()))}"
    folder.mkdir()
    g = gguf_models.write(folder / "m.gguf", tensors, arch=arch, extra=meta)
    with pytest.raises(RuntimeError) as info:
        talvek.TalvekEngine().load(folder, gguf_path=g)
    assert not names_file or str(g) in str(info.value), str(info.value)
    return str(info.value)


def test_metadata_errors_name_the_file_and_the_key(tmp_path):
    def complete(w, skip=()):
        for key, add in (("block_count", lambda: w.add_block_count(1)),
                         ("embedding_length", lambda: w.add_embedding_length(128)),
                         ("expert_feed_forward_length", lambda: w.add_expert_feed_forward_length(64)),
                         ("expert_count", lambda: w.add_expert_count(4)),
                         ("expert_used_count", lambda: w.add_expert_used_count(2))):
            if key not in skip:
                add()

    assert "has no metadata qwen3moe.expert_used_count" in \
        metadata_error(tmp_path, "qwen3moe", lambda w: complete(w, skip=("expert_used_count",)))
    assert "has no metadata qwen3moe.embedding_length" in \
        metadata_error(tmp_path, "qwen3moe", lambda w: complete(w, skip=("embedding_length",)))
    assert "has no experts: its metadata llama.expert_count is missing" in \
        metadata_error(tmp_path, "llama", lambda w: complete(w, skip=("expert_count",)))
    msg = metadata_error(tmp_path, "gpt2", complete)
    assert "architecture gpt2" in msg and "qwen3moe" in msg and "config.json" in msg
    msg = metadata_error(tmp_path, "qwen3moe", lambda w: (complete(w, skip=("expert_used_count",)),
                                                         w.add_expert_used_count(8)))
    assert "num_experts_per_tok = 8 exceeds n_routed_experts = 4" in msg
    # Metadata that disagrees with the tensors is refused as config.json would be.
    msg = metadata_error(tmp_path, "qwen3moe", lambda w: (complete(w, skip=("embedding_length",)),
                                                         w.add_embedding_length(256)), names_file=False)
    assert "blk.0.ffn_gate_exps.weight" in msg


def test_failures_name_the_path(model, tmp_path):
    full, g = model
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(RuntimeError, match=f"Failed to read config.json: {empty / 'config.json'}: "):
        talvek.TalvekEngine().load(empty)
    d = config_only(model, tmp_path)
    with pytest.raises(RuntimeError, match=f"{d / 'model.safetensors.index.json'}: "):
        talvek.TalvekEngine().load(d)
    missing = tmp_path / "missing.gguf"
    with pytest.raises(RuntimeError, match=f"Failed to open GGUF file {missing}: "):
        talvek.TalvekEngine().load(d, gguf_path=missing)
    with pytest.raises(RuntimeError, match=f"Failed to open GGUF file {missing}: "):
        talvek.TalvekEngine().load(empty, gguf_path=missing)
    with pytest.raises(RuntimeError, match=f"Model directory {tmp_path / 'nowhere'} does not exist"):
        talvek.TalvekEngine().load(tmp_path / "nowhere", gguf_path=g)
