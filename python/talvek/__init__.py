"""Talvek — hybrid LLM MoE runtime"""

# The engine is the native module talvek._talvek; this package re-exports every name it
# registers, in registration order, so `import talvek` gives exactly what the module
# defines. Pure-Python helpers live beside it and are imported on demand:
# `talvek.transformers` (it needs torch and transformers) puts a transformers model's
# experts on the engine. This file is also the stub package's __init__.pyi, so it holds
# nothing but these imports (and the type of __version__, which the module sets from the
# package's version at build time).
import typing as _typing

from talvek._talvek import TalvekEngine as TalvekEngine
from talvek._talvek import WeightStore as WeightStore
from talvek._talvek import system_check as system_check
from talvek._talvek import system_check_report as system_check_report
from talvek._talvek import simd_level as simd_level
from talvek._talvek import stream_tuning as stream_tuning

if _typing.TYPE_CHECKING:
    __version__: str
else:
    from talvek._talvek import __version__
    # Helpers of the tools, tests and benchmarks: like every private name, not in the stub.
    from talvek._talvek import _pool_threads, _ReadProbe, _gguf_directory, _gguf_tensor_f32, _ggml_dequantize
    from talvek._talvek import _ggml_types
    from talvek._talvek import _tune_stream, _save_stream_tuning, _fidelity

from talvek._talvek import log_to_python as log_to_python
from talvek._talvek import log_to_stderr as log_to_stderr
from talvek._talvek import flush_logs as flush_logs
from talvek._talvek import InternalError as InternalError

__all__ = [
    "TalvekEngine",
    "WeightStore",
    "system_check",
    "system_check_report",
    "simd_level",
    "stream_tuning",
    "log_to_python",
    "log_to_stderr",
    "flush_logs",
    "InternalError",
]
