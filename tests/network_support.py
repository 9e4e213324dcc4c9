"""The network fault tests' pieces: a lake whose catalog and object store
are reached through links of the private fault proxy (scripts/fault_proxy.py),
and a worker process (network_worker.py) whose every call has a hard time
limit: a call that outlives it fails the test and the worker is killed."""

import json
import os
import selectors
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import lake_support  # noqa: F401  (puts scripts/ on sys.path)
from fault_proxy import Link  # noqa: E402
from ledger_support import subprocess_env

WORKER = str(Path(__file__).with_name("network_worker.py"))


@dataclass
class LinkedLake:
    """A lake whose catalog (and, for an S3 lake, whose store) is reached
    through proxy links; `direct_path` reaches the same catalog without one."""
    database: str
    data_path: str
    path: str
    direct_path: str
    catalog_link: Link
    store_link: Link | None
    env: dict          # a worker's environment for the store through its link
    direct_env: dict   # ... and without it

    def payload(self, **entries):
        return {"duckdb_path": self.path, "lake_data_path": self.data_path, **entries}


class Worker:
    """A network_worker.py process; close() kills it."""

    def __init__(self, env: dict):
        self.process = subprocess.Popen(
            [sys.executable, WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env={**subprocess_env(), **env})

    def send(self, command: dict) -> None:
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def answered(self, wait: float) -> bool:
        """Whether the answer to the command sent is there, waiting up to `wait` s."""
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            return bool(selector.select(wait))

    def ask(self, command: dict, limit: float) -> dict:
        """Sends `command`; its answer must come within `limit` seconds."""
        self.send(command)
        return self.answer(command, limit)

    def answer(self, command: dict, limit: float) -> dict:
        if not self.answered(limit):
            self.close()
            raise AssertionError(f"no answer within the hard limit of {limit} s: {command}")
        line = self.process.stdout.readline()
        if not line:
            self.close()
            raise AssertionError(f"the worker died: {self.process.stderr.read()}")
        return json.loads(line)

    def threads(self) -> int:
        """How many threads the worker runs now (a DuckDB instance left
        behind keeps one)."""
        with open(f"/proc/{self.process.pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    def checkpoint(self, payload: dict, limit: float = 60) -> dict:
        return self.ask({"call": "checkpoint", "payload": payload}, limit)

    def sql(self, payload: dict, limit: float = 60) -> dict:
        return self.ask({"call": "sql", "payload": payload}, limit)

    def query(self, path: str, sql: str, limit: float = 60) -> dict:
        return self.ask({"call": "query", "path": path, "sql": sql}, limit)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


# TCP states of a socket that closed its connection first (FIN_WAIT1,
# FIN_WAIT2, TIME_WAIT, CLOSING): TIME_WAIT lasts a minute.
_CLOSED_FIRST = {"04", "05", "06", "0B"}


def connections_closed_by(port: int) -> set[int]:
    """Client ports of the loopback connections that whoever listens on
    `port` (a proxy link) closed first: each stays in the kernel's table for
    a minute after, so a cut is seen even when it came and went between two
    looks."""
    closed = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            local, remote, state = line.split()[1:4]
            if int(local.rsplit(":", 1)[1], 16) == port and state in _CLOSED_FIRST:
                closed.add(int(remote.rsplit(":", 1)[1], 16))
    return closed


def store_env(credentials: dict, link: Link | None) -> dict:
    env = dict(credentials)
    if link is not None:
        env["AWS_ENDPOINT_URL"] = f"http://127.0.0.1:{link.port}"
    return env


def clean_env() -> dict:
    """The worker's environment without a store's keys of the test process."""
    return {name: value for name, value in os.environ.items() if not name.startswith("AWS_")}
