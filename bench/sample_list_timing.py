"""Cost per element of turning a list of floats into a sample list.

Times `_windowmill.vector_sum` on a list of 1,000,000 floats against builtin
`sum` and against a plain C-API loop that only copies the floats into a
buffer (bench/float_loop_reference.c, compiled here with the interpreter's C
compiler). With the test-only stock build of the module present (built by
`make build` under build/*/signal/stock/), it is timed too, in a child
process, since a second `_windowmill` cannot load into this one.

    .venv/bin/python bench/sample_list_timing.py [--elements N] [--repeat R]

A quick probe, not a test: numbers vary with the machine and its load.
"""

import argparse
import ctypes
import glob
import importlib.machinery
import json
import os
import random
import subprocess
import sys
import sysconfig
import tempfile
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def best_ns_per_element(fn, data, repeat):
    fn(data)
    best = min(timeit.repeat(lambda: fn(data), number=1, repeat=repeat))
    return best * 1e9 / len(data)


def make_data(n):
    rng = random.Random(1)
    return [rng.uniform(-1.0, 1.0) for _ in range(n)]


def compile_reference(directory):
    cc = (sysconfig.get_config_var("CC") or "cc").split()
    library = os.path.join(directory, "float_loop_reference.so")
    subprocess.run(
        cc
        + ["-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"]]
        + [os.path.join(HERE, "float_loop_reference.c"), "-o", library],
        check=True,
    )
    function = ctypes.PyDLL(library).read_floats
    function.argtypes = [ctypes.py_object]
    function.restype = ctypes.c_double
    return function


def stock_module_dir():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    found = glob.glob(os.path.join(ROOT, "build", "*", "signal", "stock", "_windowmill" + suffix))
    return os.path.dirname(max(found, key=os.path.getmtime)) if found else None


def time_module(n, repeat):
    import _windowmill

    data = make_data(n)
    return {"file": _windowmill.__file__, "ns": best_ns_per_element(_windowmill.vector_sum, data, repeat)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--elements", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--module-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.module_only:
        print(json.dumps(time_module(args.elements, args.repeat)))
        return

    data = make_data(args.elements)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        rows.append(("C-API loop into a buffer", best_ns_per_element(compile_reference(tmp), data, args.repeat)))
    rows.append(("builtin sum", best_ns_per_element(sum, data, args.repeat)))
    installed = time_module(args.elements, args.repeat)
    rows.append(("vector_sum (installed)", installed["ns"]))
    stock_dir = stock_module_dir()
    if stock_dir:
        env = dict(os.environ, PYTHONPATH=stock_dir)
        out = subprocess.run(
            [sys.executable, __file__, "--module-only", "--elements", str(args.elements), "--repeat", str(args.repeat)],
            check=True, capture_output=True, text=True, env=env,
        ).stdout
        stock = json.loads(out)
        assert stock["file"].startswith(stock_dir), stock["file"]
        rows.append(("vector_sum (stock conversion)", stock["ns"]))

    reference = rows[0][1]
    print(f"{args.elements} floats, best of {args.repeat}")
    for name, ns in rows:
        print(f"  {name:32s} {ns:6.2f} ns/element  {ns / reference:5.2f}x C loop")


if __name__ == "__main__":
    main()
