"""duckdb_checkpoint_cpp through the stand-in host: rows and state row as read
back from the file, the payload it hands on, and all-or-nothing failures."""

import json
import os

import pytest

from ledger_support import cast_error, checkpoint, rows, sql, tables

PREFIX_VALUES = "duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: "


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "w.duckdb")


def data_rows(db, table):
    return rows(db, f"SELECT idx, value, sample_id FROM {table} ORDER BY rowid")


def state_rows(db):
    return rows(db, "SELECT run_id, step, duckdb_path, data_table, payload_json "
                    "FROM pipeline_state ORDER BY rowid")


def test_run_id_alone_uses_every_default(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    payload = {"run_id": "r1"}
    assert checkpoint(payload) is payload
    assert payload == {"run_id": "r1", "duckdb_path": "work.duckdb", "data_table": "data_r1_C"}
    assert data_rows("work.duckdb", "data_r1_C") == []
    assert state_rows("work.duckdb") == [
        ("r1", "C", "work.duckdb", "data_r1_C", '{"run_id": "r1"}')]


def _raising_generator():
    yield 1.0
    raise ValueError("sensor went away")


@pytest.mark.parametrize(
    ("make_values", "sample_id", "expected"),
    [
        pytest.param(lambda: [1.5, 2, True], 7, [(0, 1.5, 7), (1, 2.0, 7), (2, 1.0, 7)],
                     id="mixed-list"),
        pytest.param(lambda: [0.25, -1e300, float("inf")], None,
                     [(0, 0.25, 0), (1, -1e300, 0), (2, float("inf"), 0)], id="floats"),
        pytest.param(lambda: (3.0, 4), True, [(0, 3.0, 1), (1, 4.0, 1)], id="tuple-bool-id"),
        pytest.param(lambda: range(3), -2, [(0, 0.0, -2), (1, 1.0, -2), (2, 2.0, -2)],
                     id="range"),
        pytest.param(lambda: (v / 2 for v in range(2)), 2**63 - 1,
                     [(0, 0.0, 2**63 - 1), (1, 0.5, 2**63 - 1)], id="generator"),
        pytest.param(lambda: None, None, [], id="none"),
        pytest.param(lambda: [], None, [], id="empty"),
    ],
)
def test_values_become_rows(db, make_values, sample_id, expected):
    payload = {"run_id": "r", "duckdb_path": db, "values": make_values()}
    if sample_id is not None:
        payload["sample_id"] = sample_id
    checkpoint(payload)
    assert data_rows(db, "data_r_C") == expected
    assert "values" not in payload


def test_many_values_keep_order_across_vectors(db):
    values = [i * 0.5 - 1000.0 for i in range(5000)]
    checkpoint({"run_id": "big", "duckdb_path": db, "values": values, "sample_id": 3})
    assert data_rows(db, "data_big_C") == [(i, v, 3) for i, v in enumerate(values)]


@pytest.mark.parametrize(
    ("run_id", "step", "table"),
    [
        ("exp 1/a", "stage-2", "data_exp_1_a_stage_2"),
        ("", None, "data_table_C"),
        ("é", "C", "data____C"),  # two bytes, two underscores
        ("___", "Run42", "data_____Run42"),
    ],
)
def test_table_name_is_sanitised_but_state_row_keeps_the_text(db, run_id, step, table):
    payload = {"run_id": run_id, "duckdb_path": db}
    if step is not None:
        payload["step"] = step
    expected_json = json.dumps(payload)
    checkpoint(payload)
    assert payload["data_table"] == table
    assert tables(db) == sorted([table, "pipeline_state"])
    assert state_rows(db) == [(run_id, step or "C", db, table, expected_json)]


@pytest.mark.parametrize(("first", "second"), [("a-b", "a.b"), ("R1", "r1")])
def test_runs_that_sanitise_alike_share_a_table(db, first, second):
    checkpoint({"run_id": first, "duckdb_path": db, "values": [1.0]})
    checkpoint({"run_id": second, "duckdb_path": db, "values": [2.0]})
    assert len(tables(db)) == 2
    assert data_rows(db, f"data_{first.replace('-', '_')}_C") == [(0, 1.0, 0), (0, 2.0, 0)]


def test_second_checkpoint_appends_and_records_what_the_first_handed_on(db):
    payload = {"run_id": "r", "step": "s", "duckdb_path": db, "values": [1.0, 2.0],
               "note": {"k": [1, None]}}
    checkpoint(payload)
    payload["values"] = [3.0]
    checkpoint(payload)
    assert data_rows(db, "data_r_s") == [(0, 1.0, 0), (1, 2.0, 0), (0, 3.0, 0)]
    first, second = (row[4] for row in state_rows(db))
    assert first == json.dumps({"run_id": "r", "step": "s", "duckdb_path": db,
                                "note": {"k": [1, None]}})
    assert second == json.dumps({"run_id": "r", "step": "s", "duckdb_path": db,
                                 "note": {"k": [1, None]}, "data_table": "data_r_s"})
    assert list(payload) == ["run_id", "step", "duckdb_path", "note", "data_table"]


FAILURES = [
    ({}, RuntimeError, "duckdb_checkpoint_cpp requires payload['run_id']"),
    ({"run_id": 5}, RuntimeError, cast_error(int)),
    ({"run_id": "\ud800"}, RuntimeError, cast_error(str)),
    ({"run_id": "r", "step": None}, RuntimeError, cast_error(type(None))),
    ({"run_id": "r", "duckdb_path": 1.5}, RuntimeError, cast_error(float)),
    ({"run_id": "r", "values": "1.0"}, RuntimeError, PREFIX_VALUES + cast_error(str)),
    ({"run_id": "r", "values": [1.0, "2"]}, RuntimeError, PREFIX_VALUES + cast_error(list)),
    ({"run_id": "r", "values": 3.0}, RuntimeError, PREFIX_VALUES + cast_error(float)),
    ({"run_id": "r", "sample_id": 3.0}, RuntimeError, cast_error(float)),
    ({"run_id": "r", "sample_id": 2**63}, RuntimeError, cast_error(int)),
    ({"run_id": "r", "sample_id": None}, RuntimeError, cast_error(type(None))),
    # JSON is made before the database is touched, from a copy of the payload.
    ({"run_id": "r", "values": [1.0], "blob": b"x"}, TypeError,
     "Object of type bytes is not JSON serializable"),
    ({"run_id": "r", "values": [1.0], "tags": {"a"}}, TypeError,
     "Object of type set is not JSON serializable"),
    ({"run_id": "r", "values": [1.0], "duckdb_path": "as bytes"}, TypeError,
     "Object of type bytes is not JSON serializable"),
]


@pytest.mark.parametrize(("payload", "error", "message"), FAILURES,
                         ids=[message[:40] for _, _, message in FAILURES])
def test_rejected_payload_leaves_payload_and_database_untouched(db, payload, error, message):
    if payload.get("duckdb_path") == "as bytes":
        payload["duckdb_path"] = os.fsencode(db)
    payload.setdefault("duckdb_path", db)
    before = list(payload.items())
    with pytest.raises(error) as raised:
        checkpoint(payload)
    assert str(raised.value) == message
    assert list(payload.items()) == before
    assert tables(db) == []


def snapshot(db):
    return {table: rows(db, f"SELECT * FROM {table} ORDER BY ALL") for table in tables(db)}


def prepare(db, statement):
    sql({"duckdb_path": db, "data_table": "-", "out_table": "-", "sql": statement})


STATE_COLUMNS = "step TEXT, duckdb_path TEXT, data_table TEXT, payload_json TEXT"


@pytest.mark.parametrize(
    ("existing", "extra", "message_start"),
    [
        pytest.param(f"CREATE TABLE pipeline_state (run_id TEXT CHECK (run_id <> 'r'), "
                     f"{STATE_COLUMNS})", {},
                     "duckdb_checkpoint_cpp failed: Constraint Error: ", id="insert-rejected"),
        pytest.param("CREATE TABLE pipeline_state (run_id TEXT)", {},
                     "duckdb_checkpoint_cpp failed: Binder Error: ", id="state-table-too-narrow"),
        pytest.param("CREATE TABLE data_r_C (idx BIGINT, value DOUBLE, sample_id TINYINT); "
                     "INSERT INTO data_r_C VALUES (9, 9.5, 9)", {"sample_id": 300},
                     "Invalid Input Error: Type INT64 with value 300 can't be cast ",
                     id="value-out-of-column-range"),
        pytest.param("CREATE VIEW data_r_C AS SELECT 1 AS idx", {},
                     "Catalog Error: data_r_C is not an table", id="data-table-is-a-view"),
    ],
)
def test_failure_inside_the_database_raises_and_keeps_nothing(db, existing, extra, message_start):
    prepare(db, existing)
    before_db = snapshot(db)
    payload = {"run_id": "r", "duckdb_path": db, "values": [1.0, 2.0], **extra}
    before = list(payload.items())
    with pytest.raises(RuntimeError) as raised:
        checkpoint(payload)
    assert str(raised.value).startswith(message_start)
    assert list(payload.items()) == before
    assert snapshot(db) == before_db


def test_unopenable_file_fails_before_anything(tmp_path):
    payload = {"run_id": "r", "duckdb_path": str(tmp_path / "missing" / "w.duckdb"),
               "values": [1.0]}
    before = list(payload.items())
    with pytest.raises(OSError, match=r"^IO Error: Cannot open file .*: No such file or directory$"):
        checkpoint(payload)
    assert list(payload.items()) == before


def test_table_made_earlier_with_other_column_types_takes_the_rows(db):
    prepare(db, "CREATE TABLE data_r_C (idx INTEGER, value FLOAT, sample_id TINYINT)")
    checkpoint({"run_id": "r", "duckdb_path": db, "values": [0.5, 2.25], "sample_id": 4})
    assert data_rows(db, "data_r_C") == [(0, 0.5, 4), (1, 2.25, 4)]


def test_values_removed_while_they_are_converted_are_stored_once(db):
    payload = {"run_id": "g", "duckdb_path": db}
    payload["values"] = (payload.pop("values") and 1.0 for _ in [0])
    checkpoint(payload)
    assert data_rows(db, "data_g_C") == [(0, 1.0, 0)]
    assert state_rows(db) == [("g", "C", db, "data_g_C", json.dumps({"run_id": "g", "duckdb_path": db}))]
    assert payload == {"run_id": "g", "duckdb_path": db, "data_table": "data_g_C"}


class RefusingDict(dict):
    """A payload that takes the checkpoint but refuses the op's later update."""

    def __init__(self, refuse, **items):
        super().__init__(**items)
        self.refuse = refuse

    def pop(self, *args):
        if self.refuse == "pop":
            raise LookupError("pop refused")
        return super().pop(*args)

    def __setitem__(self, key, value):
        if self.refuse == "setitem":
            raise LookupError("setitem refused")
        super().__setitem__(key, value)


@pytest.mark.parametrize("refuse", ["pop", "setitem"])
def test_failure_after_the_commit_says_the_checkpoint_is_stored(db, refuse):
    payload = RefusingDict(refuse, run_id="r", duckdb_path=db, values=[1.0, 2.0])
    with pytest.raises(RuntimeError) as raised:
        checkpoint(payload)
    assert str(raised.value) == (f'duckdb_checkpoint_cpp: the checkpoint was committed (table data_r_C in "{db}") '
                                 "but updating the payload failed")
    assert isinstance(raised.value.__cause__, LookupError)
    assert str(raised.value.__cause__) == f"{refuse} refused"
    assert data_rows(db, "data_r_C") == [(0, 1.0, 0), (1, 2.0, 0)]
    assert [row[:4] for row in state_rows(db)] == [("r", "C", db, "data_r_C")]
