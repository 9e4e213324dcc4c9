"""The manylinux wheel from `make wheel`: what it holds, and that pip alone
installs it into a fresh CPython 3.13 environment with no compiler, CMake or
npm on PATH, where the modules import, the ops run and mypy finds the stubs."""

import shutil
import zipfile
from email.parser import Parser

import pytest

from fresh_env import BUILD_TOOLS, ROOT, VERSION, FreshVenv, mypy_against, wheel_file

pytestmark = pytest.mark.packaging

MODULES = ["_windowmill", "_ledgerwell", "runbrook"]
GOOD_USAGE = ROOT / "tests" / "typecheck" / "good_usage.py"
LAKE_PINS = [f"duckdb-ext-{name}==1.4.4.20260205" for name in ("ducklake", "postgres", "parquet", "httpfs")]


def wheel_members():
    with zipfile.ZipFile(wheel_file()) as wheel:
        return wheel.namelist()


def wheel_metadata():
    with zipfile.ZipFile(wheel_file()) as wheel:
        return Parser().parsestr(wheel.read(f"orvane-{VERSION}.dist-info/METADATA").decode())


def test_wheel_holds_one_libduckdb_beside_the_modules():
    members = wheel_members()
    # auditwheel would graft a renamed copy into a *.libs/ folder if it did not
    # see the one the modules' $ORIGIN rpath finds.
    assert [m for m in members if "libduckdb" in m] == ["libduckdb.so"]
    assert not [m for m in members if ".libs/" in m]
    for module in MODULES:
        assert f"{module}.cpython-313-x86_64-linux-gnu.so" in members
        assert f"{module}-stubs/__init__.pyi" in members


@pytest.mark.parametrize(("field", "expected"), [
    pytest.param("Name", ["orvane"], id="name"),
    pytest.param("Version", [VERSION], id="version"),
    pytest.param("Summary", ["Native building blocks for Python pipelines over sampled signals"],
                 id="summary"),
    pytest.param("Requires-Python", ["==3.13.*"], id="requires-python"),
    pytest.param("Provides-Extra", ["lake"], id="extra"),
    pytest.param("Requires-Dist", [f'{pin}; extra == "lake"' for pin in LAKE_PINS],
                 id="lake-pins"),
])
def test_wheel_metadata(field, expected):
    assert wheel_metadata().get_all(field) == expected


def test_wheel_metadata_carries_the_readme():
    metadata = wheel_metadata()
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert "## Install" in metadata.get_payload()


def test_wheel_installs_and_runs_with_pip_alone(tmp_path):
    wheel = wheel_file()
    venv = FreshVenv(tmp_path / "venv", build_tools=False)
    assert {tool: shutil.which(tool, path=venv.env["PATH"]) for tool in BUILD_TOOLS} == \
        dict.fromkeys(BUILD_TOOLS)
    # Before the install, mypy must not find the modules anywhere: the stubs
    # it finds afterwards are the wheel's.
    before = mypy_against(venv, GOOD_USAGE, tmp_path)
    missing = 'Cannot find implementation or library stub for module named "_windowmill"'
    assert missing in before.stdout

    venv.pip_install("--no-index", str(wheel), cwd=tmp_path)
    database = tmp_path / "fresh.duckdb"
    seen = venv.use_installed(str(database), cwd=tmp_path)

    site = seen["site_packages"]
    assert {name: path.rsplit("/", 1)[0] for name, path in seen["modules"].items()} == \
        dict.fromkeys(MODULES, site)
    assert seen["libduckdb"] == [f"{site}/libduckdb.so"]
    assert seen["vector_sum"] == 0.6000000000000001
    assert seen["ops"] == ["duckdb_checkpoint_cpp", "duckdb_sql_cpp"]
    assert seen["payload"]["data_table"] == "big"
    assert seen["rows"] == [[1, 2.0], [2, 4.0]]
    # The file outlives the process, and the host's own reader (runbrook,
    # the other module that links libduckdb.so) reads it back.
    query = f"import runbrook; print(runbrook.query({str(database)!r}, 'SELECT sum(value) FROM big'))"
    assert venv.run("-I", "-c", query, cwd=tmp_path).strip() == "[(6.0,)]"

    after = mypy_against(venv, GOOD_USAGE, tmp_path)
    assert after.returncode == 0, after.stdout


def test_lake_extra_brings_the_extensions_for_a_local_lake(tmp_path):
    # Needs lake paths in _ledgerwell; PyPI serves the extension wheels.
    venv = FreshVenv(tmp_path / "venv", build_tools=False)
    venv.pip_install(f"orvane[lake] @ {wheel_file().as_uri()}", cwd=tmp_path)
    lake = tmp_path / "lake.ducklake"
    seen = venv.use_installed(f"ducklake:{lake}", cwd=tmp_path)
    assert seen["payload"]["duckdb_path"] == f"ducklake:{lake}"
    assert seen["rows"] == [[1, 2.0], [2, 4.0]]
    assert lake.is_file()
