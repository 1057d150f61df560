"""Fitting the Python stack: the array-native forward, the bridge into `logging`, and the
refusal of processors without AVX2 at load."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

import models
import talvek

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    d = models.random_moe(tmp_path_factory.mktemp("stack") / "m", hidden=128, inter=64, experts=8, topk=4,
                          layers=2, shared=1, scaling=1.5)
    e = talvek.TalvekEngine()
    e.load(str(d))
    return e


def batch(e, t, seed=0):
    rng = np.random.default_rng(seed)
    h, k = e.hidden_size(), e.top_k()
    x = models.bf16_bits(rng.standard_normal((t, h)).astype(np.float32))
    ids = np.stack([rng.choice(e.num_experts(), size=k, replace=False) for _ in range(t)]).astype(np.int32)
    if t > 1:
        ids[1] = -1  # a row the GPU handles entirely
        ids[0, 1] = -1
    w = rng.uniform(0.1, 1.0, size=(t, k)).astype(np.float32)
    return x, ids, w


def direct(e, layer, x, ids, w):
    out = np.full(x.shape, 0xFFFF, dtype=np.uint16)
    e.forward_moe_direct(layer, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, x.shape[0],
                         ids.shape[1])
    return out


def as_torch_bf16(x):
    return torch.from_numpy(x.view(np.int16)).view(torch.bfloat16)


def bits(t):
    return t.view(torch.int16).numpy().view(np.uint16) if isinstance(t, torch.Tensor) else t


@pytest.mark.parametrize("t", [1, 2, 9])
def test_forward_gives_the_bits_of_forward_moe_direct(engine, t):
    x, ids, w = batch(engine, t, seed=t)
    for layer in range(2):
        want = direct(engine, layer, x, ids, w)
        got = engine.forward(layer, x, ids, w)  # numpy in, a new numpy uint16 array out
        assert isinstance(got, np.ndarray) and got.dtype == np.uint16 and np.array_equal(got, want)
        got = engine.forward(layer, x, ids.astype(np.int64), w)  # int64 ids
        assert np.array_equal(got, want)
        # torch in, a new bf16 tensor out
        tt = engine.forward(layer, as_torch_bf16(x), torch.from_numpy(ids.astype(np.int64)), torch.from_numpy(w))
        assert isinstance(tt, torch.Tensor) and tt.dtype == torch.bfloat16 and tuple(tt.shape) == x.shape
        assert np.array_equal(bits(tt), want)
        # written in place, and returned
        out = torch.empty(x.shape, dtype=torch.bfloat16)
        assert engine.forward(layer, as_torch_bf16(x), torch.from_numpy(ids), torch.from_numpy(w), out=out) is out
        assert np.array_equal(bits(out), want)
        out_np = np.zeros_like(x)
        assert engine.forward(moe_layer_idx=layer, hidden=x, ids=ids, weights=w, out=out_np) is out_np
        assert np.array_equal(out_np, want)
    assert engine.forward(0, x[:0], ids[:0], w[:0]).shape == (0, engine.hidden_size())


def test_negated_and_conjugate_views_are_refused(engine):
    # torch keeps a _neg_view()'s negation as a bit beside the data, and DLPack exports the data
    # alone: read as it is, the negated hidden state gave the output of the original.
    x, ids, w = batch(engine, 3)
    tx, tids, tw = as_torch_bf16(x), torch.from_numpy(ids.astype(np.int64)), torch.from_numpy(w)
    for args, name in [((tx._neg_view(), tids, tw), "hidden"), ((tx, tids._neg_view(), tw), "ids"),
                       ((tx, tids, tw._neg_view()), "weights")]:
        with pytest.raises(TypeError, match=rf"^{name} is a negated view \(torch _neg_view\(\)\), whose DLPack "
                                            rf"export drops the neg bit; pass {name}\.resolve_neg\(\) instead$"):
            engine.forward(0, *args)
    with pytest.raises(TypeError, match=r"^out is a negated view"):
        engine.forward(0, tx, tids, tw, out=torch.empty(x.shape, dtype=torch.bfloat16)._neg_view())
    with pytest.raises(TypeError, match=r"^hidden is a conjugate view \(torch conj\(\)\), whose DLPack export drops "
                                        r"the conj bit; pass hidden\.resolve_conj\(\) instead$"):
        engine.forward(0, torch.zeros(x.shape, dtype=torch.complex64).conj(), tids, tw)
    # Resolved, the negation is real data: the result is that of the negated input.
    want = engine.forward(0, as_torch_bf16(x) * -1, tids, tw)
    assert torch.equal(engine.forward(0, tx._neg_view().resolve_neg(), tids, tw), want)
    assert not torch.equal(engine.forward(0, tx, tids, tw), want)


class CudaLike:
    """Hands out a CPU tensor's DLPack capsule but says it lives on a CUDA device."""

    def __init__(self, t):
        self.t = t

    def __dlpack__(self, *args, **kwargs):
        return self.t.__dlpack__(*args, **kwargs)

    def __dlpack_device__(self):
        return (2, 0)


def test_forward_refuses_what_it_cannot_read_safely(engine):
    x, ids, w = batch(engine, 3)
    h = engine.hidden_size()
    wide = np.zeros((3, 2 * h), dtype=np.uint16)
    wide[:, :h] = x
    read_only = x.copy()
    read_only.flags.writeable = False
    cases = [
        (dict(hidden=wide[:, :h]), ValueError, "hidden must be C-contiguous"),  # a non-contiguous view
        (dict(hidden=as_torch_bf16(np.ascontiguousarray(wide[:, :h].T)).T), ValueError, "hidden must be C-contiguous"),
        (dict(hidden=CudaLike(as_torch_bf16(x))), ValueError, "hidden must be in CPU memory"),
        (dict(out=CudaLike(torch.empty((3, h), dtype=torch.bfloat16))), ValueError, "out must be in CPU memory"),
        (dict(hidden=x.astype(np.float32)), TypeError, "hidden must be bfloat16"),
        (dict(hidden=x.view(np.int16)), TypeError, "hidden must be bfloat16"),
        (dict(hidden=x[:, :64]), ValueError, "hidden must have shape [T, hidden_size]"),
        (dict(hidden=x.reshape(-1)), ValueError, "hidden must have 2 dimensions"),
        (dict(hidden=x.tolist()), TypeError, "hidden must be an array supporting DLPack or the buffer protocol"),
        (dict(ids=ids.astype(np.uint32)), TypeError, "ids must be int32 or int64"),
        (dict(ids=ids[:2]), ValueError, "ids must have shape [T, K] = [3, K]"),
        (dict(ids=np.full((3, 33), -1, np.int32), weights=np.zeros((3, 33), np.float32)), ValueError,
         "topk (ids columns) 33 exceeds the limit of 32 expert slots per token"),
        (dict(ids=np.full((3, 4), -2, np.int64)), ValueError, "expert id -2 (token 0, slot 0) is not an expert"),
        (dict(ids=np.full((3, 4), -2**40, np.int64)), ValueError, "is not an expert id"),
        (dict(ids=np.full((3, 4), 2**40, np.int64)), ValueError, "is not an expert id"),
        (dict(ids=np.full((3, 4), 8, np.int32)), ValueError, "expert id 8 (token 0, slot 0) out of range"),
        (dict(weights=w.astype(np.float64)), TypeError, "weights must be float32"),
        (dict(weights=w[:, :3]), ValueError, "weights must have shape [T, K] = [3, 4]"),
        (dict(out=np.zeros((3, h), np.float32)), TypeError, "out must be bfloat16"),
        (dict(out=np.zeros((2, h), np.uint16)), ValueError, "out must have shape"),
        (dict(out=read_only), ValueError, "out must be writable"),
        (dict(out=x), ValueError, "out must not share memory"),
    ]
    for change, error, text in cases:
        args = dict(moe_layer_idx=0, hidden=x, ids=ids, weights=w) | change
        with pytest.raises(error, match=None) as info:
            engine.forward(**args)
        assert text in str(info.value), (change.keys(), str(info.value))
    for layer in (5, -1, 2**70):
        with pytest.raises(ValueError, match=f"^moe_layer_idx {layer} out of range"):
            engine.forward(layer, x, ids, w)


def run_script(code, env_extra=None, timeout=120):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEK_")}
    env.update(env_extra or {})
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=timeout)


def test_log_bridge_delivers_every_thread_and_loses_nothing_at_exit(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=8, topk=4, layers=2)
    sink = tmp_path / "records.txt"
    r = run_script(f"""
        import logging, threading
        import numpy as np
        import talvek
        seen = open({str(sink)!r}, "w")
        class Sink(logging.Handler):
            def emit(self, rec):
                seen.write(f"{{rec.name}}|{{rec.levelname}}|{{rec.threadName}}|{{rec.thread}}|{{rec.getMessage()}}\\n")
                seen.flush()
        root = logging.getLogger("talvek")
        root.addHandler(Sink())
        root.setLevel(1)
        talvek.log_to_python()
        main = threading.get_native_id()
        e = talvek.TalvekEngine(num_threads=2)
        e.load({str(d)!r})
        x = np.full((8, 128), 0x3F00, np.uint16)
        ids = np.tile(np.arange(4, dtype=np.int32), (8, 1))
        w = np.full((8, 4), 0.25, np.float32)
        out = np.zeros_like(x)
        for _ in range(20):  # expert tasks on the pool
            e.forward_moe_direct(0, x.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 8, 4)
        e.submit_forward(1, x.tobytes(), ids.tobytes(), w.tobytes(), 8)  # the worker
        e.sync_forward()
        print("main", main)
        # Queued by the constructor, after every call that delivers: only the exit flush remains.
        talvek.TalvekEngine(skip_shared_experts=True)
        """)
    assert r.returncode == 0, r.stderr
    main = r.stdout.split()[1]
    lines = [line.split("|", 4) for line in sink.read_text().splitlines()]
    names = {n for n, *_ in lines}
    assert {"talvek.moe", "talvek.weights", "talvek.weights.marlin", "talvek.syscheck"} <= names, names
    made = [row for row in lines if row[4] == "Thread pool: 2 threads requested"]
    assert made and made[0][:2] == ["talvek.moe", "INFO"] and made[0][3] == main
    # load() runs on a thread of its own while the caller waits without the interpreter lock.
    load = [row for row in lines if "[TALVEK] load() called" in row[4]]
    assert load and load[0][:3] == ["talvek.moe", "DEBUG", "talvek-load"] and load[0][3] != main
    experts = [row for row in lines if "expert" in row[4] and row[1] == "Level 5"]
    assert experts and any(row[3] != main for row in experts), "no record from a pool thread"
    worker = [row for row in lines if row[4].startswith("worker: 8 tokens on layer 1")]
    assert worker and worker[0][2] == "talvek-moe-work", worker
    assert lines[-1][4] == "Shared expert computation disabled (handled by host framework)"
    assert "Shared expert computation" not in r.stderr  # delivered to logging, not written to stderr


def test_log_bridge_off_and_environment_filter(tmp_path):
    r = run_script("""
        import logging, talvek
        got = []
        class H(logging.Handler):
            def emit(self, rec): got.append(rec.getMessage())
        logging.getLogger("talvek").addHandler(H())
        logging.getLogger("talvek").setLevel(logging.INFO)
        talvek.log_to_python("INFO")
        talvek.TalvekEngine(num_threads=3)
        talvek.flush_logs()
        print(len(got), got[0])
        talvek.log_to_stderr()
        talvek.TalvekEngine(skip_shared_experts=True)
        print(len(got))
        """, {"TALVEK_LOG": "warn,talvek::moe=info"})
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.splitlines()
    assert first == "1 Thread pool: 3 threads requested"
    assert second == "1"  # the bridge is off: the record went to stderr under TALVEK_LOG
    assert "talvek::moe] Shared expert computation disabled" in r.stderr
    r = run_script("import talvek; talvek.log_to_python('LOUD')")
    assert r.returncode != 0 and "Unknown logging level: 'LOUD'" in r.stderr


def test_load_without_avx2_fails_cleanly(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=1)
    r = run_script(f"""
        import talvek
        print(talvek.simd_level())
        e = talvek.TalvekEngine()
        try:
            e.load({str(d)!r})
        except RuntimeError as err:
            print("RuntimeError:", err)
        """, {"TALVEK_SIMD": "scalar"})
    assert r.returncode == 0, r.stderr
    level, message = r.stdout.splitlines()
    assert level == "scalar"
    assert message.startswith("RuntimeError: Talvek's kernels need AVX2 and FMA") and "nothing was loaded" in message
    assert not (d / ".talvek_cache").exists()
