"""The process-wide FIFO window registry: fifo_window_buffer, reset_fifo,
reset_all_fifos."""

import decimal
import fractions
import random
import sys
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
