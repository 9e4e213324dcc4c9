"""average and its result record AverageResult."""

import math
import random

import pytest

from _windowmill import AverageResult, average
from model import GeometricDomainError, same_float
from model import average as model_average


def pair(result):
    assert type(result) is AverageResult
    return result.mean, result.standard_error


@pytest.mark.parametrize(
    "args, mean, standard_error",
    [
        pytest.param(([],), 0.0, 0.0, id="empty"),
        pytest.param(([], "geometric"), 0.0, 0.0, id="empty-geometric"),
        pytest.param(([], "no-such-method", [1.0, 2.0]), 0.0, 0.0, id="empty-anything"),
        pytest.param(([2, 4, 4, 4, 5, 5, 7, 9],), 5.0, 0.7071067811865476, id="arithmetic"),
        pytest.param(([1, 2, 3], "weighted", [1, 1, 2]), 2.25, 0.4930066485916347, id="weighted"),
        pytest.param(([1, 2, 3], "WEIGHTED", [1, 1]), 2.0, 0.4714045207910317, id="weights-short"),
        pytest.param(([1, 2, 3], "weighted"), 2.0, 0.4714045207910317, id="weights-missing"),
        pytest.param(([3, 5], "weighted", [1, -1]), 0.0, 2.9154759474226504, id="weights-sum-zero"),
        pytest.param(
            ([1, 2], "weighted", [0.0, -0.0]), 0.0, math.sqrt(1.25), id="signed-zero-weights"
        ),
        pytest.param(([4.0], "weighted", [0.0]), 0.0, 4.0, id="single-zero-weight"),
        pytest.param(([1, 2, 4], "harmonic"), 1.7142857142857142, None, id="harmonic"),
        pytest.param(([0, 2], "Harmonic"), 4.0, 2.23606797749979, id="harmonic-skips-zero"),
        pytest.param(([0, 0], "harmonic"), 0.0, 0.0, id="harmonic-all-zero"),
        pytest.param(([1, 1, 1], "geometric"), 1.0, 0.0, id="geometric-ones"),
        pytest.param(([1, 2, 3, 4], "median"), 2.5, 0.5590169943749475, id="unknown-method"),
        pytest.param(([5.0],), 5.0, 0.0, id="single"),
        pytest.param(([1.0], "arithmetic", None), 1.0, 0.0, id="weights-none"),
    ],
)
def test_average_cases(args, mean, standard_error):
    got_mean, got_error = pair(average(*args))
    assert got_mean == mean
    if standard_error is not None:
        assert got_error == standard_error


def test_geometric_of_one_and_four_is_two_up_to_rounding():
    assert average([1, 4], "geometric").mean == pytest.approx(2.0, rel=1e-15)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([1, 0], id="zero"),
        pytest.param([-1], id="negative"),
        pytest.param([-0.0], id="negative-zero"),
        pytest.param([2.0, -math.inf, math.nan], id="negative-infinity"),
    ],
)
def test_geometric_refuses_non_positive_values(values):
    with pytest.raises(ValueError) as caught:
        average(values, "GeoMetric")
    assert type(caught.value) is ValueError
    assert str(caught.value) == "geometric mean is only defined for positive values"


def test_geometric_lets_nan_through():
    assert math.isnan(average([1.0, math.nan], "geometric").mean)


def test_method_folds_ascii_letters_only():
    # 'İ' (U+0130) would lower-case to 'i' plus a combining dot outside ASCII.
    assert pair(average([1.0, 4.0], "harmonİc")) == pair(average([1.0, 4.0]))
    assert pair(average([1.0, 4.0], "harmonic ")) == pair(average([1.0, 4.0]))


@pytest.mark.parametrize(
    "method", [b"HARMONIC", bytearray(b"weighted")], ids=["bytes", "bytearray"]
)
def test_method_given_as_bytes(method):
    values, weights = [1.0, 3.0, 4.0], [1.0, 2.0, 2.0]
    expected = pair(average(values, method.decode(), weights))
    assert pair(average(values, method, weights)) == expected


def test_weights_are_converted_even_when_unused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        average([1.0], "arithmetic", ["x"])


def random_values(rng, n, positive):
    values = []
    for _ in range(n):
        r = rng.random()
        if r < 0.7:
            v = rng.uniform(0.0, 1.0) * 10.0 ** rng.randint(-8, 8)
        elif r < 0.8:
            v = float(rng.randint(0, 100))
        elif r < 0.9:
            v = rng.choice([0.0, -0.0, math.inf, math.nan, 5e-324, 1.7976931348623157e308])
        else:
            v = rng.uniform(0.0, 1.0) * 10.0 ** rng.randint(-300, 300)
        if not positive and rng.random() < 0.4:
            v = -v
        values.append(v)
    return values


METHODS = ["arithmetic", "Weighted", "weighted", "harmonic", "HARMONIC", "geometric", "mode"]


@pytest.mark.parametrize("seed", range(30))
def test_average_matches_model(seed):
    rng = random.Random(seed)
    for method in METHODS:
        n = rng.randint(1, 40)
        values = random_values(
            rng, n, positive=method.lower() == "geometric" and rng.random() < 0.8
        )
        weights = rng.choice(
            [None, random_values(rng, n, False), random_values(rng, max(0, n - 1), False)]
        )
        try:
            expected = model_average(values, method, weights)
        except GeometricDomainError:
            with pytest.raises(ValueError, match=GeometricDomainError.message):
                average(values, method, weights)
            continue
        got = pair(average(values, method, weights))
        assert same_float(got[0], expected[0]) and same_float(got[1], expected[1]), (
            values,
            method,
            weights,
        )


# AverageResult


@pytest.fixture
def result():
    return average([3.0])


@pytest.mark.parametrize("name", ["mean", "standard_error", "other"])
def test_result_refuses_attribute_assignment(result, name):
    with pytest.raises(AttributeError):
        setattr(result, name, 1.0)
    assert pair(result) == (3.0, 0.0)


def test_result_class_shape(result):
    assert AverageResult.__module__ == "_windowmill"
    assert AverageResult.__qualname__ == "AverageResult"
    assert AverageResult.__doc__ is None
    assert not hasattr(result, "__dict__")
    assert type(result.mean) is float and type(result.standard_error) is float


def test_result_has_no_constructor():
    with pytest.raises(TypeError) as caught:
        AverageResult()
    assert str(caught.value) == "_windowmill.AverageResult: No constructor defined!"


def test_each_call_returns_a_new_record():
    first, second = average([1.0]), average([1.0])
    assert first is not second
    assert pair(first) == pair(second) == (1.0, 0.0)
