"""Random payloads for both ops: wrong types, missing keys, surrogates, bytes,
huge strings, names that look like SQL. Every call returns or raises a Python
exception; a failed op leaves the payload as it was (same keys, same order,
same value objects) and, for the checkpoint, the database as it was."""

import contextlib

import pytest
from hypothesis import given, settings, strategies as st

import _ledgerwell  # noqa: F401  (registers the ops with runbrook)
import runbrook

CHECKPOINT = "duckdb_checkpoint_cpp"
SQL = "duckdb_sql_cpp"

SQL_LOOKING = ["t; DROP TABLE pipeline_state; --", "x' OR '1'='1", 'q"uote', "a b", "{in_table}", "{out_table}",
               "{IN_TABLE}", "pipeline_state", "data_base_C", "select", "1abc", "", "\x00", "é", "数据", "\ud800",
               "-- comment", "/*", "r" * 100_000]
any_text = st.one_of(
    st.text(st.characters(exclude_categories=()), max_size=12),  # surrogates included
    st.sampled_from(SQL_LOOKING))
any_value = st.one_of(
    any_text, st.binary(max_size=8), st.sampled_from([b"\xff\xfe", bytearray(b"data_t"), "v" * 1_000_000]),
    st.integers(), st.floats(), st.booleans(), st.none(),
    st.lists(st.floats(), max_size=4), st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
    st.sampled_from([(1, 2), {1.0}, object()]))


def mostly(valid):
    """Valid most of the time, so that many calls get as far as the database."""
    return st.integers(0, 7).flatmap(lambda i: valid if i else any_value)


values = st.one_of(
    st.lists(st.floats(), max_size=50), st.lists(st.floats(), max_size=50),
    st.lists(st.one_of(st.floats(), st.integers(-(2**60), 2**60), st.booleans()), max_size=5),
    st.integers(0, 5).map(lambda n: (float(i) for i in range(n))), st.lists(st.one_of(st.floats(), any_value), max_size=3),
    any_value)
sample_ids = mostly(st.one_of(st.integers(-(2**63), 2**63 - 1), st.booleans(), st.integers(-(2**64), 2**64)))
names = st.one_of(st.from_regex(r"[a-z_][a-z0-9_]{0,8}", fullmatch=True), st.just("data_base_C"), any_text)
sql_text = st.one_of(any_text, st.sampled_from([
    "CREATE OR REPLACE TABLE {out_table} AS SELECT * FROM {in_table}", "SELECT 1", "SELECT * FROM {in_table}",
    "CREATE TABLE {out_table} AS SELECT 42 AS v", "SELECT * FROM no_such_table", "{in_table}", ";", ""]),
    st.sampled_from(["SELECT 1", "CREATE OR REPLACE TABLE {out_table} AS SELECT 42 AS v"]))
KEYS = ["run_id", "step", "duckdb_path", "values", "sample_id", "sql", "data_table", "out_table"]


def payloads(required, optional):
    """Dicts of known and random keys in random order. The `required` keys
    are there unless one of them is dropped (one payload in four)."""
    others = {k: any_value for k in KEYS if k not in required and k not in optional}
    known = st.fixed_dictionaries(required, optional={**optional, **others})
    extra = st.dictionaries(any_text, any_value, max_size=3)
    drop = st.one_of(st.none(), st.none(), st.none(), st.sampled_from(sorted(required)))
    return st.tuples(known, extra, drop, st.randoms(use_true_random=False)).map(shuffled)


def shuffled(parts):
    known, extra, drop, rng = parts
    items = [(k, v) for k, v in {**extra, **known}.items() if k != drop]
    rng.shuffle(items)
    return dict(items)


checkpoint_payloads = payloads({"run_id": mostly(any_text)},
                               {"step": mostly(any_text), "values": values, "sample_id": sample_ids})
sql_payloads = payloads({"sql": mostly(sql_text), "data_table": mostly(names), "out_table": mostly(names)}, {})


@pytest.fixture(scope="module")
def where(tmp_path_factory):
    """A working folder (for the default "work.duckdb") and database paths,
    good and bad."""
    root = tmp_path_factory.mktemp("hostile-ops")
    (root / "a-file").write_text("not a folder")
    (root / "not-a-db.duckdb").write_bytes(b"\x7fELF not a database" + b"\x01" * 4096)
    (root / "sql").mkdir()
    runbrook.run_op(CHECKPOINT, {"run_id": "base", "values": [1.0, 2.0], "duckdb_path": str(root / "sql" / "ops.duckdb")})
    # A file whose pipeline_state refuses every row: a checkpoint into it gets
    # as far as appending its values and must then leave nothing behind.
    runbrook.run_op(SQL, {"duckdb_path": str(root / "refusing.duckdb"), "data_table": "-", "out_table": "-",
                          "sql": "CREATE TABLE pipeline_state (run_id TEXT CHECK (false), step TEXT, "
                                 "duckdb_path TEXT, data_table TEXT, payload_json TEXT)"})
    runbrook.run_op(CHECKPOINT, {"run_id": "base", "values": [1.0, 2.0], "duckdb_path": str(root / "ops.duckdb")})
    return root


def path_for(kind, root):
    return {"db": str(root / "ops.duckdb"), "missing-folder": str(root / "missing" / "x.duckdb"),
            "under-a-file": str(root / "a-file" / "x.duckdb"), "not-a-db": str(root / "not-a-db.duckdb"),
            "refusing": str(root / "refusing.duckdb"), "memory": ":memory:"}.get(kind)


def contents(path):
    """Every table of the file with its row count and a hash of its rows, or {}
    without a file."""
    try:
        names = [name for (name,) in runbrook.query(path, "SELECT table_name FROM duckdb_tables()")]
    except OSError:  # no file yet
        return {}
    # The names are the op's sanitised ones (or pipeline_state): safe to splice.
    summaries = [f"SELECT '{name}', count(*), sum(hash(t)) FROM {name} AS t" for name in names]
    # Keyed in lower case: DuckDB's names are, so runs that differ in case share a table.
    return {name.lower(): rest for name, *rest in runbrook.query(path, " UNION ALL ".join(summaries))} if names else {}


def run(op, payload, root):
    """The op's result, or the exception it raised."""
    with contextlib.chdir(root):
        try:
            return runbrook.run_op(op, payload)
        except Exception as e:  # noqa: BLE001  (any Python exception is fine; a crash is not)
            return e


def same_items(payload, items):
    return len(payload) == len(items) and all(
        k1 == k2 and v1 is v2 for (k1, v1), (k2, v2) in zip(payload.items(), items))


path_kinds = st.sampled_from(["db", "db", "db", "db", "missing-folder", "under-a-file", "not-a-db", "memory",
                              "random", "absent", "refusing", "refusing", "refusing"])


@settings(max_examples=150)
@given(checkpoint_payloads, path_kinds)
def test_checkpoint_is_all_or_nothing_on_hostile_payloads(where, payload, path_kind):
    if path_kind == "random":
        # Random types, but text stays a file of ours: random text may name
        # any place on the machine.
        odd = str(where / "odd ;'\" name.duckdb")
        kind = type(payload.get("duckdb_path"))
        if kind in (str, bytes, bytearray):
            payload["duckdb_path"] = kind(odd.encode()) if kind is not str else odd
    else:
        payload.pop("duckdb_path", None)
        if path_kind != "absent":
            payload["duckdb_path"] = path_for(path_kind, where)
    db = payload.get("duckdb_path", "work.duckdb")
    db = bytes(db).decode() if isinstance(db, (bytes, bytearray)) else db
    db_file = str(where / db) if isinstance(db, str) and db != ":memory:" else None
    before, files_before = list(payload.items()), contents(db_file) if db_file else {}

    result = run(CHECKPOINT, payload, where)

    if isinstance(result, Exception):
        assert same_items(payload, before)
        assert (contents(db_file) if db_file else {}) == files_before
        return
    assert path_kind != "refusing"
    assert result is payload
    kept = [(k, v) for k, v in before if k not in ("values", "duckdb_path", "data_table")]
    assert [(k, v) for k, v in payload.items() if k not in ("duckdb_path", "data_table")] == kept
    assert all(payload[k] is v for k, v in kept)
    assert isinstance(payload["duckdb_path"], str) and payload["data_table"].startswith("data_")
    if db_file:
        after = contents(db_file)
        table = payload["data_table"].lower()
        assert after["pipeline_state"][0] == files_before.get("pipeline_state", [0])[0] + 1
        assert after[table][0] >= files_before.get(table, [0])[0]
        assert {k: v for k, v in after.items() if k not in ("pipeline_state", table)} == \
            {k: v for k, v in files_before.items() if k not in ("pipeline_state", table)}


@settings(max_examples=150)
@given(sql_payloads, path_kinds)
def test_sql_op_changes_nothing_when_it_fails(where, payload, path_kind):
    # The payload's SQL may do anything to its database: keep it to one
    # file of its own.
    sql_db = where / "sql" / "ops.duckdb"
    if path_kind in ("db", "random", "refusing"):
        payload["duckdb_path"] = str(sql_db)
    elif path_kind == "absent":
        payload.pop("duckdb_path", None)
    else:
        payload["duckdb_path"] = path_for(path_kind, where)
    before = list(payload.items())

    result = run(SQL, payload, where / "sql")

    if isinstance(result, Exception):
        assert same_items(payload, before)
        return
    assert result is payload
    out = payload["out_table"]
    assert payload["data_table"] == (out if isinstance(out, str) else bytes(out).decode())
    assert [k for k, _ in payload.items()] == [k for k, _ in before]
    assert all(payload[k] is v for k, v in before if k != "data_table")
