// Entry of the _windowmill extension module.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vector_sum.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_windowmill, m) {
    m.doc() = "Orvane algorithms (FIFO, average, vector sum)";
    m.def("vector_sum", &orvane::vector_sum, "Sum of a vector of doubles");
}
