"""Secrets the first round's masker and checks still let through: a keyword
connection string whose value looks like a URI (libpq reads a value as a
value, whatever it holds), a key as user info in AWS_ENDPOINT_URL, a
password that runs into a NUL byte, and paths so long that DuckDB's parser
would hold the interpreter lock for a minute. (No SQL op can read a catalog
password back: duckdb_databases() and the views over it are refused on a
kept lake, test_kept_lake_allow_list.py.)"""

import json
import subprocess
import sys
import time

import pytest

from lake_support import WRITER, WRITER_PASSWORD
from ledger_support import checkpoint, rows, sql


def uri_looking_values(conninfo):
    """The same connection with a value before the password that starts
    like a URI, and an '@' in a value after it."""
    return ("fallback_application_name=postgresql://orvane " + conninfo +
            " application_name=run@1")


@pytest.mark.lake
def test_a_keyword_value_that_looks_like_a_uri_keeps_the_password_out_of_stored_state(catalog, lake):
    conninfo = catalog.lake_path(lake.database, user=WRITER, password=WRITER_PASSWORD)
    path = "ducklake:postgres:" + uri_looking_values(conninfo.removeprefix("ducklake:postgres:"))
    payload = checkpoint({"run_id": "r", "duckdb_path": path, "lake_data_path": lake.data_path,
                          "values": [1.0]})
    payload.update(out_table="t", sql="CREATE TABLE {out_table} AS SELECT * FROM {in_table}")
    sql(payload)
    stored = rows(lake.path, "SELECT duckdb_path, payload_json FROM pipeline_state")
    assert len(stored) == 1
    assert WRITER_PASSWORD not in json.dumps(stored)
    assert stored[0][0].endswith("password=*** application_name=run@1")


@pytest.mark.lake
@pytest.mark.parametrize("op", ["checkpoint", "sql", "query"])
def test_a_keyword_value_that_looks_like_a_uri_keeps_the_password_out_of_errors(catalog, lake, op):
    secret = "not-the-password"
    conninfo = catalog.lake_path(lake.database, user=WRITER, password=secret)
    path = "ducklake:postgres:" + uri_looking_values(conninfo.removeprefix("ducklake:postgres:"))
    payload = {"run_id": "r", "duckdb_path": path, "values": [1.0], "data_table": "-",
               "out_table": "-", "sql": "SELECT 1"}
    with pytest.raises((RuntimeError, OSError)) as failure:
        if op == "query":
            rows(path, "SELECT 1")
        else:
            (checkpoint if op == "checkpoint" else sql)(payload)
    assert "password authentication failed" in str(failure.value)
    assert secret not in str(failure.value)


@pytest.mark.parametrize("endpoint", [
    "http://AKIAUSERINFO:Sk7SecretKey@127.0.0.1:1",
    "https://Sk7SecretKey@127.0.0.1:1/",
    "http://127.0.0.1:1@Sk7SecretKey",
], ids=["key-and-secret", "secret-as-user", "after-the-port"])
def test_user_info_in_the_endpoint_is_refused_without_showing_it(tmp_path, monkeypatch, endpoint):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIAUSERINFO")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "Sk7SecretKey")
    monkeypatch.setenv("AWS_ENDPOINT_URL", endpoint)
    payload = {"run_id": "r", "duckdb_path": f"ducklake:{tmp_path / 'meta.ducklake'}",
               "lake_data_path": "s3://bucket/lake", "values": [1.0]}
    with pytest.raises(RuntimeError) as failure:
        checkpoint(payload)
    assert "AWS_ENDPOINT_URL must be http://host[:port] or https://host[:port], with no user" in str(
        failure.value)
    assert "Sk7" not in str(failure.value) and "AKIAUSERINFO" not in str(failure.value)


@pytest.mark.parametrize("op", ["checkpoint", "sql", "query"])
@pytest.mark.parametrize("path", [
    "ducklake:postgres:host=127.0.0.1 port=1 password=Mk7secret\x00tail",
    "ducklake:postgres:host=127.0.0.1 port=1 password='Mk7secret\x00tail'",
    "w\x00Mk7.duckdb",
], ids=["bare-password", "quoted-password", "file"])
def test_a_path_with_a_nul_byte_is_refused_without_a_piece_of_it(tmp_path, monkeypatch, op, path):
    monkeypatch.chdir(tmp_path)  # the old code made the file named up to the NUL
    payload = {"run_id": "r", "duckdb_path": path, "values": [1.0], "data_table": "-",
               "out_table": "-", "sql": "SELECT 1"}
    with pytest.raises(RuntimeError) as failure:
        if op == "query":
            rows(path, "SELECT 1")
        else:
            (checkpoint if op == "checkpoint" else sql)(payload)
    assert "cannot open the path: it holds a NUL byte" in str(failure.value)
    assert "Mk7" not in str(failure.value)


@pytest.mark.parametrize("op", ["checkpoint", "sql", "query"])
@pytest.mark.parametrize("size", [64 * 1024 + 1, 400_000, 1_500_000], ids=["just-over", "400k", "1.5M"])
def test_a_path_over_64_kib_is_refused_at_once_with_its_length(op, size):
    path = "ducklake:postgres:dbname=" + "'" * (size - len("ducklake:postgres:dbname="))
    payload = {"run_id": "r", "duckdb_path": path, "values": [1.0], "data_table": "-",
               "out_table": "-", "sql": "SELECT 1"}
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        if op == "query":
            rows(path, "SELECT 1")
        else:
            (checkpoint if op == "checkpoint" else sql)(payload)
    # DuckDB's parser took 6 s for 400 KB and over a minute for 1.5 MB.
    assert time.monotonic() - started < 2
    assert str(failure.value).endswith(
        f": cannot open a path of {size} bytes: paths longer than 65536 bytes are refused")
