#include "idw_kernel.hpp"

#include "exact_build.hpp"
#include "raw_weight_powers.hpp"
#include "row_pass.hpp"
#include "squared_distances.hpp"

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

}  // namespace

IDWKernel::~IDWKernel() {
    release_arrays();
}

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

void IDWKernel::setup(int32_t nx_, int32_t nt_, double p_, const double* xt_src) {
    release_arrays();
    nx = nx_;
    p = p_;
    nt = nt_;
    const int32_t total = mul32(nx, nt);
    xt.reset(new double[total]);
    weights.reset(new double[nt]);
    weight_derivs.reset(new double[nt]);
    if (total > 0) {
        std::memcpy(xt.get(), xt_src, static_cast<std::size_t>(total) * sizeof(double));
    }
}

// Each row is done in two passes: the squared distances first, then, unless a
// training point coincides with the prediction point, their powers. A row with
// an exact hit thus spends no power on weights it never uses; every value that
// reaches jac is computed as before. All rows but the last go in groups, their
// distances straight into jac (weight_rows); the last row and those that do
// not fill a group keep theirs in `weights`, which so holds the last row's raw
// weights (or distances, after a hit) when the call returns.
void IDWKernel::compute_jac(int32_t n, const double* x, double* jac) {
    if (n <= 0) {
        return;
    }
    const RawWeightPowers powers(p);
    double* const w = weights.get();
    const double* const t = xt.get();
    int32_t i = 0;
    for (; n - 1 - i >= kRowGroup; i += kRowGroup) {
        double* rows = jac + static_cast<std::ptrdiff_t>(i) * nt;
        squared_distances_of_points(x + static_cast<std::ptrdiff_t>(i) * nx, kRowGroup, t, nx, nt, rows);
        weight_rows(powers, rows, kRowGroup, nt, false);
    }
    for (; i < n; ++i) {
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * nx;
        double* row = jac + static_cast<std::ptrdiff_t>(i) * nt;
        squared_distances(xi, t, nx, nt, w);
        const int32_t h = exact_hit(w, nt);
        if (h >= 0) {
            for (int32_t k = 0; k < nt; ++k) {
                row[k] = 0.0;
            }
            row[h] = 1.0;
            continue;
        }
        powers.weights(w, w, nt);
        const double s = sum_in_order(w, nt);
        for (int32_t k = 0; k < nt; ++k) {
            row[k] = w[k] / s;
        }
    }
}

void IDWKernel::compute_jac_derivs(int32_t n, int32_t kx, const double* x, double* jac) {
    // Without training points there is nothing to write, and kx need not name a
    // coordinate of x (the binding lets any kx through then): read nothing.
    if (n <= 0 || nt <= 0) {
        return;
    }
    const RawWeightPowers powers(p);
    const double e = powers.exponent();
    double* const w = weights.get();
    double* const wd = weight_derivs.get();
    const double* const t = xt.get();
    for (int32_t i = 0; i < n; ++i) {
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * nx;
        double* row = jac + static_cast<std::ptrdiff_t>(i) * nt;
        squared_distances(xi, t, nx, nt, w);
        if (exact_hit(w, nt) >= 0) {
            for (int32_t k = 0; k < nt; ++k) {
                row[k] = 0.0;
            }
            continue;
        }
        // wd first holds pow(d2, e - 1), then the raw weight derivatives.
        powers.weights_and_slopes(w, w, wd, nt);
        double s = 0.0;
        double ds = 0.0;
        const double xk = xi[kx];
        for (int32_t j = 0; j < nt; ++j) {
            const double diff = xk - t[static_cast<std::ptrdiff_t>(j) * nx + kx];
            wd[j] = (wd[j] * e) * (diff + diff);
            s = s + w[j];
            ds = ds + wd[j];
        }
        const double sq = library_square(s);
        for (int32_t k = 0; k < nt; ++k) {
            const double a = s * wd[k];
            const double b = ds * w[k];
            row[k] = (a - b) / sq;
        }
    }
}

}  // namespace idw
