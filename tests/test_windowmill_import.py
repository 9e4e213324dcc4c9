"""How _windowmill enters an interpreter: its module definition, the module
cache that keeps the body from running twice, and the interpreters it refuses."""

import ast
import glob
import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _windowmill


def run_python(python, code):
    return subprocess.run(
        [python, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    ).stdout


def test_module_definition_is_multi_phase_with_fixed_slots():
    # In a child process: calling the init function again counts as one more
    # interpreter for pybind11, which would change how this process runs.
    out = run_python(
        sys.executable,
        """
        import ctypes, _windowmill

        class Slot(ctypes.Structure):
            _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

        class ModuleDef(ctypes.Structure):
            _fields_ = [
                ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(Slot)),
                ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
                ("m_free", ctypes.c_void_p),
            ]

        init = ctypes.PyDLL(_windowmill.__file__).PyInit__windowmill
        init.restype = ctypes.POINTER(ModuleDef)
        d = init().contents
        print(d.m_name, d.m_doc, d.m_size, d.m_methods, d.m_traverse, d.m_clear, d.m_free)
        i = 0
        while True:
            print(d.m_slots[i].slot, d.m_slots[i].value)
            if d.m_slots[i].slot == 0:
                break
            i += 1
        """,
    )
    lines = out.splitlines()
    assert lines[0] == "b'_windowmill' None 0 None None None None"
    # Py_mod_create, Py_mod_exec, then Py_mod_multiple_interpreters set to
    # "not supported" (a null value), and no Py_mod_gil (4): a free-threaded
    # interpreter keeps its lock for this module.
    assert [line.split()[0] for line in lines[1:]] == ["1", "2", "3", "0"]
    assert lines[3].split()[1] == "None"
    assert lines[4] == "0 None"


@pytest.fixture
def replaced_function(monkeypatch):
    """A marker in place of vector_sum: a second run of the body would undo it."""
    marker = object()
    monkeypatch.setattr(_windowmill, "vector_sum", marker)
    return marker


def test_reimport_after_removal_returns_the_same_module(monkeypatch, replaced_function):
    monkeypatch.delitem(sys.modules, "_windowmill")
    again = importlib.import_module("_windowmill")
    assert again is _windowmill
    assert again.vector_sum is replaced_function


def test_reload_changes_nothing(replaced_function):
    assert importlib.reload(_windowmill) is _windowmill
    assert _windowmill.vector_sum is replaced_function


def test_windows_outlive_a_reimport(monkeypatch):
    _windowmill.fifo_window_buffer([1.0], 0, "kept")
    monkeypatch.delitem(sys.modules, "_windowmill")
    again = importlib.import_module("_windowmill")
    assert again.fifo_window_buffer([], 0, "kept") == [1.0]


def test_isolated_subinterpreter_is_refused():
    out = run_python(
        sys.executable,
        """
        import _interpreters
        interp = _interpreters.create("isolated")
        failure = _interpreters.run_string(interp, "import _windowmill")
        _interpreters.destroy(interp)
        print(failure.type.__name__)
        print(failure.msg)
        """,
    )
    assert out == "ImportError\nmodule _windowmill does not support loading in subinterpreters\n"


def other_interpreter():
    """A CPython 3.12 on this machine (pyenv's versions folder first), if any."""
    candidates = []
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        candidates += sorted(
            glob.glob(os.path.join(root, "versions", "3.12*", "bin", "python3.12"))
        )
    candidates += ["/usr/bin/python3.12", "/usr/local/bin/python3.12"]
    for python in candidates:
        probe = [python, "-c", "import sys; sys.exit(sys.version_info[:2] != (3, 12))"]
        if (
            os.access(python, os.X_OK)
            and subprocess.run(probe, capture_output=True).returncode == 0
        ):
            return python
    return None


def test_other_python_version_is_refused_at_init():
    python = other_interpreter()
    if python is None:
        pytest.skip("no CPython 3.12 on this machine")
    # Lazy binding lets the library load far enough for its init function to
    # run, although it names functions that only 3.13 has.
    out = run_python(
        python,
        f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        path = {_windowmill.__file__!r}
        loader = importlib.machinery.ExtensionFileLoader("_windowmill", path)
        spec = importlib.util.spec_from_file_location("_windowmill", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(repr(sys.version))
            print(e)
        """,
    )
    version, message = out.rstrip("\n").split("\n")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {ast.literal_eval(version)}."
    )
