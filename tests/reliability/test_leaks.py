"""Resident memory and Python's live blocks stay flat over long runs of every
call, good and bad. Each case runs a warm-up (long enough for the
interpreter's free lists and caches and malloc's arenas to settle), then is
measured over more calls; `make soak` runs the same tables 40 times longer."""

import sys
from types import SimpleNamespace

import pytest

import _ledgerwell  # noqa: F401  (registers the ops with runbrook)
import _windowmill as wm
import runbrook
from reliability_support import SANITIZED, rss_bytes

# The figures are the plain build's: under ASan the resident size is its
# quarantine's, and every call repeated here is one that the ops' and
# _windowmill's own tests make under the sanitizers.
pytestmark = pytest.mark.plain_build_only

# Growth allowed between the end of the warm-up and the end of the run. A
# Python object kept per call adds a live block per call; the interpreter's
# own caches move the count by a hundred or so at odd times. A native leak of
# 16 bytes per call passes the RSS bound within 30,000 calls; `make soak` runs
# 40 times as many.
RSS_BOUND = 512 * 1024
# DuckDB's worker threads each get a malloc arena of their own, and one may
# keep a MiB or two for hundreds of calls: the database calls allow 4 MiB
# (a leak of 200 bytes per call over the 22,400 calls of `make soak`).
DB_RSS_BOUND = 4 * 2**20


def block_bound(calls):
    return max(200, calls // 10)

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


# (id, op, payload made from the database paths, exception or None). These
# open a database, 10-30 ms a call, and run round-robin in one measurement.
# The file is checkpointed into before the first call of the round, so the
# tables that the cleanup case empties exist from the start.
DB_CASES = [
    ("checkpoint-memory", CHECKPOINT,
     lambda p: {"run_id": "m", "values": FLOATS, "duckdb_path": ":memory:"}, None),
    ("checkpoint-file", CHECKPOINT,
     lambda p: {"run_id": "f", "values": FLOATS[:4], "sample_id": 3, "duckdb_path": p.db}, None),
    ("checkpoint-folder-is-a-file", CHECKPOINT,
     lambda p: {"run_id": "x", "values": FLOATS, "duckdb_path": p.under_file}, OSError),
    ("checkpoint-not-a-database", CHECKPOINT,
     lambda p: {"run_id": "x", "values": FLOATS, "duckdb_path": p.not_a_db}, OSError),
    ("sql-ok", SQL,
     lambda p: dict(p.sql, sql="CREATE OR REPLACE TABLE {out_table} AS SELECT * FROM {in_table}"), None),
    ("sql-query-fails", SQL, lambda p: dict(p.sql, sql="SELECT * FROM no_such_table"), RuntimeError),
    ("sql-not-a-database", SQL, lambda p: dict(p.sql, duckdb_path=p.not_a_db, sql="SELECT 1"), OSError),
    # DuckDB's memory grows a little with the file it opens: keep the file's
    # size steady, so that what is measured is the calls. The CHECKPOINT folds
    # the log: every open replays it, and a round's worth of commits left in
    # it made the file calls three times as slow by the end (0.75 s a call
    # under ASan).
    ("sql-clears-the-file", SQL,
     lambda p: dict(p.sql, sql="DELETE FROM data_f_C; DELETE FROM pipeline_state WHERE run_id = 'f'; "
                               "CHECKPOINT"), None),
]
# These fail before any database is opened, in microseconds.
CHEAP_CASES = [
    ("checkpoint-no-run_id", CHECKPOINT, lambda p: {"values": FLOATS}, RuntimeError),
    ("checkpoint-run_id-none", CHECKPOINT, lambda p: {"run_id": None}, RuntimeError),
    ("checkpoint-run_id-surrogate", CHECKPOINT, lambda p: {"run_id": "\ud800"}, RuntimeError),
    ("checkpoint-step-int", CHECKPOINT, lambda p: {"run_id": "r", "step": 5}, RuntimeError),
    ("checkpoint-path-not-utf8", CHECKPOINT,
     lambda p: {"run_id": "r", "duckdb_path": b"\xff.duckdb"}, TypeError),  # bytes: not JSON
    ("checkpoint-values-str", CHECKPOINT, lambda p: {"run_id": "r", "values": "1,2"}, RuntimeError),
    ("checkpoint-values-bad-element", CHECKPOINT,
     lambda p: {"run_id": "r", "values": FLOATS + ["x"]}, RuntimeError),
    ("checkpoint-values-float-raises", CHECKPOINT,
     lambda p: {"run_id": "r", "values": [BadFloat()]}, RuntimeError),
    ("checkpoint-values-generator-raises", CHECKPOINT,
     lambda p: {"run_id": "r", "values": raising_generator()}, RuntimeError),
    ("checkpoint-sample_id-float", CHECKPOINT, lambda p: {"run_id": "r", "sample_id": 3.0}, RuntimeError),
    ("checkpoint-sample_id-huge", CHECKPOINT, lambda p: {"run_id": "r", "sample_id": 2**70}, RuntimeError),
    ("checkpoint-not-json", CHECKPOINT,
     lambda p: {"run_id": "r", "values": FLOATS, "extra": {1.0}}, TypeError),
    ("sql-missing-keys", SQL, lambda p: {"duckdb_path": p.db}, RuntimeError),
    ("sql-sql-not-text", SQL, lambda p: dict(p.sql, sql=["SELECT 1"]), RuntimeError),
    ("sql-out_table-not-utf8", SQL, lambda p: dict(p.sql, sql="SELECT 1", out_table=b"\xff"), UnicodeDecodeError),
    ("unknown-op", "no_such_op", lambda p: {}, KeyError),
    ("payload-not-a-dict", CHECKPOINT, lambda p: [], TypeError),
]


@pytest.fixture
def db_paths(tmp_path):
    """A database holding one checkpoint, a file that is no database, and a
    path whose folder is that file."""
    db = str(tmp_path / "leak.duckdb")
    not_a_db = tmp_path / "not-a-db.duckdb"
    not_a_db.write_bytes(b"plain text, not a database\n" * 100)
    for run_id in ("base", "f"):
        runbrook.run_op(CHECKPOINT, {"run_id": run_id, "values": [1.0], "duckdb_path": db})
    sql = {"duckdb_path": db, "data_table": "data_base_C", "out_table": "derived"}
    return SimpleNamespace(db=db, not_a_db=str(not_a_db), under_file=str(not_a_db / "x.duckdb"), sql=sql)


def measure(call, calls, warmup):
    """(RSS, live blocks) before and after `calls` calls that follow `warmup`.
    RSS is read at nine points; DuckDB's worker threads make it step up by a
    MiB or two now and then and back again, so each end takes the lower of
    its two readings, which a steady leak still raises."""
    for i in range(warmup):
        call(i)
    marks, blocks = [rss_bytes()], sys.getallocatedblocks()
    step = max(calls // 8, 1)
    for i in range(calls):
        call(i)
        if (i + 1) % step == 0:
            marks.append(rss_bytes())
    return min(marks[:2]), min(marks[-2:]), blocks, sys.getallocatedblocks()


def check_flat(figures, calls, before, after, blocks_before, blocks_after, rss_bound=RSS_BOUND):
    figures(f"{calls} calls, RSS {before / 2**20:.1f} -> {after / 2**20:.1f} MiB, "
            f"live blocks {blocks_before} -> {blocks_after}")
    assert blocks_after - blocks_before <= block_bound(calls)
    if not SANITIZED:  # ASan's quarantine holds freed memory on purpose
        assert after - before <= rss_bound


SCALES = [pytest.param(1, id="quick"), pytest.param(40, id="soak", marks=pytest.mark.soak)]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("call", [c for _, c in WINDOWMILL_CASES],
                         ids=[name for name, _ in WINDOWMILL_CASES])
def test_windowmill_calls_leave_memory_flat(call, scale, figures):
    calls = 30_000 * scale
    check_flat(figures, calls, *measure(call, calls, warmup=5_000))


def op_call(op, payload, exc, paths):
    if exc is None:
        assert runbrook.run_op(op, payload(paths))["data_table"]
    else:
        expect(exc, runbrook.run_op, op, payload(paths))


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize(("op", "payload", "exc"), [c[1:] for c in CHEAP_CASES], ids=[c[0] for c in CHEAP_CASES])
def test_failing_op_calls_leave_memory_flat(op, payload, exc, scale, db_paths, figures):
    calls = 20_000 * scale
    check_flat(figures, calls, *measure(lambda i: op_call(op, payload, exc, db_paths), calls, warmup=20_000))


@pytest.mark.parametrize("scale", SCALES)
def test_database_op_calls_leave_memory_flat(scale, db_paths, figures):
    def call(i):
        op_call(*DB_CASES[i % len(DB_CASES)][1:], db_paths)

    calls = 70 * len(DB_CASES) * scale
    check_flat(figures, calls, *measure(call, calls, warmup=35 * len(DB_CASES)), rss_bound=DB_RSS_BOUND)
