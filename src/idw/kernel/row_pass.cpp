#include "row_pass.hpp"

#include <cmath>
#include <limits>

#include "squared_distances.hpp"

#ifndef QUELVIN_EXACT_SQUARE
#define QUELVIN_EXACT_SQUARE 1
#endif
#if QUELVIN_EXACT_SQUARE
#include "exact_square.hpp"
#endif

namespace idw {

namespace {

// pow(s, 2.0) with the library's pow, as the kernel squares the sum.
inline double library_square(double s) noexcept {
#if QUELVIN_EXACT_SQUARE
    return square_as_library_pow(s);
#else
    return ::pow(s, 2.0);
#endif
}

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
    return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
}

}  // namespace

int32_t exact_hit(const double* d2, int32_t nt) noexcept {
    double m = 1.0;
    int32_t h = 0;
    for (int32_t j = 0; j < nt; ++j) {
        if (d2[j] < m) {
            m = d2[j];
            h = j;
        }
    }
    return m == 0.0 ? h : -1;
}

double sum_in_order(const double* v, int32_t count) noexcept {
    double s = 0.0;
    for (int32_t j = 0; j < count; ++j) {
        s = s + v[j];
    }
    return s;
}

RowPass::RowPass(const double* xt, const double* yt, int32_t nx, int32_t nt, std::ptrdiff_t ny, double p,
                 bool needs_slopes) noexcept
    : xt_(xt), yt_(yt), nx_(nx), nt_(nt), ny_(ny), powers_(p), needs_slopes_(needs_slopes) {}

// w and g (nt each), the sums of the raw derivatives (nx), the prediction's
// accumulators (ny) and the gradient's (nx * ny).
std::size_t RowPass::scratch_size() const noexcept {
    const auto nt = static_cast<std::size_t>(nt_);
    const auto nx = static_cast<std::size_t>(nx_);
    const auto ny = static_cast<std::size_t>(ny_);
    std::size_t size = saturating_add(saturating_mul(2, nt), nx);
    size = saturating_add(size, ny);
    return saturating_add(size, saturating_mul(nx, ny));
}

// A prediction point that coincides with training point `hit`: the weight 1 on
// it and 0 elsewhere, derivatives 0. The products are still formed and added,
// so that a non-finite training output shows in the sums as it would in the
// estimator's product.
void RowPass::hit_row(int32_t hit, double* scratch, const RowOutputs& out) const noexcept {
    const int32_t nt = nt_;
    const std::ptrdiff_t ny = ny_;
    if (out.weights != nullptr) {
        for (int32_t j = 0; j < nt; ++j) {
            out.weights[j] = 0.0;
        }
        out.weights[hit] = 1.0;
    }
    if (out.derivatives != nullptr) {
        for (int32_t k = 0; k < nx_; ++k) {
            double* row = out.derivatives + k * out.derivative_stride;
            for (int32_t j = 0; j < nt; ++j) {
                row[j] = 0.0;
            }
        }
    }
    double* const acc = scratch;
    if (out.prediction != nullptr) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            acc[c] = 0.0;
        }
        for (int32_t j = 0; j < nt; ++j) {
            const double q = j == hit ? 1.0 : 0.0;
            const double* y = yt_ + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                acc[c] = acc[c] + q * y[c];
            }
        }
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            out.prediction[c] = acc[c];
        }
    }
    if (out.gradient != nullptr && nx_ > 0) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            acc[c] = 0.0;
        }
        for (int32_t j = 0; j < nt; ++j) {
            const double* y = yt_ + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                acc[c] = acc[c] + 0.0 * y[c];
            }
        }
        for (int32_t k = 0; k < nx_; ++k) {
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                out.gradient[k * ny + c] = acc[c];
            }
        }
    }
}

void RowPass::run(const double* x, double* scratch, const RowOutputs& out) const noexcept {
    const int32_t nt = nt_;
    const int32_t nx = nx_;
    const std::ptrdiff_t ny = ny_;
    double* const __restrict w = scratch;
    double* const __restrict g = w + nt;
    double* const __restrict ds = g + nt;
    double* const __restrict pacc = ds + nx;
    double* const __restrict gacc = pacc + ny;
    const double* const __restrict t = xt_;
    const double* const __restrict yt = yt_;

    squared_distances(x, t, nx, nt, w);
    const int32_t hit = exact_hit(w, nt);
    if (hit >= 0) {
        hit_row(hit, scratch, out);
        return;
    }
    if (needs_slopes_) {
        powers_.weights_and_slopes(w, w, g, nt);
    } else {
        powers_.weights(w, w, nt);
    }
    const double s = sum_in_order(w, nt);

    if (out.weights != nullptr && out.prediction == nullptr) {
        for (int32_t j = 0; j < nt; ++j) {
            out.weights[j] = w[j] / s;
        }
    } else if (out.prediction != nullptr) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            pacc[c] = 0.0;
        }
        for (int32_t j = 0; j < nt; ++j) {
            const double q = w[j] / s;
            if (out.weights != nullptr) {
                out.weights[j] = q;
            }
            const double* y = yt + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                pacc[c] = pacc[c] + q * y[c];
            }
        }
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            out.prediction[c] = pacc[c];
        }
    }

    if (out.derivatives == nullptr && out.gradient == nullptr) {
        return;
    }
    const double e = powers_.exponent();
    for (int32_t j = 0; j < nt; ++j) {
        g[j] = g[j] * e;
    }
    for (int32_t k = 0; k < nx; ++k) {
        ds[k] = 0.0;
    }
    for (int32_t j = 0; j < nt; ++j) {
        const double* tj = t + static_cast<std::ptrdiff_t>(j) * nx;
        const double gj = g[j];
        for (int32_t k = 0; k < nx; ++k) {
            const double diff = x[k] - tj[k];
            ds[k] = ds[k] + gj * (diff + diff);
        }
    }
    const double sq = library_square(s);
    if (out.gradient != nullptr) {
        for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
            gacc[kc] = 0.0;
        }
    }
    for (int32_t j = 0; j < nt; ++j) {
        const double* tj = t + static_cast<std::ptrdiff_t>(j) * nx;
        const double wj = w[j];
        const double gj = g[j];
        const double* y = yt + j * ny;
        for (int32_t k = 0; k < nx; ++k) {
            const double diff = x[k] - tj[k];
            const double a = s * (gj * (diff + diff));
            const double b = ds[k] * wj;
            const double entry = (a - b) / sq;
            if (out.derivatives != nullptr) {
                out.derivatives[k * out.derivative_stride + j] = entry;
            }
            if (out.gradient != nullptr) {
                double* acc = gacc + k * ny;
                for (std::ptrdiff_t c = 0; c < ny; ++c) {
                    acc[c] = acc[c] + entry * y[c];
                }
            }
        }
    }
    if (out.gradient != nullptr) {
        for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
            out.gradient[kc] = gacc[kc];
        }
    }
}

}  // namespace idw
