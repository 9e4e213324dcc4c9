"""vector_sum against builtin sum, math.fsum, numpy and two C-API limit probes:
one that copies the floats into a buffer first, and one that reads and adds
them where they lie (the least any implementation can do)."""

from __future__ import annotations

import math

import numpy

import _sum_probe
import _windowmill
from harness import Comparison, Contender, Settings, compare, samples


def run(sizes: list[int], settings: Settings) -> list[Comparison]:
    results = []
    for n in sizes:
        env = {"x": samples(n), "vector_sum": _windowmill.vector_sum, "fsum": math.fsum,
               "np": numpy, "probe_sum": _sum_probe.sum, "probe_in_place": _sum_probe.sum_in_place}
        results.append(compare("vector_sum", n, [
            Contender("vector_sum", "vector_sum(x)", env),
            Contender("builtin sum", "sum(x)", env),
            Contender("math.fsum", "fsum(x)", env),
            Contender("numpy.sum(numpy.asarray)", "np.sum(np.asarray(x))", env),
            Contender("C-API probe", "probe_sum(x)", env),
            Contender("in-place probe", "probe_in_place(x)", env),
        ], settings))
    # What a call costs with next to no work: binding layer against the interpreter.
    env = {"x": [1.0, 2.0, 3.0], "vector_sum": _windowmill.vector_sum, "probe_sum": _sum_probe.sum}
    results.append(compare("vector_sum call overhead", 3, [
        Contender("vector_sum", "vector_sum(x)", env),
        Contender("builtin sum", "sum(x)", env),
        Contender("C-API probe", "probe_sum(x)", env),
    ], settings))
    return results
