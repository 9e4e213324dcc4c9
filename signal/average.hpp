// Mean and standard error of a sample list by one of four methods. Plain
// C++: no Python, no pybind11; keeps no state and takes no lock. Values and
// weights each come as a vector of converted values or as a view of float
// objects read where they lie (common/float_view.hpp); all give the same bits.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "float_view.hpp"

namespace orvane {

struct AverageResult {
    double mean;
    double standard_error;
};

enum class AverageMethod { arithmetic, weighted, harmonic, geometric };

// The method a name asks for: matched case-insensitively (ASCII only)
// against "weighted", "harmonic" and "geometric"; anything else is the
// arithmetic mean.
AverageMethod average_method(std::string_view name);

// weights may be null and are read only by the weighted mean when they match
// values in length. Throws std::invalid_argument for a geometric mean of a
// value <= 0.
template <class Values, class Weights>
AverageResult average(const Values& values, AverageMethod method, const Weights* weights);

// Whether average() reads the weights: the weighted mean does, for values
// that are not empty and as many weights. The binding checks weights it will
// not read before the call.
bool average_reads_weights(AverageMethod method, std::size_t value_count,
                           std::size_t weight_count);

// Compiled once in average.cpp, where FMA contraction is off.
using Doubles = std::vector<double>;
extern template AverageResult average(const Doubles&, AverageMethod, const Doubles*);
extern template AverageResult average(const Doubles&, AverageMethod, const FloatView*);
extern template AverageResult average(const FloatView&, AverageMethod, const Doubles*);
extern template AverageResult average(const FloatView&, AverageMethod, const FloatView*);

}  // namespace orvane
