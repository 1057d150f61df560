"""Typed use of the installed module, checked with `mypy --strict` against its stub."""

import array

import talvek


def run(model_dir: str) -> int:
    engine = talvek.TalvekEngine(parallel=True, num_threads=None)
    engine.load(model_dir, cpu_num_bits=4, progress=lambda stage, cache, ld, lt, bd, bt: None)
    hidden: int = engine.hidden_size()
    k: int = engine.top_k()
    x = array.array("H", [0x3F80] * hidden)
    out: bytes = engine.moe_forward(0, x.tobytes(), list(range(k)), [1.0 / k] * k)
    result: object = engine.forward(0, memoryview(x).cast("B").cast("H", [1, hidden]),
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
