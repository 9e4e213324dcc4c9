// Mean and standard error of a sample list by one of four methods. Plain
// C++: no Python, no pybind11; keeps no state and takes no lock.
#pragma once

#include <string>
#include <vector>

namespace orvane {

struct AverageResult {
    double mean;
    double standard_error;
};

// method is matched case-insensitively (ASCII only) against "weighted",
// "harmonic" and "geometric"; anything else is the arithmetic mean. weights
// may be null and are read only by "weighted" when they match values in
// length. Throws std::invalid_argument for a geometric mean of a value <= 0.
AverageResult average(const std::vector<double>& values, const std::string& method,
                      const std::vector<double>* weights);

}  // namespace orvane
