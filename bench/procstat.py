"""Memory figures of a running process, for the benchmarks that sample a child."""


def status_kb(pid, key):
    """A kB field of /proc/<pid>/status ("RssAnon:", "RssFile:", ...), 0 once the process is gone."""
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
