"""
Stand-in pipeline host: registers native ops through a capsule and runs them
"""
from __future__ import annotations
import typing
__all__: list[str] = ['query', 'registered_ops', 'run_op']
def query(path: str, sql: str) -> list:
    """
    Rows of a read-only query on a DuckDB file, as a list of tuples
    """
def registered_ops() -> list[str]:
    """
    Names of the registered ops, in registration order (a repeated registration shows twice)
    """
def run_op(name: str, payload: dict) -> typing.Any:
    """
    Run a registered op on the payload dict and return the payload it leaves
    """
_register_op_capsule: typing.Any
