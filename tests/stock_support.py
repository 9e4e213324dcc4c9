"""Where the test-only stock build of _windowmill is: the same sources with
pybind11's own dispatch and conversion only, built under
build/<wheel tag>/signal/stock/ by `make build` and never installed."""

import importlib.machinery
import os

import packaging.tags

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)


def wheel_tag():
    """The tag of the wheel `pip install .` builds here, worked out as
    scikit-build-core does (it names build/<wheel tag>)."""
    best = next(t for t in packaging.tags.sys_tags()
                if "manylinux" not in t.platform and "musllinux" not in t.platform)
    return f"{best.interpreter}-{best.abi}-{best.platform}"


def stock_dir():
    """The folder of the stock build. Only the build of this interpreter's
    wheel tag: a stale build of another tag must never stand in for it."""
    folder = os.path.join(ROOT, "build", wheel_tag(), "signal", "stock")
    stock = os.path.join(folder, "_windowmill" + importlib.machinery.EXTENSION_SUFFIXES[0])
    assert os.path.exists(stock), f"no stock build of _windowmill at {stock}: run `make build`"
    return folder
