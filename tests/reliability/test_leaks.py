"""Resident memory and Python's live blocks stay flat over long runs of every
call, good and bad. Each case runs a warm-up, then is measured over `calls`
more calls; `make soak` runs the same table at million scale."""

import gc
import sys
from types import SimpleNamespace

import pytest

import _ledgerwell  # noqa: F401  (registers the ops with runbrook)
import _windowmill as wm
import runbrook
from reliability_support import SANITIZED, rss_bytes

# Growth allowed between the end of the warm-up and the end of the run. A leak
# of one float per call shows as ~24 B/call in live blocks and in RSS; native
# leaks of one pointer per call exceed the RSS bound at 100k calls.
RSS_BOUND = 512 * 1024
BLOCK_BOUND = 50

FLOATS = [float(i) * 0.5 for i in range(64)]


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float today")


def raising_generator():
    yield 1.0
    raise KeyError("halfway")


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn} did not raise {exc.__name__}")


def fifo_churn(i):
    fifo_id = f"leak-churn-{i % 1000}"
    wm.fifo_window_buffer([1.0, 2.0], 4, fifo_id)
    wm.reset_fifo(fifo_id)


# (id, call of the index i): every function, with every kind of bad argument.
WINDOWMILL_CASES = [
    ("vector_sum-list", lambda i: wm.vector_sum(FLOATS)),
    ("vector_sum-generator", lambda i: wm.vector_sum(x for x in FLOATS)),
    ("vector_sum-set", lambda i: wm.vector_sum({1.0, 2.0, 3.0})),
    ("vector_sum-str-element", lambda i: expect(TypeError, wm.vector_sum, [1.0, "x"])),
    ("vector_sum-float-raises", lambda i: expect(TypeError, wm.vector_sum, [1.0, BadFloat()])),
    ("vector_sum-generator-raises", lambda i: expect(KeyError, wm.vector_sum, raising_generator())),
    ("vector_sum-huge-int", lambda i: expect(TypeError, wm.vector_sum, [10**400])),
    ("vector_sum-keyword", lambda i: expect(TypeError, wm.vector_sum, arg0=FLOATS)),
    ("fifo-update", lambda i: wm.fifo_window_buffer(FLOATS[:8], 32, "leak")),
    ("fifo-unbounded-then-reset", lambda i: wm.fifo_window_buffer(FLOATS, 0, "leak-0")
     if i % 10 else wm.reset_fifo("leak-0")),
    ("fifo-new-ids", fifo_churn),
    ("fifo-float-size", lambda i: expect(TypeError, wm.fifo_window_buffer, FLOATS, 2.0, "leak")),
    ("fifo-negative-size", lambda i: expect(TypeError, wm.fifo_window_buffer, FLOATS, -1, "leak")),
    ("fifo-surrogate-id", lambda i: expect(TypeError, wm.fifo_window_buffer, FLOATS, 4, "\ud800")),
    ("fifo-bad-samples", lambda i: expect(TypeError, wm.fifo_window_buffer, [None], 4, "leak")),
    ("reset_fifo", lambda i: wm.reset_fifo("never-used")),
    ("reset_fifo-bad-id", lambda i: expect(TypeError, wm.reset_fifo, None)),
    ("reset_all_fifos", lambda i: wm.reset_all_fifos()),
    ("average-arithmetic", lambda i: wm.average(FLOATS)),
    ("average-weighted", lambda i: wm.average(FLOATS, "weighted", FLOATS)),
    ("average-harmonic", lambda i: wm.average(FLOATS, "harmonic")),
    ("average-geometric", lambda i: wm.average(FLOATS[1:], "geometric")),
    ("average-geometric-refused", lambda i: expect(ValueError, wm.average, FLOATS, "geometric")),
    ("average-bad-weights", lambda i: expect(TypeError, wm.average, FLOATS, "weighted", "w")),
    ("average-bad-method", lambda i: expect(TypeError, wm.average, FLOATS, None)),
    ("AverageResult-result-fields", lambda i: wm.average(FLOATS).mean + wm.average(FLOATS).standard_error),
    ("AverageResult-construct", lambda i: expect(TypeError, wm.AverageResult)),
    ("AverageResult-assign", lambda i: expect(AttributeError, setattr, wm.average(FLOATS), "mean", 1.0)),
]

CHECKPOINT = "duckdb_checkpoint_cpp"
SQL = "duckdb_sql_cpp"


# (id, cost, op, payload made from the database paths, exception or None).
# "db" cases open a database; the others fail before that and are cheap.
OP_CASES = [
    ("checkpoint-memory", "db", CHECKPOINT,
     lambda p: {"run_id": "m", "values": FLOATS, "duckdb_path": ":memory:"}, None),
    ("checkpoint-file", "db", CHECKPOINT,
     lambda p: {"run_id": "f", "values": FLOATS[:4], "sample_id": 3, "duckdb_path": p.db}, None),
    ("checkpoint-dir-is-a-file", "db", CHECKPOINT,
     lambda p: {"run_id": "x", "values": FLOATS, "duckdb_path": p.under_file}, Exception),
    ("checkpoint-not-a-database", "db", CHECKPOINT,
     lambda p: {"run_id": "x", "values": FLOATS, "duckdb_path": p.not_a_db}, Exception),
    ("sql-ok", "db", SQL,
     lambda p: dict(p.sql, sql="CREATE OR REPLACE TABLE {out_table} AS SELECT * FROM {in_table}"), None),
    ("sql-query-fails", "db", SQL, lambda p: dict(p.sql, sql="SELECT * FROM no_such_table"), Exception),
    ("sql-not-a-database", "db", SQL,
     lambda p: dict(p.sql, duckdb_path=p.not_a_db, sql="SELECT 1"), Exception),
    ("checkpoint-no-run_id", "cheap", CHECKPOINT, lambda p: {"values": FLOATS}, Exception),
    ("checkpoint-run_id-none", "cheap", CHECKPOINT, lambda p: {"run_id": None}, Exception),
    ("checkpoint-run_id-surrogate", "cheap", CHECKPOINT, lambda p: {"run_id": "\ud800"}, Exception),
    ("checkpoint-step-int", "cheap", CHECKPOINT, lambda p: {"run_id": "r", "step": 5}, Exception),
    ("checkpoint-path-not-utf8", "cheap", CHECKPOINT,
     lambda p: {"run_id": "r", "duckdb_path": b"\xff.duckdb"}, Exception),
    ("checkpoint-values-str", "cheap", CHECKPOINT, lambda p: {"run_id": "r", "values": "1,2"}, Exception),
    ("checkpoint-values-bad-element", "cheap", CHECKPOINT,
     lambda p: {"run_id": "r", "values": FLOATS + ["x"]}, Exception),
    ("checkpoint-values-float-raises", "cheap", CHECKPOINT,
     lambda p: {"run_id": "r", "values": [BadFloat()]}, Exception),
    ("checkpoint-values-generator-raises", "cheap", CHECKPOINT,
     lambda p: {"run_id": "r", "values": raising_generator()}, Exception),
    ("checkpoint-sample_id-float", "cheap", CHECKPOINT, lambda p: {"run_id": "r", "sample_id": 3.0}, Exception),
    ("checkpoint-sample_id-huge", "cheap", CHECKPOINT, lambda p: {"run_id": "r", "sample_id": 2**70}, Exception),
    ("checkpoint-not-json", "cheap", CHECKPOINT,
     lambda p: {"run_id": "r", "values": FLOATS, "extra": b"bytes"}, Exception),
    ("sql-missing-keys", "cheap", SQL, lambda p: {"duckdb_path": p.db}, Exception),
    ("sql-sql-not-text", "cheap", SQL, lambda p: dict(p.sql, sql=["SELECT 1"]), Exception),
    ("unknown-op", "cheap", "no_such_op", lambda p: {}, KeyError),
    ("payload-not-a-dict", "cheap", CHECKPOINT, lambda p: [], TypeError),
]


@pytest.fixture
def db_paths(tmp_path):
    """A database holding one checkpoint, a file that is no database, and a
    path whose folder is that file."""
    db = str(tmp_path / "leak.duckdb")
    not_a_db = tmp_path / "not-a-db.duckdb"
    not_a_db.write_bytes(b"plain text, not a database\n" * 100)
    runbrook.run_op(CHECKPOINT, {"run_id": "base", "values": [1.0], "duckdb_path": db})
    sql = {"duckdb_path": db, "data_table": "data_base_C", "out_table": "derived"}
    return SimpleNamespace(db=db, not_a_db=str(not_a_db), under_file=str(not_a_db / "x.duckdb"), sql=sql)


def measure(call, calls):
    """(RSS growth, live-block growth) over `calls` calls after a warm-up."""
    for i in range(max(calls // 5, 20)):
        call(i)
    gc.collect()
    rss, blocks = rss_bytes(), sys.getallocatedblocks()
    for i in range(calls):
        call(i)
    gc.collect()
    return rss, rss_bytes(), blocks, sys.getallocatedblocks()


def check_flat(figures, calls, before, after, blocks_before, blocks_after):
    figures(f"{calls} calls, RSS {before / 2**20:.1f} -> {after / 2**20:.1f} MiB, "
            f"live blocks {blocks_before} -> {blocks_after}")
    assert blocks_after - blocks_before <= BLOCK_BOUND
    if not SANITIZED:  # ASan's quarantine holds freed memory on purpose
        assert after - before <= RSS_BOUND


SCALES = [pytest.param(1, id="quick"), pytest.param(40, id="soak", marks=pytest.mark.soak)]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("call", [c for _, c in WINDOWMILL_CASES],
                         ids=[name for name, _ in WINDOWMILL_CASES])
def test_windowmill_calls_leave_memory_flat(call, scale, figures):
    calls = 50_000 * scale
    try:
        check_flat(figures, calls, *measure(call, calls))
    finally:
        wm.reset_all_fifos()


OP_CALLS = {"cheap": 20_000, "db": 100}


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize(("cost", "op", "payload", "exc"), [c[1:] for c in OP_CASES],
                         ids=[c[0] for c in OP_CASES])
def test_op_calls_leave_memory_flat(cost, op, payload, exc, scale, db_paths, figures):
    def call(i):
        if exc is None:
            runbrook.run_op(op, payload(db_paths))
        else:
            expect(exc, runbrook.run_op, op, payload(db_paths))

    calls = OP_CALLS[cost] * scale
    check_flat(figures, calls, *measure(call, calls))
