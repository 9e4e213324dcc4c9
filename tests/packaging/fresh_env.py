"""Fresh CPython 3.13 virtual environments for the install tests, and the
files that `make wheel` left in dist/. Not fixtures: plain helpers."""

import json
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
HERE = Path(__file__).resolve().parent
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]

# What a source build needs and a wheel install must not.
BUILD_TOOLS = ["cc", "gcc", "c++", "g++", "clang", "cmake", "ninja", "make", "npm"]


def made(pattern):
    """The one file in dist/ that matches, or a failure that says how to make it."""
    found = sorted(DIST.glob(pattern))
    if len(found) != 1:
        names = [p.name for p in found]
        pytest.fail(f"expected one dist/{pattern}, found {names}: run `make wheel`")
    return found[0]


def wheel_file():
    return made(f"orvane-{VERSION}-cp313-cp313-manylinux_*_x86_64.whl")


def sdist_file():
    return made(f"orvane-{VERSION}.tar.gz")


class FreshVenv:
    """A new venv from the base CPython 3.13. With build_tools=False, PATH holds
    only the venv's bin/, as on a machine with Python and nothing else."""

    def __init__(self, path, build_tools):
        subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
        self.bin = path / "bin"
        self.python = self.bin / "python"
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_PRELOAD")}
        env["PATH"] = f"{self.bin}:{os.environ['PATH']}" if build_tools else str(self.bin)
        # Source builds on this shared machine get two jobs, as everywhere else.
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = "2"
        self.env = env

    def run(self, *args, cwd):
        result = subprocess.run([str(self.python), *args], cwd=cwd, env=self.env,
                                capture_output=True, text=True)
        assert result.returncode == 0, f"{args} failed:\n{result.stdout}\n{result.stderr}"
        return result.stdout

    def pip_install(self, *args, cwd):
        return self.run("-m", "pip", "install", "--disable-pip-version-check", *args, cwd=cwd)

    def use_installed(self, duckdb_path, cwd):
        """Runs use_installed.py in isolated mode, so only the venv's own
        site-packages can supply the modules."""
        return json.loads(self.run("-I", str(HERE / "use_installed.py"), duckdb_path, cwd=cwd))


def mypy_against(venv, source, tmp_path):
    """The project's pinned mypy, looking for stubs only in venv's site-packages."""
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--python-executable", str(venv.python),
         "--cache-dir", str(tmp_path / "mypy-cache"), str(source)],
        capture_output=True, text=True, cwd=tmp_path,
    )
