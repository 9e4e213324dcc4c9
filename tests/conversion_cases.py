"""Sample-list arguments described as plain data, and what _windowmill does
with them.

A case is a JSON-able description (container kind plus element specs); build()
turns it into fresh Python objects, so the same case can be replayed in two
processes against two builds of the module and the outcomes compared. An
outcome records everything a caller could see: the converted values or the
exception, and what the elements' conversion hooks did to the argument.
"""

import random
import re
import struct

import _windowmill


class Log(list):
    """The conversion hooks the module called, in order."""


class FloatSubclass(float):
    def __float__(self):
        return 99.0

    def __repr__(self):
        return f"FloatSubclass({float.__repr__(self)})"


class Hook:
    """An element converted through a hook of its own, which may act on the
    list it sits in (or on the list its target is set to) before returning
    its value."""

    def __init__(self, log, value, action, target):
        self.log, self.value, self.action, self.target = log, value, action, target
        self.acted = False

    def __repr__(self):
        if self.action == "bad-repr":
            raise RuntimeError("repr fails")
        return f"{type(self).__name__}({self.value!r}, {self.action})"

    def _run(self, via):
        self.log.append(f"{via}:{self.value!r}:{self.action}")
        target = self.target
        if self.action == "raise":
            raise ValueError("hook refuses")
        if self.action == "wrong-type":
            return str(self.value)
        # Acts once: a hook that inserts before itself is met again.
        if target is not None and not self.acted:
            self.acted = True
            if self.action == "append":
                target.append(0.5)
            elif self.action == "append-bad":
                target.append("bad")
            elif self.action == "clear":
                target.clear()
            elif self.action == "pop" and target:
                target.pop()
            elif self.action == "insert":
                target.insert(0, -3.0)
            elif self.action == "replace-last" and target:
                target[-1] = 11.0
        return self.value


class FloatHook(Hook):
    def __float__(self):
        return self._run("float")


class IndexHook(Hook):
    def __index__(self):
        return self._run("index")


ACTIONS = [
    "none",
    "none",
    "raise",
    "wrong-type",
    "append",
    "append-bad",
    "clear",
    "pop",
    "insert",
    "replace-last",
    "bad-repr",
]
SPECIAL_FLOATS = [
    "0x0p+0",
    "-0x0p+0",
    "inf",
    "-inf",
    "nan",
    "0x0.0000000000001p-1022",
    "0x1.fffffffffffffp+1023",
]


def random_element(rng, plain):
    if plain or rng.random() < 0.7:
        if rng.random() < 0.1:
            return ["float", rng.choice(SPECIAL_FLOATS)]
        if rng.random() < 0.2:  # huge and tiny, subnormals included
            return ["float", (rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-320, 307)).hex()]
        return ["float", (rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-20, 20)).hex()]
    kind = rng.choice(["int", "big-int", "bool", "float-subclass", "hook", "hook", "hook", "bad"])
    if kind == "int":
        return ["int", rng.randint(-(2**60), 2**60)]
    if kind == "big-int":
        return ["int", rng.choice([2**53 + 1, 2**1023 * 3, 10**400])]
    if kind == "bool":
        return ["bool", rng.random() < 0.5]
    if kind == "float-subclass":
        return ["float-subclass", rng.uniform(-5.0, 5.0).hex()]
    if kind == "hook":
        via = rng.choice(["float", "float", "index"])
        value = rng.uniform(-5.0, 5.0) if via == "float" else rng.randint(-9, 9)
        if via == "float" and rng.random() < 0.1:
            value = -1.0
        return ["hook", via, value, rng.choice(ACTIONS)]
    return ["bad", rng.choice(["str", "none", "complex", "object", "bytes", "list"])]


def random_case(rng):
    container = rng.choice(["list"] * 6 + ["tuple"] * 2 + ["generator", "list-subclass"])
    plain = rng.random() < 0.4
    size = rng.choice([0, 1, 2, 3, 5, 8, 20, 100])
    return [container, [random_element(rng, plain) for _ in range(size)]]


def random_cases(seed, count):
    rng = random.Random(seed)
    return [random_case(rng) for _ in range(count)]


class ListSubclass(list):
    pass


def build(case):
    """A fresh argument for case, and the log its hooks write to."""
    container, specs = case
    log = Log()
    items = []
    holder = [] if container in ("list", "list-subclass") else None
    for spec in specs:
        kind = spec[0]
        if kind == "float":
            items.append(float.fromhex(spec[1]))
        elif kind in ("int", "bool"):
            items.append(spec[1])
        elif kind == "float-subclass":
            items.append(FloatSubclass(float.fromhex(spec[1])))
        elif kind == "hook":
            hook = FloatHook if spec[1] == "float" else IndexHook
            items.append(hook(log, spec[2], spec[3], holder))
        else:
            bad = {"str": "1.5", "none": None, "complex": 1j, "bytes": b"1", "list": [1.0]}
            items.append(bad.get(spec[1], object()))
    if container == "list":
        holder.extend(items)
        return holder, log
    if container == "list-subclass":
        subclass = ListSubclass(items)
        for item in items:
            if isinstance(item, Hook):
                item.target = subclass
        return subclass, log
    if container == "tuple":
        return tuple(items), log
    return (x for x in items), log


def _bits(x):
    return struct.pack("<d", x).hex()


def _stable(text):
    # Default reprs carry addresses, which differ from one process to another.
    return re.sub(r" at 0x[0-9a-f]+", " at 0x?", text)


def _describe(value):
    try:
        return _stable(repr(value))
    except Exception as e:  # a hook whose repr fails is part of the cases
        return f"<repr failed: {type(e).__name__}>"


def _call(function):
    try:
        return ["ok", function()]
    except Exception as e:
        return ["error", type(e).__name__, _stable(str(e))]


class ClearingSize:
    """A window size whose conversion (int() of it) empties the sample list
    converted just before it."""

    def __init__(self, samples):
        self.samples = samples

    def __index__(self):
        if isinstance(self.samples, list):
            self.samples.clear()
        return 3


def _weights_change_values(arg):
    """average() whose weights' hooks act on the values list instead of
    their own: the values must be read as they were before."""
    values = [1.5, -2.0, 0.25, 3.0]
    for item in arg if isinstance(arg, (list, tuple)) else ():
        if isinstance(item, Hook):
            item.target = values
    result = _pair(_windowmill.average(values, "weighted", arg))
    return [_bits(x) for x in result] + [[_bits(x) for x in values]]


def _weights_read(arg):
    """average() that reads the weights: as many values as weights."""
    count = len(arg) if isinstance(arg, (list, tuple)) else 3
    values = [0.5 + 0.25 * i for i in range(count)]
    return [_bits(x) for x in _pair(_windowmill.average(values, "Weighted", arg))]


PROBES = {
    "fifo_window_buffer": lambda arg: [
        _bits(x) for x in _windowmill.fifo_window_buffer(arg, 0, "probe")
    ],
    "fifo-size-empties-samples": lambda arg: [
        _bits(x) for x in _windowmill.fifo_window_buffer(arg, ClearingSize(arg), "probe")
    ],
    "vector_sum": lambda arg: _bits(_windowmill.vector_sum(arg)),
    "average-weights": lambda arg: [
        _bits(x) for x in _pair(_windowmill.average([], "weighted", arg))
    ],
    "average-arithmetic": lambda arg: [_bits(x) for x in _pair(_windowmill.average(arg))],
    "average-harmonic": lambda arg: [
        _bits(x) for x in _pair(_windowmill.average(arg, "harmonic"))
    ],
    "average-geometric": lambda arg: [
        _bits(x) for x in _pair(_windowmill.average(arg, "geometric"))
    ],
    "average-weighted-by-itself": lambda arg: [
        _bits(x) for x in _pair(_windowmill.average(arg, "weighted", arg))
    ],
    "average-weights-change-values": _weights_change_values,
    "average-weights-read": _weights_read,
}


def _pair(result):
    return result.mean, result.standard_error


def outcome(case):
    """What each function of the module makes of a fresh argument for case."""
    seen = {}
    for name, probe in PROBES.items():
        _windowmill.reset_fifo("probe")
        argument, log = build(case)
        result = _call(lambda: probe(argument))
        after = [_describe(x) for x in argument] if isinstance(argument, list) else None
        seen[name] = [result, list(log), after]
    _windowmill.reset_fifo("probe")
    return seen


def outcomes(cases):
    return {"module": _windowmill.__file__, "outcomes": [outcome(case) for case in cases]}
