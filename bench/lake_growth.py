"""What a checkpoint on a kept PostgreSQL lake costs as the lake fills with
run tables, and where it goes: the op against DuckDB Python with the lake
attached once, per call the catalog statements, the rows they return and
the server's time in them (pg_stat_statements), the process's CPU time and
its resident size.

Building a lake of 10,000 tables takes minutes, so lakes are built once as
PostgreSQL template databases on a server kept in a git-ignored folder, and
every measurement works on copies (CREATE DATABASE ... TEMPLATE, a second or
so). The run tables are made as the history group makes them (empty, by a
CREATE TABLE AS), 500 to a transaction: DuckLake's commit of 10,000 new
tables in one transaction had not finished after 20 minutes, rewriting its
own query text.

    python bench/lake_growth.py --keep work-data/lakes build 0 1000 10000
    python bench/lake_growth.py --keep work-data/lakes compare 10000 --rounds 15 >> growth.jsonl
    python bench/lake_growth.py plot growth.jsonl docs/lake_growth.png
    python bench/lake_growth.py --keep work-data/lakes state 10000 [--inline 10]

`state` makes a lake whose pipeline_state took N single-row commits (what N
checkpoints leave there: one small file each, or inlined rows in the
catalog), then times a count and the newest row of one run, by a reader
attached once, before and after scripts/lake_maintenance.py.

`--keep` defaults to work-data/lakes (git-ignored). The server started there
is left running for the next measurement; stop it with
scripts/pg_stop.sh <folder>/run.*.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE), str(ROOT / "scripts"), str(ROOT / "build" / "bench-probe")]

from lake_catalog import PSQL, Catalog, server_env  # noqa: E402

CHUNK = 500
VALUES = [0.5 + (i % 1000) / 1000 for i in range(20_000)]


def kept_catalog(keep: Path) -> Catalog:
    """The server kept in `keep`, started (with pg_stat_statements) when it is not running."""
    keep.mkdir(parents=True, exist_ok=True)
    env_file = keep / "server.env"
    if env_file.exists():
        settings = dict(line.split("=", 1) for line in env_file.read_text().split())
        catalog = Catalog(settings["ORVANE_PG_DIR"], int(settings["ORVANE_PG_PORT"]))
        catalog.start_again()
        return catalog
    done = subprocess.run([str(ROOT / "scripts" / "pg_start.sh"), str(keep.resolve())], check=True,
                          capture_output=True, text=True, env=server_env())
    env_file.write_text(done.stdout)
    settings = dict(line.split("=", 1) for line in done.stdout.split())
    catalog = Catalog(settings["ORVANE_PG_DIR"], int(settings["ORVANE_PG_PORT"]))
    catalog.psql("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'")
    catalog.stop()
    catalog.start_again()
    catalog.psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
    return catalog


def template(tables: int) -> str:
    return f"growth_{tables}"


def data_folder(keep: Path, tables: int) -> str:
    return str((keep / f"growth_{tables}_data").resolve())


def python_lake(path: str, data: str):
    from case_lake import PythonLake
    return PythonLake(path, data)


def build(catalog: Catalog, keep: Path, tables: int) -> None:
    from case_duckdb import CREATE_STATE, INSERT_STATE
    name = template(tables)
    catalog.psql(f"DROP DATABASE IF EXISTS {name}")
    catalog.psql(f"CREATE DATABASE {name}")
    path = catalog.lake_path(name)
    Path(data_folder(keep, tables)).mkdir(exist_ok=True)
    started = time.perf_counter()
    lake = python_lake(path, data_folder(keep, tables))
    con = lake.con
    con.execute(CREATE_STATE)
    for start in range(0, tables, CHUNK):
        con.execute("BEGIN")
        for i in range(start, min(start + CHUNK, tables)):
            table = f"data_h{i}_C"
            con.execute(f"CREATE TABLE {table} AS SELECT range AS idx, 0.5 + (range % 1000) / 1000 AS value, "
                        f"{i} AS sample_id FROM range(0)")
            con.execute(INSERT_STATE, [f"h{i}", "C", path, table, json.dumps({"run_id": f"h{i}", "sample_id": i})])
        con.execute("COMMIT")
    lake.close()
    print(f"{name}: built in {time.perf_counter() - started:.0f} s", flush=True)


class Statements:
    """Per-database totals of pg_stat_statements: statements, rows, server ms."""

    def __init__(self, catalog: Catalog, database: str):
        self.catalog, self.database = catalog, database

    def reset(self) -> None:
        self.catalog.psql("SELECT pg_stat_statements_reset(0, (SELECT oid FROM pg_database "
                          f"WHERE datname = '{self.database}'), 0)")

    def totals(self) -> tuple[float, float, float]:
        out = self.catalog.psql(
            "SELECT coalesce(sum(calls), 0), coalesce(sum(rows), 0), coalesce(sum(total_exec_time), 0) "
            "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
            f"WHERE d.datname = '{self.database}'")
        calls, rows, ms = (float(x) for x in out.split("|"))
        return calls, rows, ms


def resident_mib() -> int:
    return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 2**20


def compare(catalog: Catalog, keep: Path, tables: int, rounds: int) -> dict:
    """Interleaved rounds, each contender once untimed then once timed, the
    order alternating, each on its own copy of the template."""
    import _ledgerwell  # noqa: F401  registers the ops
    import runbrook
    from case_history import python_checkpoint

    started = time.perf_counter()
    copies = {who: f"{template(tables)}_{who}_{os.getpid()}" for who in ("op", "hand")}
    for name in copies.values():
        catalog.psql(f"CREATE DATABASE {name} TEMPLATE {template(tables)}")
    paths = {who: catalog.lake_path(name) for who, name in copies.items()}
    runbrook.run_op("duckdb_sql_cpp", {"duckdb_path": paths["op"], "data_table": "-", "out_table": "-",
                                       "sql": "SELECT 1"})
    # The copy keeps the data path its template remembers.
    remembered = catalog.psql("SELECT value FROM ducklake_metadata WHERE key = 'data_path'", template(tables))
    hand = python_lake(paths["hand"], remembered)
    counters = {who: Statements(catalog, name) for who, name in copies.items()}
    calls = iter(range(10**9))

    def call(who: str) -> None:
        run_id = f"g{next(calls)}"
        if who == "op":
            runbrook.run_op("duckdb_checkpoint_cpp", {"run_id": run_id, "duckdb_path": paths["op"],
                                                      "values": VALUES, "sample_id": 7})
        else:
            python_checkpoint(hand.con, paths["hand"], run_id, VALUES)

    samples: dict[str, list[dict]] = {"op": [], "hand": []}
    try:
        for r in range(rounds):
            for who in ("op", "hand") if r % 2 == 0 else ("hand", "op"):
                call(who)
                counters[who].reset()
                wall, cpu = time.perf_counter(), time.process_time()
                call(who)
                wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
                statements, rows, server_ms = counters[who].totals()
                samples[who].append({"wall_ms": wall * 1e3, "cpu_ms": cpu * 1e3, "statements": statements,
                                     "rows": rows, "server_ms": server_ms, "resident_mib": resident_mib()})
    finally:
        hand.close()
    result = {"tables": tables, "rounds": rounds, "seconds": round(time.perf_counter() - started),
              "load": os.getloadavg()[0]}
    for who, rows in samples.items():
        result[who] = {key: statistics.median(s[key] for s in rows) for key in rows[0] if key != "resident_mib"}
    result["ratio"] = result["op"]["wall_ms"] / result["hand"]["wall_ms"]
    result["resident_mib"] = [s["resident_mib"] for s in samples["op"] + samples["hand"]]
    return result


def plot(lines: Path, png: Path) -> None:
    """Time, catalog rows and catalog time per call against run tables, from compare's JSON lines."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    points = sorted((json.loads(line) for line in lines.read_text().splitlines() if line.strip()),
                    key=lambda p: p["tables"])
    tables = [p["tables"] for p in points]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    for who, label, style in (("op", "checkpoint op (lake kept attached)", "o-"),
                              ("hand", "DuckDB Python (lake attached once)", "s--")):
        left.plot(tables, [p[who]["wall_ms"] for p in points], style, label=f"{label}, wall")
        left.plot(tables, [p[who]["cpu_ms"] for p in points], style, alpha=0.5, label=f"{label}, CPU")
    right.plot(tables, [p["op"]["rows"] for p in points], "o-", label="rows read from the catalog")
    right.plot(tables, [p["op"]["statements"] for p in points], "^-", label="catalog statements")
    right.plot(tables, [p["op"]["server_ms"] for p in points], "s-", label="catalog server time [ms]")
    for ax in (left, right):
        ax.set_xscale("symlog", linthresh=1000)
        ax.set_yscale("log")
        ax.set_xlabel("run tables already in the lake")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    left.set_ylabel("per checkpoint of 20,000 values [ms]")
    left.set_title("Time per call (medians, loaded 2-core machine)")
    right.set_title("What one call asks of the catalog")
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    plt.close(fig)


STATE_READS = {
    "count": "SELECT count(*) FROM pipeline_state",
    "newest row of a run": "SELECT step FROM pipeline_state WHERE run_id = 'r7' ORDER BY rowid DESC LIMIT 1",
}


def state_reads(path: str) -> dict:
    import duckdb
    from case_lake import extension_directory
    con = duckdb.connect(config={"autoinstall_known_extensions": False, "autoload_known_extensions": True,
                                 "extension_directory": extension_directory()})
    con.execute(f"ATTACH '{path}' AS lake")
    con.execute("USE lake")
    files = con.execute("SELECT count(*) FROM __ducklake_metadata_lake.ducklake_data_file "
                        "WHERE end_snapshot IS NULL").fetchone()[0]
    out = {"live_files": files}
    for name, query in STATE_READS.items():
        answer = con.execute(query).fetchall()
        seconds = []
        for _ in range(7):
            started = time.perf_counter()
            con.execute(query).fetchall()
            seconds.append(time.perf_counter() - started)
        out[name] = {"median_ms": statistics.median(seconds) * 1e3, "answer": str(answer)[:40]}
    con.close()
    return out


def state(catalog: Catalog, keep: Path, commits: int, inline: int) -> dict:
    from case_duckdb import CREATE_STATE, INSERT_STATE
    name = f"state_{commits}_{inline}_{os.getpid()}"
    catalog.psql(f"CREATE DATABASE {name}")
    path, data = catalog.lake_path(name), keep / f"{name}_data"
    data.mkdir()
    lake = python_lake(path, str(data.resolve()))
    if inline:
        lake.con.execute("USE memory")
        lake.con.execute("DETACH lake")
        lake.con.execute(f"ATTACH '{path}' AS lake (DATA_INLINING_ROW_LIMIT {inline})")
        lake.con.execute("USE lake")
    lake.con.execute(CREATE_STATE)
    started = time.perf_counter()
    for i in range(commits):
        run = f"r{i % 100}"
        lake.con.execute(INSERT_STATE, [run, f"s{i}", path, f"data_{run}_s{i}", json.dumps({"run_id": run, "i": i})])
    lake.close()
    result = {"commits": commits, "inline": inline, "build_s": time.perf_counter() - started,
              "before": state_reads(path)}
    # Its own data path: the upkeep deletes every file the lake no longer names.
    started = time.perf_counter()
    subprocess.run([sys.executable, str(ROOT / "scripts" / "lake_maintenance.py"), path,
                    "--older-than", "0 seconds"], check=True, capture_output=True)
    result["upkeep_s"] = time.perf_counter() - started
    result["after"] = state_reads(path)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--keep", type=Path, default=ROOT / "work-data" / "lakes")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--inline", type=int, default=0, help="state: DATA_INLINING_ROW_LIMIT")
    parser.add_argument("what", choices=("build", "compare", "plot", "state"))
    parser.add_argument("tables", nargs="+", help="run table counts; for plot: the JSON lines and the PNG")
    args = parser.parse_args()
    if args.what == "plot":
        plot(Path(args.tables[0]), Path(args.tables[1]))
        return
    catalog = kept_catalog(args.keep)
    for tables in map(int, args.tables):
        if args.what == "build":
            build(catalog, args.keep, tables)
        elif args.what == "state":
            print(json.dumps(state(catalog, args.keep, tables, args.inline)), flush=True)
        else:
            print(json.dumps(compare(catalog, args.keep, tables, args.rounds)), flush=True)


if __name__ == "__main__":
    main()
