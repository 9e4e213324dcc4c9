# Each marked line must be reported by mypy against the installed stubs.
import _windowmill

_windowmill.vector_sum("abc")  # error: str is not a sequence of floats
_windowmill.fifo_window_buffer([1.0], "8")  # error: window size is an int
_windowmill.average([1.0]).mean = 2.0  # error: read-only attribute
_windowmill.reset_fifo()  # error: fifo_id is required
name: int = _windowmill.average([1.0]).mean  # error: float is not int
