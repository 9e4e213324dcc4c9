// The four averaging methods and the standard error shared by all of them.
#include "average.hpp"

#include <cmath>
#include <stdexcept>

#include "vector_sum.hpp"

namespace orvane {

namespace {

// The exact rounding of every result is part of the contract: sums run in
// index order from 0.0, each product or quotient is rounded before it is
// added (the build turns off FMA contraction), nothing is compensated.

std::string fold_ascii_case(const std::string& text) {
    std::string folded = text;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

// The two sums run in one pass: each is still its own accumulator in index
// order, and read in place the values and weights are streamed once, not the
// weights twice.
template <class Values, class Weights>
double weighted_mean(const Values& values, const Weights& weights) {
    double weight_sum = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double weight = weights[i];
        weight_sum += weight;
        const double term = values[i] * weight;
        total += term;
    }
    return weight_sum == 0.0 ? 0.0 : total / weight_sum;
}

template <class Values>
double harmonic_mean(const Values& values, double n) {
    double reciprocal_sum = 0.0;
    for (double v : values) {
        // Zeros would make the sum infinite; they are skipped but still counted in n.
        if (v != 0.0) {
            const double term = 1.0 / v;
            reciprocal_sum += term;
        }
    }
    return reciprocal_sum == 0.0 ? 0.0 : n / reciprocal_sum;
}

template <class Values>
double geometric_mean(const Values& values, double n) {
    double log_sum = 0.0;
    for (double v : values) {
        // NaN fails this comparison and passes on into the logarithm.
        if (v <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        log_sum += std::log(v);
    }
    return std::exp(log_sum / n);
}

bool reads_weights(const std::string& folded_method, std::size_t value_count,
                   std::size_t weight_count) {
    return folded_method == "weighted" && value_count != 0 && weight_count == value_count;
}

}  // namespace

bool average_reads_weights(const std::string& method, std::size_t value_count,
                           std::size_t weight_count) {
    return reads_weights(fold_ascii_case(method), value_count, weight_count);
}

template <class Values, class Weights>
AverageResult average(const Values& values, const std::string& method, const Weights* weights) {
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(values.size());
    const std::string name = fold_ascii_case(method);

    double mean;
    if (weights != nullptr && reads_weights(name, values.size(), weights->size())) {
        mean = weighted_mean(values, *weights);
    } else if (name == "harmonic") {
        mean = harmonic_mean(values, n);
    } else if (name == "geometric") {
        mean = geometric_mean(values, n);
    } else {
        mean = vector_sum(values) / n;
    }

    // Unweighted deviations and the plain count for every method, divided by
    // n twice rather than by n * n, which could overflow or round differently.
    double squared_deviations = 0.0;
    for (double v : values) {
        const double d = v - mean;
        const double term = d * d;
        squared_deviations += term;
    }
    return {mean, std::sqrt((squared_deviations / n) / n)};
}

template AverageResult average(const Doubles&, const std::string&, const Doubles*);
template AverageResult average(const Doubles&, const std::string&, const FloatView*);
template AverageResult average(const FloatView&, const std::string&, const Doubles*);
template AverageResult average(const FloatView&, const std::string&, const FloatView*);

}  // namespace orvane
