"""Every `_windowmill` function against the pure-Python model, on inputs made
to hurt: NaN, infinities, signed zeros, extreme magnitudes, bools, int and
float subclasses, objects whose conversions raise or change the very list
being converted, generators that fail halfway, lying lengths, long lists.

Each example builds its argument twice from one recipe, once for the module
and once for the reference, so that side effects of the elements happen the
same way on both sides."""

import math

import pytest
from hypothesis import given, strategies as st

import _windowmill as wm
from model import (REFUSED, FifoModel, LyingSequence, average, is_number, reference_samples, same_float,
                   same_floats, vector_sum)


class IntSub(int):
    pass


class FloatSub(float):
    def __float__(self):  # never asked: a float subclass converts by its value
        return -1.0


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingFloat:
    def __float__(self):
        raise ArithmeticError("no float")


class Mutator:
    """Converts to `value`, and on the way changes the list that holds it."""

    def __init__(self, value, owner, action):
        self.value, self.owner, self.action = value, owner, action

    def __float__(self):
        if self.action == "clear":
            self.owner.clear()
        elif self.action == "grow":  # forces the list's item array to move
            self.owner.extend([0.5] * 1000)
            self.action = None
        elif self.action == "shrink" and self.owner:
            del self.owner[0]
        return self.value


# Element recipes: each draws to a function of the owning list that makes one element.
plain_float = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True)
convertible = st.one_of(
    plain_float.map(lambda x: lambda owner: x),
    st.sampled_from([0.0, -0.0, 5e-324, -5e-324, 1.7976931348623157e308, 2.0**-1074, math.inf, -math.inf,
                     math.nan, -math.nan]).map(lambda x: lambda owner: x),
    st.integers(min_value=-(2**1023), max_value=2**1023).map(lambda i: lambda owner: i),
    st.booleans().map(lambda b: lambda owner: b),
    st.integers(min_value=-(2**70), max_value=2**70).map(lambda i: lambda owner: IntSub(i)),
    plain_float.map(lambda x: lambda owner: FloatSub(x)),
    plain_float.map(lambda x: lambda owner: HasFloat(x)),
    st.integers(min_value=-(2**60), max_value=2**60).map(lambda i: lambda owner: HasIndex(i)),
    st.tuples(plain_float, st.sampled_from(["clear", "grow", "shrink"])).map(
        lambda t: lambda owner: Mutator(t[0], owner, t[1])),
)
refused = st.one_of(
    st.integers(min_value=2**1024, max_value=2**1100).map(lambda i: lambda owner: i),
    st.integers(min_value=2**1024, max_value=2**1030).map(lambda i: lambda owner: HasIndex(-i)),
    st.just(lambda owner: RaisingFloat()),
    st.sampled_from(["1.5", b"2", None, 1j, object(), [1.0]]).map(lambda x: lambda owner: x),
)
# Element recipes: each makes one element, given the list that will hold it.
element = st.one_of(convertible, convertible, convertible, convertible, convertible, refused)


def raising_generator(items, at):
    for i, x in enumerate(items):
        if i == at:
            raise LookupError("generator gave up")
        yield x


def build(recipe):
    """Makes the argument a recipe describes; fresh objects on every call."""
    kind, makers, extra = recipe
    owner = []
    owner.extend(make(owner) for make in makers)
    return {
        "list": lambda: owner,
        "tuple": lambda: tuple(owner),
        "generator": lambda: (x for x in owner),
        "raising-generator": lambda: raising_generator(owner, extra),
        "dict-values": lambda: dict(enumerate(owner)).values(),
        "map": lambda: map(lambda x: x, owner),
        "zip": lambda: zip(owner),
        "iterator": lambda: iter(owner),
        "bytearray": lambda: bytearray(extra % 256 for _ in makers),
        "range": lambda: range(extra),
        "lying-length": lambda: LyingSequence(2**62 + extra),
        "str": lambda: "1.0",
        "none": lambda: None,
    }[kind]()


recipes = st.tuples(
    st.sampled_from(["list"] * 6 + ["tuple", "generator", "raising-generator", "dict-values", "map", "zip",
                                    "iterator", "bytearray", "range", "lying-length", "str", "none"]),
    st.lists(element, max_size=30),
    st.integers(min_value=0, max_value=40),
)


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001  (compared by the caller)
        return e


def expected_failure(arg):
    """What the module must raise for this argument, or None if it converts."""
    try:
        samples = reference_samples(arg)
    except Exception as e:  # noqa: BLE001
        return type(e)
    return TypeError if samples is REFUSED else None


@given(recipes)
def test_vector_sum_matches_the_model(recipe):
    if recipe[0] == "lying-length":
        with pytest.raises(ValueError):
            wm.vector_sum(build(recipe))
        return
    got = outcome(wm.vector_sum, build(recipe))
    want = outcome(reference_samples, build(recipe))
    if isinstance(want, Exception) or want is REFUSED:
        assert type(got) is (TypeError if want is REFUSED else type(want))
    else:
        assert same_float(got, vector_sum(want))


window_sizes = st.one_of(
    st.integers(min_value=-3, max_value=12), st.sampled_from([2**64 - 1, 2**64, -(2**63), True, False]),
    st.integers(min_value=0, max_value=12).map(IntSub), st.integers(min_value=0, max_value=12).map(HasIndex),
    st.sampled_from([2.0, FloatSub(3.0), "3", None, HasFloat(3.0)]))


def window_size_value(size):
    if isinstance(size, float) or not is_number(size):
        return REFUSED
    try:
        value = int(size)
    except TypeError:
        return REFUSED
    return value if 0 <= value < 2**64 else REFUSED


fifo_ids = st.sampled_from(["default", "a", "A", "", b"a", bytearray(b"a"), "\x00a", "\u00e9", "\ud800", None, 5,
                            "x" * 10_000])


def fifo_key(fifo_id):
    if isinstance(fifo_id, str):
        try:
            return fifo_id.encode()
        except UnicodeEncodeError:
            return REFUSED
    return bytes(fifo_id) if isinstance(fifo_id, (bytes, bytearray)) else REFUSED


steps = st.lists(st.one_of(
    st.tuples(st.just("update"), recipes, window_sizes, fifo_ids),
    st.tuples(st.just("reset"), fifo_ids),
    st.tuples(st.just("reset_all"))), max_size=12)


@given(steps)
def test_fifo_registry_matches_the_model(steps):
    wm.reset_all_fifos()
    model = FifoModel()
    for step in steps:
        if step[0] == "reset_all":
            wm.reset_all_fifos()
            model.reset_all()
        elif step[0] == "reset":
            key = fifo_key(step[1])
            if key is REFUSED:
                with pytest.raises(TypeError):
                    wm.reset_fifo(step[1])
            else:
                assert wm.reset_fifo(step[1]) is None
                model.reset(key)
        else:
            _, recipe, size, fifo_id = step
            if recipe[0] == "lying-length":
                continue
            failure = expected_failure(build(recipe))
            refused = window_size_value(size) is REFUSED or fifo_key(fifo_id) is REFUSED
            got = outcome(wm.fifo_window_buffer, build(recipe), size, fifo_id)
            if failure is not None or refused:
                # A failure while the argument is read wins over a mismatch.
                assert type(got) is (failure if failure not in (None, TypeError) else TypeError)
            else:
                want = model.update(reference_samples(build(recipe)), window_size_value(size), fifo_key(fifo_id))
                assert same_floats(got, want)
    for key, window in model.windows.items():
        assert same_floats(wm.fifo_window_buffer([], 0, key), window)


methods = st.one_of(
    st.sampled_from(["arithmetic", "weighted", "WEIGHTED", "Harmonic", "geometric", "GEOMETRIC", "median", "",
                     b"harmonic", b"WeIgHtEd", bytearray(b"geometric"), "weighted\x00", "harmonıc", "\ud800", None,
                     1]),
    st.text(max_size=12))


def method_name(method):
    if isinstance(method, (bytes, bytearray)):
        return bytes(method).decode("latin-1")  # folding is ASCII only, byte for byte
    if isinstance(method, str):
        try:
            method.encode()
            return method
        except UnicodeEncodeError:
            return REFUSED
    return REFUSED


@given(recipes, methods, st.one_of(st.none(), recipes))
def test_average_matches_the_model(recipe, method, weights_recipe):
    if recipe[0] == "lying-length" or (weights_recipe and weights_recipe[0] == "lying-length"):
        return
    weights = None if weights_recipe is None else build(weights_recipe)
    got = outcome(wm.average, build(recipe), method, weights)

    values_failure = expected_failure(build(recipe))
    weights_failure = None if weights is None else expected_failure(build(weights_recipe))
    if values_failure not in (None, TypeError):
        assert type(got) is values_failure
        return
    if values_failure or method_name(method) is REFUSED:
        assert type(got) is TypeError
        return
    if weights_failure is not None:
        assert type(got) is weights_failure
        return
    values = reference_samples(build(recipe))
    weight_values = None if weights is None else reference_samples(build(weights_recipe))
    want = outcome(average, values, method_name(method), weight_values)
    if isinstance(want, ValueError):
        assert type(got) is ValueError and str(got) == str(want)
    else:
        assert same_float(got.mean, want[0]) and same_float(got.standard_error, want[1])


LONG = 2_000_000


@pytest.mark.parametrize("make", [lambda xs: xs, tuple, lambda xs: (x for x in xs)],
                         ids=["list", "tuple", "generator"])
def test_long_inputs_match_the_model(make):
    xs = [((i * 7919) % 10007) * 1e-3 - 5.0 for i in range(LONG)]
    assert same_float(wm.vector_sum(make(xs)), vector_sum(xs))
    mean, se = average(xs, "harmonic")
    result = wm.average(make(xs), "harmonic")
    assert same_float(result.mean, mean) and same_float(result.standard_error, se)
    assert same_floats(wm.fifo_window_buffer(make(xs), 1000, "long"), xs[-1000:])
