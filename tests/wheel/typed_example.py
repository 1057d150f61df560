"""Typed use of the installed module, checked with `mypy --strict` against its stub (in a
virtualenv without torch: the stub must not need it)."""

import array
import pathlib

import numpy as np
import numpy.typing as npt

import talvek


def run(model_dir: str) -> int:
    engine = talvek.TalvekEngine(parallel=True, num_threads=None)
    engine.load(model_dir, cpu_num_bits=4, progress=lambda stage, cache, ld, lt, bd, bt: None)
    hidden: int = engine.hidden_size()
    k: int = engine.top_k()
    x = array.array("H", [0x3F80] * hidden)
    out: bytes = engine.moe_forward(0, x.tobytes(), list(range(k)), [1.0 / k] * k)
    view = memoryview(x).cast("B").cast("H", [1, hidden])
    result: memoryview = engine.forward(0, view,
                                        memoryview(array.array("i", range(k))).cast("B").cast("i", [1, k]),
                                        memoryview(array.array("f", [1.0] * k)).cast("B").cast("f", [1, k]))
    counts: object = engine.expert_counts()
    engine.reset_expert_counts()
    talvek.log_to_python("INFO")
    talvek.flush_logs()
    talvek.log_to_stderr()
    level: str = talvek.simd_level()
    assert result is not None and level
    return len(out)


def cpu_only(model_dir: pathlib.Path, caches: pathlib.Path) -> npt.NDArray[np.uint16]:
    """A CPU-only host: path-like arguments, no Marlin experts, numpy in and numpy out."""
    engine = talvek.TalvekEngine()
    engine.load(model_dir, marlin=False, cache_dir=caches)
    hidden = engine.hidden_size()
    k = engine.top_k()
    x: npt.NDArray[np.uint16] = np.zeros((4, hidden), dtype=np.uint16)
    ids: npt.NDArray[np.int32] = np.tile(np.arange(k, dtype=np.int32), (4, 1))
    w: npt.NDArray[np.float32] = np.full((4, k), 1.0 / k, dtype=np.float32)
    y = engine.forward(0, x, ids, w)  # the stub gives y the type of x
    into: npt.NDArray[np.uint16] = np.empty_like(x)
    same = engine.forward(0, x, ids, w, out=into)  # and `out`'s type when one is given
    return y + same


def about() -> str:
    tuning = talvek.stream_tuning()
    ahead: int = tuning["matmul_ahead"] + tuning["gguf_ahead"] + tuning["amx_ahead"]
    where: str = tuning["path"]
    version: str = talvek.__version__
    return f"{version} {ahead} {where}"
