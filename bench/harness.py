"""Timing and memory helpers shared by the benchmark case files.

The machine is shared and noisy, so only ratios measured side by side count:
every contender of one comparison is timed in the same process, in rounds
that run each of them once, in an order that rotates from round to round
(A B C, B C A, ...), so drift hits all of them alike, and each reports the
median of its rounds. Each timed sample follows an untimed one of the same
statement, as many calls long: what a contender leaves behind would otherwise
slow whoever runs next, and a rotation keeps the same neighbours (the last
listed always runs right before the first). After `statistics` on 1e6 floats
the next call of `average` takes 2.5x its time, the second 1.4x, the third
is back to normal, so one untimed call was not enough.
"""

from __future__ import annotations

import gc
import json
import math
import os
import subprocess
import sys
import time
import timeit
from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class Settings:
    """How hard to measure: the full run and the quick smoke run differ only here."""

    min_rounds: int
    max_rounds: int
    budget_s: float  # time one comparison may take once its minimum rounds are done
    sample_s: float  # fast statements are looped until one sample lasts this long

    @classmethod
    def make(cls, quick: bool) -> Settings:
        if quick:
            return cls(min_rounds=3, max_rounds=5, budget_s=0.1, sample_s=0.005)
        return cls(min_rounds=9, max_rounds=61, budget_s=4.0, sample_s=0.02)


@dataclass
class Contender:
    """One way of doing the work: a timeit statement run against `env`.

    `setup` runs untimed before every sample; a contender that needs it
    before every call (a fresh database file, a fresh payload) is timed one
    call per sample, and so are all contenders compared with one.
    """

    name: str
    stmt: str
    env: dict
    setup: str = "pass"
    one_call_per_sample: bool = False

    def timer(self) -> timeit.Timer:
        return timeit.Timer(self.stmt, self.setup, timer=time.perf_counter_ns, globals=self.env)


@dataclass
class Comparison:
    """Medians (ns per call) of one case at one size; `ours` names our contender."""

    case: str
    size: int
    ours: str
    medians: dict[str, float]
    rounds: dict[str, int] = field(default_factory=dict)

    def records(self) -> list[dict]:
        ours_ns = self.medians[self.ours]
        return [
            {
                "case": self.case,
                "size": self.size,
                "ours": self.ours,
                "anchor": name,
                "ours_median_ns": round(ours_ns, 1),
                "anchor_median_ns": round(ns, 1),
                "ratio": ours_ns / ns,
                "rounds": self.rounds[name],
            }
            for name, ns in self.medians.items()
            if name != self.ours
        ]


def _loops_for(contender: Contender, timer: timeit.Timer, settings: Settings) -> int:
    """Calls per sample, so that one sample of a fast statement lasts sample_s.

    The cost of a call is taken from the fastest of three batches lasting at
    least 1 ms each, not from one call: on a loaded machine one call can be
    preempted, and a contender judged 1000 times slower than it is would be
    timed in samples of a few calls, where the timer's own cost dominates.
    """
    once_ns = timer.timeit(1)  # also the warm-up call
    if contender.one_call_per_sample:
        return 1
    n = max(1, math.ceil(1e6 / max(once_ns, 1)))
    while timer.timeit(n) < 1e6 and n < 10**7:
        n *= 10
    per_call_ns = min(timer.timeit(n) for _ in range(3)) / n
    return max(1, math.ceil(settings.sample_s * 1e9 / max(per_call_ns, 1)))


def compare(case: str, size: int, contenders: list[Contender], settings: Settings) -> Comparison:
    """Times all contenders in interleaved rounds; the first one is ours.

    Rounds go on until each contender has min_rounds samples and then while
    the budget lasts, up to max_rounds.
    """
    timers = {c.name: c.timer() for c in contenders}
    loops = {c.name: _loops_for(c, timers[c.name], settings) for c in contenders}
    times: dict[str, list[float]] = {c.name: [] for c in contenders}
    gc.collect()
    started = time.perf_counter()
    rounds = 0
    while rounds < settings.min_rounds or (
        rounds < settings.max_rounds and time.perf_counter() - started < settings.budget_s
    ):
        # Rotating the order as well keeps a fixed neighbour from favouring anyone.
        for c in contenders[rounds % len(contenders):] + contenders[: rounds % len(contenders)]:
            n = loops[c.name]
            timers[c.name].timeit(n)
            times[c.name].append(timers[c.name].timeit(n) / n)
        rounds += 1
    medians = {name: _median(values) for name, values in times.items()}
    return Comparison(case, size, contenders[0].name, medians, {k: len(v) for k, v in times.items()})


def _median(values: list[float]) -> float:
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def peak_extra_bytes(target: str, n: int, probe_dir: Path) -> dict:
    """Peak memory a call adds beyond its input, in a fresh process.

    bench/memory_child.py builds the input, resets the kernel's high-water
    mark, makes the call and reports the resident peak minus the resident size
    before the call, and the same for the address space (exact, where no
    earlier moment went above the size before the call: virtual_exact). glibc's
    mmap threshold is pinned so that buffers of 64 KiB and more always come as
    fresh mappings instead of reusing already resident free memory.
    """
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="65536")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(probe_dir), env.get("PYTHONPATH", "")]))
    script = Path(__file__).with_name("memory_child.py")
    out = subprocess.run(
        [sys.executable, str(script), target, str(n)], env=env, check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


def samples(n: int, seed: int = 1) -> list[float]:
    """n reproducible floats in [0.5, 1.5): positive, so every averaging method applies."""
    import random

    rng = random.Random(seed)
    return [0.5 + rng.random() for _ in range(n)]
