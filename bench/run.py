"""Benchmarks of the orvane modules against what users would pick instead.

    python bench/run.py [--quick] [--only GROUP ...] [--probe-dir build/bench-probe]
                        [--history-before FOLDERS]

`make bench` builds the limit probes and runs this; `make bench-quick` (or
`make bench ARGS=--quick`) is a smoke run under a minute that writes to
bench/results/quick/ and leaves the committed results alone. A run of some
groups only (--only) replaces those groups' figures in the saved results and
keeps the others', so the report stays whole; its date line says so.
--history-before puts a build of another revision (its `_ledgerwell` and
`runbrook` folders, joined by ':') beside ours in the history group's means.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
GROUPS = ("sum", "average", "fifo", "calls", "checkpoint", "sql", "writers", "memory", "lake", "history")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run: fewer sizes and rounds")
    parser.add_argument("--only", nargs="+", choices=GROUPS, default=list(GROUPS), help="case groups to run")
    parser.add_argument("--probe-dir", type=Path, default=ROOT / "build" / "bench-probe")
    parser.add_argument("--history-before", help="folders of another revision's modules, for the history means")
    parser.add_argument("--render", action="store_true", help="only redraw the tables and plot from the saved JSON")
    args = parser.parse_args()
    sys.path[:0] = [str(HERE), str(args.probe_dir)]

    import duckdb
    import numpy

    import case_average
    import case_calls
    import case_duckdb
    import case_fifo
    import case_history
    import case_lake
    import case_sum
    import case_writers
    import report
    from harness import Settings, peak_extra_bytes

    settings = Settings.make(args.quick)
    if args.quick:
        sizes, statistics_max = [10, 1000, 100_000], 10_000
        checkpoint_sizes, sql_rows, memory_n = [0, 1000], 100_000, 100_000
        lake_sizes, lake_count = [0, 1000], 3
        history_tables = [0, 100]
        out_dir = HERE / "results" / "quick"
        json_path, doc_path, plot_path = out_dir / "latest.json", out_dir / "benchmarks.md", out_dir / "benchmarks.png"
    else:
        sizes, statistics_max = [10, 100, 1000, 10_000, 100_000, 1_000_000], 1_000_000
        # Memory at 4e6 values, where the resident-size resolution is under 1 %.
        checkpoint_sizes, sql_rows, memory_n = [0, 1000, 10_000, 100_000, 1_000_000], 1_000_000, 4_000_000
        lake_sizes, lake_count = [0, 20_000, 1_000_000], 20
        history_tables = [0, 100, 1000, 10_000]
        json_path = HERE / "results" / "latest.json"
        doc_path, plot_path = ROOT / "docs" / "benchmarks.md", ROOT / "docs" / "benchmarks.png"

    if args.render:
        result = json.loads(json_path.read_text())
        report.write(result, json_path, doc_path, plot_path)
        return

    # Anchors that compute something else would make every ratio meaningless.
    case_average.check_agreement()
    case_fifo.check_agreement()
    case_calls.check_agreement()
    case_duckdb.check_checkpoint_agreement()

    started = time.perf_counter()
    runs = {
        "sum": lambda: case_sum.run(sizes, settings),
        "average": lambda: case_average.run(sizes, statistics_max, settings),
        "fifo": lambda: case_fifo.run(settings),
        "calls": lambda: case_calls.run(settings),
        "checkpoint": lambda: case_duckdb.run_checkpoint(checkpoint_sizes, settings),
        "sql": lambda: case_duckdb.run_sql(sql_rows, settings),
        "writers": lambda: case_writers.run(args.quick),
    }
    records = []
    for group in args.only:
        if group in runs:
            for comparison in runs[group]():
                for r in comparison.records():
                    records.append(dict(r, group=group))
                    print(f"{r['case']:<28} {r['size']:>9,}  {r['anchor']:<26} ours/anchor {r['ratio']:8.3g}",
                          flush=True)
    memory = []
    if "memory" in args.only:
        for target in ("vector_sum", "average", "numpy sum", "checkpoint op", "checkpoint probe"):
            runs = [peak_extra_bytes(target, memory_n, args.probe_dir) for _ in range(3)]
            peaks = sorted(r["peak_extra_bytes"] for r in runs)
            # The address space's peak is exact where nothing before the call went above it.
            exact = [r["peak_extra_virtual"] for r in runs if r["virtual_exact"]]
            memory.append({"target": target, "n": memory_n, "peak_extra_bytes": peaks[1], "runs": peaks,
                           "peak_extra_virtual": max(exact) if exact else None})
            print(f"memory {target:<22} {memory_n:>9,}  peak extra {peaks[1] / memory_n:.2f} B per value "
                  f"(runs {peaks[0] / memory_n:.2f} to {peaks[2] / memory_n:.2f}), "
                  f"address space {max(exact) if exact else '-'} B", flush=True)

    if "lake" in args.only:
        lake = case_lake.run(lake_sizes, lake_count, settings)
    else:
        lake = {"records": [], "throughput": []}

    if "history" in args.only:
        history = case_history.run(history_tables, settings, args.history_before)
    else:
        history = {"records": [], "means": []}

    # A run of some groups keeps the saved figures of the others.
    if not args.quick and set(args.only) != set(GROUPS) and json_path.exists():
        saved = json.loads(json_path.read_text())
        records = [r for r in saved["records"] if _group(r) not in args.only] + records
        if "memory" not in args.only:
            memory = saved["memory"]
        if "lake" not in args.only:
            lake = saved.get("lake", lake)
        if "history" not in args.only:
            history = saved.get("history", history)
        kept_from = saved["meta"].get("kept_from") or saved["meta"]["date"]
    else:
        kept_from = None
    result = {
        "meta": {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                 "quick": args.quick, "python": platform.python_version(), "numpy": numpy.__version__,
                 "duckdb": duckdb.__version__, "cpus": os.cpu_count(),
                 "seconds": round(time.perf_counter() - started, 1), "groups": args.only, "kept_from": kept_from},
        "records": records,
        "memory": memory,
        "lake": lake,
        "history": history,
    }
    report.write(result, json_path, doc_path, plot_path)
    for goal in result["goals"]:
        ratio = "-" if goal["ratio"] is None else f"{goal['ratio']:#.3g}x"
        print(f"goal {goal['status']:<12} {ratio:>9}  {goal['text']}")
    print(f"wrote {json_path.relative_to(ROOT)}, {doc_path.relative_to(ROOT)}, {plot_path.relative_to(ROOT)} "
          f"in {result['meta']['seconds']} s")


def _group(record: dict) -> str:
    """The case group of a saved record (older records do not name it)."""
    if "group" in record:
        return record["group"]
    case = record["case"]
    return next(g for g in ("sum", "average", "fifo", "checkpoint", "sql", "writers")
                if case.startswith(g if g != "sum" else "vector_sum"))


if __name__ == "__main__":
    main()
