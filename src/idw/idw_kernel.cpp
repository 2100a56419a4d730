/*
 * Computes inverse-distance weights and their derivatives for a batch of points against a stored
 * training set. setup() copies the training points and sizes two scratch arrays of one element per
 * training point. compute_jac() and compute_jac_derivs() then fill them anew for each row, so
 * setup() must come first and calls on one kernel must not overlap.
 */
#include "idw_kernel.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace idw {

namespace {

// Products of counts are formed in signed 32-bit arithmetic; the wrap-around
// of an overflowing product is made explicit instead of undefined.
inline int32_t mul32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Squared Euclidean distance, one library pow per coordinate, summed in order.
inline double squared_distance(const double* a, const double* b, int32_t nx) noexcept {
    double d2 = 0.0;
    for (int32_t k = 0; k < nx; ++k) {
        // The order of the sum and the use of pow fix the exact bits of the result, so rearranging
        // either can change rounding.
        d2 = d2 + ::pow(a[k] - b[k], 2.0);
    }
    return d2;
}

}  // namespace

IDWKernel::~IDWKernel() { release_arrays(); }

void IDWKernel::release_arrays() noexcept {
    xt.reset();
    weights.reset();
    weight_derivs.reset();
}

void IDWKernel::clear() noexcept {
    release_arrays();
    nx = 0;
    nt = 0;
    p = 0.0;
}

// The old arrays are freed before xt_src is read, so it must not point into this kernel's own xt.
void IDWKernel::setup(int32_t nx_, int32_t nt_, double p_, const double* xt_src) {
    release_arrays();
    nx = nx_;
    p = p_;
    nt = nt_;
    const int32_t total = mul32(nx, nt);
    xt.reset(new double[total]);
    weights.reset(new double[nt]);
    weight_derivs.reset(new double[nt]);
    // With no points or no coordinates xt_src is not read at all.
    if (total > 0) {
        std::memcpy(xt.get(), xt_src, static_cast<std::size_t>(total) * sizeof(double));
    }
}

void IDWKernel::compute_jac(int32_t n, const double* x, double* jac) {
    if (n <= 0) {
        return;
    }
    // The power is applied to squared distances, so halving the exponent saves a square root:
    // d^(-p) equals (d^2)^(-p/2).
    const double e = (-p) * 0.5;
    double* const w = weights.get();
    for (int32_t i = 0; i < n; ++i) {
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * nx;
        double* row = jac + static_cast<std::ptrdiff_t>(i) * nt;
        // m is not the true minimum: it stays 1.0 when no squared distance is smaller. That
        // suffices, as it is only tested for zero. The strict comparison keeps the first of
        // several coinciding training points in h.
        double m = 1.0;
        int32_t h = 0;
        for (int32_t j = 0; j < nt; ++j) {
            const double d2 = squared_distance(xi, xt.get() + static_cast<std::ptrdiff_t>(j) * nx, nx);
            if (d2 < m) {
                m = d2;
                h = j;
            }
            w[j] = ::pow(d2, e);
        }
        // On an exact hit with p > 0 the raw weight is infinite and the division would give NaN,
        // so the row is set to 1 for the hit and 0 elsewhere.
        if (m == 0.0) {
            for (int32_t k = 0; k < nt; ++k) {
                row[k] = 0.0;
            }
            row[h] = 1.0;
            continue;
        }
        double s = 0.0;
        for (int32_t k = 0; k < nt; ++k) {
            s = s + w[k];
        }
        for (int32_t k = 0; k < nt; ++k) {
            // For p = 2 and squared distances 1 and 4 the raw weights are 1 and 0.25, their sum is
            // 1.25, and the row becomes 0.8 and 0.2.
            row[k] = w[k] / s;
        }
    }
}

void IDWKernel::compute_jac_derivs(int32_t n, int32_t kx, const double* x, double* jac) {
    if (n <= 0) {
        return;
    }
    const double e = (-p) * 0.5;
    const double e_minus_one = e - 1.0;
    double* const w = weights.get();
    double* const wd = weight_derivs.get();
    for (int32_t i = 0; i < n; ++i) {
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * nx;
        double* row = jac + static_cast<std::ptrdiff_t>(i) * nt;
        double m = 1.0;
        for (int32_t j = 0; j < nt; ++j) {
            const double* tj = xt.get() + static_cast<std::ptrdiff_t>(j) * nx;
            const double d2 = squared_distance(xi, tj, nx);
            if (d2 < m) {
                m = d2;
            }
            const double diff = xi[kx] - tj[kx];
            w[j] = ::pow(d2, e);
            // Chain rule: the slope of d2^e along coordinate kx is e * d2^(e-1) * 2 * diff. With p
            // = 2, diff = 2 and d2 = 4 this is (1/16 * -1) * 4 = -0.25.
            wd[j] = (::pow(d2, e_minus_one) * e) * (diff + diff);
        }
        // At an exact hit the derivatives are set to zero, because the powers above are not finite
        // there for p > 0.
        if (m == 0.0) {
            for (int32_t k = 0; k < nt; ++k) {
                row[k] = 0.0;
            }
            continue;
        }
        double s = 0.0;
        double ds = 0.0;
        for (int32_t k = 0; k < nt; ++k) {
            s = s + w[k];
        }
        for (int32_t k = 0; k < nt; ++k) {
            ds = ds + wd[k];
        }
        if (nt >= 1) {
            // Quotient rule for w[k] / s, where ds is the slope of the sum s.
            const double sq = ::pow(s, 2.0);
            for (int32_t k = 0; k < nt; ++k) {
                const double a = s * wd[k];
                const double b = ds * w[k];
                row[k] = (a - b) / sq;
            }
        }
    }
}

}  // namespace idw
