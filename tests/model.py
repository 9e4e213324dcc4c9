"""Pure-Python model of the numerics of _windowmill and of how its arguments
become sample lists.

Python floats are IEEE 754 doubles and every operator below rounds once, so
following the native routines step by step gives the same bits. Every test
that compares results bit for bit uses this one model.
"""

import math
import struct


def same_float(a, b):
    """Bit-for-bit equality, except that any NaN equals any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return struct.pack("<d", a) == struct.pack("<d", b)


def same_floats(xs, ys):
    return len(xs) == len(ys) and all(same_float(x, y) for x, y in zip(xs, ys))


def vector_sum(values):
    """One accumulator from +0.0, strictly in index order."""
    total = 0.0
    for v in values:
        total += v
    return total


class GeometricDomainError(ValueError):
    """Stands for the ValueError that the module raises for a value <= 0."""

    message = "geometric mean is only defined for positive values"


def _exp(x):
    # C's exp overflows to inf where math.exp raises.
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _mean(values, method, weights):
    n = float(len(values))
    name = method.translate(_ASCII_LOWER)
    if name == "weighted" and weights is not None and len(weights) == len(values):
        w_sum = vector_sum(weights)
        if w_sum == 0.0:
            return 0.0
        return vector_sum([v * w for v, w in zip(values, weights)]) / w_sum
    if name == "harmonic":
        s = vector_sum([1.0 / v for v in values if v != 0.0])
        return 0.0 if s == 0.0 else n / s
    if name == "geometric":
        logs = []
        for v in values:
            if v <= 0.0:
                raise GeometricDomainError(GeometricDomainError.message)
            logs.append(math.log(v))
        return _exp(vector_sum(logs) / n)
    return vector_sum(values) / n


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def average(values, method="arithmetic", weights=None):
    """(mean, standard_error) of floats; method is a str of any case."""
    if not values:
        return 0.0, 0.0
    n = float(len(values))
    mean = _mean(values, method, weights)
    deviations = vector_sum([(v - mean) * (v - mean) for v in values])
    return mean, math.sqrt((deviations / n) / n)


class FifoModel:
    """The process-wide window registry: append, then keep the newest."""

    def __init__(self):
        self.windows = {}

    def update(self, new_samples, window_size, fifo_id="default"):
        window = self.windows.setdefault(fifo_id, [])
        window.extend(new_samples)
        if window_size and len(window) > window_size:
            del window[: len(window) - window_size]
        return list(window)

    def reset(self, fifo_id):
        self.windows.pop(fifo_id, None)

    def reset_all(self):
        self.windows.clear()


# What a sample-list argument converts to.
REFUSED = object()


def is_number(x):
    return any(hasattr(type(x), a) for a in ("__index__", "__int__", "__float__")) or isinstance(x, complex)


def element_value(x):
    """The double the module takes for one element, or REFUSED."""
    if isinstance(x, float):
        return float.__float__(x)
    if isinstance(x, (str, bytes)) or not is_number(x):
        return REFUSED
    for _ in range(2):  # the float conversion, then float() once more
        try:
            return float(x)
        except Exception:  # noqa: BLE001  (any failure refuses the element)
            pass
    return REFUSED


def reference_samples(arg):
    """The sample list the module makes of `arg`, REFUSED, or the exception
    that reading `arg` raises."""
    drained = (set, frozenset, map, zip, type({}.keys()), type({}.values()), type({}.items()))
    if isinstance(arg, (str, bytes)) or arg is None or isinstance(arg, (int, float, dict)):
        return REFUSED
    # The interpreter's sequence test: a class with item access that is no mapping.
    if hasattr(type(arg), "__getitem__") and not isinstance(arg, dict):
        len(arg)
        items = arg
    elif isinstance(arg, drained) or hasattr(arg, "gi_frame"):
        items = tuple(arg)
    else:
        return REFUSED
    out = []
    for x in items:
        value = element_value(x)
        if value is REFUSED:
            return REFUSED
        out.append(value)
    return out


class LyingSequence:
    """A sequence whose length says more than any vector can hold."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        raise IndexError(i)
