"""Cost per element of turning a list of floats into a sample list.

Times `_windowmill.vector_sum` on a list of 1,000,000 floats against builtin
`sum` and against a plain C-API loop that only copies the floats into a
buffer (bench/float_loop_reference.c, compiled here with the interpreter's C
compiler). The three are timed in turn, round after round, so that load on
the machine hits them alike; the best round counts. The test-only stock
build of the module (built by `make build` under build/*/signal/stock/) is
timed the same way in a child process, since a second `_windowmill` cannot
load into this one.

    .venv/bin/python bench/sample_list_timing.py [--elements N] [--rounds R]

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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def compile_reference(directory):
    cc = (sysconfig.get_config_var("CC") or "cc").split()
    library = os.path.join(directory, "float_loop_reference.so")
    source = os.path.join(HERE, "float_loop_reference.c")
    include = sysconfig.get_paths()["include"]
    subprocess.run(
        cc + ["-O2", "-shared", "-fPIC", "-I", include, source, "-o", library], check=True
    )
    return library


def load_reference(library):
    function = ctypes.PyDLL(library).read_floats
    function.argtypes = [ctypes.py_object]
    function.restype = ctypes.c_double
    return function


def measure(reference_library, elements, rounds):
    """Best ns per element of each candidate, timed in turn each round."""
    import _windowmill

    rng = random.Random(1)
    data = [rng.uniform(-1.0, 1.0) for _ in range(elements)]
    candidates = {
        "C-API loop": load_reference(reference_library),
        "builtin sum": sum,
        "vector_sum": _windowmill.vector_sum,
    }
    best = {name: float("inf") for name in candidates}
    for _ in range(rounds):
        for name, function in candidates.items():
            start = time.perf_counter()
            function(data)
            best[name] = min(best[name], time.perf_counter() - start)
    ns = {name: seconds * 1e9 / elements for name, seconds in best.items()}
    return {"module": _windowmill.__file__, "ns": ns}


def stock_module_dir():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    pattern = os.path.join(ROOT, "build", "*", "signal", "stock", "_windowmill" + suffix)
    found = glob.glob(pattern)
    return os.path.dirname(max(found, key=os.path.getmtime)) if found else None


def report(title, result):
    ns = result["ns"]
    loop, builtin = ns["C-API loop"], ns["builtin sum"]
    print(f"{title} ({result['module']})")
    for name, value in ns.items():
        ratios = f"{value / loop:5.2f}x C loop  {value / builtin:5.2f}x sum"
        print(f"  {name:12s} {value:6.2f} ns/element  {ratios}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--elements", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--child", metavar="REFERENCE", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(json.dumps(measure(args.child, args.elements, args.rounds)))
        return

    print(f"{args.elements} floats, best of {args.rounds} rounds")
    with tempfile.TemporaryDirectory() as tmp:
        library = compile_reference(tmp)
        report("installed module", measure(library, args.elements, args.rounds))
        stock_dir = stock_module_dir()
        if stock_dir is None:
            print("no stock build under build/: run `make build` to compare")
            return
        command = [sys.executable, __file__, "--child", library]
        command += ["--elements", str(args.elements), "--rounds", str(args.rounds)]
        env = dict(os.environ, PYTHONPATH=stock_dir)
        out = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
        report("stock conversion", json.loads(out))


if __name__ == "__main__":
    main()
