// Entry of the _windowmill extension module: defines every Python-visible
// name, in this order, on top of the routines of namespace orvane.
// Signatures are rendered by pybind11 from the native types, parameter names
// and defaults declared here, so they are part of the module's interface.
//
// Sample lists arrive as orvane::binding::SampleArg: for an exact list or
// tuple a view of its float objects, checked as the routine reads them
// (common/samples_caster.hpp).
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "average.hpp"
#include "fast_calls.hpp"
#include "fifo_registry.hpp"
#include "samples_caster.hpp"
#include "standard_errors.hpp"
#include "vector_sum.hpp"
#include "window_size_caster.hpp"

namespace py = pybind11;
using orvane::binding::SampleArg;

namespace {

// Whether every view among args whose items have not all been seen to be
// exact floats passes `check`.
template <class Check>
bool every_unchecked_view(std::initializer_list<SampleArg*> args, Check check) {
    for (const SampleArg* arg : args) {
        if (arg != nullptr && arg->unchecked() && !check(arg->samples.view())) {
            return false;
        }
    }
    return true;
}

// Runs routine() on the arguments as they came. If a view among them met
// anything but an exact float while it was read, the result (or the error)
// is thrown away, the arguments are converted the stock way and routine()
// runs again. The routine must read every value of every unchecked view
// before it returns, as vector_sum and average do.
template <class Routine>
auto run_reading_in_place(std::initializer_list<SampleArg*> args, Routine routine) {
    for (;;) {
        try {
            auto result = routine();
            if (every_unchecked_view(args, [](const orvane::FloatView& v) { return !v.mismatched(); })) {
                return result;
            }
        } catch (...) {
            // After an error the reads may have stopped early: look at every item.
            if (every_unchecked_view(args, [](const orvane::FloatView& v) { return v.all_tagged(); })) {
                throw;
            }
        }
        orvane::binding::copy_views_before_python();
    }
}

double vector_sum(SampleArg& samples) {
    return run_reading_in_place({&samples}, [&] {
        return samples.samples.visit([](const auto& values) { return orvane::vector_sum(values); });
    });
}

py::typing::List<float> fifo_window_buffer(SampleArg& new_samples,
                                           orvane::binding::WindowSize window_size,
                                           const std::string& fifo_id) {
    // The window keeps the objects, so all of them must be exact floats.
    new_samples.settle();
    PyObject* window = orvane::fifo_window_buffer(new_samples.samples, window_size.value, fifo_id);
    if (window == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::typing::List<float>>(window);
}

orvane::AverageResult average(SampleArg& values, const std::string& method,
                              std::optional<SampleArg>& weights) {
    // Weights the routine will not read are checked now: a stock conversion
    // would have refused any that do not convert. Read ones are checked as
    // they are read.
    const orvane::AverageMethod how = orvane::average_method(method);
    SampleArg* read_weights = nullptr;
    if (weights) {
        if (orvane::average_reads_weights(how, values.samples.size(), weights->samples.size())) {
            read_weights = &*weights;
        } else {
            weights->settle();
        }
    }
    return run_reading_in_place({&values, read_weights}, [&] {
        return values.samples.visit([&](const auto& v) {
            if (!weights) {
                return orvane::average(v, how, static_cast<const std::vector<double>*>(nullptr));
            }
            return weights->samples.visit(
                [&](const auto& w) { return orvane::average(v, how, &w); });
        });
    });
}

}  // namespace

PYBIND11_MODULE(_windowmill, m) {
    m.doc() = "Orvane algorithms (FIFO, average, vector sum)";
    py::register_local_exception_translator(&orvane::translate_standard_errors);

    m.def("vector_sum", &vector_sum, "Sum of a vector of doubles");

    m.def("fifo_window_buffer", &fifo_window_buffer, py::arg("new_samples"),
          py::arg("window_size"), py::arg("fifo_id") = "default",
          "Update FIFO window and return current buffer");

    // average's rendered return type names this class, so it comes first.
    py::class_<orvane::AverageResult>(m, "AverageResult")
        .def_readonly("mean", &orvane::AverageResult::mean)
        .def_readonly("standard_error", &orvane::AverageResult::standard_error);

    m.def("average", &average, py::arg("values"), py::arg("method") = "arithmetic",
          py::arg("weights") = py::none(),
          "Compute mean and standard error for a vector of values");

    m.def("reset_fifo", &orvane::reset_fifo, py::arg("fifo_id"), "Reset a single FIFO buffer");

    m.def("reset_all_fifos", &orvane::reset_all_fifos, "Reset all FIFO buffers");

#ifndef ORVANE_STOCK_SAMPLE_LIST
    // The stock twin keeps pybind11's own dispatch, for the tests to compare.
    orvane::binding::install_fast_calls(m);
#endif
}
