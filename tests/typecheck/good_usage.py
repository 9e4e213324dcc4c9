# Type-checked against the installed stubs: must pass mypy --strict.
import _ledgerwell  # noqa: F401  (importing registers the ops)
import _windowmill
import runbrook

total: float = _windowmill.vector_sum([1.0, 2.0])
window: list[float] = _windowmill.fifo_window_buffer((1, 2.5), 8, fifo_id="a")
result: _windowmill.AverageResult = _windowmill.average(window, "weighted", weights=[1.0, 2.0])
spread: float = result.mean + result.standard_error
_windowmill.reset_fifo("a")
_windowmill.reset_all_fifos()
names: list[str] = runbrook.registered_ops()
