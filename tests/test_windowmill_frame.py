"""The module frame of _windowmill: its names and docstrings, vector_sum, and
the conversion and error rules that every function shares."""

import array
import collections
import decimal
import fractions
import math
import os
import random
import subprocess
import sys

import pytest

import _windowmill
from model import LyingSequence, average, same_float, same_floats, vector_sum

SEQ = "collections.abc.Sequence[typing.SupportsFloat]"


def test_module_docstring_and_names_in_definition_order():
    assert _windowmill.__doc__ == "Orvane algorithms (FIFO, average, vector sum)"
    defined = [name for name in vars(_windowmill) if not name.startswith("__")]
    assert defined == [
        "vector_sum",
        "fifo_window_buffer",
        "AverageResult",
        "average",
        "reset_fifo",
        "reset_all_fifos",
    ]


@pytest.mark.parametrize(
    "name, signature, text",
    [
        ("vector_sum", f"(arg0: {SEQ}) -> float", "Sum of a vector of doubles"),
        (
            "fifo_window_buffer",
            f"(new_samples: {SEQ}, window_size: typing.SupportsInt, fifo_id: str = 'default')"
            " -> list[float]",
            "Update FIFO window and return current buffer",
        ),
        (
            "average",
            f"(values: {SEQ}, method: str = 'arithmetic', weights: {SEQ} | None = None)"
            " -> _windowmill.AverageResult",
            "Compute mean and standard error for a vector of values",
        ),
        ("reset_fifo", "(fifo_id: str) -> None", "Reset a single FIFO buffer"),
        ("reset_all_fifos", "() -> None", "Reset all FIFO buffers"),
    ],
    ids=["vector_sum", "fifo_window_buffer", "average", "reset_fifo", "reset_all_fifos"],
)
def test_function_docstring_and_identity(name, signature, text):
    function = getattr(_windowmill, name)
    assert function.__doc__ == f"{name}{signature}\n\n{text}\n"
    assert function.__name__ == name
    assert function.__module__ == "_windowmill"
    assert type(function).__name__ == "builtin_function_or_method"


# vector_sum


@pytest.mark.parametrize(
    "samples, expected",
    [
        pytest.param([], 0.0, id="empty"),
        pytest.param([1, 2, 3], 6.0, id="ints"),
        pytest.param((True, 2.5), 3.5, id="bool-in-tuple"),
        pytest.param([0.1] * 10, 0.9999999999999999, id="no-compensation"),
        pytest.param([0.1, 0.2, 0.3], 0.6000000000000001, id="order-up"),
        pytest.param([0.3, 0.2, 0.1], 0.6, id="order-down"),
        pytest.param([2**53, 1, 1], 9007199254740992.0, id="big-first"),
        pytest.param([1, 1, 2**53], 9007199254740994.0, id="big-last"),
        pytest.param([1e100, 1.0, -1e100], 0.0, id="absorbed"),
        pytest.param([-0.0], 0.0, id="negative-zero-gives-positive"),
        pytest.param([-0.0, -0.0], 0.0, id="negative-zeros"),
        pytest.param([math.inf, -math.inf], math.nan, id="inf-minus-inf"),
        pytest.param([1.7976931348623157e308] * 2, math.inf, id="overflow"),
    ],
)
def test_vector_sum_cases(samples, expected):
    assert same_float(_windowmill.vector_sum(samples), expected)


def random_samples(rng, n):
    """Mixed signs and magnitudes, ints, bools and subnormals, no inf or NaN:
    inputs whose sum changes in the last bits with the order of the terms."""
    out = []
    for _ in range(n):
        kind = rng.random()
        if kind < 0.7:
            out.append(rng.choice([-1.0, 1.0]) * rng.random() * 10.0 ** rng.randint(-6, 9))
        elif kind < 0.85:
            out.append(rng.randint(-(2**33), 2**33))
        elif kind < 0.9:
            out.append(rng.random() < 0.5)
        else:
            out.append(rng.choice([-1.0, 1.0]) * rng.random() * 10.0 ** rng.randint(-320, -300))
    return out


SUM_SEEDS = range(20)


def seeded_samples(seed):
    rng = random.Random(seed)
    return random_samples(rng, rng.randint(2, 300))


@pytest.mark.parametrize("seed", SUM_SEEDS)
def test_vector_sum_matches_sequential_model(seed):
    samples = seeded_samples(seed)
    floats = [float(x) for x in samples]
    expected = vector_sum(floats)
    # The same list as exact floats (read in place) and mixed (converted).
    for argument in (samples, tuple(samples), floats, tuple(floats)):
        assert same_float(_windowmill.vector_sum(argument), expected)


def test_random_sums_depend_on_the_order():
    # Otherwise the test above could not tell a reversed or reordered sum.
    reordered = [seed for seed in SUM_SEEDS
                 if not same_float(vector_sum([float(x) for x in seeded_samples(seed)]),
                                   vector_sum([float(x) for x in reversed(seeded_samples(seed))]))]
    assert len(reordered) >= len(SUM_SEEDS) // 2


# Conversion of a sample list. fifo_window_buffer with window size 0 hands the
# converted list back unchanged, so it shows values and their order.


def converted(samples):
    return _windowmill.fifo_window_buffer(samples, 0, "conversion-probe")


class ListSubclass(list):
    pass


class SetSubclass(set):
    pass


class FloatSubclass(float):
    def __float__(self):
        return 99.0


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class HasIndex:
    def __index__(self):
        return 7


class FloatOnSecondTry:
    """Refuses __float__ once; the converter's float() retry then succeeds."""

    def __init__(self):
        self.calls = 0

    def __float__(self):
        self.calls += 1
        if self.calls == 1:
            raise ArithmeticError("first try")
        return 2.0


# An iterable whose type is merely named like one of the drained builtins.
NamedZip = type("zip", (), {"__iter__": lambda self: iter([1.0, 2.0])})


@pytest.mark.parametrize(
    "make, expected",
    [
        pytest.param(lambda: [1.0, 2, True], [1.0, 2.0, 1.0], id="list"),
        pytest.param(lambda: (1.5, -2), [1.5, -2.0], id="tuple"),
        pytest.param(lambda: range(3), [0.0, 1.0, 2.0], id="range"),
        pytest.param(lambda: bytearray(b"12"), [49.0, 50.0], id="bytearray-bytes"),
        pytest.param(lambda: array.array("d", [0.5, 0.25]), [0.5, 0.25], id="array"),
        pytest.param(lambda: collections.deque([1, 2]), [1.0, 2.0], id="deque"),
        pytest.param(lambda: ListSubclass([3, 4]), [3.0, 4.0], id="list-subclass"),
        pytest.param(lambda: (x for x in (1.0, 2.0)), [1.0, 2.0], id="generator"),
        pytest.param(lambda: {3.0}, [3.0], id="set"),
        pytest.param(lambda: frozenset([4.0]), [4.0], id="frozenset"),
        pytest.param(lambda: SetSubclass([5.0]), [5.0], id="set-subclass"),
        pytest.param(lambda: {1.0: "a", 2.0: "b"}.keys(), [1.0, 2.0], id="dict-keys"),
        pytest.param(lambda: {"a": 1.0}.values(), [1.0], id="dict-values"),
        pytest.param(lambda: {}.items(), [], id="dict-items-empty"),
        pytest.param(lambda: map(float, "12"), [1.0, 2.0], id="map"),
        pytest.param(lambda: zip(), [], id="zip-empty"),
        pytest.param(lambda: NamedZip(), [1.0, 2.0], id="type-named-zip"),
        pytest.param(lambda: [FloatSubclass(1.5)], [1.5], id="float-subclass-own-value"),
        pytest.param(lambda: [HasFloat(2.5)], [2.5], id="dunder-float"),
        pytest.param(lambda: [HasFloat(-1.0)], [-1.0], id="dunder-float-minus-one"),
        pytest.param(lambda: [HasIndex()], [7.0], id="dunder-index"),
        pytest.param(lambda: [FloatOnSecondTry()], [2.0], id="float-retried"),
        pytest.param(lambda: [fractions.Fraction(1, 3)], [1 / 3], id="fraction"),
        pytest.param(lambda: [decimal.Decimal("0.1")], [0.1], id="decimal"),
        pytest.param(lambda: [2**53 + 1], [9007199254740992.0], id="int-rounded"),
    ],
)
def test_sample_list_accepts(make, expected):
    assert same_floats(converted(make()), expected)


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("from __float__")

    def __index__(self):
        return 1


class FloatReturnsInt:
    def __float__(self):
        return 1


class OnlyIter:
    def __iter__(self):
        return iter([1.0])


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param("12", id="str"),
        pytest.param(b"12", id="bytes"),
        pytest.param(type("S", (str,), {})("12"), id="str-subclass"),
        pytest.param(type("B", (bytes,), {})(b"12"), id="bytes-subclass"),
        pytest.param(None, id="none"),
        pytest.param(3.0, id="float"),
        pytest.param(3, id="int"),
        pytest.param({"a": 1.0}, id="dict"),
        pytest.param(iter([1.0]), id="list-iterator"),
        pytest.param(OnlyIter(), id="other-iterable"),
        pytest.param({"a": 1.0}.items(), id="dict-items"),
        pytest.param(zip((1.0,)), id="zip-of-tuples"),
        pytest.param(["1.5"], id="str-element"),
        pytest.param([b"1"], id="bytes-element"),
        pytest.param([1j], id="complex-element"),
        pytest.param([10**400], id="int-too-large"),
        pytest.param([None], id="none-element"),
        pytest.param([object()], id="object-element"),
        pytest.param([[1.0]], id="nested-list"),
        pytest.param([1.0, RaisingFloat()], id="dunder-float-raises"),
        pytest.param([FloatReturnsInt()], id="dunder-float-returns-int"),
    ],
)
def test_sample_list_refuses(samples):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _windowmill.vector_sum(samples)


def test_generator_is_drained_even_when_an_element_is_refused():
    seen = []

    def gen():
        for x in (1.0, "bad", 3.0):
            seen.append(x)
            yield x

    with pytest.raises(TypeError):
        _windowmill.vector_sum(gen())
    assert seen == [1.0, "bad", 3.0]


class RaisingLen(list):
    def __len__(self):
        raise KeyError("from __len__")


class RaisingIter(list):
    def __iter__(self):
        raise LookupError("from __iter__")


class RaisingNext(list):
    def __iter__(self):
        yield 1.0
        raise RuntimeError("from the iterator")


class RaisingSetIter(set):
    def __iter__(self):
        raise OSError("from the set iterator")


def raising_generator():
    yield 1.0
    raise ValueError("from the generator")


@pytest.mark.parametrize(
    "make, error, text",
    [
        pytest.param(raising_generator, ValueError, "from the generator", id="generator"),
        pytest.param(lambda: RaisingLen([1.0]), KeyError, "from __len__", id="len"),
        pytest.param(lambda: RaisingIter([1.0]), LookupError, "from __iter__", id="iter"),
        pytest.param(lambda: RaisingNext([1.0]), RuntimeError, "from the iterator", id="next"),
        pytest.param(lambda: RaisingSetIter([1.0]), OSError, "from the set iterator", id="set"),
    ],
)
def test_error_raised_by_the_argument_reaches_the_caller(make, error, text):
    with pytest.raises(error, match=text) as caught:
        _windowmill.vector_sum(make())
    assert type(caught.value) is error


@pytest.mark.parametrize(
    "length, error",
    [
        pytest.param(2**62, ValueError, id="beyond-max-size"),
        pytest.param(2**59, MemoryError, id="cannot-reserve"),
    ],
)
def test_reported_length_is_reserved_before_reading(length, error):
    with pytest.raises(error):
        _windowmill.vector_sum(LyingSequence(length))


# ASan's allocator aborts where the plain one throws std::bad_alloc.
@pytest.mark.skipif(bool(os.environ.get("ORVANE_SANITIZED")), reason="ASan aborts on the failed reservation")
def test_errors_keep_their_types_beside_duckdbs_python_package():
    # DuckDB's package, built on pybind11 as well, registers its own
    # translation of std::bad_alloc for every module of the process.
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import duckdb, _windowmill; "
            "from model import LyingSequence\n"
            "try:\n    _windowmill.vector_sum(LyingSequence(2**59))\n"
            "except BaseException as error:\n    print(type(error).__name__)")
    done = subprocess.run([sys.executable, "-c", code, os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr


# Call matching and the mismatch message


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def mismatch(name, invoked):
    signature = getattr(_windowmill, name).__doc__.split("\n")[0][len(name) :]
    return (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {signature}\n\nInvoked with: {invoked}"
    )


@pytest.mark.parametrize(
    "name, args, kwargs, invoked",
    [
        pytest.param("vector_sum", ("abc",), {}, "'abc'", id="str-argument"),
        pytest.param(
            "vector_sum",
            (),
            {"arg0": [1.0]},
            "kwargs: arg0=[1.0]",
            id="keyword-for-positional-only",
        ),
        pytest.param("vector_sum", (), {}, "", id="missing-argument"),
        pytest.param("vector_sum", ([1.0], [2.0]), {}, "[1.0], [2.0]", id="extra-argument"),
        pytest.param("vector_sum", (BadRepr(),), {}, "<repr raised Error>", id="repr-raises"),
        pytest.param(
            "fifo_window_buffer",
            ([1.0], -1),
            {"fifo_id": "a"},
            "[1.0], -1; kwargs: fifo_id='a'",
            id="negative-window-with-keyword",
        ),
        pytest.param(
            "fifo_window_buffer",
            ([1.0], 3),
            {"window_size": 3},
            "[1.0], 3; kwargs: window_size=3",
            id="given-twice",
        ),
        pytest.param(
            "fifo_window_buffer",
            ([1.0], 3),
            {"fifo": "a"},
            "[1.0], 3; kwargs: fifo='a'",
            id="unknown-keyword",
        ),
        pytest.param("fifo_window_buffer", ([1.0], None), {}, "[1.0], None", id="none-window-size"),
        pytest.param("average", ([1.0], None), {}, "[1.0], None", id="none-method"),
        pytest.param(
            "average", ([1.0],), {"weights": "ab"}, "[1.0]; kwargs: weights='ab'", id="str-weights"
        ),
        pytest.param("reset_fifo", (None,), {}, "None", id="none-fifo-id"),
        pytest.param("reset_all_fifos", (1,), {}, "1", id="argument-to-no-parameters"),
    ],
)
def test_argument_mismatch_message(name, args, kwargs, invoked):
    with pytest.raises(TypeError) as caught:
        getattr(_windowmill, name)(*args, **kwargs)
    assert str(caught.value) == mismatch(name, invoked)


def test_named_parameters_accept_keywords():
    assert _windowmill.fifo_window_buffer(window_size=2, fifo_id="k", new_samples=[1, 2, 3]) == [
        2.0,
        3.0,
    ]
    result = _windowmill.average(weights=[3.0, 1.0], method="weighted", values=[1.0, 5.0])
    assert (result.mean, result.standard_error) == average([1.0, 5.0], "weighted", [3.0, 1.0])
