"""
Orvane algorithms (FIFO, average, vector sum)
"""
from __future__ import annotations
import collections.abc
import typing
__all__: list[str] = ['AverageResult', 'average', 'fifo_window_buffer', 'reset_all_fifos', 'reset_fifo', 'vector_sum']
class AverageResult:
    @property
    def mean(self) -> float:
        ...
    @property
    def standard_error(self) -> float:
        ...
def average(values: collections.abc.Sequence[typing.SupportsFloat], method: str = 'arithmetic', weights: collections.abc.Sequence[typing.SupportsFloat] | None = None) -> AverageResult:
    """
    Compute mean and standard error for a vector of values
    """
def fifo_window_buffer(new_samples: collections.abc.Sequence[typing.SupportsFloat], window_size: typing.SupportsInt, fifo_id: str = 'default') -> list[float]:
    """
    Update FIFO window and return current buffer
    """
def reset_all_fifos() -> None:
    """
    Reset all FIFO buffers
    """
def reset_fifo(fifo_id: str) -> None:
    """
    Reset a single FIFO buffer
    """
def vector_sum(arg0: collections.abc.Sequence[typing.SupportsFloat]) -> float:
    """
    Sum of a vector of doubles
    """
