"""average for each method against the statistics module and numpy.

Every anchor does the same work as one `average` call: the mean by the
method, then the standard error sqrt(D / n / n) around that mean, which is
the population standard deviation over sqrt(n). numpy starts from the same
Python lists, so its conversion is part of its time. The C-API probe of
vector_sum (copy the list into a buffer, add it up) is what reading the list
costs a routine that works on converted values; for the arithmetic mean, the
in-place probe computes the same mean and standard error straight from the
float objects in the two passes that exact rounding needs: the floor for any
implementation without a buffer. The flat-array probe runs those two passes
over a numpy array made beforehand, untimed: the arithmetic alone, which
shows how much of the in-place time is reading the float objects.
"""

from __future__ import annotations

import math
import statistics

import numpy as np

import _sum_probe
import _windowmill
from harness import Comparison, Contender, Settings, compare, samples

METHODS = ("arithmetic", "weighted", "harmonic", "geometric")


def _with_se(values, mean):
    return mean, statistics.pstdev(values, mean) / math.sqrt(len(values))


STATISTICS = {
    "arithmetic": lambda v, w: _with_se(v, statistics.fmean(v)),
    "weighted": lambda v, w: _with_se(v, statistics.fmean(v, w)),
    "harmonic": lambda v, w: _with_se(v, statistics.harmonic_mean(v)),
    "geometric": lambda v, w: _with_se(v, statistics.geometric_mean(v)),
}


def _np_with_se(a, mean):
    n = a.size
    return float(mean), math.sqrt(float(np.square(a - mean).sum()) / n / n)


NUMPY = {
    "arithmetic": lambda v, w: _np_with_se(a := np.asarray(v), a.mean()),
    "weighted": lambda v, w: _np_with_se(a := np.asarray(v), np.average(a, weights=np.asarray(w))),
    "harmonic": lambda v, w: _np_with_se(a := np.asarray(v), a.size / np.sum(1.0 / a)),
    "geometric": lambda v, w: _np_with_se(a := np.asarray(v), np.exp(np.log(a).mean())),
}


def run(sizes: list[int], statistics_max: int, settings: Settings) -> list[Comparison]:
    results = []
    for method in METHODS:
        for n in sizes:
            env = {"v": samples(n), "w": samples(n, seed=2), "m": method, "average": _windowmill.average,
                   "probe_sum": _sum_probe.sum, "probe_mean_se": _sum_probe.mean_se_in_place,
                   "probe_mean_se_flat": _sum_probe.mean_se_flat,
                   "by_numpy": NUMPY[method], "by_statistics": STATISTICS[method]}
            # Only "weighted" gets weights: `average` converts them even when unused.
            call = "average(v, m, w)" if method == "weighted" else "average(v, m)"
            contenders = [
                Contender("average", call, env),
                Contender("numpy", "by_numpy(v, w)", env),
                Contender("C-API probe (read + sum)", "probe_sum(v)", env),
            ]
            if method == "arithmetic":
                env["a"] = np.asarray(env["v"])
                contenders.append(Contender("in-place probe (two passes)", "probe_mean_se(v)", env))
                contenders.append(Contender("flat-array probe (arithmetic only)", "probe_mean_se_flat(a)", env))
            if n <= statistics_max:
                contenders.append(Contender("statistics", "by_statistics(v, w)", env))
            results.append(compare(f"average {method}", n, contenders, settings))
    return results


def check_agreement(n: int = 1000) -> None:
    """Refuses to time anchors that compute something other than `average`."""
    v, w = samples(n), samples(n, seed=2)
    ours = _windowmill.average(v)
    for probe in (_sum_probe.mean_se_in_place(v), _sum_probe.mean_se_flat(np.asarray(v))):
        if probe != (ours.mean, ours.standard_error):
            raise AssertionError("a two-pass probe computes another mean or standard error")
    for method in METHODS:
        ours = _windowmill.average(v, method, w if method == "weighted" else None)
        for anchor in (NUMPY[method], STATISTICS[method]):
            mean, se = anchor(v, w)
            if not (math.isclose(ours.mean, mean, rel_tol=1e-9)
                    and math.isclose(ours.standard_error, se, rel_tol=1e-9)):
                raise AssertionError(f"{method}: average gives {ours.mean, ours.standard_error}, anchor {mean, se}")
