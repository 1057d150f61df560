"""The engine's expert counts: every forward path counts each slot it computes once, against a
numpy recount of the ids the calls were given."""

import numpy as np
import pytest

import models
import talvek

HIDDEN, EXPERTS, LAYERS = 128, 8, 2


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return models.random_moe(tmp_path_factory.mktemp("counts") / "m", hidden=HIDDEN, inter=64, experts=EXPERTS,
                             topk=2, layers=LAYERS, shared=1)


@pytest.fixture
def engine(model_dir):
    e = talvek.TalvekEngine()
    e.load(str(model_dir))
    return e


def recount(calls):
    """The counts that (layer, ids [T, K]) calls give: every id >= 0 once per slot."""
    want = np.zeros((LAYERS, EXPERTS), dtype=np.int64)
    for layer, ids in calls:
        ids = np.asarray(ids).reshape(-1)
        want[layer] += np.bincount(ids[ids >= 0], minlength=EXPERTS)
    return want


def hidden(tokens, seed=0):
    return models.bf16_bits(np.random.default_rng(seed).standard_normal((tokens, HIDDEN)).astype(np.float32))


# ---- the entry points, each given a [T, K] array of ids


def via_moe_forward(e, layer, ids):
    x = hidden(len(ids))
    for t, row in enumerate(ids):  # one token per call; -1 slots are dropped with their weights
        e.moe_forward(layer, x[t].tobytes(), [int(i) for i in row], [0.5] * len(row))


def via_worker(e, layer, ids):
    ids32 = np.ascontiguousarray(ids, dtype=np.int32)
    w = np.full(ids.shape, 0.5, dtype=np.float32)
    e.submit_forward(layer, hidden(len(ids)).tobytes(), ids32.tobytes(), w.tobytes(), len(ids))
    e.sync_forward()


def via_direct(e, layer, ids):
    x = hidden(len(ids))
    ids32 = np.ascontiguousarray(ids, dtype=np.int32)
    w = np.full(ids.shape, 0.5, dtype=np.float32)
    out = np.empty_like(x)
    e.forward_moe_direct(layer, x.ctypes.data, ids32.ctypes.data, w.ctypes.data, out.ctypes.data, *ids.shape)


def via_forward(e, layer, ids):
    e.forward(layer, hidden(len(ids)), np.ascontiguousarray(ids, dtype=np.int64),
              np.full(ids.shape, 0.5, dtype=np.float32))


def via_forward_shared_on_empty_rows(e, layer, ids):
    e.forward(layer, hidden(len(ids)), np.ascontiguousarray(ids, dtype=np.int32),
              np.full(ids.shape, 0.5, dtype=np.float32), shared_on_empty_rows=True)


PATHS = [via_moe_forward, via_worker, via_direct, via_forward, via_forward_shared_on_empty_rows]


def random_ids(tokens, k, seed):
    """Ids with repeats within rows and -1 slots, some rows all -1."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(-1, EXPERTS, size=(tokens, k))
    ids[::7] = -1
    return ids


# (what, layer, ids [T, K])
CASES = [
    ("one token", 0, np.array([[3, 5]])),
    ("a repeated id", 1, np.array([[4, 4]])),
    ("-1 slots", 0, np.array([[-1, 2, -1, 6]])),
    ("every slot -1", 1, np.array([[-1, -1]])),
    ("a batch", 0, np.array([[0, 1], [1, 1], [-1, 7], [-1, -1], [7, 0]])),
    ("a wide batch", 1, random_ids(37, 6, seed=1)),
    ("more tokens than one chunk", 0, random_ids(4100, 3, seed=2)),
]


# moe_forward takes one token per call: not the batch of several chunks.
PATH_CASES = [(p, *c) for c in CASES for p in PATHS if p is not via_moe_forward or len(c[2]) < 100]


@pytest.mark.parametrize("path,what,layer,ids", PATH_CASES, ids=[f"{c[1]}-{c[0].__name__}" for c in PATH_CASES])
def test_each_path_counts_every_slot_once(engine, path, what, layer, ids):
    assert np.array_equal(engine.expert_counts(), np.zeros((LAYERS, EXPERTS)))
    path(engine, layer, ids)
    path(engine, layer, ids)
    got = engine.expert_counts()
    assert got.dtype == np.int64 and got.shape == (LAYERS, EXPERTS)
    assert np.array_equal(got, recount([(layer, ids)] * 2)), (what, got)


def test_the_router_counts_the_experts_it_chose(engine):
    # Gate row e reads hidden value e alone, so the logits are hidden[:8] exactly and the choice
    # is known whatever the rounding of the gate product.
    engine.set_routing_config("softmax", True, 2, EXPERTS, HIDDEN, LAYERS)
    gate = np.zeros((EXPERTS, HIDDEN), dtype=np.float32)
    gate[np.arange(EXPERTS), np.arange(EXPERTS)] = 1.0
    for layer in range(LAYERS):
        engine.set_routing_weights(layer, models.bf16_bits(gate).tobytes())
    calls = []
    out = np.empty(HIDDEN, dtype=np.uint16)
    for t, layer in enumerate([0, 1, 1, 0, 1]):
        x = np.zeros(HIDDEN, dtype=np.float32)
        x[:EXPERTS] = np.random.default_rng(t).permutation(EXPERTS)
        x = models.bf16_bits(x)
        engine.forward_moe_routed(layer, x.ctypes.data, out.ctypes.data)
        calls.append((layer, np.argsort(-models.bf16_to_f32(x[:EXPERTS]))[:2]))
    assert np.array_equal(engine.expert_counts(), recount(calls))


def test_paths_together_jobs_in_flight_and_reset(engine):
    calls = []
    a, b, c = random_ids(9, 2, seed=3), random_ids(4, 4, seed=4), random_ids(6, 3, seed=5)
    x = hidden(9)
    # Two jobs outstanding while the synchronous paths run.
    engine.submit_forward(0, x.tobytes(), a.astype(np.int32).tobytes(), np.ones(a.shape, np.float32).tobytes(), 9)
    engine.submit_forward(1, x.tobytes(), a.astype(np.int32).tobytes(), np.ones(a.shape, np.float32).tobytes(), 9)
    via_direct(engine, 1, b)
    via_moe_forward(engine, 0, c)
    engine.sync_forward()
    engine.sync_forward()
    calls += [(0, a), (1, a), (1, b), (0, c)]
    assert np.array_equal(engine.expert_counts(), recount(calls))

    engine.reset_expert_counts()
    assert not engine.expert_counts().any()
    via_worker(engine, 1, c)
    via_forward(engine, 0, b)
    assert np.array_equal(engine.expert_counts(), recount([(1, c), (0, b)]))
    engine.reset_expert_counts()
    engine.reset_expert_counts()
    assert not engine.expert_counts().any()


def test_refused_calls_count_nothing(engine):
    good = np.array([[1, 2], [3, 4]])
    via_direct(engine, 0, good)
    before = engine.expert_counts()
    bad = np.array([[1, 2], [3, EXPERTS]])  # the last slot of the batch is past the experts
    for path in PATHS:
        with pytest.raises(ValueError, match=f"expert id {EXPERTS}"):
            path(engine, 0, bad[-1:] if path is via_moe_forward else bad)  # moe_forward: a token per call
        with pytest.raises(ValueError, match="moe_layer_idx 2 out of range"):
            path(engine, LAYERS, good)
    with pytest.raises(ValueError, match="exceeds the limit of 32 expert slots"):
        via_direct(engine, 0, np.zeros((1, 33), dtype=np.int64))
    assert np.array_equal(engine.expert_counts(), before)


def test_engines_count_their_own_calls_and_a_load_starts_again(model_dir, tmp_path):
    e1, e2 = talvek.TalvekEngine(), talvek.TalvekEngine(parallel=False)
    e1.load(str(model_dir))
    e2.load(str(model_dir))
    a, b = random_ids(20, 2, seed=6), random_ids(11, 3, seed=7)
    via_worker(e1, 0, a)
    via_worker(e2, 1, b)
    via_direct(e1, 1, b)
    via_forward(e2, 0, a)
    assert np.array_equal(e1.expert_counts(), recount([(0, a), (1, b)]))
    assert np.array_equal(e2.expert_counts(), recount([(1, b), (0, a)]))

    other = models.random_moe(tmp_path / "other", hidden=HIDDEN, inter=64, experts=4, topk=2, layers=3)
    e1.load(str(other))
    assert np.array_equal(e1.expert_counts(), np.zeros((3, 4)))
    e2.load(str(model_dir))
    assert not e2.expert_counts().any()


def test_counts_need_a_model():
    e = talvek.TalvekEngine()
    for call in (e.expert_counts, e.reset_expert_counts):
        with pytest.raises(RuntimeError, match="Model not loaded"):
            call()


@pytest.mark.parametrize("form", ["int8", "gguf native", "gguf converted"])
def test_every_weight_form_counts(tmp_path, form):
    from gguf import GGMLQuantizationType as Q

    import gguf_models

    d, _ = gguf_models.moe_model(tmp_path / "m", tmp_path / "m.gguf", hidden=HIDDEN, inter=64, experts=EXPERTS,
                                 layers=LAYERS, gate_type=Q.Q8_0, down_type=Q.Q8_0, shared=1)
    e = talvek.TalvekEngine()
    if form == "int8":
        e.load(str(d), cpu_num_bits=8)
    else:
        e.load(str(d), gguf_path=str(tmp_path / "m.gguf"), gguf_native=form == "gguf native")
    assert e.has_gguf() == (form == "gguf native")
    a, b = random_ids(30, 4, seed=8), np.array([[2, 2, -1]])
    for path in PATHS:
        path(e, 1, a)
        path(e, 0, b)
    assert np.array_equal(e.expert_counts(), recount([(1, a), (0, b)] * len(PATHS)))
