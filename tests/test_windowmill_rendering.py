"""What introspection shows of _windowmill: each function's docstring (with
the signature pybind11 renders into it), text signature and help() text, and
AverageResult's, as the module showed them before its calls were given
direct entry points. The texts below were captured from that build; any
change to them is a change callers see."""

import pydoc

import pytest

import _windowmill

FUNCTIONS = {'average': ('average(values: collections.abc.Sequence[typing.SupportsFloat], method: str = '
             "'arithmetic', weights: collections.abc.Sequence[typing.SupportsFloat] | None = "
             'None) -> _windowmill.AverageResult\n'
             '\n'
             'Compute mean and standard error for a vector of values\n',
             None,
             'Python Library Documentation: built-in function average in module _windowmill\n'
             '\n'
             'average(...) method of '
             'pybind11_builtins.pybind11_detail_function_record_v1_system_libstdcpp_gxx_abi_1xxx_use_cxx11_abi_1 '
             'instance\n'
             '    average(values: collections.abc.Sequence[typing.SupportsFloat], method: str '
             "= 'arithmetic', weights: collections.abc.Sequence[typing.SupportsFloat] | None = "
             'None) -> _windowmill.AverageResult\n'
             '\n'
             '    Compute mean and standard error for a vector of values\n'),
 'fifo_window_buffer': ('fifo_window_buffer(new_samples: '
                        'collections.abc.Sequence[typing.SupportsFloat], window_size: '
                        "typing.SupportsInt, fifo_id: str = 'default') -> list[float]\n"
                        '\n'
                        'Update FIFO window and return current buffer\n',
                        None,
                        'Python Library Documentation: built-in function fifo_window_buffer in '
                        'module _windowmill\n'
                        '\n'
                        'fifo_window_buffer(...) method of '
                        'pybind11_builtins.pybind11_detail_function_record_v1_system_libstdcpp_gxx_abi_1xxx_use_cxx11_abi_1 '
                        'instance\n'
                        '    fifo_window_buffer(new_samples: '
                        'collections.abc.Sequence[typing.SupportsFloat], window_size: '
                        "typing.SupportsInt, fifo_id: str = 'default') -> list[float]\n"
                        '\n'
                        '    Update FIFO window and return current buffer\n'),
 'reset_all_fifos': ('reset_all_fifos() -> None\n\nReset all FIFO buffers\n',
                     None,
                     'Python Library Documentation: built-in function reset_all_fifos in '
                     'module _windowmill\n'
                     '\n'
                     'reset_all_fifos(...) method of '
                     'pybind11_builtins.pybind11_detail_function_record_v1_system_libstdcpp_gxx_abi_1xxx_use_cxx11_abi_1 '
                     'instance\n'
                     '    reset_all_fifos() -> None\n'
                     '\n'
                     '    Reset all FIFO buffers\n'),
 'reset_fifo': ('reset_fifo(fifo_id: str) -> None\n\nReset a single FIFO buffer\n',
                None,
                'Python Library Documentation: built-in function reset_fifo in module '
                '_windowmill\n'
                '\n'
                'reset_fifo(...) method of '
                'pybind11_builtins.pybind11_detail_function_record_v1_system_libstdcpp_gxx_abi_1xxx_use_cxx11_abi_1 '
                'instance\n'
                '    reset_fifo(fifo_id: str) -> None\n'
                '\n'
                '    Reset a single FIFO buffer\n'),
 'vector_sum': ('vector_sum(arg0: collections.abc.Sequence[typing.SupportsFloat]) -> float\n'
                '\n'
                'Sum of a vector of doubles\n',
                None,
                'Python Library Documentation: built-in function vector_sum in module '
                '_windowmill\n'
                '\n'
                'vector_sum(...) method of '
                'pybind11_builtins.pybind11_detail_function_record_v1_system_libstdcpp_gxx_abi_1xxx_use_cxx11_abi_1 '
                'instance\n'
                '    vector_sum(arg0: collections.abc.Sequence[typing.SupportsFloat]) -> '
                'float\n'
                '\n'
                '    Sum of a vector of doubles\n')}

AVERAGE_RESULT_HELP = ('Python Library Documentation: class AverageResult in module _windowmill\n'
 '\n'
 'class AverageResult(pybind11_builtins.pybind11_object)\n'
 ' |  Method resolution order:\n'
 ' |      AverageResult\n'
 ' |      pybind11_builtins.pybind11_object\n'
 ' |      builtins.object\n'
 ' |\n'
 ' |  Methods defined here:\n'
 ' |\n'
 ' |  __init__(self, /, *args, **kwargs)\n'
 ' |      Initialize self.  See help(type(self)) for accurate signature.\n'
 ' |\n'
 ' |  ----------------------------------------------------------------------\n'
 ' |  Readonly properties defined here:\n'
 ' |\n'
 ' |  mean\n'
 ' |\n'
 ' |  standard_error\n'
 ' |\n'
 ' |  ----------------------------------------------------------------------\n'
 ' |  Static methods inherited from pybind11_builtins.pybind11_object:\n'
 ' |\n'
 ' |  __new__(*args, **kwargs) class method of pybind11_builtins.pybind11_object\n'
 ' |      Create and return a new object.  See help(type) for accurate signature.\n')

FIELDS = {'mean': ('', '(self: _windowmill.AverageResult) -> float\n'),
 'standard_error': ('', '(self: _windowmill.AverageResult) -> float\n')}


def rendered(obj):
    """The text help(obj) prints."""
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_renders_as_before(name):
    function = getattr(_windowmill, name)
    doc, text_signature, help_text = FUNCTIONS[name]
    assert function.__doc__ == doc
    assert function.__text_signature__ == text_signature
    assert rendered(function) == help_text


def test_average_result_renders_as_before():
    assert rendered(_windowmill.AverageResult) == AVERAGE_RESULT_HELP


@pytest.mark.parametrize("name", FIELDS)
def test_average_result_field_renders_as_before(name):
    field = vars(_windowmill.AverageResult)[name]
    assert type(field) is property
    assert (field.__doc__, field.fget.__doc__) == FIELDS[name]
    assert field.fset is None and field.fdel is None
