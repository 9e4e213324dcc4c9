"""Times _windowmill as built from two git revisions, side by side in one process.

Ratios from two bench runs move with the machine's load, so they cannot show
whether a change made a case a few percent slower. This script builds the
module's sources (signal/ and common/) of each revision with the flags of the
release build (-O3, no FMA contraction, loops aligned where the revision's
build aligns them), each as a module of its own name,
and times both in the same interleaved rounds with the bench harness: every
routine at sizes 10 to 1e6, and the FIFO. AverageResult is registered
module-local in both builds, so that they can be loaded together; nothing
else in them changes.

    .venv/bin/python bench/compare_revisions.py d603887 HEAD
    .venv/bin/python bench/compare_revisions.py d603887 HEAD --sizes 1000000

Below 1, the second revision is faster.
"""

from __future__ import annotations

import argparse
import io
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
from pathlib import Path

import pybind11

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

CASES = (
    ("vector_sum", "m.vector_sum(v)"),
    ("average arithmetic", "m.average(v)"),
    ("average weighted", "m.average(v, 'weighted', w)"),
    ("average harmonic", "m.average(v, 'harmonic')"),
    ("average geometric", "m.average(v, 'geometric')"),
)
SIZES = (10, 100, 1_000, 10_000, 100_000, 1_000_000)


def loop_alignment(source: Path) -> list[str]:
    """The loop alignment flag, where the revision's build sets it."""
    flag = "-falign-loops=64"
    return [flag] if flag in (source / "signal" / "CMakeLists.txt").read_text() else []


def build(revision: str, name: str, into: Path) -> None:
    """Compiles revision's module as `name` into the folder `into`."""
    archive = subprocess.run(["git", "archive", revision, "signal", "common"], cwd=ROOT,
                             check=True, capture_output=True).stdout
    source = into / f"src-{name}"
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(source, filter="data")
    module = source / "signal" / "module.cpp"
    text = module.read_text()
    renamed = text.replace("PYBIND11_MODULE(_windowmill, m)", f"PYBIND11_MODULE({name}, m)")
    local = renamed.replace('(m, "AverageResult")', '(m, "AverageResult", py::module_local())')
    if renamed == text or local == renamed:
        raise SystemExit(f"{revision}: signal/module.cpp no longer looks as this script expects")
    module.write_text(local)
    command = [
        "g++", "-O3", "-DNDEBUG", "-std=c++17", *loop_alignment(source), "-fPIC", "-shared", "-fvisibility=hidden",
        "-ffp-contract=off", f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}",
        f"-I{source / 'signal'}", f"-I{source / 'common'}",
        *map(str, sorted((source / "signal").glob("*.cpp"))),
        "-o", str(into / (name + sysconfig.get_config_var("EXT_SUFFIX"))),
    ]
    subprocess.run(command, check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES, help="list sizes to time")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        built = Path(folder)
        build(args.before, "wm_before", built)
        build(args.after, "wm_after", built)
        sys.path[:0] = [str(built), str(HERE)]
        import wm_after
        import wm_before
        from harness import Contender, Settings, compare, samples

        settings = Settings.make(args.quick)
        builds = (("after", wm_after), ("before", wm_before))
        print(f"{'case':<20} {'size':>9}  after/before  before (median)")
        cases = [(case, stmt, n) for case, stmt in CASES for n in args.sizes]
        cases.append(("fifo 64 into 1024", "m.fifo_window_buffer(b, 1024, 'compare')", 64))
        for case, stmt, n in cases:
            env = {"v": samples(n), "w": samples(n, seed=2), "b": samples(n, seed=3)}
            contenders = [Contender(label, stmt, dict(env, m=module)) for label, module in builds]
            medians = compare(case, n, contenders, settings).medians
            print(f"{case:<20} {n:>9,}  {medians['after'] / medians['before']:>11.2f}x  "
                  f"{medians['before'] / 1e3:>10.1f} µs", flush=True)


if __name__ == "__main__":
    main()
