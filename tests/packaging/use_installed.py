"""Run by the install tests with a fresh environment's own interpreter: imports
the installed modules, runs both ops on the database named by argv[1] (a
file or a lake path) and prints what it saw as JSON. The rows are read back
through the SQL op itself (COPY to a CSV file), which works on any path."""

import csv
import json
import os
import sys
import sysconfig

import _ledgerwell
import _windowmill
import runbrook

duckdb_path = sys.argv[1]
payload = {"run_id": "fresh", "duckdb_path": duckdb_path, "values": [1.5, 2.0, 4.0]}
runbrook.run_op("duckdb_checkpoint_cpp", payload)
payload.update(
    out_table="big",
    sql="CREATE TABLE {out_table} AS SELECT idx, value FROM {in_table} WHERE value > 1.8")
runbrook.run_op("duckdb_sql_cpp", payload)
handed_on = dict(payload)

rows_csv = os.path.abspath("rows.csv")
payload.update(
    out_table="big",
    sql=f"COPY (SELECT idx, value FROM {{in_table}} ORDER BY idx) TO '{rows_csv}' (HEADER)")
runbrook.run_op("duckdb_sql_cpp", payload)
with open(rows_csv, newline="") as f:
    rows = [[int(idx), float(value)] for idx, value in list(csv.reader(f))[1:]]

mapped = {line.split()[-1] for line in open("/proc/self/maps") if "libduckdb" in line}
print(json.dumps({
    "site_packages": sysconfig.get_paths()["platlib"],
    "modules": {m.__name__: m.__file__ for m in (_windowmill, _ledgerwell, runbrook)},
    "vector_sum": _windowmill.vector_sum([0.1, 0.2, 0.3]),
    "ops": runbrook.registered_ops(),
    "payload": handed_on,
    "rows": rows,
    "libduckdb": sorted(mapped),
}))
