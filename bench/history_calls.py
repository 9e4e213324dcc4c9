"""One process of the history bench: COUNT checkpoints of SIZE values into
PATH, each into a table of its own, then prints every call's seconds as JSON.
Its own process, so that a build of another revision can be put first on
PYTHONPATH, and so that the fold at exit happens as it does for a user (after
the output: it is not timed).

    python history_calls.py PATH COUNT SIZE PREFIX
"""

import json
import sys
import time

import _ledgerwell  # noqa: F401  registers the ops with runbrook
import runbrook


def main(path: str, count: int, size: int, prefix: str) -> None:
    values = [0.5 + (i % 1000) / 1000 for i in range(size)]
    seconds = []
    for i in range(count):
        payload = {"run_id": f"{prefix}{i}", "duckdb_path": path, "values": values, "sample_id": 7}
        started = time.perf_counter()
        runbrook.run_op("duckdb_checkpoint_cpp", payload)
        seconds.append(time.perf_counter() - started)
    print(json.dumps(seconds), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
