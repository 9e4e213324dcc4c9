"""The shipped type stubs: current with the modules, and used by mypy."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TYPECHECK = pathlib.Path(__file__).resolve().parent / "typecheck"
MODULES = ["_windowmill", "_ledgerwell", "runbrook"]

# Text of the stubs and mypy over them: no C++ runs beyond the import.
pytestmark = pytest.mark.plain_build_only


@pytest.mark.parametrize("module", MODULES)
def test_committed_stubs_match_the_built_module(module, tmp_path):
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", module, "-o", str(tmp_path)],
        check=True,
        capture_output=True,
    )
    generated = (tmp_path / f"{module}.pyi").read_text()
    committed = (ROOT / "stubs" / f"{module}.pyi").read_text()
    assert generated == committed, f"stubs/{module}.pyi is stale: run `make stubs`"


def run_mypy(path, tmp_path):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "mypy-cache"), str(path)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )


def test_stubs_accept_correct_usage(tmp_path):
    result = run_mypy(TYPECHECK / "good_usage.py", tmp_path)
    assert result.returncode == 0, result.stdout


def test_stubs_reject_each_wrong_call(tmp_path):
    source = TYPECHECK / "bad_usage.py"
    expected = {
        number
        for number, line in enumerate(source.read_text().splitlines(), start=1)
        if "# error:" in line
    }
    result = run_mypy(source, tmp_path)
    reported = {
        int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line
    }
    assert reported == expected, result.stdout
