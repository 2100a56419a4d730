#include "idw_kernel.hpp"

#include "lanes.hpp"
#include "raw_weight_powers.hpp"
#include "row_arithmetic.hpp"
#include "squared_distances.hpp"
#include "weight_rows.hpp"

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

// Rows go in groups of kLanes, the last group as full as the rows left make
// it: their squared distances straight into jac, which become the weights in
// place (weight_rows). A row with an exact hit thus spends no power on weights
// it never uses. The last row's raw weights (or distances, after a hit) are
// left in `weights`.
void IDWKernel::compute_jac(int32_t n, const double* x, double* jac) {
    if (n <= 0) {
        return;
    }
    const RawWeightPowers powers(p);
    const double* const t = xt.get();
    for (int32_t i = 0; i < n; i += kLanes) {
        const int count = n - i < kLanes ? n - i : kLanes;
        double* rows = jac + static_cast<std::ptrdiff_t>(i) * nt;
        squared_distances_of_points(x + static_cast<std::ptrdiff_t>(i) * nx, count, t, nx, nt, rows);
        weight_rows(powers, rows, count, nt, false, i + count == n ? weights.get() : nullptr);
    }
}

// One row at a time through the row arithmetic, the derivatives along kx
// alone. The last row's raw weights and raw weight derivatives are left in
// `weights` and `weight_derivs`.
void IDWKernel::compute_jac_derivs(int32_t n, int32_t kx, const double* x, double* jac) {
    // Without training points there is nothing to write, and kx need not name a
    // coordinate of x (the binding lets any kx through then): read nothing.
    if (n <= 0 || nt <= 0) {
        return;
    }
    const RawWeightPowers powers(p);
    const TrainingSet set{xt.get(), nullptr, nx, nt, 0, p};
    double ds = 0.0;
    const RowScratch scratch{weights.get(), weight_derivs.get(), &ds, nullptr, nullptr};
    RowOutputs out;
    out.only_coordinate = kx;
    const double* xi = x;
    bool last_hit = false;
    for (int32_t i = 0; i < n; ++i) {
        xi = x + static_cast<std::ptrdiff_t>(i) * nx;
        out.derivatives = jac + static_cast<std::ptrdiff_t>(i) * nt;
        last_hit = compute_row(set, powers, xi, scratch, out) >= 0;
    }
    if (!last_hit) {
        const double e = powers.exponent();
        double* const wd = weight_derivs.get();
        for (int32_t j = 0; j < nt; ++j) {
            wd[j] =
                row_arithmetic::raw_derivative<1>(wd[j] * e, xi[kx], set.xt[static_cast<std::ptrdiff_t>(j) * nx + kx]);
        }
    }
}

}  // namespace idw
