"""After every op call, successful or not, the file is closed: another
process can open it at once."""

import pytest

from ledger_support import checkpoint, opens_in_another_process, sql


def checkpoint_ok(db):
    checkpoint({"run_id": "r", "duckdb_path": db, "values": [1.0, 2.0]})


def checkpoint_rejected_by_database(db):
    sql({"duckdb_path": db, "data_table": "-", "out_table": "-",
         "sql": "CREATE TABLE pipeline_state (run_id TEXT)"})
    checkpoint({"run_id": "r", "duckdb_path": db, "values": [1.0]})


def sql_ok(db):
    sql({"duckdb_path": db, "data_table": "-", "out_table": "t", "sql": "CREATE TABLE t (x INT)"})


def sql_failed_statement(db):
    sql({"duckdb_path": db, "data_table": "missing", "out_table": "t",
         "sql": "SELECT * FROM {in_table}"})


@pytest.mark.parametrize(
    ("call", "fails"),
    [(checkpoint_ok, False), (checkpoint_rejected_by_database, True), (sql_ok, False),
     (sql_failed_statement, True)],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_file_can_be_opened_by_another_process_right_after(tmp_path, call, fails):
    db = str(tmp_path / "w.duckdb")
    if fails:
        with pytest.raises(RuntimeError):
            call(db)
    else:
        call(db)
    assert opens_in_another_process(db)
