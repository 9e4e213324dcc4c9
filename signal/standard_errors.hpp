// The Python exceptions that the C++ standard errors of `_windowmill` become,
// decided by this module alone. pybind11 keeps one list of exception
// translators for all modules built on its ABI in a process and asks the
// newest first, so another extension imported later (DuckDB's Python package
// turns std::bad_alloc into its own OutOfMemoryException) would otherwise
// decide what our errors are. A module-local translator is asked before that
// list; it maps as pybind11's default does. Binding code.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace orvane {

inline void translate_standard_errors(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const pybind11::error_already_set&) {
        throw;  // a Python error already: pybind11 restores it
    } catch (const pybind11::builtin_exception&) {
        throw;  // pybind11's own (cast errors and the like) know their type
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace orvane
