"""duckdb_sql_cpp through the stand-in host: placeholder filling as the
database sees it, the payload hand-on, and the order and text of failures."""

import pytest

from ledger_support import cast_error, rows, sql, tables


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "w.duckdb")
    sql({"duckdb_path": path, "data_table": "-", "out_table": "-",
         "sql": "CREATE TABLE t1 AS SELECT i, v::DOUBLE AS v "
                "FROM (VALUES (1, -1.0), (2, 0.5), (3, 2.0)) s(i, v)"})
    return path


def test_derives_output_table_and_moves_payload_on(db):
    payload = {"duckdb_path": db, "data_table": "t1", "out_table": "t2", "run_id": "r",
               "sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table} WHERE v > 0"}
    before = dict(payload)
    assert sql(payload) is payload
    assert payload == {**before, "data_table": "t2"}
    assert rows(db, "SELECT i, v FROM t2 ORDER BY i") == [(2, 0.5), (3, 2.0)]


# The filled template is stored as a string literal, so the test reads back
# exactly the text the op handed to the database.
@pytest.mark.parametrize(
    ("template", "data_table", "out_table", "statement"),
    [
        pytest.param("{in_table}+{in_table}", "t1", "o", "t1+t1", id="every-occurrence"),
        pytest.param("{IN_TABLE} { in_table } {other} {in_table}", "t1", "o",
                     "{IN_TABLE} { in_table } {other} t1", id="only-exact-placeholders"),
        pytest.param("{in_table}", "a{in_table}b", "o", "a{in_table}b", id="in-value-not-rescanned"),
        pytest.param("FROM {in_table}", "x{out_table}", "y", "FROM xy",
                     id="out-pass-fills-in-value"),
        pytest.param("{out_table}", "t1", "z{in_table}", "z{in_table}",
                     id="in-pass-never-sees-out-value"),
        pytest.param("[{in_table}][{in_table}]", "", "o", "[][]", id="empty-value-deletes"),
        pytest.param("no placeholders", "t1", "o", "no placeholders", id="unchanged"),
        pytest.param("{in_table}{out_table}", "{out_table}", "{in_table}", "{in_table}{in_table}",
                     id="values-holding-placeholders"),
    ],
)
def test_placeholders_are_filled_byte_for_byte(db, template, data_table, out_table, statement):
    payload = {"duckdb_path": db, "data_table": data_table, "out_table": out_table,
               "sql": f"CREATE TABLE seen AS SELECT '{template}' AS s"}
    sql(payload)
    assert rows(db, "SELECT s FROM seen") == [(statement,)]
    assert payload["data_table"] == out_table


def test_table_names_are_inserted_unquoted(db):
    sql({"duckdb_path": db, "data_table": "t1", "out_table": "x (a INT); CREATE TABLE y",
         "sql": "CREATE TABLE {out_table} (b INT)"})
    assert tables(db) == ["t1", "x", "y"]


@pytest.mark.parametrize(
    ("template", "out_table"),
    [("SELECT 1", "never_made"), ("CREATE TABLE t3 AS SELECT * FROM t1", "t1")],
    ids=["output-table-not-looked-for", "same-table-in-and-out"],
)
def test_success_always_sets_data_table_to_out_table(db, template, out_table):
    payload = {"duckdb_path": db, "data_table": "t1", "out_table": out_table, "sql": template}
    sql(payload)
    assert payload["data_table"] == out_table


def test_bytes_values_are_taken_as_given(db):
    payload = {"duckdb_path": db.encode(), "data_table": bytearray(b"t1"), "out_table": b"t4",
               "sql": b"CREATE TABLE {out_table} AS SELECT * FROM {in_table}"}
    sql(payload)
    assert payload["data_table"] == "t4"
    assert rows(db, "SELECT count(*) FROM t4") == [(3,)]


FULL = {"data_table": "t1", "out_table": "t2", "sql": "CREATE TABLE {out_table} (x INT)"}

# (entries changed from FULL, keys removed, message): presence tests all come
# before any conversion, conversions go in the order the keys are read.
FAILURES = [
    ({}, ["duckdb_path"], "duckdb_sql_cpp requires payload['duckdb_path']"),
    ({}, ["out_table", "duckdb_path"], "duckdb_sql_cpp requires payload['duckdb_path']"),
    ({}, ["data_table"], "duckdb_sql_cpp requires payload['data_table']"),
    ({"duckdb_path": 5}, ["sql"], "duckdb_sql_cpp requires payload['sql']"),
    ({}, ["out_table"], "duckdb_sql_cpp requires payload['out_table']"),
    ({"data_table": 5, "out_table": None}, [], cast_error(int)),
    ({"sql": None}, [], cast_error(type(None))),
    ({"out_table": "\ud800"}, [], cast_error(str)),
]


@pytest.mark.parametrize(("changes", "removed", "message"), FAILURES,
                         ids=[f"{m.split()[-1]}-without-{'-'.join(r)}" if r else f"cast-{c}"
                              for c, r, m in FAILURES])
def test_rejected_payload_is_left_as_it_was(db, changes, removed, message):
    payload = {"duckdb_path": db, **FULL, **changes}
    for key in removed:
        del payload[key]
    before = list(payload.items())
    with pytest.raises(RuntimeError) as raised:
        sql(payload)
    assert str(raised.value) == message
    assert list(payload.items()) == before
    assert tables(db) == ["t1"]


def test_failed_statement_raises_and_keeps_data_table(db):
    payload = {"duckdb_path": db, "data_table": "t1", "out_table": "t2",
               "sql": "CREATE TABLE {out_table} AS SELECT * FROM missing"}
    before = list(payload.items())
    with pytest.raises(RuntimeError, match="^duckdb_sql_cpp failed: Catalog Error: .*missing"):
        sql(payload)
    assert list(payload.items()) == before


def test_out_table_that_is_not_utf8_fails_before_the_statement_runs(db):
    payload = {"duckdb_path": db, "data_table": "t1", "out_table": b"\xff",
               "sql": "CREATE TABLE made AS SELECT * FROM {in_table}"}
    before = list(payload.items())
    with pytest.raises(UnicodeDecodeError):
        sql(payload)
    assert list(payload.items()) == before
    assert tables(db) == ["t1"]
