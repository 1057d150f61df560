"""The console tool."""

import json
import os
import re
import subprocess
import sys

import models


def tool(*args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEK_")}
    return subprocess.run([sys.executable, "-m", "talvek_tools", *args], capture_output=True, text=True, env=env,
                          timeout=300)


def test_check_build_cache_and_bench(tmp_path):
    r = tool("check")  # no logging variables set: the findings are printed all the same
    assert r.returncode == 0
    for finding in ("CPU governor", "Transparent hugepages", "System memory:", "NUMA", "CPU features:"):
        assert finding in r.stdout, r.stdout
    assert re.search(r"^Integer kernels: (amx|avx512vnni|avx512|avx2vnni|avx2|scalar)$", r.stdout, re.M)
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=2)
    r = tool("build-cache", str(d), "--cpu-bits", "8", "--gpu-bits", "4")
    assert r.returncode == 0, r.stderr
    assert "experts_cpu_int8_g64.bin" in r.stdout and "experts_marlin_g64.bin" in r.stdout
    assert sorted(p.name for p in (d / ".talvek_cache").glob("*.bin")) == ["experts_cpu_int8_g64.bin",
                                                                           "experts_marlin_g64.bin"]
    r = tool("bench", str(d), "--tokens", "5", "--pairs", "2", "--probe-mb", "64", "--cpu-bits", "8")
    assert r.returncode == 0, r.stderr
    rows = re.findall(r"^\s+(\d+)\s+[\d.]+ us per token-layer,\s+[\d.]+ GB/s of expert weights, [\d.]+ of the "
                      r"read bandwidth \([\d.]+ GB/s, (\d+) threads?;", r.stdout, re.M)
    assert len(rows) == 2 and rows[1] == ("1", "1"), r.stdout
    r = tool("build-cache", str(tmp_path / "missing"))
    assert r.returncode != 0 and "Failed to read config.json" in r.stderr


def test_tune_saves_a_row_that_loads_use(tmp_path):
    out = tmp_path / "tuning.json"
    r = tool("tune", "--quick", "--out", str(out))
    assert r.returncode == 0, r.stderr
    assert "ratio median" in r.stdout and f"saved to {out}" in r.stdout
    saved = json.loads(out.read_text())
    assert saved["format"] == "talvek-stream-tuning" and saved["cpu"]["vendor"]
    assert set(saved["params"]) == {"matmul_ahead", "gguf_ahead", "amx_ahead"}
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=1)
    code = f"import talvek\ne = talvek.TalvekEngine()\ne.load({str(d)!r})\nprint(talvek.stream_tuning())\n"
    env = dict(os.environ, TALVEK_TUNE=str(out), TALVEK_LOG="talvek::syscheck=debug")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert f"from {out}" in r.stderr
    out.write_text("not json")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "Ignoring the saved stream tuning" in r.stderr and "built-in row" in r.stderr


def test_errors_are_one_line_with_the_path_and_the_fix(tmp_path):
    missing = tmp_path / "missing"
    r = tool("build-cache", str(missing))
    assert r.returncode == 1
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in r.stderr, r.stderr
    assert lines[0].startswith("talvek build-cache: error: ") and str(missing) in lines[0]
    assert "Failed to read config.json" in lines[0] and "the one that holds config.json" in lines[0]
    r = tool("--debug", "build-cache", str(missing))
    assert r.returncode != 0 and "Traceback" in r.stderr and "Failed to read config.json" in r.stderr


def test_unwritable_cache_directory_points_at_the_option(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=1)
    (d / ".talvek_cache").write_text("not a directory")
    r = tool("build-cache", str(d))
    assert r.returncode == 1 and len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert "Cannot write the cache directory" in r.stderr and "pass --cache-dir DIR" in r.stderr
    r = tool("build-cache", str(d), "--cache-dir", str(tmp_path / "c"))
    assert r.returncode == 0, r.stderr
    assert "experts_cpu_int4_g64.bin" in r.stdout and (tmp_path / "c" / "experts_cpu_int4_g64.bin").exists()


def test_every_option_has_help():
    import argparse

    from talvek_tools.cli import build_parser

    parser = build_parser()
    parsers = [parser] + [p for a in parser._actions if isinstance(a, argparse._SubParsersAction)
                          for p in a.choices.values()]
    bare = [f"{p.prog} {a.dest}" for p in parsers for a in p._actions
            if not isinstance(a, (argparse._HelpAction, argparse._SubParsersAction)) and not a.help]
    assert not bare, bare
