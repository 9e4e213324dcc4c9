"""A lake whose snapshot names data files that are gone (what DuckLake leaves
when it deletes the files of a commit whose answer was lost):
scripts/lake_maintenance.py --check finds them and the tables they break,
and --repair makes every other row read again."""

import subprocess
import sys
from pathlib import Path

import pytest

from ledger_support import checkpoint, rows, subprocess_env

# The code under test is scripts/lake_maintenance.py, on DuckDB's Python
# package; our ops only build the lake, as in the lake tests.
pytestmark = [pytest.mark.lake, pytest.mark.plain_build_only]

MAINTENANCE = str(Path(__file__).resolve().parent.parent / "scripts" / "lake_maintenance.py")


def maintenance(path, *flags):
    return subprocess.run([sys.executable, MAINTENANCE, path, *flags], capture_output=True,
                          text=True, timeout=120, env=subprocess_env())


def test_check_lists_missing_files_and_repair_makes_the_lake_read_again(lake):
    checkpoint(lake.payload(run_id="big", values=[float(i) for i in range(5000)]))
    checkpoint(lake.payload(run_id="small", values=[1.0, 2.0]))
    files = list((Path(lake.data_path) / "main" / "data_big_C").glob("*.parquet"))
    assert files
    for file in files:
        file.unlink()
    with pytest.raises(Exception, match="No such file|not found|does not exist"):
        rows(lake.path, "SELECT * FROM data_big_C")

    found = maintenance(lake.path, "--check")
    assert found.returncode == 1, found.stderr
    assert f"missing: {files[0]}" in found.stdout
    assert "tables whose current rows fail to read: data_big_C" in found.stdout

    repaired = maintenance(lake.path, "--repair")
    assert repaired.returncode == 0, repaired.stderr
    assert rows(lake.path, "SELECT count(*) FROM data_big_C") == [(0,)]
    assert rows(lake.path, "SELECT sum(value) FROM data_small_C") == [(3.0,)]
    assert sorted(rows(lake.path, "SELECT run_id FROM pipeline_state")) == [("big",), ("small",)]
    again = maintenance(lake.path, "--check")
    assert again.returncode == 0 and "fail to read: none" in again.stdout, again.stdout
