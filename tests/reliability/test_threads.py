"""Eight Python threads on the FIFO window registry and `average` at once.

The interpreter lock is handed between threads every few microseconds, so
calls interleave between argument conversion, the registry mutex and result
building. Windows that only one thread writes must match a single-threaded
model call for call; a window that all threads write must hold every sample
exactly once; resets may only ever drop the oldest samples."""

import random
import sys
import threading

import pytest

import _windowmill as wm
from model import FifoModel, average, same_float, same_floats

THREADS = 8
ROUNDS = 600


@pytest.fixture(autouse=True)
def busy_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(worker):
    """Runs worker(t) on THREADS threads started together; returns what they
    raised, so that a failure inside a thread fails the test."""
    start = threading.Barrier(THREADS)
    errors = []

    def body(t):
        try:
            start.wait()
            worker(t)
        except BaseException as e:  # noqa: BLE001  (reported below)
            errors.append((t, e))

    threads = [threading.Thread(target=body, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return errors


def batch_of(t, counter, rng):
    """Fresh samples no other call ever sends: thread, then sequence number."""
    n = rng.randrange(0, 5)
    return [t * 1e6 + counter + k for k in range(n)]


def test_updates_and_resets_match_a_single_threaded_model(figures):
    shared_calls = [[] for _ in range(THREADS)]  # (batch, length returned)
    models = [FifoModel() for _ in range(THREADS)]
    calls = [0] * THREADS

    def worker(t):
        rng, model, sent = random.Random(t), models[t], 0
        for r in range(ROUNDS):
            batch = batch_of(t, sent, rng)
            sent += len(batch)
            for fifo_id, size in ((f"t{t}-bounded", rng.randrange(1, 12)), (f"t{t}-all", 0),
                                  (f"t{t}-scratch-{r % 5}", 3)):
                got = wm.fifo_window_buffer(batch, size, fifo_id)
                want = model.update(batch, size, fifo_id)
                assert same_floats(got, want), (fifo_id, r)
                mean, se = average(want, "weighted", want)
                result = wm.average(got, "weighted", got)
                assert same_float(result.mean, mean) and same_float(result.standard_error, se)
            if r % 7 == 0:
                wm.reset_fifo(f"t{t}-scratch-{r % 5}")
                model.reset(f"t{t}-scratch-{r % 5}")
            shared = wm.fifo_window_buffer(batch, 0, "shared")
            assert shared[len(shared) - len(batch):] == batch
            shared_calls[t].append((batch, len(shared)))
            calls[t] += 7 + (r % 7 == 0)  # 4 updates, 3 averages, now and then a reset

    assert run_threads(worker) == []

    final = wm.fifo_window_buffer([], 0, "shared")
    sent = [x for t in range(THREADS) for batch, _ in shared_calls[t] for x in batch]
    assert sorted(final) == sorted(sent) and len(set(final)) == len(final)
    for t in range(THREADS):
        # Every snapshot was the shared window's prefix at that moment.
        lengths = [length for _, length in shared_calls[t]]
        assert lengths == sorted(lengths)
        for batch, length in shared_calls[t]:
            assert final[length - len(batch):length] == batch
        for fifo_id, window in models[t].windows.items():
            assert same_floats(wm.fifo_window_buffer([], 0, fifo_id), window)
    figures(f"{THREADS} threads, {sum(calls)} registry and average calls, "
            f"{len(final)} samples in the shared window, none lost or doubled")


def test_reset_all_only_ever_drops_the_oldest_samples(figures):
    writers = THREADS - 2
    shortened = [0] * writers
    resets = [0, 0]
    writing = threading.Semaphore(0)
    done = threading.Event()

    def writer(t):
        rng, sent = random.Random(t), []
        for r in range(ROUNDS * 2):
            batch = batch_of(t, len(sent), rng)
            sent += batch
            size = (0, 8)[r % 2]
            got = wm.fifo_window_buffer(batch, size, f"w{t}")
            # A suffix of what this thread sent, ending with this batch.
            assert got == sent[len(sent) - len(got):], r
            assert len(got) >= min(len(batch), size or len(batch)) and (size == 0 or len(got) <= size)
            mean, se = average(got)
            result = wm.average(got)
            assert same_float(result.mean, mean) and same_float(result.standard_error, se)
            if len(got) < min(len(sent), size or len(sent)):
                shortened[t] += 1

    def resetter(k):
        rng = random.Random(100 + k)
        while not done.is_set():
            if k == 0:
                wm.reset_all_fifos()
            else:
                wm.reset_fifo(f"w{rng.randrange(writers)}")
            resets[k] += 1

    def worker(t):
        if t >= writers:
            resetter(t - writers)
            return
        try:
            writer(t)
        finally:
            writing.release()
            if t == 0:
                for _ in range(writers):
                    writing.acquire()
                done.set()

    assert run_threads(worker) == []
    # The interleaving really happened: some updates found their window cut short.
    assert sum(shortened) > 0 and all(resets)
    figures(f"{writers} writers and 2 resetters, {sum(resets)} resets and reset-alls, "
            f"{sum(shortened)} updates found their window reset, each window a clean suffix")
