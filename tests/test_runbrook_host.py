"""The stand-in host's side of the contract: dispatch by name, the payload
slot, and exceptions from an op reaching Python."""

import pytest
import runbrook

from ledger_support import checkpoint, sql


class HostileError(Exception):
    pass


class HostileDict(dict):
    def __getitem__(self, key):
        raise HostileError(f"no reading {key}")


def test_both_ops_are_registered_in_order():
    assert runbrook.registered_ops() == ["duckdb_checkpoint_cpp", "duckdb_sql_cpp"]


def test_unknown_op_is_a_key_error():
    with pytest.raises(KeyError, match="no_such_op"):
        runbrook.run_op("no_such_op", {})


def test_payload_must_be_a_dict():
    with pytest.raises(TypeError):
        runbrook.run_op("duckdb_checkpoint_cpp", [("run_id", "r")])


@pytest.mark.parametrize("op", [checkpoint, sql], ids=["checkpoint", "sql"])
def test_python_error_inside_an_op_is_raised_as_itself(tmp_path, op):
    payload = HostileDict(run_id="r", duckdb_path=str(tmp_path / "w.duckdb"), data_table="t",
                          sql="SELECT 1", out_table="o")
    with pytest.raises(HostileError, match="^no reading "):
        op(payload)
