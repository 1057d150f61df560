"""The module, the engine object without a model, and the error conventions."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import talvek

ACCESSORS = ["num_moe_layers", "cpu_num_bits", "gpu_num_bits", "hidden_size", "num_experts", "top_k",
             "is_marlin_format", "has_unified", "group_size", "intermediate_size", "marlin_w2_padded_n"]


def doc_of(fn):
    """The docstring proper: the binding layer puts the signature line first."""
    return fn.__doc__.split("\n\n", 1)[1]


def run_py(code, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEK_")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)


def test_module_layout():
    assert talvek.__doc__ == "Talvek — hybrid LLM MoE runtime"
    public = [n for n in vars(talvek) if not n.startswith("_")]
    assert public[:3] == ["TalvekEngine", "WeightStore", "system_check"]
    assert doc_of(talvek.system_check) == "Python-callable system check function."


# Every name of the native module talvek._talvek (all the names the module had when it was a single
# extension module, before it became the package `talvek` around it, and those added since).
NAMES = ["InternalError", "TalvekEngine", "WeightStore", "_ReadProbe", "_fidelity", "_ggml_dequantize", "_gguf_directory",
         "_gguf_tensor_f32", "_pool_threads", "_save_stream_tuning", "_tune_stream", "flush_logs", "log_to_python",
         "log_to_stderr", "simd_level", "stream_tuning", "system_check", "system_check_report"]


def test_package_keeps_every_name_of_the_native_module():
    import talvek._talvek as native

    assert all(hasattr(talvek, n) for n in NAMES), [n for n in NAMES if not hasattr(talvek, n)]
    defined = [n for n in vars(native) if not n.startswith("__")]
    assert sorted(defined) == NAMES  # a name added to the module must be re-exported here too
    assert all(getattr(talvek, n) is getattr(native, n) for n in defined)
    assert sorted(talvek.__all__) == sorted(n for n in NAMES if not n.startswith("_"))
    # `import talvek` stays light: the transformers glue and torch come only when asked for.
    r = run_py("import sys, talvek; print('torch' in sys.modules, 'talvek.transformers' in sys.modules)")
    assert r.returncode == 0 and r.stdout.split() == ["False", "False"], r.stderr


def test_fresh_engine_accessors():
    e = talvek.TalvekEngine(parallel=False)
    assert e.is_parallel() is False
    assert talvek.TalvekEngine().is_parallel() is True
    for name in ACCESSORS:
        with pytest.raises(RuntimeError, match="^Model not loaded$"):
            getattr(e, name)()
    assert doc_of(e.hidden_size) == "Hidden size of the model."


@pytest.mark.parametrize("kwargs,exc", [
    ({"parallel": "yes"}, TypeError),
    ({"num_threads": "4"}, TypeError),
    ({"skip_shared_experts": 1}, TypeError),
    ({"num_threads": -1}, OverflowError),
    ({"bogus": 1}, TypeError),
])
def test_constructor_argument_errors(kwargs, exc):
    with pytest.raises(exc) as info:
        talvek.TalvekEngine(**kwargs)
    if exc is TypeError and "bogus" not in kwargs:
        assert next(iter(kwargs)) in str(info.value)


def test_unsigned_parameters_raise_overflow():
    e = talvek.TalvekEngine()
    with pytest.raises(OverflowError):
        e.moe_forward(-1, b"", [], [])
    with pytest.raises(OverflowError):
        e.moe_forward(0, b"", [-3], [1.0])
    with pytest.raises(OverflowError):
        e.load("/nonexistent", group_size=-128)
    with pytest.raises(OverflowError):
        e.load("/nonexistent", cpu_num_bits=256)
    with pytest.raises(TypeError):
        e.moe_forward(0, b"", "12", [1.0, 2.0])  # a str is not a sequence of ids


def test_pool_size_is_fixed_once_per_process():
    # The first request fixes the pool; later ones are ignored without error.
    r = run_py("""
        import talvek
        a = talvek.TalvekEngine(num_threads=1)
        b = talvek.TalvekEngine(num_threads=2)
        print("ok")
    """, {"TALVEK_LOG": "info"})
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("threads requested") == 2


def test_weight_store_constructor():
    s = talvek.WeightStore()
    assert type(s).__name__ == "WeightStore"
    with pytest.raises(TypeError):
        talvek.WeightStore(1)


def test_internal_error_is_base_exception_only():
    assert issubclass(talvek.InternalError, BaseException)
    assert not issubclass(talvek.InternalError, Exception)


def test_internal_error_reaches_python_with_message(tmp_path):
    # topk beyond 32 is a limit the caller must respect: internal error, not a crash.
    import models

    d = models.random_moe(tmp_path / "m", hidden=64, inter=32, experts=4, layers=1)
    e = talvek.TalvekEngine()
    e.load(str(d))
    import ctypes

    out = (ctypes.c_uint16 * 64)()
    buf = (ctypes.c_uint16 * 64)()
    ids = (ctypes.c_int32 * 33)()
    w = (ctypes.c_float * 33)()
    caught = None
    try:
        try:
            e.forward_moe_direct(0, ctypes.addressof(buf), ctypes.addressof(ids), ctypes.addressof(w),
                                 ctypes.addressof(out), 1, 33)
        except Exception:  # must not catch it
            pytest.fail("InternalError was caught by `except Exception`")
    except talvek.InternalError as exc:
        caught = exc
    assert caught is not None and "topk 33 exceeds MAX_TOPK 32" in str(caught)
    assert e.hidden_size() == 64  # the engine stays usable


def test_logging_is_silent_without_filter_and_follows_env():
    quiet = run_py("import talvek; talvek.system_check()")
    assert quiet.returncode == 0 and quiet.stderr == ""
    loud = run_py("import talvek; talvek.system_check()", {"TALVEK_LOG": "info"})
    assert "talvek::syscheck" in loud.stderr and "CPU features:" in loud.stderr
    assert "Memory budget" not in loud.stderr  # system_check passes no estimate
    targeted = run_py("import talvek; talvek.system_check()", {"TALVEK_LOG": "error,talvek::syscheck=info"})
    assert "System memory:" in targeted.stderr
    off = run_py("import talvek; talvek.system_check()", {"TALVEK_LOG": "error,talvek::syscheck=warn"})
    assert "System memory:" not in off.stderr


def test_stub_ships_beside_module_and_matches():
    stub = pathlib.Path(talvek._talvek.__file__).with_name("_talvek.pyi")
    assert stub.exists()
    text = stub.read_text()
    for name in ACCESSORS + ["load", "moe_forward", "submit_forward", "sync_forward", "forward_moe_direct",
                             "set_routing_config", "set_routing_weights", "forward_moe_routed",
                             "get_experts_batch", "write_experts_range_into_pinned", "reduce_sum_bf16"]:
        assert f"def {name}(" in text, name
        assert doc_of(getattr(talvek.TalvekEngine, name)).splitlines()[0] in text
    assert "num_threads: int | None = None" in text


def test_engine_without_model_returns_at_deletion():
    # No worker to stop: deleting the engine returns at once, and the module
    # exits without reporting a leaked instance.
    code = "import talvek\ne = talvek.TalvekEngine()\ndel e\nprint('deleted')\n"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "deleted"
    assert "leaked" not in r.stderr
