"""Upkeep of a lake whose data lives in object storage: each checkpoint
leaves one small Parquet object per table it writes, so a busy lake
collects many small objects and many snapshots, and lost commit races leave
objects no snapshot names. DuckLake's own functions merge adjacent files,
expire old snapshots and delete the objects no snapshot needs or ever named; this runs them through the SQL op, which holds the
lake's credentials (the standard AWS variables of the environment).

    python scripts/lake_maintenance.py LAKE_PATH [--older-than '1 day'] [--dry-run]
    python scripts/lake_maintenance.py --show   # on throw-away servers: before and after

Run it from one machine at a time, while writers may go on: a merge or an
expiry is a lake transaction like a checkpoint and is retried the same way.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

import _ledgerwell  # noqa: F401  (registers the ops)
import runbrook

sys.path.insert(0, str(Path(__file__).resolve().parent))
from lake_catalog import running_catalog, start_catalog, stop_catalog  # noqa: E402
from object_store import running_object_store, start_object_store, stop_object_store  # noqa: E402


def run_sql(lake: str, statement: str) -> None:
    runbrook.run_op("duckdb_sql_cpp", {"duckdb_path": lake, "data_table": "-", "out_table": "-",
                                       "sql": statement})


def rows(lake: str, query: str) -> list:
    with tempfile.TemporaryDirectory() as folder:
        target = Path(folder) / "rows.json"
        run_sql(lake, f"COPY ({query}) TO '{target}' (FORMAT json, ARRAY true)")
        return [list(row.values()) for row in json.loads(target.read_text())]


def objects_and_snapshots(lake: str) -> tuple[int, int, int]:
    """Data files the current snapshot reads, objects under the data path,
    snapshots kept."""
    [[data_path]] = rows(lake, "SELECT value FROM __ducklake_metadata_lake.ducklake_metadata "
                               "WHERE key = 'data_path'")
    [[files]] = rows(lake, "SELECT count(*) FROM __ducklake_metadata_lake.ducklake_data_file "
                           "WHERE end_snapshot IS NULL")
    [[objects]] = rows(lake, f"SELECT count(*) FROM glob('{data_path}**')")
    [[snapshots]] = rows(lake, "SELECT count(*) FROM ducklake_snapshots('lake')")
    return files, objects, snapshots


def maintain(lake: str, older_than: str, dry_run: bool) -> None:
    dry = "true" if dry_run else "false"
    # Many small files into fewer large ones; the old ones stay for time travel
    # until their snapshots expire.
    if not dry_run:
        run_sql(lake, "CALL ducklake_merge_adjacent_files('lake')")
    run_sql(lake, f"CALL ducklake_expire_snapshots('lake', dry_run => {dry}, "
                  f"older_than => now() - INTERVAL '{older_than}')")
    # Objects of expired snapshots are only scheduled for deletion: a reader
    # may still be scanning them. Deleted once older than the same bound.
    run_sql(lake, f"CALL ducklake_cleanup_old_files('lake', dry_run => {dry}, "
                  f"older_than => now() - INTERVAL '{older_than}')")
    # Objects no snapshot ever named: what a writer uploaded before it lost a
    # commit race (the op then writes again) or was killed. The bound must
    # exceed the longest checkpoint, or a write still under way loses its files.
    run_sql(lake, f"CALL ducklake_delete_orphaned_files('lake', dry_run => {dry}, "
                  f"older_than => now() - INTERVAL '{older_than}')")


def show() -> None:
    """On throw-away servers: 40 small checkpoints, then the upkeep, with the
    counts before and after."""
    given_catalog, given_store = running_catalog(), running_object_store()
    catalog = given_catalog or start_catalog()
    store = given_store or start_object_store()
    os.environ.update(store.credentials)
    try:
        database = catalog.new_database("upkeep")
        lake = catalog.lake_path(database)
        for sample_id in range(40):
            runbrook.run_op("duckdb_checkpoint_cpp", {
                "run_id": "r", "duckdb_path": lake, "lake_data_path": store.data_path(database),
                "values": [float(i) for i in range(1000)], "sample_id": sample_id})
        print("after 40 checkpoints:   %d live data files, %d objects, %d snapshots"
              % objects_and_snapshots(lake))
        maintain(lake, "0 seconds", dry_run=False)
        print("after the upkeep:       %d live data files, %d objects, %d snapshots"
              % objects_and_snapshots(lake))
        [[count, total]] = rows(lake, "SELECT count(*), sum(value) FROM data_r_C")
        print(f"rows still all there:   {count} rows, sum {total}")
    finally:
        if given_store is None:
            stop_object_store(store)
        if given_catalog is None:
            stop_catalog(catalog)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("lake", nargs="?", help="the lake's duckdb_path (ducklake:postgres:...)")
    parser.add_argument("--older-than", default="1 day",
                        help="expire snapshots and delete unneeded objects older than this")
    parser.add_argument("--dry-run", action="store_true", help="only list what would go")
    parser.add_argument("--show", action="store_true", help="demonstrate on throw-away servers")
    args = parser.parse_args()
    if args.show:
        show()
    elif args.lake:
        maintain(args.lake, args.older_than, args.dry_run)
        print("%d live data files, %d objects, %d snapshots" % objects_and_snapshots(args.lake))
    else:
        parser.error("give a lake path or --show")


if __name__ == "__main__":
    main()
