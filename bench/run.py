"""Benchmarks of the orvane modules against what users would pick instead.

    python bench/run.py [--quick] [--only GROUP ...] [--probe-dir build/bench-probe]

`make bench` builds the limit probes and runs this; `make bench-quick` (or
`make bench ARGS=--quick`) is a smoke run under a minute that writes to
bench/results/quick/ and leaves the committed results alone; so does a run
of some groups only (--only), which writes to bench/results/partial/.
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
GROUPS = ("sum", "average", "fifo", "checkpoint", "sql", "memory", "lake")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run: fewer sizes and rounds")
    parser.add_argument("--only", nargs="+", choices=GROUPS, default=list(GROUPS), help="case groups to run")
    parser.add_argument("--probe-dir", type=Path, default=ROOT / "build" / "bench-probe")
    parser.add_argument("--render", action="store_true", help="only redraw the tables and plot from the saved JSON")
    args = parser.parse_args()
    sys.path[:0] = [str(HERE), str(args.probe_dir)]

    import duckdb
    import numpy

    import case_average
    import case_duckdb
    import case_fifo
    import case_lake
    import case_sum
    import report
    from harness import Settings, peak_extra_bytes

    settings = Settings.make(args.quick)
    if args.quick:
        sizes, statistics_max = [10, 1000, 100_000], 10_000
        checkpoint_sizes, sql_rows, memory_n = [0, 1000], 100_000, 100_000
        lake_sizes, lake_count = [0, 1000], 3
        out_dir = HERE / "results" / "quick"
        json_path, doc_path, plot_path = out_dir / "latest.json", out_dir / "benchmarks.md", out_dir / "benchmarks.png"
    else:
        sizes, statistics_max = [10, 100, 1000, 10_000, 100_000, 1_000_000], 1_000_000
        # Memory at 4e6 values, where the resident-size resolution is under 1 %.
        checkpoint_sizes, sql_rows, memory_n = [0, 1000, 10_000, 100_000, 1_000_000], 1_000_000, 4_000_000
        lake_sizes, lake_count = [0, 20_000, 1_000_000], 20
        json_path = HERE / "results" / "latest.json"
        doc_path, plot_path = ROOT / "docs" / "benchmarks.md", ROOT / "docs" / "benchmarks.png"
        if set(args.only) != set(GROUPS):
            out_dir = HERE / "results" / "partial"
            json_path, doc_path, plot_path = out_dir / "latest.json", out_dir / "benchmarks.md", out_dir / "benchmarks.png"

    if args.render:
        result = json.loads(json_path.read_text())
        report.write(result, json_path, doc_path, plot_path)
        return

    # Anchors that compute something else would make every ratio meaningless.
    case_average.check_agreement()
    case_fifo.check_agreement()
    case_duckdb.check_checkpoint_agreement()

    started = time.perf_counter()
    runs = {
        "sum": lambda: case_sum.run(sizes, settings),
        "average": lambda: case_average.run(sizes, statistics_max, settings),
        "fifo": lambda: case_fifo.run(settings),
        "checkpoint": lambda: case_duckdb.run_checkpoint(checkpoint_sizes, settings),
        "sql": lambda: case_duckdb.run_sql(sql_rows, settings),
    }
    records = []
    for group in args.only:
        if group in runs:
            for comparison in runs[group]():
                for r in comparison.records():
                    records.append(r)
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

    # A run of some groups keeps the last run's figures of the others (lake
    # figures, or all the rest) rather than dropping them from the report.
    previous = json.loads(json_path.read_text()) if json_path.exists() else {}
    if "lake" in args.only:
        lake = case_lake.run(lake_sizes, lake_count, settings)
    else:
        lake = previous.get("lake", {"records": [], "throughput": []})
    if set(args.only) == {"lake"} and previous:
        records, memory = previous["records"], previous["memory"]

    result = {
        "meta": {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                 "quick": args.quick, "python": platform.python_version(), "numpy": numpy.__version__,
                 "duckdb": duckdb.__version__, "cpus": os.cpu_count(),
                 "seconds": round(time.perf_counter() - started, 1)},
        "records": records,
        "memory": memory,
        "lake": lake,
    }
    report.write(result, json_path, doc_path, plot_path)
    for goal in result["goals"]:
        ratio = "-" if goal["ratio"] is None else f"{goal['ratio']:#.3g}x"
        print(f"goal {goal['status']:<12} {ratio:>9}  {goal['text']}")
    print(f"wrote {json_path.relative_to(ROOT)}, {doc_path.relative_to(ROOT)}, {plot_path.relative_to(ROOT)} "
          f"in {result['meta']['seconds']} s")


if __name__ == "__main__":
    main()
