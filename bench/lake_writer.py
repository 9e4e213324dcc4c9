"""One writer process of the lake throughput bench: makes COUNT checkpoints of
SIZE values into PATH once the go file exists, then prints its own start and
end times (time.time(), comparable across processes).

    python lake_writer.py PATH DATA_PATH RUN_ID COUNT SIZE GO_FILE

A plain file lets one process in at a time: a writer that finds it locked
tries again after a millisecond, as writers sharing one file must.
"""

import os
import sys
import time

import _ledgerwell  # noqa: F401  registers the ops with runbrook
import runbrook


def checkpoint(payload):
    while True:
        try:
            return runbrook.run_op("duckdb_checkpoint_cpp", dict(payload))
        except RuntimeError as error:
            if "lock" not in str(error).lower():
                raise
            time.sleep(0.001)


def main(path, data_path, run_id, count, size, go_file):
    payload = {"run_id": run_id, "duckdb_path": path, "values": [float(i) for i in range(size)]}
    if path.startswith("ducklake:"):
        payload["lake_data_path"] = data_path
        # Attached before the go: throughput is of checkpoints, not of attaching.
        runbrook.run_op("duckdb_sql_cpp", {"duckdb_path": path, "lake_data_path": data_path,
                                           "data_table": "-", "out_table": "-", "sql": "SELECT 1"})
    print("ready", flush=True)
    while not os.path.exists(go_file):
        time.sleep(0.001)
    started = time.time()
    for sample_id in range(count):
        checkpoint({**payload, "sample_id": sample_id})
    print(started, time.time(), flush=True)


if __name__ == "__main__":
    path, data_path, run_id, count, size, go_file = sys.argv[1:]
    main(path, data_path, run_id, int(count), int(size), go_file)
