"""A file's history and its write-ahead log: the ops leave a call's commit in
`<file>.wal` and fold the log into the file when the writing process ends.
Readers see every commit meanwhile, the `.duckdb` alone is complete once the
writer is gone, and a writer killed while its commit folds a big log into a
file of many tables leaves all of it or none."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import duckdb
import pytest

from ledger_support import checkpoint, rows

# Writes through both ops into two files, then ends as `how` says.
WRITER = textwrap.dedent("""
    import multiprocessing, os, sys
    import _ledgerwell, runbrook

    def write(folder):
        for i in range(3):
            runbrook.run_op("duckdb_checkpoint_cpp", {"run_id": f"r{i}", "duckdb_path": folder + "/a.duckdb",
                                                      "values": [float(i)] * 1000})
        runbrook.run_op("duckdb_sql_cpp", {"duckdb_path": folder + "/b.duckdb", "data_table": "-",
                                           "out_table": "made", "sql": "CREATE TABLE {out_table} AS "
                                           "SELECT range AS n FROM range(500)"})
        assert os.path.exists(folder + "/a.duckdb.wal"), "the commits were expected in the log"

    how, folder = sys.argv[1], sys.argv[2]
    if how == "interpreter-exit":
        write(folder)
    elif how == "forked-child":
        pid = os.fork()
        if pid == 0:
            write(folder)
            sys.exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    elif how == "multiprocessing-child":
        child = multiprocessing.get_context("fork").Process(target=write, args=(folder,))
        child.start()
        child.join()
        assert child.exitcode == 0
""")


def run_python(*args, **kwargs):
    return subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True, timeout=120, **kwargs)


def read_alone(path, copies, query):
    """`query` on a copy of the .duckdb file alone, in a fresh folder."""
    copies.mkdir(exist_ok=True)
    copy = copies / path.name
    shutil.copyfile(path, copy)
    con = duckdb.connect(str(copy), read_only=True)
    try:
        return con.execute(query).fetchall()
    finally:
        con.close()


@pytest.mark.parametrize("how", ["interpreter-exit", "forked-child", "multiprocessing-child"])
def test_file_alone_is_complete_once_the_writer_ends(how, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    done = run_python(WRITER, how, str(work))
    assert done.returncode == 0, done.stderr

    assert sorted(p.name for p in work.iterdir()) == ["a.duckdb", "b.duckdb"]
    copies = tmp_path / "copies"
    assert read_alone(work / "a.duckdb", copies, "SELECT run_id FROM pipeline_state ORDER BY ALL") == [
        ("r0",), ("r1",), ("r2",)]
    assert read_alone(work / "a.duckdb", copies, "SELECT count(*), sum(value) FROM data_r2_C") == [(1000, 2000.0)]
    assert read_alone(work / "b.duckdb", copies, "SELECT count(*), sum(n) FROM made") == [(500, 124750)]


# Checkpoints, then ends on a line from stdin.
WRITE_THEN_EXIT = textwrap.dedent("""
    import os, sys, _ledgerwell, runbrook
    runbrook.run_op("duckdb_checkpoint_cpp", {"run_id": "other", "duckdb_path": sys.argv[1], "values": [2.0]})
    print("written" if os.path.exists(sys.argv[1] + ".wal") else "no log", flush=True)
    sys.stdin.readline()
""")


@pytest.mark.serial
def test_file_held_at_exit_is_left_to_its_holder(tmp_path):
    db = tmp_path / "held.duckdb"
    checkpoint({"run_id": "mine", "duckdb_path": str(db), "values": [1.0]})
    # Another process holds the file for writing when a writer with a log to
    # fold ends: the writer does not wait for it (a wait would take the
    # default lock_timeout of 5 s), and the holder's own close folds the log.
    with subprocess.Popen([sys.executable, "-c", WRITE_THEN_EXIT, str(db)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as writer, \
            subprocess.Popen(
                [sys.executable, "-c", "import duckdb, sys; sys.stdin.readline(); con = duckdb.connect(sys.argv[1]); "
                                       "print('open', flush=True); sys.stdin.readline(); con.close()", str(db)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as holder:
        try:
            assert writer.stdout.readline() == "written\n", writer.stderr.read()
            holder.stdin.write("\n")
            holder.stdin.flush()
            assert holder.stdout.readline() == "open\n"
            started = time.monotonic()
            _, writer_errors = writer.communicate("\n", timeout=60)
            exit_took = time.monotonic() - started
        finally:
            holder.communicate("\n", timeout=60)
    assert writer.returncode == 0, writer_errors
    assert exit_took < 2
    assert holder.returncode == 0
    assert not os.path.exists(f"{db}.wal")
    assert read_alone(db, tmp_path / "copies", "SELECT run_id FROM pipeline_state ORDER BY ALL") == [
        ("mine",), ("other",)]


# A reader in another process: DuckDB's Python package on a fresh connection
# for every question, read-only or not.
READER = textwrap.dedent("""
    import sys, duckdb
    path, read_only = sys.argv[1], sys.argv[2] == "read-only"
    for line in sys.stdin:
        con = duckdb.connect(path, read_only=read_only)
        print(con.execute(line).fetchall(), flush=True)
        con.close()
""")


@pytest.mark.parametrize("mode", ["read-only", "read-write"])
def test_reader_sees_every_checkpoint_while_the_writer_runs(mode, tmp_path):
    db = tmp_path / "w.duckdb"
    with subprocess.Popen([sys.executable, "-c", READER, str(db), mode],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as reader:
        for i in range(1, 6):
            checkpoint({"run_id": f"r{i}", "duckdb_path": str(db), "values": [float(i)] * 20_000})
            if mode == "read-only":
                # A read-write reader folds the log when it closes; a read-only one never does.
                assert os.path.exists(f"{db}.wal")
            reader.stdin.write("SELECT count(*), (SELECT sum(value) FROM data_r%d_C) FROM pipeline_state\n" % i)
            reader.stdin.flush()
            assert reader.stdout.readline() == f"[({i}, {20_000.0 * i})]\n"
        reader.stdin.close()
    assert reader.returncode == 0


def test_new_file_is_made_in_the_newer_storage_format(tmp_path):
    db = tmp_path / "new.duckdb"
    checkpoint({"run_id": "r", "duckdb_path": str(db), "values": [1.0]})
    header = db.read_bytes()[8:20]
    # Magic, then the storage format's number: 64 is DuckDB's default
    # (readable back to 0.10), whose checkpoints grow with every table.
    assert header[:4] == b"DUCK"
    assert int.from_bytes(header[4:12], "little") == 67


# --- killed while a commit folds a big log into a file of many tables --------------------------

MANY_TABLES = 300
BIG = 2_000_000

KILLED_WRITER = textwrap.dedent("""
    import sys, _ledgerwell, runbrook
    path, n = sys.argv[1], int(sys.argv[2])
    values = [0.5 * i for i in range(n)]
    print("converted", flush=True)
    runbrook.run_op("duckdb_checkpoint_cpp", {"run_id": "big", "duckdb_path": path, "values": values,
                                              "sample_id": 9})
    print("done", flush=True)
    sys.stdin.readline()
""")


@pytest.fixture(scope="module")
def many_tables(tmp_path_factory):
    """A file of MANY_TABLES run tables in the ops' format (made by DuckDB's
    Python package, a fast way to the same file), and a log beside it close
    enough to its fold size that the next big commit folds it."""
    db = tmp_path_factory.mktemp("many") / "many.duckdb"
    con = duckdb.connect(config={"checkpoint_threshold": "1GB"})
    con.execute("PRAGMA disable_checkpoint_on_shutdown")
    con.execute(f"ATTACH '{db}' AS many (STORAGE_VERSION 'v1.4.0')")
    con.execute("USE many")
    con.execute("CREATE TABLE pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, data_table TEXT, "
                "payload_json TEXT)")
    con.execute("BEGIN")
    for i in range(MANY_TABLES):
        con.execute(f"CREATE TABLE data_h{i}_C AS SELECT range AS idx, range::DOUBLE AS value, {i} AS sample_id "
                    "FROM range(100)")
        con.execute("INSERT INTO pipeline_state VALUES (?, 'C', ?, ?, '{}')", [f"h{i}", str(db), f"data_h{i}_C"])
    con.execute("COMMIT")
    con.execute("CHECKPOINT")
    con.execute("CREATE TABLE logged AS SELECT range AS idx, range::DOUBLE AS value FROM range(100000)")
    con.close()
    assert os.path.getsize(f"{db}.wal") > 1 << 20
    return db


def history_intact(db):
    assert rows(db, "SELECT count(*), sum(value) FROM logged") == [(100_000, 4_999_950_000.0)]
    assert rows(db, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'data_h%'") == [(MANY_TABLES,)]
    assert rows(db, "SELECT count(*) FROM pipeline_state WHERE run_id LIKE 'h%'") == [(MANY_TABLES,)]
    assert rows(db, f"SELECT count(*), sum(value) FROM data_h{MANY_TABLES - 1}_C") == [(100, 4950.0)]


# Seconds after the writer has its values ready: while it opens, appends,
# commits and folds; the last ones may find it returned.
@pytest.mark.parametrize("delay", [0.0, 0.1, 0.3, 0.6, 1.0, 2.0], ids=lambda d: f"after-{d}s")
def test_sigkill_while_folding_into_many_tables_leaves_all_or_none(delay, many_tables, tmp_path):
    db = tmp_path / "many.duckdb"
    shutil.copyfile(many_tables, db)
    shutil.copyfile(f"{many_tables}.wal", f"{db}.wal")
    with subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(db), str(BIG)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as writer:
        assert writer.stdout.readline() == "converted\n"
        time.sleep(delay)
        writer.send_signal(signal.SIGKILL)
        assert writer.wait(60) == -signal.SIGKILL
        returned = writer.stdout.read() == "done\n"

    tables = rows(db, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'data_big_C'")[0][0]
    states = rows(db, "SELECT count(*) FROM pipeline_state WHERE run_id = 'big'")[0][0]
    assert (tables, states) in [(0, 0), (1, 1)]
    if states:
        assert rows(db, "SELECT count(*), sum(value), min(sample_id) FROM data_big_C") == [
            (BIG, sum(0.5 * i for i in range(BIG)), 9)]
    else:
        assert not returned
    history_intact(db)
    # The file takes new checkpoints as before.
    checkpoint({"run_id": "after", "duckdb_path": str(db), "values": [7.0]})
    assert rows(db, "SELECT count(*), sum(value) FROM data_after_C") == [(1, 7.0)]
    history_intact(db)
