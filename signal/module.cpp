// Entry of the _windowmill extension module: defines every Python-visible
// name, in this order, on top of the plain C++ routines of namespace orvane.
// Signatures are rendered by pybind11 from the native types, parameter names
// and defaults declared here, so they are part of the module's interface.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "average.hpp"
#include "fifo_registry.hpp"
#include "sample_list_caster.hpp"
#include "vector_sum.hpp"

namespace py = pybind11;

namespace {

// The routine takes its weights by pointer; Python hands them over as an
// optional list.
orvane::AverageResult average_with_optional_weights(
    const std::vector<double>& values, const std::string& method,
    const std::optional<std::vector<double>>& weights) {
    return orvane::average(values, method, weights ? &*weights : nullptr);
}

}  // namespace

PYBIND11_MODULE(_windowmill, m) {
    m.doc() = "Orvane algorithms (FIFO, average, vector sum)";

    m.def("vector_sum", &orvane::vector_sum, "Sum of a vector of doubles");

    m.def("fifo_window_buffer", &orvane::fifo_window_buffer, py::arg("new_samples"),
          py::arg("window_size"), py::arg("fifo_id") = "default",
          "Update FIFO window and return current buffer");

    // average's rendered return type names this class, so it comes first.
    py::class_<orvane::AverageResult>(m, "AverageResult")
        .def_readonly("mean", &orvane::AverageResult::mean)
        .def_readonly("standard_error", &orvane::AverageResult::standard_error);

    m.def("average", &average_with_optional_weights, py::arg("values"),
          py::arg("method") = "arithmetic", py::arg("weights") = py::none(),
          "Compute mean and standard error for a vector of values");

    m.def("reset_fifo", &orvane::reset_fifo, py::arg("fifo_id"), "Reset a single FIFO buffer");

    m.def("reset_all_fifos", &orvane::reset_all_fifos, "Reset all FIFO buffers");
}
