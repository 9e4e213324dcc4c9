"""Checkpoint throughput of several writer processes: all on one shared file
(each waits for the file's lock in turn) against the same writers each on a
file of its own.

Each writer is a separate interpreter that checkpoints `per_writer` runs of
20,000 values with the default lock_timeout. A round starts them all, sends
"go" when every one is ready, and times until the last one reports done; the
files are fresh for every round. Layouts alternate from round to round, so
the machine's drift hits both alike. The figure is the median, over rounds,
of wall time per stored checkpoint (all writers together); ours is the shared
file, the anchor the separate files, so the ratio is the price of sharing.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import Comparison

VALUES = 20_000
WRITER_COUNTS = (1, 2, 4)
SHARED, SEPARATE = "shared file", "separate files"

WORKER = """
import sys, runbrook, _ledgerwell
path, worker, count, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
values = [i * 0.25 + worker for i in range(n)]
print("ready", flush=True)
sys.stdin.readline()
for k in range(count):
    runbrook.run_op("duckdb_checkpoint_cpp",
                    {"run_id": f"w{worker}", "step": f"k{k}", "duckdb_path": path, "values": values})
print("done", flush=True)
"""


def _env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def one_round(folder: Path, writers: int, per_writer: int, shared: bool) -> float:
    """Seconds for `writers` processes to store `per_writer` checkpoints each."""
    for old in folder.glob("*.duckdb*"):
        old.unlink()
    paths = [folder / ("shared.duckdb" if shared else f"own-{w}.duckdb") for w in range(writers)]
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(paths[w]), str(w), str(per_writer), str(VALUES)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=_env())
             for w in range(writers)]
    try:
        for p in procs:
            if p.stdout.readline() != "ready\n":
                raise RuntimeError("a writer did not start")
        started = time.perf_counter()
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        for p in procs:
            if p.stdout.readline() != "done\n":
                raise RuntimeError("a writer failed")
        elapsed = time.perf_counter() - started
    finally:
        for p in procs:
            p.stdin.close()
            p.wait(120)
    if any(p.returncode for p in procs):
        raise RuntimeError("a writer failed")
    return elapsed


def run(quick: bool) -> list[Comparison]:
    per_writer, rounds = (4, 1) if quick else (20, 5)
    comparisons = []
    with tempfile.TemporaryDirectory(prefix="orvane-bench-writers-") as tmp:
        folder = Path(tmp)
        for writers in WRITER_COUNTS:
            seconds: dict[str, list[float]] = {SHARED: [], SEPARATE: []}
            for r in range(rounds):
                order = [SHARED, SEPARATE] if r % 2 == 0 else [SEPARATE, SHARED]
                for layout in order:
                    seconds[layout].append(one_round(folder, writers, per_writer, layout == SHARED))
            stored = writers * per_writer
            medians = {layout: statistics.median(s) / stored * 1e9 for layout, s in seconds.items()}
            comparisons.append(Comparison(f"writers, {VALUES:,} values per checkpoint", writers, SHARED, medians,
                                          {layout: rounds for layout in seconds}))
    return comparisons
