#include "vector_sum.hpp"

namespace orvane {

// One accumulator, strictly in index order: callers rely on the exact
// rounding of sequential double addition, so no reordering or compensation.
template <class Samples>
double vector_sum(const Samples& values) {
    double total = 0.0;
    for (double v : values) {
        total += v;
    }
    return total;
}

template double vector_sum(const std::vector<double>&);
template double vector_sum(const FloatView&);

}  // namespace orvane
