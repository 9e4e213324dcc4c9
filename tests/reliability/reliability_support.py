"""Helpers of the reliability checks that are not fixtures."""

import ctypes
import gc
import os
from pathlib import Path

# `make test-asan` names its staging folder here.
SANITIZED = bool(os.environ.get("ORVANE_SANITIZED"))

PAGE = os.sysconf("SC_PAGE_SIZE")


_libc = ctypes.CDLL(None)


def rss_bytes():
    """Resident memory once garbage is collected and malloc has handed its
    free pages back, so that what is left is memory in use."""
    gc.collect()
    _libc.malloc_trim(0)
    return int(Path("/proc/self/statm").read_text().split()[1]) * PAGE


