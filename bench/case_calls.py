"""The fixed cost of a call: every _windowmill entry point on small inputs.

At a few samples the work is a handful of additions, so what a call costs is
the way in and out: reading the arguments, making the result. Each entry
point is timed at sizes 0 to 64 against what a user would write instead
(builtin `sum`, `statistics.fmean` and its kin, a `deque`) and against its
limit probe in bench/probe/calls_probe.cpp, a bare METH_FASTCALL function
that does the same work with the same checks and no binding layer.

- fifo_window_buffer pushes n samples into a full window of 64;
- reset_fifo and reset_all_fifos are timed after a push of n samples into a
  window of their own (a reset needs a window to forget), against the same
  pair of probe calls and a deque's extend, list and clear; a reset of a
  window that does not exist is timed alone;
- AverageResult's fields: eight reads per statement, so that the timing
  loop's own cost weighs less.
"""

from __future__ import annotations

import collections
import statistics

import _calls_probe
import _windowmill
from harness import Comparison, Contender, Settings, compare, samples

SIZES = (0, 1, 3, 8, 10, 64)
WINDOW = 64
METHODS = ("arithmetic", "weighted", "harmonic", "geometric")
STATISTICS = {
    "arithmetic": "fmean(v)",
    "weighted": "fmean(v, w)",
    "harmonic": "harmonic_mean(v)",
    "geometric": "geometric_mean(v)",
}
FIELD_READS = "; ".join(["r.mean", "r.standard_error"] * 4)


def _env(n: int) -> dict:
    return {
        "v": samples(n), "w": samples(n, seed=2), "wm": _windowmill, "p": _calls_probe,
        "fmean": statistics.fmean, "harmonic_mean": statistics.harmonic_mean,
        "geometric_mean": statistics.geometric_mean,
    }


def run(settings: Settings, sizes=SIZES) -> list[Comparison]:
    _windowmill.reset_all_fifos()
    _calls_probe.reset_all_fifos()
    results = []
    for n in sizes:
        env = _env(n)
        results.append(compare("calls vector_sum", n, [
            Contender("vector_sum", "wm.vector_sum(v)", env),
            Contender("builtin sum", "sum(v)", env),
            Contender("limit probe", "p.vector_sum(v)", env),
        ], settings))
    for method in METHODS:
        for n in sizes:
            env = dict(_env(n), m=method)
            args = "v, m, w" if method == "weighted" else "v, m"
            contenders = [
                Contender("average", f"wm.average({args})", env),
                Contender("builtin sum", "sum(v)", env),
                Contender("limit probe", f"p.average({args})", env),
            ]
            if n > 0:  # statistics refuses an empty list
                contenders.append(Contender("statistics", STATISTICS[method], env))
            results.append(compare(f"calls average {method}", n, contenders, settings))
    for n in sizes:
        results.append(_fifo(n, settings))
    for n in sizes:
        results.extend(_reset(n, settings))
    env = {"wm": _windowmill, "p": _calls_probe, "d": collections.deque(maxlen=WINDOW)}
    results.append(compare("calls reset_fifo, no such window", 0, [
        Contender("reset_fifo", "wm.reset_fifo('calls-none')", env),
        Contender("deque.clear", "d.clear()", env),
        Contender("limit probe", "p.reset_fifo('calls-none')", env),
    ], settings))
    env = _env(3)
    env.update(r=_windowmill.average(env["v"]), pr=_calls_probe.average(env["v"]),
               nt=collections.namedtuple("Result", "mean standard_error")(1.0, 0.5))
    results.append(compare("calls AverageResult fields, 8 reads", 3, [
        Contender("AverageResult", FIELD_READS, env),
        Contender("namedtuple", FIELD_READS.replace("r.", "nt."), env),
        Contender("limit probe", FIELD_READS.replace("r.", "pr."), env),
    ], settings))
    return results


def _fifo(n: int, settings: Settings) -> Comparison:
    fid = "calls-fifo"
    prefill = samples(WINDOW, seed=3)
    _windowmill.reset_fifo(fid)
    _windowmill.fifo_window_buffer(prefill, WINDOW, fid)
    _calls_probe.reset_fifo(fid)
    _calls_probe.fifo_window_buffer(prefill, WINDOW, fid)
    env = dict(_env(n), d=collections.deque(prefill, maxlen=WINDOW), fid=fid, size=WINDOW)
    result = compare("calls fifo_window_buffer into 64", n, [
        Contender("fifo_window_buffer", "wm.fifo_window_buffer(v, size, fid)", env),
        Contender("deque", "d.extend(v); list(d)", env),
        Contender("limit probe", "p.fifo_window_buffer(v, size, fid)", env),
    ], settings)
    _windowmill.reset_fifo(fid)
    _calls_probe.reset_fifo(fid)
    return result


def _reset(n: int, settings: Settings) -> tuple[Comparison, Comparison]:
    env = dict(_env(n), d=collections.deque(), windows={}, deque=collections.deque, fid="calls-reset")
    return compare("calls push + reset_fifo", n, [
        Contender("reset_fifo", "wm.fifo_window_buffer(v, 0, fid); wm.reset_fifo(fid)", env),
        Contender("deque", "d.extend(v); list(d); d.clear()", env),
        Contender("limit probe", "p.fifo_window_buffer(v, 0, fid); p.reset_fifo(fid)", env),
    ], settings), compare("calls push + reset_all_fifos", n, [
        Contender("reset_all_fifos", "wm.fifo_window_buffer(v, 0, fid); wm.reset_all_fifos()", env),
        Contender("deque", "windows.setdefault(fid, deque()).extend(v); list(windows[fid]); windows.clear()",
                  env),
        Contender("limit probe", "p.fifo_window_buffer(v, 0, fid); p.reset_all_fifos()", env),
    ], settings)


def check_agreement() -> None:
    """The probes compute what the module does, bit for bit."""
    for n in SIZES:
        v, w = samples(n), samples(n, seed=2)
        if _windowmill.vector_sum(v) != _calls_probe.vector_sum(v):
            raise AssertionError(f"vector_sum probe differs at {n}")
        for method in METHODS:
            weights = w if method == "weighted" else None
            ours, probe = _windowmill.average(v, method, weights), _calls_probe.average(v, method, weights)
            if (ours.mean, ours.standard_error) != (probe.mean, probe.standard_error):
                raise AssertionError(f"average {method} probe differs at {n}")
    fid = "calls-check"
    for batch, size in (([1.0, 2.0, 3.0], 5), ([4.0], 5), ([5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0], 5), ([12.0], 0)):
        if _windowmill.fifo_window_buffer(batch, size, fid) != _calls_probe.fifo_window_buffer(batch, size, fid):
            raise AssertionError(f"fifo probe differs after {batch}")
    _windowmill.reset_fifo(fid)
    _calls_probe.reset_fifo(fid)
