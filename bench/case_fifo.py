"""fifo_window_buffer in steady state against a deque and a numpy ring buffer.

Each contender keeps its own window, filled before timing, and per call
appends one batch and returns the whole window, oldest first, as a list.
"""

from __future__ import annotations

import collections

import numpy as np

import _windowmill
from harness import Comparison, Contender, Settings, compare, samples

BATCHES = (1, 64, 4096)
WINDOWS = (1024, 65536)
# The table of one batch size across window sizes.
TABLE_BATCH = 64
TABLE_WINDOWS = (16, 64, 256, 1024, 4096, 16384, 65536)


class NumpyRing:
    """The ring buffer a numpy user would write: fixed array, moving start."""

    def __init__(self, size: int):
        self.buf = np.empty(size)
        self.size = size
        self.start = 0  # oldest sample once full; next write position
        self.count = 0

    def push(self, batch) -> list[float]:
        a = np.asarray(batch, dtype=np.float64)[-self.size:]
        k = a.size
        end = self.start + k
        if end <= self.size:
            self.buf[self.start:end] = a
        else:
            first = self.size - self.start
            self.buf[self.start:] = a[:first]
            self.buf[: k - first] = a[first:]
        self.start = end % self.size
        self.count = min(self.count + k, self.size)
        if self.count < self.size:
            return self.buf[: self.count].tolist()
        return np.concatenate((self.buf[self.start:], self.buf[: self.start])).tolist()


def _compare(case: str, size: int, window: int, batch_size: int, settings: Settings) -> Comparison:
    batch = samples(batch_size)
    fifo_id = f"bench-{window}-{batch_size}"
    _windowmill.reset_fifo(fifo_id)
    deque = collections.deque(maxlen=window)
    ring = NumpyRing(window)
    prefill = samples(window, seed=3)
    _windowmill.fifo_window_buffer(prefill, window, fifo_id)
    deque.extend(prefill)
    ring.push(prefill)
    env = {"b": batch, "w": window, "fid": fifo_id, "fifo": _windowmill.fifo_window_buffer,
           "d": deque, "ring": ring}
    result = compare(case, size, [
        Contender("fifo_window_buffer", "fifo(b, w, fid)", env),
        Contender("deque", "d.extend(b); list(d)", env),
        Contender("numpy ring", "ring.push(b)", env),
    ], settings)
    _windowmill.reset_fifo(fifo_id)
    return result


def run(settings: Settings) -> list[Comparison]:
    results = []
    for window in WINDOWS:
        for batch_size in BATCHES:
            results.append(_compare(f"fifo window {window}", batch_size, window, batch_size, settings))
    for window in TABLE_WINDOWS:
        results.append(_compare(f"fifo batch {TABLE_BATCH}", window, window, TABLE_BATCH, settings))
    return results


def check_agreement() -> None:
    """The three windows hold the same samples after the same pushes."""
    fid = "bench-check"
    _windowmill.reset_fifo(fid)
    deque, ring = collections.deque(maxlen=5), NumpyRing(5)
    for batch in ([1.0, 2.0, 3.0], [4.0], [5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0], [12.0, 13.0]):
        ours = _windowmill.fifo_window_buffer(batch, 5, fid)
        deque.extend(batch)
        theirs = ring.push(batch)
        if not ours == list(deque) == theirs:
            raise AssertionError(f"after {batch}: {ours}, deque {list(deque)}, ring {theirs}")
    _windowmill.reset_fifo(fid)
