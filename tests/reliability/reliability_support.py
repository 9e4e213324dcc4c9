"""Helpers of the reliability checks that are not fixtures."""

import ctypes
import gc
import os
import pwd
import shutil
from pathlib import Path

# `make test-asan` names its staging folder here.
SANITIZED = bool(os.environ.get("ORVANE_SANITIZED"))

PAGE = os.sysconf("SC_PAGE_SIZE")

# A second local user's own interpreter: the system's, which needs nothing of ours.
ATTACKER_PYTHON = "/usr/bin/python3"


def second_user_missing():
    """Why the tests cannot act as a second user (`nobody`), or None."""
    if os.geteuid() != 0:
        return "acting as a second user needs root (runuser -u nobody)"
    if shutil.which("runuser") is None:
        return "runuser is not installed"
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return "there is no user 'nobody'"
    if not os.access(ATTACKER_PYTHON, os.X_OK):
        return f"{ATTACKER_PYTHON} is missing"
    return None


_libc = ctypes.CDLL(None)


def rss_bytes():
    """Resident memory once garbage is collected and malloc has handed its
    free pages back, so that what is left is memory in use."""
    gc.collect()
    _libc.malloc_trim(0)
    return int(Path("/proc/self/statm").read_text().split()[1]) * PAGE


