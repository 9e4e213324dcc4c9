"""The throw-away S3-compatible object store (SeaweedFS on loopback) that holds
the data of S3 lakes for the tests, the lake demo and the bench, driven
through scripts/s3_start.sh and s3_stop.sh. Standard library only.

    store = start_object_store()       # or running_object_store() for one given by .ci/run
    env = {**os.environ, **store.credentials}
    data_path = store.data_path("my_lake")
    ...
    stop_object_store(store)
"""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from lake_catalog import server_env

SCRIPTS = Path(__file__).resolve().parent


def _settings(stdout: str) -> dict:
    return dict(line.split("=", 1) for line in stdout.split())


@dataclass
class ObjectStore:
    folder: str
    bucket: str
    # AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION, AWS_ENDPOINT_URL
    credentials: dict = field(repr=False)

    def data_path(self, name: str) -> str:
        return f"s3://{self.bucket}/{name}/"

    def stop(self) -> None:
        """Stops the server, keeping its data for start_again."""
        subprocess.run([str(SCRIPTS / "s3_stop.sh"), "--keep", self.folder],
                       check=True, timeout=60, env=server_env())

    def start_again(self) -> None:
        done = subprocess.run([str(SCRIPTS / "s3_start.sh"), "--again", self.folder],
                              check=True, timeout=120, capture_output=True, text=True,
                              env=server_env())
        self.credentials = _credentials(_settings(done.stdout))


def _credentials(settings: dict) -> dict:
    return {name: value for name, value in settings.items() if name.startswith("AWS_")}


def _store(settings: dict) -> ObjectStore:
    return ObjectStore(settings["ORVANE_S3_DIR"], settings["ORVANE_S3_BUCKET"],
                       _credentials(settings))


def running_object_store() -> ObjectStore | None:
    """The server a caller started for us (`.ci/run` exports ORVANE_S3_DIR);
    None when there is none. Its keys are read back from its folder."""
    folder = os.environ.get("ORVANE_S3_DIR")
    if not folder:
        return None
    done = subprocess.run([str(SCRIPTS / "s3_start.sh"), "--again", folder],
                          capture_output=True, text=True, timeout=120, env=server_env())
    if done.returncode != 0:
        raise RuntimeError(f"scripts/s3_start.sh --again failed:\n{done.stderr}")
    return _store(_settings(done.stdout))


def start_object_store() -> ObjectStore:
    done = subprocess.run([str(SCRIPTS / "s3_start.sh")], capture_output=True, text=True,
                          timeout=120, env=server_env())
    if done.returncode != 0:
        raise RuntimeError(f"scripts/s3_start.sh failed:\n{done.stderr}")
    return _store(_settings(done.stdout))


def stop_object_store(store: ObjectStore) -> None:
    subprocess.run([str(SCRIPTS / "s3_stop.sh"), store.folder], check=True, timeout=60,
                   env=server_env())
