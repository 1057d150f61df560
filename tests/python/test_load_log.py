"""What a load says at INFO: a few lines saying what was loaded, from where, how long it took and how
much memory it holds; its steps and memory dumps are DEBUG."""

import os
import subprocess
import sys
import textwrap

import models

HERE = os.path.dirname(__file__)


def load_records(d, env_level="info", **load_options):
    """(level, message) of every record two loads of `d` write to stderr (the second one from the caches)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVEK_")}
    env["TALVEK_LOG"] = env_level
    code = textwrap.dedent(f"""
        import talvek
        talvek.TalvekEngine().load({str(d)!r}, **{load_options!r})
        print("SECOND", flush=True)
        import sys; sys.stderr.write("=== second load\\n"); sys.stderr.flush()
        talvek.TalvekEngine().load({str(d)!r}, **{load_options!r})
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    first, second = r.stderr.split("=== second load\n")
    return first.splitlines(), second.splitlines()


def test_info_load_is_a_few_lines_with_the_summary(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=2)
    built, cached = load_records(d)
    # From the caches: the summary alone (and warnings the host deserves, none here).
    assert len(cached) <= 3, cached
    summary = [line for line in cached if f"Loaded {d} in " in line]
    assert len(summary) == 1, cached
    assert "2 MoE layers x 4 experts, CPU experts INT4 g" in summary[0]
    assert "GB in memory), Marlin INT4 experts read from their cache file; process RSS" in summary[0]
    # A build adds what it built and how long it took, nothing per layer.
    assert len(built) <= 8, built
    assert any("No CPU INT4 cache found, building" in line or "No Marlin INT4 cache found" in line for line in built)
    assert any("cache built:" in line for line in built)
    for line in built + cached:
        assert "RSS=" not in line and "[TALVEK]" not in line and "System memory" not in line, line
        assert "Low memory headroom" not in line, line  # this machine has room for a 100 kB model


def test_debug_keeps_the_steps_and_memory_dumps(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=2)
    _, cached = load_records(d, env_level="debug")
    text = "\n".join(cached)
    assert "[TALVEK] load() called" in text
    assert "[TALVEK] load() entry: process RSS=" in text
    assert "System memory:" in text


def test_without_marlin_the_summary_says_so(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=1)
    _, cached = load_records(d, marlin=False)
    assert any("no Marlin experts (marlin=False)" in line for line in cached), cached
