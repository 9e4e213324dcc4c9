"""The sensor pipeline with many workers on one DuckLake.

Starts a throw-away PostgreSQL for the lake's catalog (scripts/pg_start.sh),
runs the pipeline of pipeline_demo.py in 4 worker processes that all
checkpoint into one lake at once, measures checkpoints per second with 1, 2
and 4 workers, derives a cross-worker summary with `duckdb_sql_cpp`, and
stops the catalog server again.

    python examples/lake_demo.py [--samples 20000] [--s3]

The lake's Parquet files go to demo_output/lake_data/ (a new folder per run),
or with --s3 to a throw-away S3-compatible object store on loopback
(scripts/s3_start.sh), whose credentials the workers get from the standard
AWS variables of their environment, as workers on other machines would.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import _ledgerwell  # noqa: F401  (importing registers the ops with the host)
import runbrook
from pipeline_demo import METHODS, SENSORS, Stages, generate, print_table, window_means

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
from lake_catalog import running_catalog, start_catalog, stop_catalog  # noqa: E402
from object_store import running_object_store, start_object_store, stop_object_store  # noqa: E402

WORKERS = 4
THROUGHPUT_CHECKPOINTS = 24  # per measurement, split among the workers
THROUGHPUT_VALUES = 20_000


def checkpoint(payload: dict) -> dict:
    return runbrook.run_op("duckdb_checkpoint_cpp", payload)


def worker(lake: str, data: str, worker_id: int, samples: int) -> None:
    """One worker: its own signals, windows and averages, checkpointed into the lake."""
    times = {}
    start = time.perf_counter()
    signals = generate(samples, seed=worker_id + 1)
    times["generate signals"] = time.perf_counter() - start
    start = time.perf_counter()
    means = {sensor: window_means(signal, f"{sensor}-{worker_id}")[0] for sensor, signal in signals.items()}
    times["windows + 4 averages"] = time.perf_counter() - start
    start = time.perf_counter()
    written = 0
    for sample_id, (sensor, signal) in enumerate(signals.items()):
        base = {"run_id": f"lake-w{worker_id}", "duckdb_path": lake, "lake_data_path": data,
                "sample_id": sample_id}
        checkpoint({**base, "step": sensor, "values": signal})
        for method in METHODS:
            checkpoint({**base, "step": f"{sensor}/{method}", "values": means[sensor][method]})
        written += len(signal) + len(METHODS) * len(means[sensor][METHODS[0]])
    times["checkpoint (lake)"] = time.perf_counter() - start
    print(json.dumps({"times": times, "rows": written}), flush=True)


def throughput_worker(lake: str, data: str, worker_id: int, count: int, go: str) -> None:
    values = [float(i) for i in range(THROUGHPUT_VALUES)]
    payload = {"run_id": f"speed-w{worker_id}", "duckdb_path": lake, "lake_data_path": data}
    runbrook.run_op("duckdb_sql_cpp", {**payload, "data_table": "-", "out_table": "-", "sql": "SELECT 1"})
    print("ready", flush=True)
    while not Path(go).exists():
        time.sleep(0.001)
    start = time.time()
    for sample_id in range(count):
        checkpoint({**payload, "values": values, "sample_id": sample_id})
    print(json.dumps([start, time.time()]), flush=True)


def read_rows(lake: str, query: str, out: Path) -> list:
    """Rows of a query, read through the SQL op (which holds the lake's
    credentials) into a JSON file."""
    target = out / "rows.json"
    runbrook.run_op("duckdb_sql_cpp", {"duckdb_path": lake, "data_table": "-", "out_table": "-",
                                       "sql": f"COPY ({query}) TO '{target}' (FORMAT json, ARRAY true)"})
    return [tuple(row.values()) for row in json.loads(target.read_text())]


def spawn(*args: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, __file__, *args], stdout=subprocess.PIPE, text=True)


def finish(proc: subprocess.Popen):
    out, _ = proc.communicate(timeout=900)
    if proc.returncode != 0:
        raise SystemExit(f"a worker failed (exit {proc.returncode})")
    return json.loads(out.splitlines()[-1])


def checkpoints_per_second(lake: str, data: str, workers: int, go_dir: Path) -> float:
    go = go_dir / f"go-{workers}"
    procs = [spawn("--throughput", lake, data, str(i), str(THROUGHPUT_CHECKPOINTS // workers), str(go))
             for i in range(workers)]
    for proc in procs:
        proc.stdout.readline()  # "ready": attached
    go.touch()
    spans = [finish(proc) for proc in procs]
    return THROUGHPUT_CHECKPOINTS / (max(end for _, end in spans) - min(start for start, _ in spans))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=20_000, help="samples per sensor and worker")
    parser.add_argument("--s3", action="store_true", help="keep the lake's data in an object store")
    args = parser.parse_args()
    out = ROOT / "demo_output"
    out.mkdir(exist_ok=True)

    given = running_catalog()
    catalog = given or start_catalog()
    given_store = store = None
    try:
        database = catalog.new_database("demo")
        lake = catalog.lake_path(database)
        if args.s3:
            given_store = running_object_store()
            store = given_store or start_object_store()
            # Inherited by every worker: the only way credentials reach the ops.
            os.environ.update(store.credentials)
            data = store.data_path(database)
            where = f"{data} on the object store at {store.credentials['AWS_ENDPOINT_URL']}"
        else:
            folder = out / "lake_data"
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
            data, where = str(folder), f"{folder.relative_to(ROOT)}/"
        print(f"Lake: catalog on PostgreSQL 127.0.0.1:{catalog.port}, data in {where}")
        print(f"{WORKERS} workers x {len(SENSORS)} sensors x {args.samples:,} samples")
        stages = Stages()
        reports = []

        def run_workers():
            procs = [spawn("--worker", lake, data, str(i), str(args.samples)) for i in range(WORKERS)]
            reports.extend(finish(proc) for proc in procs)
            return sum(r["rows"] for r in reports)
        stages.run(f"{WORKERS} workers, all stages", run_workers)

        print_table("Stages per worker (ms)", ["worker", *reports[0]["times"]],
                    [(f"lake-w{i}", *(f"{s * 1000:,.1f}" for s in r["times"].values()))
                     for i, r in enumerate(reports)])

        speeds = []
        for workers in (1, 2, 4):
            rate = checkpoints_per_second(lake, data, workers, out)
            speeds.append((workers, f"{rate:,.1f}"))
        print_table(f"Checkpoints per second into one lake ({THROUGHPUT_VALUES:,} values each)",
                    ["workers", "checkpoints/s"], speeds)

        def summary():
            parts = " UNION ALL ".join(
                f"SELECT '{sensor}' AS sensor, 'lake-w{i}' AS run_id, value "
                f"FROM data_lake_w{i}_{sensor.replace('-', '_')}"
                for i in range(WORKERS) for sensor in SENSORS)
            payload = {"duckdb_path": lake, "data_table": "pipeline_state", "out_table": "cross_worker_summary",
                       "sql": "CREATE OR REPLACE TABLE {out_table} AS "
                              "SELECT v.sensor, count(DISTINCT v.run_id) AS workers, count(*) AS samples, "
                              "avg(v.value) AS mean, min(v.value) AS low, max(v.value) AS high, "
                              "(SELECT count(*) FROM {in_table} s WHERE s.step = v.sensor) AS checkpoints "
                              f"FROM ({parts}) v GROUP BY v.sensor ORDER BY v.sensor"}
            runbrook.run_op("duckdb_sql_cpp", payload)
            return len(SENSORS)
        stages.run("SQL op (cross-worker summary)", summary)
        print_table("Across all workers (table cross_worker_summary, derived by duckdb_sql_cpp)",
                    ["sensor", "workers", "samples", "mean", "low", "high", "checkpoints"],
                    read_rows(lake, "SELECT * FROM cross_worker_summary", out))
        stages.report()
    finally:
        if store is not None and given_store is None:
            stop_object_store(store)
        if given is None:
            stop_catalog(catalog)
        print("servers stopped" if given is None else "servers left to their owner")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--throughput":
        throughput_worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    else:
        main()
