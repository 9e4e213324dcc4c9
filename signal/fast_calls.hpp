// Direct entry points for the common exact-type calls of _windowmill,
// installed over the pybind11 functions of the same names (see
// fast_calls.cpp for why they exist). Binding code.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace binding {

// Puts a direct entry point in front of each of the module's functions, and
// shorter ways to make, free and read an AverageResult. Call once, after
// every name is defined; each entry point keeps the pybind11 function it
// replaces, for every call it does not take itself.
void install_fast_calls(pybind11::module_& m);

}  // namespace binding
}  // namespace orvane
