// Sum of a sample list. Plain C++: no Python, no pybind11.
#pragma once

#include <vector>

namespace orvane {

double vector_sum(const std::vector<double>& values);

}  // namespace orvane
