"""Shared helpers for the _ledgerwell tests: run ops through the stand-in host
and look into the database file it leaves."""

import os
import subprocess
import sys
import time

import _ledgerwell  # noqa: F401  (importing registers the ops with runbrook)
import runbrook

CAST_ERROR = ("Unable to cast Python instance of type {} to C++ type '?' "
              "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


def cast_error(type_) -> str:
    return CAST_ERROR.format(str(type_))


def checkpoint(payload):
    return runbrook.run_op("duckdb_checkpoint_cpp", payload)


def sql(payload):
    return runbrook.run_op("duckdb_sql_cpp", payload)


def rows(path, query):
    return runbrook.query(str(path), query)


def tables(path):
    """Table names in the file, or [] when the file was never created."""
    if not os.path.exists(path):
        return []
    return [name for (name,) in rows(path, "SELECT table_name FROM duckdb_tables() ORDER BY 1")]


def opens_in_another_process(path) -> bool:
    """True when a second process can open the file at once (no lock left)."""
    probe = "import runbrook, sys; runbrook.query(sys.argv[1], 'SELECT 42')"
    done = subprocess.run([sys.executable, "-c", probe, str(path)],
                          capture_output=True, text=True, timeout=60)
    return done.returncode == 0


def subprocess_env():
    """Environment for helper interpreters: they import the same modules."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def wait_for(condition, what, timeout=60.0):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, f"timed out waiting until {what}"
        time.sleep(0.001)
