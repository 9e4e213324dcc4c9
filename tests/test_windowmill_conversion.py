"""Reading sample lists in place against stock pybind11 conversion.

The test-only stock build of the module (the same sources with the in-place
path compiled out, built under build/<wheel tag>/signal/stock/ by `make
build`) cannot share a process with the installed module, which has the same
name. So the cases of conversion_cases.py run here against the installed
module and in a child process against the stock build, and every outcome
(the bits of every value returned, exceptions and messages, calls of the
elements' hooks, changes to the list) must agree.
"""

import json
import os
import subprocess
import sys

import pytest

import conversion_cases
from stock_support import TESTS, stock_dir


@pytest.fixture(scope="module")
def stock_outcomes():
    folder = stock_dir()

    def run(cases):
        child = subprocess.run(
            [sys.executable, "-c", CHILD],
            input=json.dumps(cases),
            env=dict(os.environ, PYTHONPATH=os.pathsep.join([folder, TESTS])),
            capture_output=True,
            text=True,
            timeout=120,
            check=True,
        )
        answer = json.loads(child.stdout)
        assert answer["module"].startswith(folder)
        return answer["outcomes"]

    return run


CHILD = """
import json, sys
import conversion_cases
print(json.dumps(conversion_cases.outcomes(json.load(sys.stdin))))
"""


def compare(cases, stock_outcomes):
    ours = conversion_cases.outcomes(cases)
    theirs = stock_outcomes(cases)
    for case, mine, stock in zip(cases, ours["outcomes"], theirs, strict=True):
        assert mine == stock, case


def hook(value, action, via="float"):
    return ["hook", via, value, action]


FLOATS = [["float", x.hex()] for x in (1.5, -2.0, 0.25)]

NAMED_CASES = {
    "plain-list": ["list", FLOATS],
    "plain-tuple": ["tuple", FLOATS],
    "empty-list": ["list", []],
    "int-last": ["list", FLOATS + [["int", 3]]],
    "bool-first": ["tuple", [["bool", True]] + FLOATS],
    "float-subclass": ["list", FLOATS + [["float-subclass", (2.5).hex()]]],
    "hook-appends": ["list", FLOATS + [hook(1.0, "append")] + FLOATS],
    "hook-appends-bad": ["list", FLOATS + [hook(1.0, "append-bad")]],
    "hook-clears": ["list", [hook(1.0, "clear")] + FLOATS],
    "hook-pops": ["list", FLOATS + [hook(1.0, "pop"), ["str", "x"]]],
    "hook-inserts": ["list", FLOATS + [hook(1.0, "insert")]],
    "hook-replaces-last": ["list", [hook(4.0, "replace-last")] + FLOATS],
    "hook-raises": ["list", FLOATS + [hook(1.0, "raise")]],
    "hook-wrong-type": ["list", [hook(1.0, "wrong-type")]],
    "index-hook": ["tuple", FLOATS + [hook(7, "none", "index")]],
    "index-hook-raises": ["list", [hook(7, "raise", "index")]],
    "bad-element-last": ["list", FLOATS + [["bad", "str"]]],
    "bad-repr-in-refused-list": ["list", [hook(1.0, "bad-repr"), ["bad", "none"]]],
    "generator-of-floats": ["generator", FLOATS],
    "list-subclass-of-floats": ["list-subclass", FLOATS],
}


@pytest.mark.parametrize("case", NAMED_CASES.values(), ids=NAMED_CASES.keys())
def test_named_case_matches_stock(case, stock_outcomes):
    compare([case], stock_outcomes)


@pytest.mark.parametrize("seed", range(4))
def test_random_cases_match_stock(seed, stock_outcomes):
    compare(conversion_cases.random_cases(seed, 250), stock_outcomes)
