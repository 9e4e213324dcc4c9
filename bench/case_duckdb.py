"""The DuckDB ops against the DuckDB Python package and the bare C++ probe.

Every contender does the whole op on its own file: open, create the data
table, write the rows idx/value/sample_id, create pipeline_state, insert the
state row with the json.dumps text of the payload without its values, close.
Each timed checkpoint starts from a missing file, so all of them pay the same
file creation. The DuckDB Python package and our libduckdb.so share the
process; both are DuckDB 1.4.4.
"""

from __future__ import annotations

import dataclasses
import json
import math
import shutil
import tempfile
from pathlib import Path

import duckdb
import numpy as np

import _duckdb_probe
import _ledgerwell  # noqa: F401  registers the ops with runbrook
import runbrook
from harness import Comparison, Contender, Settings, compare, samples

RUN_ID, STEP, SAMPLE_ID = "bench", "C", 7
TABLE = "data_bench_C"  # what the op makes of RUN_ID and STEP
CREATE_DATA = "CREATE TABLE IF NOT EXISTS {} (idx BIGINT, value DOUBLE, sample_id BIGINT);"
CREATE_STATE = ("CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, "
                "data_table TEXT, payload_json TEXT);")
INSERT_STATE = ("INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
                "VALUES (?, ?, ?, ?, ?);")
# Ways that cost seconds per thousand rows are timed only up to this size.
SLOW_WAYS_MAX = 1000


def _insert_numpy(con, values, sample_id):
    n = len(values)
    frame = {"idx": np.arange(n, dtype=np.int64), "value": np.asarray(values, dtype=np.float64),  # noqa: F841
             "sample_id": np.full(n, sample_id, dtype=np.int64)}
    con.execute(f"INSERT INTO {TABLE} SELECT * FROM frame")  # DuckDB finds `frame` by name in this scope


def _insert_executemany(con, values, sample_id):
    if not values:
        return  # executemany refuses an empty list
    con.execute("BEGIN")
    con.executemany(f"INSERT INTO {TABLE} VALUES (?, ?, ?)", [(i, v, sample_id) for i, v in enumerate(values)])
    con.execute("COMMIT")


def _insert_unnest(con, values, sample_id):
    con.execute(f"INSERT INTO {TABLE} SELECT i - 1, v, $sid FROM unnest($vals::DOUBLE[]) WITH ORDINALITY AS u(v, i)",
                {"vals": values, "sid": sample_id})


def python_checkpoint(payload: dict, insert) -> None:
    """The checkpoint as a DuckDB Python user writes it, rows by `insert`."""
    path = payload.get("duckdb_path", "work.duckdb")
    values = payload.pop("values", None) or []
    con = duckdb.connect(path)
    con.execute(CREATE_DATA.format(TABLE))
    insert(con, values, payload.get("sample_id", 0))
    con.execute(CREATE_STATE)
    con.execute(INSERT_STATE, [payload["run_id"], payload.get("step", "C"), path, TABLE, json.dumps(payload)])
    con.close()
    payload["duckdb_path"], payload["data_table"] = path, TABLE


def probe_checkpoint(payload: dict, chunks: bool) -> None:
    path = payload.get("duckdb_path", "work.duckdb")
    values = payload.pop("values", None) or []
    _duckdb_probe.checkpoint(path, TABLE, values, payload.get("sample_id", 0), payload["run_id"],
                             payload.get("step", "C"), json.dumps(payload), chunks)
    payload["duckdb_path"], payload["data_table"] = path, TABLE


CHECKPOINT_WAYS = {
    # name: (statement, largest size it is timed at)
    "checkpoint op": ("run_op('duckdb_checkpoint_cpp', p)", None),
    "C++ probe": ("probe_checkpoint(p, True)", None),
    "C++ probe (row appends)": ("probe_checkpoint(p, False)", None),
    "duckdb-py numpy": ("python_checkpoint(p, _insert_numpy)", None),
    "duckdb-py executemany": ("python_checkpoint(p, _insert_executemany)", SLOW_WAYS_MAX),
    "duckdb-py list unnest": ("python_checkpoint(p, _insert_unnest)", SLOW_WAYS_MAX),
}


def _remove(path: Path) -> None:
    for f in (path, path.with_name(path.name + ".wal")):
        f.unlink(missing_ok=True)


def _env(path: Path, values: list[float]) -> dict:
    def payload() -> dict:
        return {"run_id": RUN_ID, "step": STEP, "duckdb_path": str(path), "values": values, "sample_id": SAMPLE_ID}

    return {"run_op": runbrook.run_op, "payload": payload, "fresh": lambda: _remove(path),
            "python_checkpoint": python_checkpoint, "probe_checkpoint": probe_checkpoint,
            "_insert_numpy": _insert_numpy, "_insert_executemany": _insert_executemany,
            "_insert_unnest": _insert_unnest}


def _checkpoint_contenders(workdir: Path, values: list[float]) -> list[Contender]:
    contenders = []
    for i, (name, (stmt, size_max)) in enumerate(CHECKPOINT_WAYS.items()):
        if size_max is not None and len(values) > size_max:
            continue
        env = _env(workdir / f"checkpoint{i}.duckdb", values)
        contenders.append(Contender(name, stmt, env, setup="fresh(); p = payload()",
                                    one_call_per_sample=True))
    return contenders


def _longer(settings: Settings) -> Settings:
    """File work swings with the disk's other traffic: these comparisons get more rounds."""
    return dataclasses.replace(settings, budget_s=settings.budget_s * 3)


def run_checkpoint(sizes: list[int], settings: Settings) -> list[Comparison]:
    settings = _longer(settings)
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
        return [compare("checkpoint", n, _checkpoint_contenders(Path(tmp), samples(n)), settings) for n in sizes]


def _table_summary(path: Path) -> tuple:
    """Exact facts about the file, and the sum of the values (its last bits depend on the order of addition)."""
    con = duckdb.connect(str(path), read_only=True)
    try:
        count, idx_sum, value_sum, sid_min, sid_max = con.execute(
            f"SELECT count(*), sum(idx), sum(value), min(sample_id), max(sample_id) FROM {TABLE}").fetchone()
        state = con.execute("SELECT run_id, step, data_table, payload_json FROM pipeline_state").fetchall()
    finally:
        con.close()
    payloads = [json.loads(row[3]) for row in state]
    for p in payloads:
        p.pop("duckdb_path")  # each contender writes its own file
    exact = (count, idx_sum, sid_min, sid_max, [row[:3] for row in state], payloads)
    return exact, value_sum


def check_checkpoint_agreement(n: int = 1000) -> None:
    """All ways leave the same rows and the same state row in their files."""
    values = samples(n)
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
        summaries = {}
        for c in _checkpoint_contenders(Path(tmp), values):
            exec(c.setup + "\n" + c.stmt, c.env)
            summaries[c.name] = _table_summary(Path(c.env["payload"]()["duckdb_path"]))
    exact, value_sum = summaries["checkpoint op"]
    for name, (other_exact, other_sum) in summaries.items():
        if other_exact != exact or not math.isclose(other_sum, value_sum, rel_tol=1e-12):
            raise AssertionError(f"{name} wrote {other_exact, other_sum}, the op wrote {exact, value_sum}")


SQL_STATEMENTS = {
    "sql select 1": "SELECT 1",
    "sql aggregate": ("CREATE OR REPLACE TABLE {out_table} AS SELECT sample_id, count(*) AS n, avg(value) AS mean, "
                      "stddev_pop(value) AS sd FROM {in_table} GROUP BY sample_id"),
    "sql filter copy": "CREATE OR REPLACE TABLE {out_table} AS SELECT * FROM {in_table} WHERE value > 1.0",
}


def _fill(template: str, in_table: str, out_table: str) -> str:
    return template.replace("{in_table}", in_table).replace("{out_table}", out_table)


def python_sql(path: str, template: str, in_table: str, out_table: str) -> None:
    con = duckdb.connect(path)
    con.execute(_fill(template, in_table, out_table))
    con.close()


def probe_sql(path: str, template: str, in_table: str, out_table: str) -> None:
    _duckdb_probe.sql(path, _fill(template, in_table, out_table))


def run_sql(rows: int, settings: Settings) -> list[Comparison]:
    settings = _longer(settings)
    results = []
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
        source = Path(tmp) / "source.duckdb"
        probe_checkpoint({"run_id": RUN_ID, "duckdb_path": str(source), "values": samples(rows),
                          "sample_id": SAMPLE_ID}, chunks=True)
        paths = []
        for i in range(3):  # one copy per contender: CREATE OR REPLACE churns the file
            paths.append(Path(tmp) / f"sql{i}.duckdb")
            shutil.copy(source, paths[-1])
        for case, template in SQL_STATEMENTS.items():
            env = {"run_op": runbrook.run_op, "python_sql": python_sql, "probe_sql": probe_sql, "t": template,
                   "paths": [str(p) for p in paths], "src": TABLE, "out": "derived",
                   "payload": lambda t=template: {"duckdb_path": str(paths[0]), "data_table": TABLE, "sql": t,
                                                  "out_table": "derived"}}
            results.append(compare(case, rows, [
                Contender("sql op", "run_op('duckdb_sql_cpp', p)", env, setup="p = payload()",
                          one_call_per_sample=True),
                Contender("duckdb-py", "python_sql(paths[1], t, src, out)", env, one_call_per_sample=True),
                Contender("C++ probe", "probe_sql(paths[2], t, src, out)", env, one_call_per_sample=True),
            ], settings))
        _check_same_tables(paths, "derived")
    return results


def _check_same_tables(paths: list[Path], table: str) -> None:
    """The statements left the same table in every contender's file."""
    summaries = set()
    for path in paths:
        con = duckdb.connect(str(path), read_only=True)
        try:
            summaries.add(con.execute(f"SELECT count(*), sum(idx), min(value) FROM {table}").fetchone())
        finally:
            con.close()
    if len(summaries) != 1:
        raise AssertionError(f"the SQL contenders left different {table} tables: {summaries}")
