"""Time one checkpoint of N values through the op, against bare C++ DuckDB.

Each run writes a fresh database file; the figure is the median of the runs.
The baseline (checkpoint_baseline.cpp) is compiled on first use into
build/bench/. Run from the repository root after `make build`:

    .venv/bin/python bench/checkpoint_speed.py [--values 1000000] [--runs 7]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _ledgerwell  # noqa: F401  (registers the ops)
import runbrook

ROOT = Path(__file__).resolve().parent.parent
DUCKDB = ROOT / ".cache" / "duckdb-1.4.4"
SOURCE = ROOT / "bench" / "checkpoint_baseline.cpp"
BINARY = ROOT / "build" / "bench" / "checkpoint_baseline"


def baseline_binary() -> Path:
    if not BINARY.exists() or BINARY.stat().st_mtime < SOURCE.stat().st_mtime:
        BINARY.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            [os.environ.get("CXX", "c++"), "-std=c++17", "-O2", str(SOURCE),
             f"-I{DUCKDB / 'include'}", f"-L{DUCKDB / 'lib'}", "-lduckdb",
             f"-Wl,-rpath,{DUCKDB / 'lib'}", "-o", str(BINARY)],
            check=True)
    return BINARY


def fresh(path: Path) -> Path:
    for leftover in (path, path.with_name(path.name + ".wal")):
        leftover.unlink(missing_ok=True)
    return path


def time_op(path: Path, values: list[float]) -> float:
    payload = {"run_id": "bench", "duckdb_path": str(fresh(path)), "values": values}
    start = time.perf_counter()
    runbrook.run_op("duckdb_checkpoint_cpp", payload)
    return time.perf_counter() - start


def time_baseline(path: Path, count: int, mode: str) -> float:
    out = subprocess.run([str(baseline_binary()), str(fresh(path)), str(count), mode],
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--values", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()

    values = [i * 0.5 for i in range(args.values)]
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench.duckdb"
        # Interleaved, so that drift in the machine's load hits all three alike.
        results = {"op (runbrook.run_op)": [], "bare C++, row appends": [],
                   "bare C++, chunk appends": []}
        for _ in range(args.runs):
            results["op (runbrook.run_op)"].append(time_op(path, values))
            results["bare C++, row appends"].append(time_baseline(path, args.values, "rows"))
            results["bare C++, chunk appends"].append(time_baseline(path, args.values, "chunks"))
    medians = {name: statistics.median(times) for name, times in results.items()}
    op = medians["op (runbrook.run_op)"]
    print(f"checkpoint of {args.values:,} values, median of {args.runs} runs")
    for name, median in medians.items():
        print(f"  {name:<26} {median * 1000:8.1f} ms   op/this = {op / median:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
