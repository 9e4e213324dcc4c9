"""Calls of _windowmill written as expressions, and what a caller sees of
each: the bits of every value returned, or the error's type and message.
The same expressions run in two processes against two builds."""

import struct

import _windowmill


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


class Doubling(list):
    """A list whose items read through __getitem__ are twice those it holds
    (pybind11 reads a list subclass's items directly all the same)."""

    def __getitem__(self, index):
        return 2 * list.__getitem__(self, index)


def bits(value):
    """What a caller can see of a returned value, floats bit for bit."""
    if isinstance(value, float):
        return struct.pack("<d", value).hex()
    if isinstance(value, (list, tuple)):
        return [bits(x) for x in value]
    if isinstance(value, _windowmill.AverageResult):
        return ["AverageResult", bits(value.mean), bits(value.standard_error)]
    return repr(value)


def outcome(expression):
    _windowmill.reset_all_fifos()
    names = {"wm": _windowmill, "FloatSub": FloatSub, "IntSub": IntSub, "StrSub": StrSub,
             "Doubling": Doubling}
    try:
        result = ["ok", bits(eval(expression, names))]
    except Exception as e:
        result = ["error", type(e).__name__, str(e)]
    # What a call left in the windows shows in the next one's return.
    result.append(bits(_windowmill.fifo_window_buffer([], 0, "a")))
    _windowmill.reset_all_fifos()
    return result


def outcomes(expressions):
    return {"module": _windowmill.__file__, "outcomes": [outcome(e) for e in expressions]}
