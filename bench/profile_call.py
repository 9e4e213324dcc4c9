"""Calls one contender many times, for a profiler to look at.

    valgrind --tool=callgrind --callgrind-out-file=cg.out \
        .venv/bin/python bench/profile_call.py vector_sum 200000 5
    callgrind_annotate --inclusive=yes cg.out | grep -E 'dispatcher|convert|PyIter_Next'

Run it once with 0 calls as well: the difference is the cost of the calls.
For symbol names in our module, put a build made with -g and without
stripping first on PYTHONPATH.
"""

import collections
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent
sys.path[:0] = [str(ROOT), str(ROOT.parent / "build" / "bench-probe")]

import _sum_probe  # noqa: E402
import _windowmill  # noqa: E402
from harness import samples  # noqa: E402


def main() -> None:
    name, n, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    x = samples(n)
    window = 1024
    _windowmill.fifo_window_buffer(samples(window), window, "profile")
    d = collections.deque(samples(window), maxlen=window)
    contenders = {
        "vector_sum": lambda: _windowmill.vector_sum(x),
        "builtin_sum": lambda: sum(x),
        "probe_sum": lambda: _sum_probe.sum(x),
        "probe_in_place": lambda: _sum_probe.sum_in_place(x),
        "probe_mean_se": lambda: _sum_probe.mean_se_in_place(x),
        "average": lambda: _windowmill.average(x),
        "fifo": lambda: _windowmill.fifo_window_buffer(x, window, "profile"),
        "deque": lambda: (d.extend(x), list(d)),
    }
    call = contenders[name]
    for _ in range(calls):
        call()


if __name__ == "__main__":
    main()
