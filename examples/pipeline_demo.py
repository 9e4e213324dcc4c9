"""A small sensor pipeline over both native modules.

Generated signals from a few named sensors go through sliding windows and the
four averaging methods of `_windowmill`, are checkpointed into a DuckDB file by
the `duckdb_checkpoint_cpp` op, and `duckdb_sql_cpp` ops derive summary tables
from them. Every stage reports how long it took and how many rows it wrote.

    python examples/pipeline_demo.py [--db demo_output/work.duckdb]

Each run is a new pipeline run in the same file, so a second run adds to it.
"""

import argparse
import math
import random
import time
from pathlib import Path

import _ledgerwell  # noqa: F401  (importing registers the ops with the host)
import _windowmill as wm
import runbrook

# name: (baseline, amplitude, period in samples, noise). All stay positive, as
# the harmonic and geometric means need.
SENSORS = {
    "intake-temp": (21.5, 1.5, 600, 0.3),
    "pump-pressure": (3.2, 0.4, 250, 0.05),
    "line-voltage": (230.0, 2.0, 50, 0.8),
}
METHODS = ("arithmetic", "weighted", "harmonic", "geometric")
BLOCK = 500      # samples handed to the window per call
WINDOW = 2000    # samples a window keeps


def generate(samples: int, seed: int) -> dict[str, list[float]]:
    rng = random.Random(seed)
    return {
        name: [base + amp * math.sin(2 * math.pi * i / period) + rng.gauss(0.0, noise)
               for i in range(samples)]
        for name, (base, amp, period, noise) in SENSORS.items()
    }


def window_means(signal: list[float], sensor: str):
    """Window means per method after every block, and the last window's results."""
    wm.reset_fifo(sensor)
    means = {method: [] for method in METHODS}
    last = {}
    for start in range(0, len(signal), BLOCK):
        window = wm.fifo_window_buffer(signal[start:start + BLOCK], WINDOW, sensor)
        recency = [float(k + 1) for k in range(len(window))]
        for method in METHODS:
            result = wm.average(window, method, recency if method == "weighted" else None)
            means[method].append(result.mean)
            last[method] = result
    return means, last


def checkpoint(payload: dict) -> dict:
    return runbrook.run_op("duckdb_checkpoint_cpp", payload)


def derive(payload: dict, out_table: str, sql: str) -> dict:
    payload.update(out_table=out_table, sql=sql)
    return runbrook.run_op("duckdb_sql_cpp", payload)


def count_rows(db: str, table: str) -> int:
    return runbrook.query(db, f"SELECT count(*) FROM {table}")[0][0]


def next_run_number(db: str) -> int:
    if not Path(db).exists():
        return 1
    try:
        return runbrook.query(db, "SELECT count(DISTINCT run_id) FROM pipeline_state")[0][0] + 1
    except RuntimeError:  # a file without pipeline_state yet
        return 1


def print_table(title: str, header: list[str], rows: list[tuple]) -> None:
    def cell(v):
        if isinstance(v, float):
            return f"{v:,.3f}"
        return f"{v:,}" if isinstance(v, int) and not isinstance(v, bool) else str(v)
    cells = [[cell(v) for v in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) for i, h in enumerate(header)]
    print(f"\n{title}")
    print("  " + "  ".join(h.rjust(w) if i else h.ljust(w)
                           for i, (h, w) in enumerate(zip(header, widths))))
    print("  " + "  ".join("-" * w for w in widths))
    for row in cells:
        print("  " + "  ".join(c.rjust(w) if i else c.ljust(w)
                               for i, (c, w) in enumerate(zip(row, widths))))


class Stages:
    def __init__(self):
        self.done = []

    def run(self, name, work):
        start = time.perf_counter()
        rows = work()
        self.done.append((name, (time.perf_counter() - start) * 1000.0, rows))

    def report(self):
        print_table("Stages", ["stage", "ms", "rows written"],
                    [(name, f"{ms:,.1f}", "-" if rows is None else f"{rows:,}")
                     for name, ms, rows in self.done])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", default="demo_output/work.duckdb",
                        help="DuckDB file to add the run to (default: %(default)s)")
    parser.add_argument("--samples", type=int, default=20_000, help="samples per sensor")
    args = parser.parse_args()
    Path(args.db).parent.mkdir(parents=True, exist_ok=True)
    db = args.db
    run_number = next_run_number(db)
    run_id = f"demo-{run_number}"
    print(f"Pipeline run {run_id}: {len(SENSORS)} sensors x {args.samples:,} samples -> {db}")

    stages = Stages()
    signals, means, last, payloads = {}, {}, {}, {}

    stages.run("generate signals", lambda: signals.update(generate(args.samples, run_number)))

    def windows():
        for sensor, signal in signals.items():
            means[sensor], last[sensor] = window_means(signal, sensor)
    stages.run("windows + 4 averages", windows)

    def checkpoints():
        written = 0
        for sample_id, (sensor, signal) in enumerate(signals.items()):
            payloads[sensor] = checkpoint({"run_id": run_id, "step": sensor, "duckdb_path": db,
                                           "values": signal, "sample_id": sample_id})
            for method in METHODS:
                checkpoint({"run_id": run_id, "step": f"{sensor}/{method}", "duckdb_path": db,
                            "values": means[sensor][method], "sample_id": sample_id})
            written += len(signal) + len(METHODS) * len(means[sensor][METHODS[0]])
        return written
    stages.run("checkpoint (DuckDB)", checkpoints)

    tag = f"{run_number}"
    summaries = []

    def sql_ops():
        written = 0
        for sensor, payload in payloads.items():
            name = sensor.replace("-", "_")
            derive(payload, f"blocks_{name}_{tag}",
                   "CREATE TABLE {out_table} AS SELECT idx // 1000 AS block, count(*) AS n, "
                   "avg(value) AS mean, min(value) AS low, max(value) AS high "
                   "FROM {in_table} GROUP BY block ORDER BY block")
            written += count_rows(db, payload["data_table"])
            # The payload moved on: {in_table} is now the block table.
            derive(payload, f"summary_{name}_{tag}",
                   f"CREATE TABLE {{out_table}} AS SELECT '{sensor}' AS sensor, "
                   "sum(n)::BIGINT AS samples, sum(n * mean) / sum(n) AS mean, min(low) AS low, "
                   "max(high) AS high, max(high - low) AS widest_block FROM {in_table}")
            written += count_rows(db, payload["data_table"])
            summaries.append(payload["data_table"])
        runs = derive({"duckdb_path": db, "data_table": "pipeline_state"}, "demo_runs",
                      "CREATE OR REPLACE TABLE {out_table} AS SELECT run_id, "
                      "count(*) AS checkpoints, count(DISTINCT data_table) AS data_tables "
                      "FROM {in_table} GROUP BY run_id ORDER BY run_id")
        return written + count_rows(db, runs["data_table"])
    stages.run("SQL ops (derived tables)", sql_ops)

    print_table(f"Last window ({WINDOW} samples) per averaging method: mean +/- standard error",
                ["sensor", *METHODS],
                [(sensor, *(f"{r[m].mean:,.3f} +/- {r[m].standard_error:.3f}" for m in METHODS))
                 for sensor, r in last.items()])
    print_table(f"Sensor summaries of {run_id} (derived by duckdb_sql_cpp)",
                ["sensor", "samples", "mean", "low", "high", "widest block"],
                [row for table in summaries
                 for row in runbrook.query(db, f"SELECT * FROM {table}")])
    print_table("Runs in this file (table demo_runs)", ["run", "checkpoints", "data tables"],
                runbrook.query(db, "SELECT * FROM demo_runs"))
    stages.report()


if __name__ == "__main__":
    main()
