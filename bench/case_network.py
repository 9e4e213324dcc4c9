"""A checkpoint over a slow link: the private fault proxy (scripts/fault_proxy.py)
between the writer and the lake's PostgreSQL catalog adds 0, 5 and 20 ms each
way. The checkpoint op (the lake kept attached) against DuckDB Python attached
once, by hand, on the same lake through the
same link, 1,000 values each, interleaved rounds, medians. Then the catalog
statements each sends per checkpoint, from the server's own log
(log_statement = all for the lake's database).

    python bench/case_network.py [--rounds N]

Standalone (not part of `make bench`): it starts its own catalog server and
proxy and prints a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

import _ledgerwell  # noqa: F401  registers the ops with runbrook
import runbrook

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))
sys.path.insert(0, str(HERE))
import duckdb  # noqa: E402
from fault_proxy import start_fault_proxy, stop_fault_proxy  # noqa: E402
from lake_catalog import start_catalog, stop_catalog  # noqa: E402

VALUES = [float(i) for i in range(1000)]


class HandLake:
    """DuckDB Python attached once, the checkpoint's transaction by hand (as
    bench/case_lake.py's PythonLake, without numpy)."""

    def __init__(self, path: str, data_path: str):
        folder = next(Path(entry) / "duckdb_ext" / "extensions" for entry in sys.path
                      if (Path(entry) / "duckdb_ext" / "extensions").is_dir())
        self.con = duckdb.connect(config={"autoinstall_known_extensions": False,
                                          "extension_directory": str(folder)})
        self.con.execute(f"ATTACH '{path}' AS lake (DATA_PATH '{data_path}')")
        self.con.execute("USE lake")

    def checkpoint(self, payload: dict) -> None:
        values = payload.pop("values")
        table = f"data_{payload['run_id']}_C"
        con = self.con
        con.execute("BEGIN")
        con.execute(f"CREATE TABLE IF NOT EXISTS {table} (idx BIGINT, value DOUBLE, sample_id BIGINT)")
        con.execute(f"INSERT INTO {table} SELECT generate_subscripts($1, 1) - 1, unnest($1), 0",
                    [values])
        con.execute("CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, "
                    "duckdb_path TEXT, data_table TEXT, payload_json TEXT)")
        con.execute("INSERT INTO pipeline_state VALUES (?, 'C', ?, ?, ?)",
                    [payload["run_id"], payload["duckdb_path"], table, json.dumps(payload)])
        con.execute("COMMIT")

    def close(self) -> None:
        self.con.close()


def op_checkpoint(path: str, data_path: str, run_id: str) -> None:
    runbrook.run_op("duckdb_checkpoint_cpp", {"run_id": run_id, "duckdb_path": path,
                                              "lake_data_path": data_path, "values": VALUES})


def hand_checkpoint(lake: HandLake, path: str, run_id: str) -> None:
    lake.checkpoint({"run_id": run_id, "duckdb_path": path, "values": list(VALUES)})


def server_log(catalog) -> Path:
    return Path(catalog.folder) / "server.log"


def statements_during(catalog, action) -> list[str]:
    """The statement log lines the catalog server wrote while `action` ran."""
    log = server_log(catalog)
    start = log.stat().st_size
    action()
    time.sleep(0.3)  # the server writes its log asynchronously
    with log.open("rb") as text:
        text.seek(start)
        lines = text.read().decode(errors="replace").splitlines()
    return [line for line in lines if "LOG:  statement:" in line or "LOG:  execute" in line]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    catalog = start_catalog()
    proxy = start_fault_proxy()
    try:
        database = catalog.new_database("netbench")
        catalog.psql(f"ALTER DATABASE {database} SET log_statement = 'all'")
        link = proxy.link("catalog", f"127.0.0.1:{catalog.port}")
        path = f"ducklake:postgres:dbname={database} host=127.0.0.1 port={link.port} user=postgres"
        with tempfile.TemporaryDirectory() as folder:
            data_path = str(Path(folder) / "data")
            op_checkpoint(path, data_path, "warm_op")
            hand = HandLake(path, data_path)
            hand_checkpoint(hand, path, "warm_hand")
            print("| one-way latency | op | by hand | ratio |")
            print("|---:|---:|---:|---:|")
            for latency in (0, 5, 20):
                link.heal()
                if latency:
                    link.latency(latency)
                op_times, hand_times = [], []
                for round_ in range(args.rounds):
                    start = time.perf_counter()
                    op_checkpoint(path, data_path, "net_op")
                    op_times.append(time.perf_counter() - start)
                    start = time.perf_counter()
                    hand_checkpoint(hand, path, "net_hand")
                    hand_times.append(time.perf_counter() - start)
                op_ms, hand_ms = statistics.median(op_times) * 1e3, statistics.median(hand_times) * 1e3
                print(f"| {latency} ms | {op_ms:.0f} ms | {hand_ms:.0f} ms | {op_ms / hand_ms:.2f}x |",
                      flush=True)
            link.heal()
            # Each side counted on equal terms: the other side has just made
            # a table (so the schema it caches is stale) and it makes one.
            hand_checkpoint(hand, path, "before_count_op")
            op_lines = statements_during(catalog, lambda: op_checkpoint(path, data_path, "count_op"))
            op_checkpoint(path, data_path, "before_count_hand")
            hand_lines = statements_during(catalog, lambda: hand_checkpoint(hand, path, "count_hand"))
            print(f"\ncatalog statements per checkpoint (server log): op {len(op_lines)}, "
                  f"by hand {len(hand_lines)}")
            for name, lines in (("op", op_lines), ("by hand", hand_lines)):
                print(f"\n{name}:")
                for line in lines:
                    print("   ", line.split("LOG:  ", 1)[1][:150])
            hand.close()
    finally:
        stop_fault_proxy(proxy)
        stop_catalog(catalog)


if __name__ == "__main__":
    main()
