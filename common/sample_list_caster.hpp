// Conversion of a sample list (std::vector<double>), for _ledgerwell's
// checkpoint values (_windowmill reads its lists in place instead:
// samples_caster.hpp). Binding code only: within a module, include it in
// every translation unit that converts a sample list, before the first
// conversion, so that all of them see the same converter.
//
// Stock pybind11 converts element by element through the generic float
// converter, several times the cost of reading the values. Most callers pass
// a list or tuple of plain floats, and for those the values are read straight
// from the float objects. That reading runs no Python code, so as soon as an
// element is anything but an exact float the partial result is dropped and
// the stock conversion runs from the start: every other input behaves exactly
// as with stock pybind11, errors and side effects of element conversion
// included. Defining ORVANE_STOCK_SAMPLE_LIST leaves stock pybind11 alone.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#ifndef ORVANE_STOCK_SAMPLE_LIST

namespace PYBIND11_NAMESPACE {
namespace detail {

template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
    using stock_caster = list_caster<std::vector<double>, double>;

    bool load(handle src, bool convert) {
        return load_exact_floats(src) || stock_caster::load(src, convert);
    }

private:
    // Only an exact list or tuple of exact floats: a subclass may override
    // its length or iteration, and any other element needs the interpreter.
    bool load_exact_floats(handle src) {
        PyObject* sequence = src.ptr();
        if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) {
            return false;
        }
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
        PyObject** items = PySequence_Fast_ITEMS(sequence);
        // A local vector lets the compiler keep its end pointer in a register.
        std::vector<double> samples;
        samples.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = items[i];
            if (!PyFloat_CheckExact(item)) {
                // The stock conversion reserves the same length again: hand
                // it this block, emptied, so the vector is still allocated once.
                samples.clear();
                value = std::move(samples);
                return false;
            }
            samples.push_back(PyFloat_AS_DOUBLE(item));
        }
        value = std::move(samples);
        return true;
    }
};

}  // namespace detail
}  // namespace PYBIND11_NAMESPACE

#endif  // ORVANE_STOCK_SAMPLE_LIST
