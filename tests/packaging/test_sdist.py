"""The sdist from `make wheel`: it holds the project's own sources and nothing
fetched, built or written by a run, and it builds with pip where the build
tools are."""

import shutil
import subprocess
import sys
import tarfile

import pytest

from fresh_env import ROOT, VERSION, FreshVenv, sdist_file

pytestmark = pytest.mark.packaging

# Files of a working tree that must never ship, each planted in a copy of the
# tracked sources before an sdist is made from it.
GENERATED = [
    pytest.param(".cache/duckdb-1.4.4/lib/libduckdb.so", id="fetched-duckdb"),
    pytest.param("build/cp313-cp313-linux_x86_64/build.ninja", id="build-tree"),
    pytest.param("dist/orvane-0.0.1.tar.gz", id="earlier-dist"),
    pytest.param(".venv/bin/python", id="venv"),
    pytest.param("work.duckdb", id="database"),
    pytest.param("work.duckdb.wal", id="database-wal"),
    pytest.param("demo_output/work.duckdb", id="demo-output"),
    pytest.param("bench/results/latest.json", id="bench-results"),
    pytest.param("bench/results/quick/latest.json", id="quick-bench-results"),
    pytest.param("tests/__pycache__/model.cpython-313.pyc", id="bytecode"),
    pytest.param(".pytest_cache/README.md", id="pytest-cache"),
]

# What a source build cannot do without.
BUILD_INPUTS = ["pyproject.toml", "CMakeLists.txt", "cmake/duckdb.cmake",
                "scripts/fetch_duckdb.sh", "signal/CMakeLists.txt", "duckdb_ops/CMakeLists.txt",
                "host/CMakeLists.txt", "stubs/_windowmill.pyi", "README.md"]


def tracked_files():
    listed = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True)
    return set(listed.stdout.splitlines())


def members(sdist):
    prefix = f"orvane-{VERSION}/"
    with tarfile.open(sdist) as archive:
        names = [m.name for m in archive.getmembers() if m.isfile()]
    assert all(name.startswith(prefix) for name in names)
    return {name[len(prefix):] for name in names}


def test_sdist_holds_tracked_sources_only():
    shipped = members(sdist_file())
    assert shipped - tracked_files() == {"PKG-INFO"}
    assert set(BUILD_INPUTS) <= shipped
    assert not {name for name in shipped if name.startswith("bench/results/")}


@pytest.fixture(scope="module")
def planted_sdist(tmp_path_factory):
    """An sdist made from the tracked sources with every GENERATED file planted."""
    tree = tmp_path_factory.mktemp("tree")
    for name in tracked_files():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    for param in GENERATED:
        planted = tree / param.values[0]
        planted.parent.mkdir(parents=True, exist_ok=True)
        planted.write_text("generated\n")
    out = tmp_path_factory.mktemp("sdist")
    subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation",
                    "--outdir", str(out), str(tree)], check=True, capture_output=True)
    return members(next(out.glob("*.tar.gz")))


@pytest.mark.parametrize("generated", GENERATED)
def test_sdist_leaves_out_generated_files(planted_sdist, generated):
    assert generated not in planted_sdist


def test_sdist_builds_and_runs_where_the_build_tools_are(tmp_path):
    # A full compile, and DuckDB fetched from npm as on a user's machine.
    venv = FreshVenv(tmp_path / "venv", build_tools=True)
    venv.pip_install(str(sdist_file()), cwd=tmp_path)
    seen = venv.use_installed(str(tmp_path / "from-source.duckdb"), cwd=tmp_path)
    site = seen["site_packages"]
    assert seen["modules"] == {
        module: f"{site}/{module}.cpython-313-x86_64-linux-gnu.so"
        for module in ("_windowmill", "_ledgerwell", "runbrook")}
    assert seen["libduckdb"] == [f"{site}/libduckdb.so"]
    assert seen["rows"] == [[1, 2.0], [2, 4.0]]
