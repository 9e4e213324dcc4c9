"""Several worker processes checkpointing into one database file at once, with
the default lock_timeout: every call returns, and every data table and every
pipeline_state row is in the file exactly once, with its own rows; and when
they race to create a fresh file, every one of them stores."""

import subprocess
import sys

import pytest

import _ledgerwell  # noqa: F401  (registers the ops with runbrook)
import runbrook
from ledger_support import subprocess_env

WORKERS, CHECKPOINTS, VALUES = 4, 25, 20_000

# Each worker waits for "go" on stdin, so that all of them start together.
WORKER = """
import sys, time, runbrook, _ledgerwell
db, worker, checkpoints, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print("ready", flush=True)
sys.stdin.readline()
for k in range(checkpoints):
    values = [worker * 1e6 + k * 1e3 + i * 0.5 for i in range(n)]
    started = time.monotonic()
    runbrook.run_op("duckdb_checkpoint_cpp",
                    {"run_id": f"w{worker}", "step": f"k{k}", "duckdb_path": db, "values": values, "sample_id": k})
    print(k, time.monotonic() - started, flush=True)
"""


def expected_sum(worker, k):
    # Halves below 2**53: exact in any order of summing.
    return sum(worker * 1e6 + k * 1e3 + i * 0.5 for i in range(VALUES))


# Serial: four writers share the default lock_timeout of 5 s, which a busy
# neighbour's share of the cores would eat into.
@pytest.mark.serial
def test_workers_sharing_one_file_store_every_checkpoint_once(tmp_path, figures):
    db = str(tmp_path / "shared.duckdb")
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, db, str(w), str(CHECKPOINTS), str(VALUES)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=subprocess_env()) for w in range(WORKERS)]
    try:
        for worker in workers:
            assert worker.stdout.readline() == "ready\n"
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        outputs = [worker.communicate(timeout=600) for worker in workers]
    finally:
        for worker in workers:
            worker.kill()
            worker.wait()
    longest = 0.0
    for worker, (out, err) in zip(workers, outputs):
        assert worker.returncode == 0, err
        lines = [line.split() for line in out.splitlines()]
        assert [k for k, _ in lines] == [str(k) for k in range(CHECKPOINTS)]
        longest = max([longest] + [float(seconds) for _, seconds in lines])

    states = runbrook.query(db, "SELECT run_id, step, data_table, count(*) FROM pipeline_state "
                                "GROUP BY ALL ORDER BY ALL")
    assert states == sorted((f"w{w}", f"k{k}", f"data_w{w}_k{k}", 1)
                            for w in range(WORKERS) for k in range(CHECKPOINTS))
    for w in range(WORKERS):
        for k in range(CHECKPOINTS):
            table = f"data_w{w}_k{k}"
            got = runbrook.query(db, f"SELECT count(*), count(DISTINCT idx), min(idx), max(idx), sum(value), "
                                     f"min(sample_id), max(sample_id) FROM {table}")
            assert got == [(VALUES, VALUES, 0, VALUES - 1, expected_sum(w, k), k, k)], table
    figures(f"{WORKERS} processes x {CHECKPOINTS} checkpoints of {VALUES:,} values into one file: "
            f"{len(states)} of {WORKERS * CHECKPOINTS} stored once each, the longest call {longest:.2f} s")


# Workers that checkpoint into whichever path they are sent, so that many
# fresh files can be raced for without starting processes each time.
RACER = """
import sys, runbrook, _ledgerwell
worker = sys.argv[1]
for line in sys.stdin:
    try:
        runbrook.run_op("duckdb_checkpoint_cpp", {"run_id": "w" + worker, "duckdb_path": line.strip(), "values": [1.0]})
        print("ok", flush=True)
    except Exception as error:
        print(type(error).__name__, str(error).replace("\\n", " "), flush=True)
"""
RACERS, FRESH_FILES = 4, 60


@pytest.mark.serial
def test_workers_racing_to_create_a_file_all_store(tmp_path, figures):
    racers = [subprocess.Popen([sys.executable, "-c", RACER, str(w)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True, env=subprocess_env()) for w in range(RACERS)]
    try:
        outcomes = []
        for n in range(FRESH_FILES):
            db = tmp_path / f"fresh-{n}.duckdb"
            for racer in racers:
                racer.stdin.write(f"{db}\n")
                racer.stdin.flush()
            outcomes.append([racer.stdout.readline().strip() for racer in racers])
            assert runbrook.query(str(db), "SELECT run_id FROM pipeline_state ORDER BY 1") == [
                (f"w{w}",) for w in range(RACERS)], outcomes[-1]
    finally:
        for racer in racers:
            racer.stdin.close()
            racer.wait(60)
            racer.stdout.close()
    assert all(outcome == ["ok"] * RACERS for outcome in outcomes)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"fresh-{n}.duckdb" for n in range(FRESH_FILES))
    figures(f"{RACERS} processes raced to create each of {FRESH_FILES} fresh files: every checkpoint stored")
