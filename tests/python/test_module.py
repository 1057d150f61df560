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
NAMES = ["InternalError", "TalvekEngine", "WeightStore", "_ReadProbe", "_fidelity", "_ggml_dequantize", "_ggml_types",
         "_gguf_directory",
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
    # Layers and ids are checked against the model (ValueError, see
    # test_caller_values.py); without one, every forward path says so first.
    with pytest.raises(RuntimeError, match="^Model not loaded — call load\\(\\) first$"):
        e.moe_forward(-1, b"", [], [])
    with pytest.raises(RuntimeError, match="^Model not loaded — call load\\(\\) first$"):
        e.moe_forward(0, b"", [-3], [1.0])
    with pytest.raises(OverflowError):
        e.forward_moe_direct(0, -8, 0, 0, 0, 1, 1)
    with pytest.raises(OverflowError):
        e.load("/nonexistent", group_size=-128)
    with pytest.raises(OverflowError):
        e.load("/nonexistent", cpu_num_bits=256)
    with pytest.raises(TypeError):
        e.moe_forward(0, b"", "12", [1.0, 2.0])  # a str is not a sequence of ids


def test_pool_size_is_fixed_once_per_process():
    # The first request fixes the pool; a later one of another size warns (test_bounded_inputs.py).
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
    # An export layer past the loaded ones is a limit the caller must respect:
    # internal error, not a crash.
    import models

    d = models.random_moe(tmp_path / "m", hidden=64, inter=32, experts=4, layers=1)
    e = talvek.TalvekEngine()
    e.load(str(d))
    caught = None
    try:
        try:
            e.get_expert_w13_packed(5)
        except Exception:  # must not catch it
            pytest.fail("InternalError was caught by `except Exception`")
    except talvek.InternalError as exc:
        caught = exc
    assert caught is not None and "index out of bounds: the len is 1 but the index is 5" in str(caught)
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
                             "get_experts_batch", "write_experts_range_into_pinned", "reduce_sum_bf16", "expert_counts",
                             "reset_expert_counts"]:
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


EXIT_SCRIPT = """
    import atexit, pathlib, sys

    def after_talvek():  # registered first: runs after the module's own exit hook
        names = [(t / "comm").read_text().strip() for t in pathlib.Path("/proc/self/task").iterdir()]
        print("WORKERS", names.count("talvek-moe-work"), flush=True)

    atexit.register(after_talvek)
    import logging, torch, talvek

    class H(logging.Handler):
        def emit(self, r):
            pass

    logging.getLogger().addHandler(H())
    E = talvek.TalvekEngine()
    F = talvek.TalvekEngine()
    if len(sys.argv) > 1:
        F.load(sys.argv[1])
    print("READY", flush=True)
"""


@pytest.mark.parametrize("loaded", [False, True])
def test_engines_kept_alive_past_exit_are_shut_down_quietly(tmp_path, loaded):
    # A logging handler class defined in __main__ with torch imported keeps the
    # main script's globals, engines included, past interpreter shutdown.
    import models

    args = []
    if loaded:
        args = [str(models.random_moe(tmp_path / "m", hidden=64, inter=32, experts=4, layers=1))]
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEK_")}
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_SCRIPT)] + args, capture_output=True, text=True,
                       env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "READY" in r.stdout
    assert "WORKERS 0" in r.stdout  # the worker was stopped and joined at exit
    assert "leaked" not in r.stderr and "nanobind" not in r.stderr, r.stderr


RSS_SCRIPT = """
    import gc, sys, talvek

    def rss():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

    # A large block freed first, as a host's big temporaries are: glibc then
    # raises its mmap threshold and would serve the experts from arenas that
    # only shrink from the top.
    b = bytearray(16 << 20)
    del b
    for i in range(1, 13):
        e = talvek.TalvekEngine()
        e.load(sys.argv[1])
        e.moe_forward(0, bytes(2 * e.hidden_size()), [0, 1], [0.5, 0.5])
        loaded = rss()
        del e
        gc.collect()
        print("ITER", i, loaded, rss(), flush=True)
"""


def test_a_freed_engine_gives_its_memory_back(tmp_path):
    # About 50 MB of CPU experts (the Marlin ones stay in their file).
    import models

    d = models.random_moe(tmp_path / "m", hidden=1024, inter=512, experts=16, layers=4, per_shard=48)
    talvek.TalvekEngine().load(str(d))  # the caches, built here
    model_bytes = sum(f.stat().st_size for f in (d / ".talvek_cache").glob("experts_cpu_*.bin"))
    r = run_py(RSS_SCRIPT.replace("sys.argv[1]", repr(str(d))))
    assert r.returncode == 0, r.stderr
    rows = {int(i): (int(loaded), int(freed)) for _, i, loaded, freed in
            (line.split() for line in r.stdout.splitlines() if line.startswith("ITER"))}
    assert sorted(rows) == list(range(1, 13)), r.stdout
    # Nothing accumulates from one engine to the next...
    assert abs(rows[12][1] - rows[2][1]) <= 0.05 * model_bytes, (model_bytes, r.stdout)
    # ...and each freed engine gave its experts back.
    for i, (loaded, freed) in rows.items():
        assert loaded - freed >= 0.8 * model_bytes, (i, model_bytes, r.stdout)


def test_version_is_the_packages():
    import importlib.metadata

    assert talvek.__version__ == importlib.metadata.version("talvek")
    assert "__version__" not in talvek.__all__
