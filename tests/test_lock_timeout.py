"""The payload key "lock_timeout" of both ops: which values are taken, which
are refused before anything is opened, and that the checkpoint keeps it in
the state row like any other key. Waiting on a held file is in
tests/reliability/test_db_faults.py."""

import json
import math

import pytest

from ledger_support import checkpoint, rows, sql, tables

REFUSED = [
    pytest.param("5", "a value of type str", id="str"),
    pytest.param(None, "a value of type NoneType", id="none"),
    pytest.param(True, "a value of type bool", id="bool"),
    pytest.param([1], "a value of type list", id="list"),
    pytest.param(-1, "-1", id="minus-one"),
    pytest.param(-0.001, "-0.001", id="negative-float"),
    pytest.param(math.nan, "nan", id="nan"),
    pytest.param(math.inf, "inf", id="inf"),
    pytest.param(10**400, "an int too large for a float", id="huge-int"),
]


def op_payload(op, db):
    if op is checkpoint:
        return {"run_id": "r", "duckdb_path": db, "values": [1.0]}
    return {"duckdb_path": db, "data_table": "-", "out_table": "t", "sql": "CREATE TABLE {out_table} (x INT)"}


@pytest.mark.parametrize("op", [checkpoint, sql], ids=["checkpoint", "sql"])
@pytest.mark.parametrize(("timeout", "shown"), REFUSED)
def test_refused_lock_timeout_leaves_payload_and_file_untouched(tmp_path, op, timeout, shown):
    db = str(tmp_path / "w.duckdb")
    payload = {**op_payload(op, db), "lock_timeout": timeout}
    before = list(payload.items())
    name = "duckdb_checkpoint_cpp" if op is checkpoint else "duckdb_sql_cpp"
    with pytest.raises(RuntimeError) as raised:
        op(payload)
    assert str(raised.value) == (f"{name}: payload['lock_timeout'] must be a finite number of "
                                 f"seconds >= 0 (int or float), got {shown}")
    assert list(payload.items()) == before and all(a[1] is b[1] for a, b in zip(payload.items(), before))
    assert tables(db) == []


@pytest.mark.parametrize("op", [checkpoint, sql], ids=["checkpoint", "sql"])
@pytest.mark.parametrize("timeout", [0, 0.0, 2, 0.25, 1e300], ids=["zero", "zero-float", "int", "float", "huge"])
def test_accepted_lock_timeout_on_a_free_file(tmp_path, op, timeout):
    db = str(tmp_path / "w.duckdb")
    payload = {**op_payload(op, db), "lock_timeout": timeout}
    op(payload)
    assert payload["lock_timeout"] is timeout
    assert payload["data_table"] == ("data_r_C" if op is checkpoint else "t")


def test_checkpoint_keeps_lock_timeout_in_the_state_row(tmp_path):
    db = str(tmp_path / "w.duckdb")
    checkpoint({"run_id": "r", "duckdb_path": db, "lock_timeout": 0.5, "values": [2.0]})
    assert rows(db, "SELECT payload_json FROM pipeline_state") == [
        (json.dumps({"run_id": "r", "duckdb_path": db, "lock_timeout": 0.5}),)]
