"""Inputs that must neither hang a load nor fill memory: config.json or the index as a device or
a FIFO, and thread counts no machine has."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import models
import talvek


def load_in_child(d):
    """load() in a child limited to 4 GB of address space and 60 s: a load that reads a device
    until memory runs out, or waits on a FIFO, fails there instead of taking the test run along."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import resource, sys, talvek
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        try:
            talvek.TalvekEngine().load(sys.argv[1])
        except RuntimeError as e:
            print("ERR", e)
        """), str(d)], capture_output=True, text=True, timeout=60)


def test_config_json_that_is_a_device_fails_at_once(tmp_path):
    d = models.random_moe(tmp_path / "m")
    (d / "config.json").unlink()
    os.symlink("/dev/zero", d / "config.json")
    r = load_in_child(d)
    assert r.returncode == 0, r.stderr[-2000:]
    assert re.match(r"ERR Failed to read config\.json: .*config\.json is not a regular file \(a character device\)",
                    r.stdout), r.stdout


@pytest.mark.parametrize("name,message", [
    ("config.json", r"Failed to read config\.json: .* is not a regular file \(a FIFO\)"),
    ("model.safetensors.index.json", r"Failed to read safetensors index: .* is not a regular file \(a FIFO\)"),
])
def test_a_fifo_fails_at_once(tmp_path, name, message):
    # In a child: before the fix the open itself blocked for a writer that never comes.
    d = models.random_moe(tmp_path / "m")
    (d / name).unlink()
    os.mkfifo(d / name)
    r = load_in_child(d)
    assert r.returncode == 0, r.stderr[-2000:]
    assert re.match("ERR " + message, r.stdout), r.stdout


def test_a_config_json_too_large_is_refused(tmp_path):
    d = models.random_moe(tmp_path / "m")
    with open(d / "config.json", "r+b") as f:
        f.truncate(17 << 20)  # JSON padded with zeros past the 16 MiB a config may have
    with pytest.raises(RuntimeError, match=r"holds 17825792 bytes or more, more than the 16777216"):
        talvek.TalvekEngine().load(str(d))


def test_num_threads_beyond_the_limit_is_a_value_error():
    with pytest.raises(ValueError, match=r"^num_threads must be at most 4096, got 9200000000000000000$"):
        talvek.TalvekEngine(num_threads=int(9.2e18))
    with pytest.raises(ValueError, match="at most 4096, got 4097"):
        talvek.TalvekEngine(num_threads=4097)


def test_a_num_threads_after_the_pool_was_sized_warns():
    r = subprocess.run([sys.executable, "-W", "always", "-c", textwrap.dedent("""
        import warnings, talvek
        talvek.TalvekEngine(num_threads=1)
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            talvek.TalvekEngine(num_threads=1)      # the size it has: nothing to say
            talvek.TalvekEngine()                   # none asked
            talvek.TalvekEngine(num_threads=3)
        print(len(w), w[0].category.__name__ if w else None, w[0].message if w else None)
        """)], capture_output=True, text=True, timeout=60, env={k: v for k, v in os.environ.items()
                                                                   if not k.startswith("TALVEK_")})
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1 RuntimeWarning num_threads=3 cannot take effect: the process's thread pool was "
                               "sized before (threads: 1)"), r.stdout
