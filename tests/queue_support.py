"""The writers' wait queue as the tests see it from outside: where its file
is, how many places are taken, a place taken through the same file and lock
protocol as the ops, and another process holding a database file's lock."""

import contextlib
import fcntl
import os
import struct
import subprocess
import sys
from pathlib import Path

COUNTER_BYTES = 8
FIRST_NUMBER_BYTE = 4096


def temp_folder():
    """Where the ops make their temporary folders: TMPDIR when absolute."""
    given = os.environ.get("TMPDIR", "")
    return Path(given) if given.startswith("/") else Path("/tmp")


def queue_folder():
    return temp_folder() / f"orvane-file-queues-{os.geteuid()}"


def queue_name(db):
    info = os.stat(db)
    return f"{os.major(info.st_dev):x}-{os.minor(info.st_dev):x}-{info.st_ino:x}"


def queue_file(db):
    return queue_folder() / queue_name(db)


def queue_locks(info):
    """(waiting, first byte) of each open-file-description lock on the file
    `info` (an os.stat_result) describes, from /proc/locks; waiting when the
    lock is asked for and not yet granted."""
    ident = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    found = []
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "OFDLCK" in fields and ident in fields:
                found.append(("->" in fields, int(fields[-2])))
    return found


def queue_places(db):
    """Places taken in the file's wait queue: the locks on its queue file."""
    try:
        queue = os.stat(queue_file(db))
    except FileNotFoundError:
        return 0
    return len(queue_locks(queue))


def ofd_lock(fd, kind, start, length, wait=False):
    request = struct.pack("hhqqi4x", kind, os.SEEK_SET, start, length, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLKW if wait else fcntl.F_OFD_SETLK, request)


@contextlib.contextmanager
def place_in_queue(db):
    """Takes the next place in the file's queue as a writer would and keeps it
    until the block ends; the last one out removes the queue file."""
    folder = queue_folder()
    folder.mkdir(mode=0o700, exist_ok=True)
    path = folder / queue_name(db)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        ofd_lock(fd, fcntl.F_WRLCK, 0, COUNTER_BYTES, wait=True)
        counter = os.pread(fd, COUNTER_BYTES, 0)
        number = struct.unpack("q", counter)[0] if len(counter) == COUNTER_BYTES else 0
        os.pwrite(fd, struct.pack("q", number + 1), 0)
        ofd_lock(fd, fcntl.F_WRLCK, FIRST_NUMBER_BYTE + number, 1)
        ofd_lock(fd, fcntl.F_UNLCK, 0, COUNTER_BYTES)
        yield number
        with contextlib.suppress(OSError):
            ofd_lock(fd, fcntl.F_WRLCK, 0, 0)
            os.unlink(path)
    finally:
        os.close(fd)


# Holds the lock that DuckDB takes on an open database file until a line
# comes on stdin.
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
"""


@contextlib.contextmanager
def file_held(db):
    """Another process holds the database file's lock until holder.release()
    or the end of the block."""
    with subprocess.Popen([sys.executable, "-c", HOLDER, str(db)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True) as holder:
        assert holder.stdout.readline() == "held\n"

        def release():
            if holder.poll() is None:
                holder.stdin.write("\n")
                holder.stdin.flush()
                holder.wait(60)

        holder.release = release
        try:
            yield holder
        finally:
            release()
