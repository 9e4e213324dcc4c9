// Conversion of the window size of fifo_window_buffer: stock pybind11's
// std::size_t conversion, and a sample list viewed before it settled first
// when the conversion may run Python code (see common/samples_caster.hpp).
// Binding code only.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "samples_caster.hpp"

namespace orvane {
namespace binding {

struct WindowSize {
    std::size_t value = 0;
};

}  // namespace binding
}  // namespace orvane

namespace PYBIND11_NAMESPACE {
namespace detail {

template <>
struct type_caster<orvane::binding::WindowSize> {
    PYBIND11_TYPE_CASTER(orvane::binding::WindowSize, make_caster<std::size_t>::name);

    bool load(handle src, bool convert) {
        // An int converts without running Python code; anything else may go
        // through int(), which runs the object's own code.
        if (!PyLong_Check(src.ptr())) {
            orvane::binding::copy_views_before_python();
        }
        make_caster<std::size_t> stock;
        if (!stock.load(src, convert)) {
            return false;
        }
        value.value = cast_op<std::size_t>(stock);
        return true;
    }
};

}  // namespace detail
}  // namespace PYBIND11_NAMESPACE
