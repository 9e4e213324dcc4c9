"""What a checkpoint costs as the store fills with runs: a file and a lake
that already hold 0, 100, 1,000 and 10,000 run tables, each call adding one
more table of 20,000 values.

The stores are built once per run by DuckDB's Python package, all run tables
in one transaction, then folded (a fast path: building 10,000 tables through
the op would take most of an hour). Their run tables hold 1,000 values each
rather than 20,000: what a call pays for the history is per table (catalog
entries, statistics, row-group pointers, all one row group either way), and
the smaller tables keep the 10,000-table file at a few hundred MB. A file
store is made in the storage format the op makes new files in. A lake's run
tables are empty (a data file each would make building 10,000 of them take
most of an hour): what grows a lake's call is its schema, which DuckLake reads
and rewrites per table.

Contenders, timed one call per sample in the harness's interleaved rounds,
each on its own copy of the store:

- file: the checkpoint op; DuckDB Python per call (connect, one transaction
  that creates the table, inserts the rows from numpy and the pipeline_state
  row, close, which checkpoints); DuckDB Python keeping one connection (the
  floor: no open, no close);
- lake (PostgreSQL catalog, one lake per contender): the op, its lake kept
  attached; DuckDB Python with the lake attached once, by hand.

Medians hide the calls that fold the file's log, so the op's mean is taken as
well, over a run of calls in a process of its own (bench/history_calls.py),
and so is the mean of a build of another revision when --history-before names
one (its store built in DuckDB's default format, as that build made files).
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from itertools import count
from pathlib import Path

import duckdb
import numpy as np

import _ledgerwell  # noqa: F401  registers the ops with runbrook
import runbrook
from case_duckdb import CREATE_STATE, INSERT_STATE
from case_lake import PythonLake, _lake_of_own
from harness import Comparison, Contender, Settings, compare, samples

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))
from lake_catalog import Catalog, running_catalog, start_catalog, stop_catalog  # noqa: E402

CALL_SIZE = 20_000
HISTORY_ROWS = 1_000
STORAGE_VERSION = "v1.4.0"  # the op's format for new files
CREATE_RUN = "CREATE TABLE {} (idx BIGINT, value DOUBLE, sample_id BIGINT)"
OURS_FILE, PER_CALL, KEPT = "checkpoint op (file)", "duckdb-py per call", "duckdb-py kept connection"
OURS_LAKE, BY_HAND = "checkpoint op (lake kept attached)", "duckdb-py (lake attached once)"


def build_history(con, tables: int, path: str, rows: int = HISTORY_ROWS, per_commit: int | None = None) -> None:
    """`tables` run tables of `rows` rows and their pipeline_state rows on
    `con`'s default database, `per_commit` tables to a transaction (all in one
    when None)."""
    con.execute(CREATE_STATE)
    step = per_commit or max(tables, 1)
    for start in range(0, tables, step):
        con.execute("BEGIN")
        for i in range(start, min(start + step, tables)):
            table = f"data_h{i}_C"
            con.execute(f"CREATE TABLE {table} AS SELECT range AS idx, 0.5 + (range % 1000) / 1000 AS value, "
                        f"{i} AS sample_id FROM range({rows})")
            con.execute(INSERT_STATE, [f"h{i}", "C", path, table, json.dumps({"run_id": f"h{i}", "sample_id": i})])
        con.execute("COMMIT")


def build_file(path: Path, tables: int, storage_version: str | None) -> None:
    con = duckdb.connect()
    version = f" (STORAGE_VERSION '{storage_version}')" if storage_version else ""
    con.execute(f"ATTACH '{path}' AS store{version}")
    con.execute("USE store")
    build_history(con, tables, str(path))
    con.execute("CHECKPOINT")
    con.close()


def build_lake(path: str, data_path: str, tables: int) -> None:
    lake = PythonLake(path, data_path)
    try:
        # DuckLake's commit rewrites its whole query text once per value it
        # fills in: 10,000 new tables in one commit had not finished after 20 minutes.
        build_history(lake.con, tables, path, rows=0, per_commit=500)
    finally:
        lake.close()


def _copy(store: Path, to: Path) -> str:
    shutil.copyfile(store, to)
    return str(to)


class Runs:
    """A new run id per call, so that every call adds a table."""

    def __init__(self, prefix: str):
        self.ids = (f"{prefix}{i}" for i in count())

    def __call__(self) -> str:
        return next(self.ids)


def _insert_rows(con, table: str, values: np.ndarray) -> None:
    frame = {"idx": np.arange(len(values), dtype=np.int64), "value": values,  # noqa: F841
             "sample_id": np.full(len(values), 7, dtype=np.int64)}
    con.execute(f"INSERT INTO {table} SELECT * FROM frame")  # DuckDB finds `frame` by name in this scope


def python_checkpoint(con, path: str, run_id: str, values: list[float]) -> None:
    """The op's work by hand on an open connection: one transaction."""
    table = f"data_{run_id}_C"
    payload = {"run_id": run_id, "duckdb_path": path, "sample_id": 7}
    con.execute("BEGIN")
    con.execute(CREATE_RUN.format(table))
    _insert_rows(con, table, np.asarray(values, dtype=np.float64))
    con.execute(CREATE_STATE)
    con.execute(INSERT_STATE, [run_id, "C", path, table, json.dumps(payload)])
    con.execute("COMMIT")


def python_per_call(path: str, run_id: str, values: list[float]) -> None:
    con = duckdb.connect(path)
    try:
        python_checkpoint(con, path, run_id, values)
    finally:
        con.close()


def _settings_for(tables: int, settings: Settings, lake: bool = False) -> Settings:
    """Every timed call adds a table (two with its untimed twin), so the rounds
    are capped to keep the store near its size; a 10,000-table file costs
    seconds per call for some contenders: fewer rounds there. A lake's two
    contenders keep 15 there: 5 rounds on a loaded machine once showed a 2.5x
    that 15 did not."""
    if tables >= 10_000 and lake:
        return dataclasses.replace(settings, min_rounds=15, max_rounds=15, budget_s=0)
    if tables >= 10_000:
        return dataclasses.replace(settings, min_rounds=min(settings.min_rounds, 5),
                                   max_rounds=min(settings.max_rounds, 5), budget_s=0)
    return dataclasses.replace(settings, max_rounds=min(settings.max_rounds, 15))


def _file_comparison(store: Path, tables: int, tmp: Path, settings: Settings) -> Comparison:
    values = samples(CALL_SIZE)
    op_path, per_call_path, kept_path = (_copy(store, tmp / f"{name}.duckdb") for name in ("op", "per_call", "kept"))
    kept = duckdb.connect(kept_path)
    env = {"run_op": runbrook.run_op, "values": values, "per_call": python_per_call, "by_hand": python_checkpoint,
           "kept": kept, "op_path": op_path, "per_call_path": per_call_path, "kept_path": kept_path,
           "op_run": Runs("op"), "per_call_run": Runs("pc"), "kept_run": Runs("kept")}
    try:
        return compare("history file", tables, [
            Contender(OURS_FILE, "run_op('duckdb_checkpoint_cpp', p)", env, one_call_per_sample=True,
                      setup="p = {'run_id': op_run(), 'duckdb_path': op_path, 'values': values, 'sample_id': 7}"),
            Contender(PER_CALL, "per_call(per_call_path, r, values)", env, setup="r = per_call_run()",
                      one_call_per_sample=True),
            Contender(KEPT, "by_hand(kept, kept_path, r, values)", env, setup="r = kept_run()",
                      one_call_per_sample=True),
        ], _settings_for(tables, settings))
    finally:
        kept.close()


def _lake_comparison(catalog: Catalog, tables: int, tmp: Path, settings: Settings) -> Comparison:
    values = samples(CALL_SIZE)
    # One lake built, its catalog copied by PostgreSQL for the second
    # contender. Both write their new files into the same data folder (under
    # names of their own), as the copy keeps the data path.
    op_path, data = _lake_of_own(catalog, tmp, f"history_op_{tables}")
    started = time.perf_counter()
    build_lake(op_path, data, tables)
    copy = f"history_py_{os.getpid()}_{tables}"
    catalog.psql(f"CREATE DATABASE {copy} TEMPLATE {op_path.rsplit('dbname=', 1)[1].split()[0]}")
    py_path = catalog.lake_path(copy)
    print(f"history: a lake of {tables:,} run tables built in {time.perf_counter() - started:.1f} s", flush=True)
    lake = PythonLake(py_path, data)
    env = {"run_op": runbrook.run_op, "values": values, "by_hand": python_checkpoint, "lake": lake.con,
           "op_path": op_path, "py_path": py_path, "op_run": Runs("op"), "py_run": Runs("py")}
    try:
        # Attached before timing: the op keeps its lake, the hand-written one was attached above.
        runbrook.run_op("duckdb_sql_cpp", {"duckdb_path": op_path, "data_table": "-", "out_table": "-",
                                           "sql": "SELECT 1"})
        return compare("history lake", tables, [
            Contender(OURS_LAKE, "run_op('duckdb_checkpoint_cpp', p)", env, one_call_per_sample=True,
                      setup="p = {'run_id': op_run(), 'duckdb_path': op_path, 'values': values, 'sample_id': 7}"),
            Contender(BY_HAND, "by_hand(lake, py_path, r, values)", env, setup="r = py_run()",
                      one_call_per_sample=True),
        ], _settings_for(tables, settings, lake=True))
    finally:
        lake.close()


def _calls(path: str, calls: int, pythonpath: str | None) -> list[float]:
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [pythonpath, env.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(HERE / "history_calls.py"), path, str(calls), str(CALL_SIZE), "seq"],
                          env=env, check=True, capture_output=True, text=True, timeout=3600)
    return json.loads(done.stdout)


def _series(build: str, tables: int, seconds: list[float]) -> dict:
    row = {"build": build, "tables": tables, "calls": len(seconds), "mean_s": statistics.fmean(seconds),
           "median_s": statistics.median(seconds), "max_s": max(seconds)}
    print(f"history mean {build:<7} {tables:>6,} tables: mean {row['mean_s'] * 1e3:7.1f} ms, median "
          f"{row['median_s'] * 1e3:7.1f} ms, longest {row['max_s'] * 1e3:7.1f} ms over {len(seconds)} calls",
          flush=True)
    return row


def run(table_counts: list[int], settings: Settings, before: str | None, with_lake: bool = True) -> dict:
    comparisons, series = [], []
    given = running_catalog() if with_lake else None
    catalog = given or (start_catalog() if with_lake else None)
    try:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-history-") as folder:
            tmp = Path(folder)
            for tables in table_counts:
                started = time.perf_counter()
                store = tmp / f"store{tables}.duckdb"
                build_file(store, tables, STORAGE_VERSION)
                print(f"history: a file of {tables:,} run tables built in {time.perf_counter() - started:.1f} s",
                      flush=True)
                comparisons.append(_file_comparison(store, tables, tmp, settings))
                # Sequences long enough to take several folds of the log in.
                calls = 16 if tables >= 10_000 else 48
                series.append(_series("ours", tables, _calls(_copy(store, tmp / "seq.duckdb"), calls, None)))
                if before:
                    # A build that checkpoints at every close pays alike on every
                    # call: a few tell its mean, and at 10,000 tables each takes ~20 s.
                    old = tmp / "seq_before.duckdb"
                    build_file(old, tables, None)
                    series.append(_series("before", tables, _calls(str(old), min(calls, 4 if tables >= 10_000 else 16),
                                                                   before)))
                for f in tmp.glob("*.duckdb*"):
                    f.unlink()
                if catalog is not None:
                    comparisons.append(_lake_comparison(catalog, tables, tmp, settings))
                for c in comparisons[-2 if catalog is not None else -1:]:
                    for r in c.records():
                        print(f"{r['case']:<14} {r['size']:>6,} tables  {r['ours']} {r['ours_median_ns'] / 1e6:8.1f} ms"
                              f"  {r['anchor']:<30} {r['anchor_median_ns'] / 1e6:8.1f} ms", flush=True)
    finally:
        if catalog is not None and given is None:
            stop_catalog(catalog)
    return {"records": [r for c in comparisons for r in c.records()], "means": series}
