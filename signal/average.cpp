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

// Whether name is word (lower-case ASCII) in any ASCII case.
bool names(std::string_view name, std::string_view word) {
    if (name.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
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

}  // namespace

AverageMethod average_method(std::string_view name) {
    if (names(name, "weighted")) {
        return AverageMethod::weighted;
    }
    if (names(name, "harmonic")) {
        return AverageMethod::harmonic;
    }
    if (names(name, "geometric")) {
        return AverageMethod::geometric;
    }
    return AverageMethod::arithmetic;
}

bool average_reads_weights(AverageMethod method, std::size_t value_count, std::size_t weight_count) {
    return method == AverageMethod::weighted && value_count != 0 && weight_count == value_count;
}

template <class Values, class Weights>
AverageResult average(const Values& values, AverageMethod method, const Weights* weights) {
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(values.size());

    double mean;
    if (weights != nullptr && average_reads_weights(method, values.size(), weights->size())) {
        mean = weighted_mean(values, *weights);
    } else if (method == AverageMethod::harmonic) {
        mean = harmonic_mean(values, n);
    } else if (method == AverageMethod::geometric) {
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

template AverageResult average(const Doubles&, AverageMethod, const Doubles*);
template AverageResult average(const Doubles&, AverageMethod, const FloatView*);
template AverageResult average(const FloatView&, AverageMethod, const Doubles*);
template AverageResult average(const FloatView&, AverageMethod, const FloatView*);

}  // namespace orvane
