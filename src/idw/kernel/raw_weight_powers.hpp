// The two powers of a squared distance that the weights and their derivatives
// are made of, pow(d2, e) and pow(d2, e - 1) with e = (-p) * 0.5, bit for bit
// as the C library's pow returns them. Plain C++, no Python.
#pragma once

#include <cmath>
#include <cstdint>

namespace idw {

class RawWeightPowers {
public:
    explicit RawWeightPowers(double p) noexcept : e_((-p) * 0.5), e_minus_one_(e_ - 1.0) {}

    // The exponent of the raw weight, and the one of its derivative's factor.
    double exponent() const noexcept { return e_; }
    double slope_exponent() const noexcept { return e_minus_one_; }

    // w[j] = pow(d2[j], e) for j < count; w may be d2.
    void weights(const double* d2, double* w, int32_t count) const noexcept {
        for (int32_t j = 0; j < count; ++j) {
            w[j] = ::pow(d2[j], e_);
        }
    }

    // w[j] = pow(d2[j], e) and g[j] = pow(d2[j], e - 1) for j < count; w may be d2.
    void weights_and_slopes(const double* d2, double* w, double* g, int32_t count) const noexcept {
        for (int32_t j = 0; j < count; ++j) {
            const double d = d2[j];
            g[j] = ::pow(d, e_minus_one_);
            w[j] = ::pow(d, e_);
        }
    }

private:
    double e_;
    double e_minus_one_;
};

}  // namespace idw
