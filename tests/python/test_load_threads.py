"""load() and the interpreter lock: other threads run while a load builds or waits on a build
lock, Ctrl-C stops it cleanly, and a load in a daemon thread at interpreter exit ends quietly.
Each case runs in a child process: a fault here is a hang or an abort."""

import fcntl
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import models

CACHE = ".talvek_cache"
HERE = os.path.dirname(os.path.abspath(__file__))


def child(code, *args):
    env = dict(os.environ, TALVEK_LOG="debug", PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def leftovers(d):
    c = pathlib.Path(d) / CACHE
    return sorted(p.name for p in c.iterdir() if p.name.endswith((".lock", ".tmp")) or ".lock." in p.name) \
        if c.exists() else []


def test_a_callback_that_lets_another_thread_load_the_same_directory_does_not_deadlock(tmp_path):
    # The first load's callback sleeps (releasing the interpreter lock) while a second thread loads
    # the same directory and waits on the first one's build lock.
    d = models.random_moe(tmp_path / "m", hidden=256, inter=128, experts=8, layers=4)
    p = child("""
        import faulthandler, sys, threading, time, talvek
        faulthandler.dump_traceback_later(60, exit=True)
        started = threading.Event()
        def other():
            started.wait()
            talvek.TalvekEngine().load(sys.argv[1])
            print("second loaded", flush=True)
        th = threading.Thread(target=other)
        th.start()
        calls = []
        def progress(*a):
            calls.append(a)
            if len(calls) == 1:
                started.set()
                time.sleep(0.5)
        talvek.TalvekEngine().load(sys.argv[1], progress=progress)
        th.join()
        print("DONE", len(calls), flush=True)
        """, d)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err[-3000:]
    assert "second loaded" in out and "DONE" in out
    assert "is building" in err  # the second load did wait on the first one's lock
    assert leftovers(d) == []


def hold_build_lock(d, name="experts_marlin_g128.bin"):
    """This process as another process's builder: the lock file with its flock held."""
    c = pathlib.Path(d) / CACHE
    c.mkdir(exist_ok=True)
    f = open(c / name.replace(".bin", ".bin.lock"), "w")
    f.write(str(os.getpid()))
    f.flush()
    fcntl.flock(f, fcntl.LOCK_EX)
    return f


WAITER = """
    import sys, threading, time, talvek
    ticks = []
    def ticker():
        while True:
            ticks.append(time.monotonic())
            time.sleep(0.05)
    threading.Thread(target=ticker, daemon=True).start()
    time.sleep(0.3)
    print("loading", flush=True)
    t = time.monotonic()
    try:
        talvek.TalvekEngine().load(sys.argv[1])
        print("loaded", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic() - t:.2f}", flush=True)
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    print(f"gap {max(gaps):.2f}", flush=True)
"""


def test_a_wait_on_another_process_lock_leaves_threads_running_and_stops_on_sigint(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=2)
    lock = hold_build_lock(d)
    try:
        p = child(WAITER, d)
        assert p.stdout.readline().strip() == "loading"
        time.sleep(2.0)
        t = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        stopped = time.monotonic() - t
    finally:
        lock.close()
    assert p.returncode == 0, err[-3000:]
    assert "is building Marlin INT4 cache, waiting" in err
    assert "interrupted" in out, out
    assert stopped < 5.0
    gap = float(out.split("gap")[1])
    assert gap < 0.5, f"the ticker thread stalled for {gap:.2f} s"
    assert leftovers(d) == ["experts_marlin_g128.bin.lock"]  # the holder's own, nothing of the waiter's


def slow_build_model(path):
    """A model whose build reports after every layer to a callback that sleeps 0.3 s: eight
    layers, each report past the hook's 0.25 s interval."""
    return models.random_moe(path, hidden=512, inter=256, experts=16, layers=8, per_shard=48)


def test_ctrl_c_during_a_build_leaves_no_lock_or_temporary_file(tmp_path):
    d = slow_build_model(tmp_path / "m")
    p = child("""
        import sys, time, talvek
        def progress(stage, *a):
            if stage == "build":
                print("building", flush=True)
                time.sleep(0.3)
        try:
            talvek.TalvekEngine().load(sys.argv[1], progress=progress)
            print("loaded", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """, d)
    assert p.stdout.readline().strip() == "building"
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err[-3000:]
    assert "interrupted" in out, out
    assert leftovers(d) == []
    assert not list((pathlib.Path(d) / CACHE).glob("*.bin"))


DAEMON = """
    import sys, threading, time, talvek
    def load():
        try:
            talvek.TalvekEngine().load(sys.argv[1], progress=lambda *a: time.sleep(0.3))
            print("loaded", flush=True)
        except BaseException as e:
            print("load ended:", type(e).__name__, e, flush=True)
    threading.Thread(target=load, daemon=True).start()
    time.sleep(float(sys.argv[2]))
    print("main exits", flush=True)
"""


def test_a_daemon_thread_building_at_exit_does_not_abort_the_process(tmp_path):
    d = slow_build_model(tmp_path / "m")
    p = child(DAEMON, d, 1.0)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, (p.returncode, err[-3000:])
    assert "main exits" in out and "Fatal" not in err and "terminate" not in err
    assert leftovers(d) == []


def test_a_daemon_thread_waiting_on_a_lock_at_exit_does_not_abort_the_process(tmp_path):
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=4, layers=2)
    lock = hold_build_lock(d)
    try:
        t = time.monotonic()
        p = child(DAEMON, d, 1.5)
        out, err = p.communicate(timeout=120)
        took = time.monotonic() - t
    finally:
        lock.close()
    assert p.returncode == 0, (p.returncode, err[-3000:])
    assert "is building" in err and "main exits" in out
    assert took < 30
    assert leftovers(d) == ["experts_marlin_g128.bin.lock"]


def test_other_calls_on_a_loading_engine_fail_at_once(tmp_path):
    # The engine's exclusive access is held for the whole load, with the interpreter lock released.
    d = models.random_moe(tmp_path / "m", hidden=128, inter=64, experts=8, layers=4)
    p = child("""
        import sys, threading, time, talvek
        e = talvek.TalvekEngine()
        seen = []
        def poke():
            while not seen:
                try:
                    e.hidden_size()
                except RuntimeError as x:
                    if "borrowed" in str(x):
                        seen.append(str(x))
                time.sleep(0.01)
        th = threading.Thread(target=poke, daemon=True)
        th.start()
        e.load(sys.argv[1], progress=lambda *a: time.sleep(0.1))
        print("SEEN", seen[:1], e.hidden_size(), flush=True)
        """, d)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err[-3000:]
    assert "SEEN ['Already mutably borrowed'] 128" in out, out
