"""Every way of calling _windowmill's functions gives what the stock build gives.

The module's functions take their common call (positional arguments of
exact types) by a direct entry point and hand every other call to pybind11.
The test-only stock build has pybind11's dispatch alone. Each call below runs
against both (the stock build in a child process, see
test_windowmill_conversion.py) and must agree in every bit returned and in
every error type and message.
"""

import gc
import json
import os
import subprocess
import sys
import weakref

import pytest

import _windowmill
import calls_cases
from model import average, vector_sum
from stock_support import TESTS, stock_dir

# Keyed by readable ids; each a Python expression over calls_cases' names.
CALLS = {
    # vector_sum
    "sum-list": "wm.vector_sum([0.1, 0.2, 0.3])",
    "sum-tuple": "wm.vector_sum((1.5, -2.0))",
    "sum-empty": "wm.vector_sum([])",
    "sum-ints": "wm.vector_sum([1, 2, 3])",
    "sum-float-subclass": "wm.vector_sum([1.0, FloatSub(2.5)])",
    "sum-list-subclass-getitem": "wm.vector_sum(Doubling([1.0, 2.0]))",
    "sum-keyword": "wm.vector_sum(arg0=[1.0])",
    "sum-no-argument": "wm.vector_sum()",
    "sum-two-arguments": "wm.vector_sum([1.0], [2.0])",
    "sum-str": "wm.vector_sum('1.0')",
    "sum-none-item": "wm.vector_sum([1.0, None])",
    # fifo_window_buffer
    "fifo-default-id": "wm.fifo_window_buffer([1.0, 2.0], 0)",
    "fifo-named": "wm.fifo_window_buffer((1.0, 2.0, 3.0), 2, 'a')",
    "fifo-keywords": "wm.fifo_window_buffer(new_samples=[1.0], window_size=1, fifo_id='a')",
    "fifo-keyword-id": "wm.fifo_window_buffer([1.0], 1, fifo_id='a')",
    "fifo-bool-size": "wm.fifo_window_buffer([1.0], True, 'a')",
    "fifo-int-subclass-size": "wm.fifo_window_buffer([1.0], IntSub(1), 'a')",
    "fifo-negative-size": "wm.fifo_window_buffer([1.0], -1, 'a')",
    "fifo-huge-size": "wm.fifo_window_buffer([1.0], 2**64, 'a')",
    "fifo-largest-size": "wm.fifo_window_buffer([1.0], 2**64 - 1, 'a')",
    "fifo-float-size": "wm.fifo_window_buffer([1.0], 1.0, 'a')",
    "fifo-str-subclass-id": "wm.fifo_window_buffer([1.0], 0, StrSub('a'))",
    "fifo-bytes-id": "wm.fifo_window_buffer([1.0], 0, b'a')",
    "fifo-surrogate-id": "wm.fifo_window_buffer([1.0], 0, '\\ud800')",
    "fifo-nul-in-id": "wm.fifo_window_buffer([1.0], 0, 'a\\x00b')",
    "fifo-none-id": "wm.fifo_window_buffer([1.0], 0, None)",
    "fifo-int-items": "wm.fifo_window_buffer([1, 2], 0, 'a')",
    "fifo-float-subclass-item": "wm.fifo_window_buffer([1.0, FloatSub(2.0)], 0, 'a')",
    "fifo-list-subclass": "wm.fifo_window_buffer(Doubling([1.0]), 0, 'a')",
    "fifo-one-argument": "wm.fifo_window_buffer([1.0])",
    "fifo-four-arguments": "wm.fifo_window_buffer([1.0], 0, 'a', 'b')",
    # average
    "avg-default": "wm.average([1.0, 2.0, 4.0])",
    "avg-empty": "wm.average([])",
    "avg-harmonic": "wm.average([1.0, 2.0, 4.0], 'harmonic')",
    "avg-geometric-upper": "wm.average((1.0, 2.0, 4.0), 'GEOMETRIC')",
    "avg-geometric-refused": "wm.average([1.0, -2.0], 'geometric')",
    "avg-geometric-refused-then-str": "wm.average([-1.0, 'x'], 'geometric')",
    "avg-weighted": "wm.average([1.0, 2.0], 'weighted', [1.0, 3.0])",
    "avg-weighted-none": "wm.average([1.0, 2.0], 'weighted', None)",
    "avg-weighted-short": "wm.average([1.0, 2.0], 'weighted', [1.0])",
    "avg-unread-bad-weights": "wm.average([1.0, 2.0], 'arithmetic', [1.0, 'x'])",
    "avg-unread-int-weights": "wm.average([1.0, 2.0], 'harmonic', [1, 2])",
    "avg-read-int-weights": "wm.average([1.0, 2.0], 'weighted', [1, 2])",
    "avg-weights-subclass": "wm.average([1.0, 2.0], 'weighted', Doubling([1.0, 3.0]))",
    "avg-method-keyword": "wm.average([1.0, 2.0], method='harmonic')",
    "avg-weights-keyword": "wm.average([1.0, 2.0], 'weighted', weights=[1.0, 3.0])",
    "avg-method-str-subclass": "wm.average([1.0, 2.0], StrSub('harmonic'))",
    "avg-method-bytes": "wm.average([1.0, 2.0], b'harmonic')",
    "avg-method-none": "wm.average([1.0, 2.0], None)",
    "avg-method-surrogate": "wm.average([1.0, 2.0], '\\udc80')",
    "avg-method-nul": "wm.average([1.0, 2.0], 'harmonic\\x00')",
    "avg-unknown-method": "wm.average([1.0, 2.0], 'median')",
    "avg-float-subclass": "wm.average([1.0, FloatSub(2.0)])",
    "avg-values-subclass": "wm.average(Doubling([1.0, 2.0]))",
    "avg-no-argument": "wm.average()",
    "avg-four-arguments": "wm.average([1.0], 'arithmetic', None, None)",
    # resets
    "reset-named": "wm.reset_fifo('a')",
    "reset-str-subclass": "wm.reset_fifo(StrSub('a'))",
    "reset-bytes": "wm.reset_fifo(b'a')",
    "reset-keyword": "wm.reset_fifo(fifo_id='a')",
    "reset-int": "wm.reset_fifo(1)",
    "reset-no-argument": "wm.reset_fifo()",
    "reset-all": "wm.reset_all_fifos()",
    "reset-all-argument": "wm.reset_all_fifos(1)",
    "reset-all-keyword": "wm.reset_all_fifos(x=1)",
    # AverageResult's fields
    "fields": "[wm.average([1.0, 2.0]).mean, wm.average([1.0, 2.0]).standard_error]",
    "fields-of-fallback-result": "[wm.average(Doubling([1.0, 2.0])).mean]",
    "field-getter-on-other-object": "type(wm.average([1.0])).mean.fget(1.0)",
}


def stock_outcomes(expressions):
    child = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=json.dumps(expressions),
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([stock_dir(), TESTS])),
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    answer = json.loads(child.stdout)
    assert answer["module"].startswith(stock_dir())
    return answer["outcomes"]


CHILD = """
import json, sys
import calls_cases
print(json.dumps(calls_cases.outcomes(json.load(sys.stdin))))
"""


@pytest.fixture(scope="module")
def stock():
    return dict(zip(CALLS, stock_outcomes(list(CALLS.values())), strict=True))


@pytest.mark.parametrize("name", CALLS)
def test_call_matches_stock(name, stock):
    assert calls_cases.outcomes([CALLS[name]])["outcomes"][0] == stock[name]


@pytest.mark.parametrize("values", [[], [0.5], [0.1, 0.2, 0.3], [1e308, 1e308, 1e308]],
                         ids=["empty", "one", "three", "overflow"])
@pytest.mark.parametrize("method", ["arithmetic", "weighted", "harmonic", "geometric"])
def test_direct_calls_match_model(values, method):
    weights = [0.25 * (i + 1) for i in range(len(values))]
    result = _windowmill.average(values, method, weights)
    expected = average(values, method, weights)
    assert calls_cases.bits((result.mean, result.standard_error)) == calls_cases.bits(expected)
    assert calls_cases.bits(_windowmill.vector_sum(values)) == calls_cases.bits(vector_sum(values))


class CountingList(list):
    """A list that counts how often its length is asked for: pybind11's
    conversion asks, reading an exact list in place does not."""

    asked = 0

    def __len__(self):
        self.asked += 1
        return list.__len__(self)


@pytest.mark.parametrize(
    "call",
    [
        lambda x: _windowmill.vector_sum(x),
        lambda x: _windowmill.fifo_window_buffer(x, 0, "sub"),
        lambda x: _windowmill.average(x),
        lambda x: _windowmill.average([1.0, 2.0], "weighted", x),
    ],
    ids=["vector_sum", "fifo_window_buffer", "average", "average-weights"],
)
def test_list_subclass_takes_the_general_path(call):
    samples = CountingList([1.0, 3.0])
    call(samples)
    assert samples.asked > 0


def test_average_result_fields_read_as_its_properties(monkeypatch):
    result = _windowmill.average([1.0, 2.0])
    field = vars(_windowmill.AverageResult)["mean"]
    assert result.mean == 1.5 == getattr(result, "".join(["me", "an"])) == field.__get__(result)
    assert result.standard_error == 0.125**0.5
    # A property put in the class's place afterwards is what a read finds.
    monkeypatch.setattr(_windowmill.AverageResult, "mean", property(lambda self: 42.0))
    assert result.mean == 42.0
    with pytest.raises(AttributeError):
        result.mean = 1.0


@pytest.mark.parametrize(
    "make",
    [lambda: _windowmill.average([1.0, 2.0]), lambda: _windowmill.average(CountingList([1.0, 2.0]))],
    ids=["direct", "general-path"],
)
def test_average_result_is_freed_with_its_weak_references(make):
    result = make()
    ref = weakref.ref(result)
    assert ref().mean == 1.5
    del result
    gc.collect()
    assert ref() is None
