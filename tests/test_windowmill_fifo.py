"""The process-wide FIFO window registry: fifo_window_buffer, reset_fifo,
reset_all_fifos."""

import decimal
import fractions
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from _windowmill import fifo_window_buffer, reset_all_fifos, reset_fifo
from model import FifoModel, same_floats


def run(steps):
    """Runs (function, args) steps and returns the result of the last."""
    functions = {"update": fifo_window_buffer, "reset": reset_fifo, "reset_all": reset_all_fifos}
    result = None
    for name, *args in steps:
        result = functions[name](*args)
    return result


@pytest.mark.parametrize(
    "steps, expected",
    [
        pytest.param([("update", [1, 2, 3], 5)], [1.0, 2.0, 3.0], id="under-limit"),
        pytest.param(
            [("update", [1, 2, 3], 5), ("update", [4, 5, 6], 5)],
            [2.0, 3.0, 4.0, 5.0, 6.0],
            id="oldest-dropped",
        ),
        pytest.param(
            [("update", list(range(1, 11)), 3, "b")], [8.0, 9.0, 10.0], id="batch-trimmed"
        ),
        pytest.param(
            [("update", [1, 2], 0, "z"), ("update", [3], 0, "z")],
            [1.0, 2.0, 3.0],
            id="zero-unbounded",
        ),
        pytest.param(
            [("update", [1, 2, 3, 4, 5], 0, "a"), ("update", [], 2, "a")],
            [4.0, 5.0],
            id="empty-batch-trims",
        ),
        pytest.param(
            [("update", [1, 2, 3, 4, 5], 0, "a"), ("update", [], 2, "a"), ("update", [7], 5, "a")],
            [4.0, 5.0, 7.0],
            id="dropped-never-return",
        ),
        pytest.param([("update", [], 4, "new")], [], id="new-and-empty"),
        pytest.param(
            [("update", [1], 0), ("update", [2], 0, "default")], [1.0, 2.0], id="default-id"
        ),
        pytest.param(
            [("update", [1], 0, "A"), ("update", [2], 0, "a")], [2.0], id="case-sensitive"
        ),
        pytest.param([("update", [1], 0, ""), ("update", [2], 0, "")], [1.0, 2.0], id="empty-id"),
        pytest.param(
            [
                ("update", [1], 0, "a"),
                ("update", [2], 0, b"a"),
                ("update", [3], 0, bytearray(b"a")),
            ],
            [1.0, 2.0, 3.0],
            id="bytes-name-same-window",
        ),
        pytest.param(
            [
                ("update", [1], 0, type("S", (str,), {})("a")),
                ("update", [2], 0, type("B", (bytes,), {})(b"a")),
            ],
            [1.0, 2.0],
            id="str-and-bytes-subclasses",
        ),
        pytest.param(
            [("update", [1], 0, "é"), ("update", [2], 0, "é".encode())],
            [1.0, 2.0],
            id="utf8-bytes",
        ),
        pytest.param(
            [("update", [1], 0, "a\0b"), ("update", [2], 0, "a")], [2.0], id="embedded-nul"
        ),
        pytest.param(
            [
                ("update", [1, 2], 0, "a"),
                ("update", [3], 0, "b"),
                ("reset", "a"),
                ("update", [], 0, "a"),
            ],
            [],
            id="reset-one",
        ),
        pytest.param(
            [
                ("update", [1, 2], 0, "a"),
                ("update", [3], 0, "b"),
                ("reset", "a"),
                ("update", [], 0, "b"),
            ],
            [3.0],
            id="reset-spares-others",
        ),
        pytest.param(
            [("update", [1], 0, "a"), ("reset", b"a"), ("update", [], 0, "a")],
            [],
            id="reset-by-bytes",
        ),
        pytest.param(
            [
                ("update", [1], 0, "a"),
                ("update", [2], 0, "b"),
                ("reset_all",),
                ("update", [], 0, "b"),
            ],
            [],
            id="reset-all",
        ),
        pytest.param([("reset", "never-used")], None, id="reset-unknown"),
    ],
)
def test_window_steps(steps, expected):
    assert run(steps) == expected


def test_returned_list_is_a_copy():
    first = fifo_window_buffer([1.0, 2.0], 0, "copy")
    first.append(99.0)
    first[0] = -1.0
    assert fifo_window_buffer([], 0, "copy") == [1.0, 2.0]


@pytest.mark.parametrize(
    "window_size, kept",
    [
        pytest.param(True, [3.0], id="true-is-one"),
        pytest.param(False, [1.0, 2.0, 3.0], id="false-is-zero"),
        pytest.param(2**64 - 1, [1.0, 2.0, 3.0], id="max-u64"),
        pytest.param(fractions.Fraction(7, 3), [2.0, 3.0], id="number-through-int"),
        pytest.param(decimal.Decimal("-0.5"), [1.0, 2.0, 3.0], id="truncates-toward-zero"),
    ],
)
def test_window_size_accepted(window_size, kept):
    assert fifo_window_buffer([1, 2, 3], window_size, "w") == kept


@pytest.mark.parametrize(
    "window_size",
    [
        pytest.param(2.0, id="float"),
        pytest.param(type("F", (float,), {})(2.0), id="float-subclass"),
        pytest.param(-1, id="negative"),
        pytest.param(2**64, id="two-to-the-64"),
        pytest.param(decimal.Decimal(-2), id="negative-number"),
        pytest.param("2", id="str"),
        pytest.param(None, id="none"),
    ],
)
def test_window_size_refused_changes_nothing(window_size):
    fifo_window_buffer([1.0, 2.0], 0, "w")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fifo_window_buffer([3.0], window_size, "w")
    assert fifo_window_buffer([], 0, "w") == [1.0, 2.0]


@pytest.mark.parametrize(
    "fifo_id",
    [
        pytest.param(None, id="none"),
        pytest.param("\ud800", id="lone-surrogate"),
        pytest.param(1, id="int"),
        pytest.param(memoryview(b"a"), id="memoryview"),
    ],
)
def test_fifo_id_refused(fifo_id):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        reset_fifo(fifo_id)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fifo_window_buffer([1.0], 0, fifo_id)


@pytest.mark.parametrize("seed", range(10))
def test_random_operations_follow_model(seed):
    rng = random.Random(seed)
    model = FifoModel()
    ids = ["a", "b", "", "default"]
    for _ in range(200):
        action = rng.random()
        fifo_id = rng.choice(ids)
        if action < 0.85:
            samples = [rng.uniform(-1e6, 1e6) for _ in range(rng.randint(0, 12))]
            size = rng.choice([0, 0, 1, 2, 5, 10, 40])
            got = fifo_window_buffer(samples, size, fifo_id)
            assert same_floats(got, model.update(samples, size, fifo_id))
        elif action < 0.97:
            reset_fifo(fifo_id)
            model.reset(fifo_id)
        else:
            reset_all_fifos()
            model.reset_all()
    for fifo_id in ids:
        assert same_floats(fifo_window_buffer([], 0, fifo_id), model.windows.get(fifo_id, []))


@pytest.fixture
def fast_thread_switching():
    # Makes the interpreter hand the lock between threads far more often.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_threads_sharing_one_unbounded_window_lose_no_sample(fast_thread_switching):
    threads, batches, batch = 8, 200, 5
    start = threading.Barrier(threads)

    def feed(worker):
        start.wait()
        for b in range(batches):
            base = (worker * batches + b) * batch
            fifo_window_buffer([float(base + i) for i in range(batch)], 0)

    workers = [threading.Thread(target=feed, args=(w,)) for w in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    window = fifo_window_buffer([], 0)
    assert sorted(window) == [float(i) for i in range(threads * batches * batch)]
    # Each batch lands whole, and each thread's batches keep their order.
    for k in range(0, len(window), batch):
        chunk = window[k : k + batch]
        assert chunk == [chunk[0] + i for i in range(batch)]
    per_worker = batches * batch
    for worker in range(threads):
        mine = [x for x in window if worker * per_worker <= x < (worker + 1) * per_worker]
        assert mine == sorted(mine)


# The windows keep the float objects they are given.


class FloatSubclass(float):
    pass


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda xs: list(xs), id="list"),
        pytest.param(lambda xs: tuple(xs), id="tuple"),
    ],
)
def test_window_hands_back_the_floats_it_was_given(make):
    given = [float(i) + 0.5 for i in range(6)]
    got = fifo_window_buffer(make(given), 4, "share")
    assert all(a is b for a, b in zip(got, given[-4:], strict=True))
    late = float("9.5")
    again = fifo_window_buffer(make([late]), 4, "share")
    assert all(a is b for a, b in zip(again, given[-3:] + [late], strict=True))


@pytest.mark.parametrize(
    "sample",
    [
        pytest.param(3, id="int"),
        pytest.param(True, id="bool"),
        pytest.param(FloatSubclass(2.5), id="float-subclass"),
        pytest.param(fractions.Fraction(1, 4), id="fraction"),
    ],
)
def test_other_samples_become_one_exact_float_each(sample):
    first = fifo_window_buffer([sample], 0, "convert")
    second = fifo_window_buffer([], 0, "convert")
    assert type(first[0]) is float and first[0] == float(sample)
    assert second[0] is first[0]  # converted once, when it arrived


@pytest.mark.parametrize(
    "drop",
    [
        pytest.param(lambda: fifo_window_buffer([1.0, 2.0], 2, "release"), id="trim"),
        pytest.param(lambda: fifo_window_buffer([1.0] * 5, 3, "release"), id="trim-long-batch"),
        pytest.param(lambda: reset_fifo("release"), id="reset"),
        pytest.param(reset_all_fifos, id="reset-all"),
    ],
)
def test_dropped_samples_are_released(drop):
    sample = float("1234.5")  # a new object no other code holds
    before = sys.getrefcount(sample)
    fifo_window_buffer([sample, sample], 0, "release")
    assert sys.getrefcount(sample) == before + 2
    drop()
    assert sys.getrefcount(sample) == before


# Memory, in child processes: the limits and the resident size are the
# whole process's. Under `make test-asan` the allocator keeps freed memory in
# quarantine and aborts where it would return null, so these wait for the
# plain build; the exit check runs in both.
SANITIZED = pytest.mark.skipif(bool(os.environ.get("ORVANE_SANITIZED")),
                               reason="ASan's allocator quarantines freed memory and aborts when out of it")


def run_child(prelude, body):
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(body)],
        capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert child.returncode == 0 and child.stderr == "", child.stderr
    return child.stdout


RSS = """
    import ctypes, gc
    import _windowmill as wm
    libc = ctypes.CDLL(None)

    def rss():
        gc.collect()
        libc.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    """


@SANITIZED
def test_a_trimmed_window_gives_its_memory_back():
    # 4,000,000 references are 32 MB of window.
    out = run_child(RSS, """
        samples = [1.0] * 4_000_000
        wm.fifo_window_buffer(samples, 0, "big")
        del samples
        full = rss()
        assert len(wm.fifo_window_buffer([], 1, "big")) == 1
        print(full - rss())
        """)
    assert int(out) > 24 * 2**20


@SANITIZED
def test_a_long_batch_into_a_small_window_holds_no_memory_for_it():
    out = run_child(RSS, """
        base = rss()
        assert len(wm.fifo_window_buffer([1.0] * 4_000_000, 1, "big")) == 1
        print(rss() - base)
        """)
    assert int(out) < 4 * 2**20


ADDRESS_LIMIT = """
    import resource
    import _windowmill as wm

    def vm_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    N = 5_000_000
    samples = [1.0] * N
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    """


@SANITIZED
def test_memory_exhausted_building_the_returned_list_is_memory_error():
    out = run_child(ADDRESS_LIMIT, """
        # Room for the window's N references, not for a list of N more.
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 8 * N + 4 * N, hard))
        try:
            wm.fifo_window_buffer(samples, 0, "full")
        except MemoryError as e:
            print(type(e).__name__, e.__cause__)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        window = wm.fifo_window_buffer([], 0, "full")
        # The update stayed applied.
        print(len(window) == N and window[0] is samples[0])
        """)
    assert out.split("\n")[:2] == ["MemoryError None", "True"]


@SANITIZED
def test_an_append_that_runs_out_of_memory_leaves_the_window_as_it_was():
    out = run_child(ADDRESS_LIMIT, """
        first = [2.0] * 10
        wm.fifo_window_buffer(first, 0, "grow")
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 4 * N, hard))
        try:
            wm.fifo_window_buffer(samples, 0, "grow")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        window = wm.fifo_window_buffer([], 0, "grow")
        print(len(window) == 10 and all(x is first[0] for x in window))
        """)
    assert out.split("\n")[:2] == ["MemoryError", "True"]


def test_windows_left_at_exit_end_the_process_cleanly():
    # The last windows are left to the process exit: nothing of theirs may be
    # released once the interpreter is gone.
    out = run_child("", """
        import _windowmill as wm
        for i in range(100):
            wm.fifo_window_buffer([float(i)] * 1000 + [1, 2.5], 0, f"w{i}")
        print("done")
        """)
    assert out == "done\n"
