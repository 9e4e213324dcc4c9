"""The suite runs against the build it was asked to run.

`make test-asan` sets ORVANE_SANITIZED to its staging folder; a clean run
there is worth something only if the instrumented modules are the ones
imported, not the plain ones installed in the virtual environment.
"""

import importlib
import os
from pathlib import Path

import pytest

STAGE = os.environ.get("ORVANE_SANITIZED")
NATIVE_MODULES = ["_windowmill", "_ledgerwell", "runbrook"]


def loaded_libraries():
    return {Path(line.split()[-1]) for line in Path("/proc/self/maps").read_text().splitlines()
            if line.split()[-1].startswith("/")}


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_module_is_from_the_requested_build(name):
    path = Path(importlib.import_module(name).__file__).resolve()
    linked = path.read_bytes()
    if STAGE:
        assert path.parent == Path(STAGE).resolve()
        assert b"libasan.so" in linked and b"libubsan.so" in linked
    else:
        assert b"libasan.so" not in linked


def test_duckdb_library_is_the_one_beside_the_module():
    module = Path(importlib.import_module("_ledgerwell").__file__).resolve()
    duckdb = [p for p in loaded_libraries() if p.name == "libduckdb.so"]
    assert [p.resolve() for p in duckdb] == [module.parent / "libduckdb.so"]


def test_sanitizer_runtime_is_loaded_only_when_asked():
    runtimes = {p.name.split(".so")[0] for p in loaded_libraries()} & {"libasan", "libubsan"}
    assert runtimes == ({"libasan", "libubsan"} if STAGE else set())
