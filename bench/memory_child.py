"""Run by harness.peak_extra_bytes in a fresh process: `memory_child.py TARGET N`.

Builds the input of N floats, warms the target up on a tiny input, resets the
kernel's resident high-water mark (/proc/self/clear_refs), makes one call and
prints how far the peak rose above the resident size before the call. The
kernel reads resident sizes approximately; it keeps the address space's peak
(VmPeak) exactly, but cannot reset it, so that figure counts only when the
peak before the call was the size before the call.
"""

import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from harness import samples  # noqa: E402


def _kib(key: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def _checkpoint(way: str, folder: str):
    import case_duckdb

    counter = iter(range(1_000_000))

    def call(values):
        payload = {"run_id": "bench", "duckdb_path": f"{folder}/m{next(counter)}.duckdb", "values": values,
                   "sample_id": 7}
        if way == "op":
            case_duckdb.runbrook.run_op("duckdb_checkpoint_cpp", payload)
        else:
            case_duckdb.probe_checkpoint(payload, chunks=True)

    return call


def _target(name: str, folder: str):
    if name == "vector_sum":
        import _windowmill
        return _windowmill.vector_sum
    if name == "average":
        import _windowmill
        return _windowmill.average
    if name == "numpy sum":
        import numpy as np
        return lambda x: np.sum(np.asarray(x))
    if name == "checkpoint op":
        return _checkpoint("op", folder)
    if name == "checkpoint probe":
        return _checkpoint("probe", folder)
    raise SystemExit(f"unknown target {name}")


def main() -> None:
    name, n = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="orvane-mem-") as folder:
        call = _target(name, folder)
        values = samples(n)
        call(samples(10))
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before, size_before, peak_before = _kib("VmRSS"), _kib("VmSize"), _kib("VmPeak")
        call(values)
        print(json.dumps({"peak_extra_bytes": (_kib("VmHWM") - before) * 1024,
                          "peak_extra_virtual": (_kib("VmPeak") - size_before) * 1024,
                          "virtual_exact": peak_before == size_before}))


if __name__ == "__main__":
    main()
