// Sum of a sample list. Plain C++: no Python, no pybind11. The samples come
// as a vector of converted values or as a view of float objects read where
// they lie (common/float_view.hpp); both give the same bits.
#pragma once

#include <vector>

#include "float_view.hpp"

namespace orvane {

template <class Samples>
double vector_sum(const Samples& values);

// Compiled once in vector_sum.cpp, where FMA contraction is off.
extern template double vector_sum(const std::vector<double>&);
extern template double vector_sum(const FloatView&);

}  // namespace orvane
