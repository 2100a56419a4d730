/*
 * Computes one row in long doubles, relative to a reference point h whose raw weight is the
 * largest. The squared distances come first and choose h; a training point at distance zero hands
 * the row to hit_row() before anything is divided. The powers of the distance ratios then become
 * normalised weights, which the prediction, the derivatives and the gradient all reuse. Outputs
 * and slopes are taken as differences from those of h, so that its dominant weight cancels
 * nothing.
 */
#include "scaled_row.hpp"

#include <cfloat>
#include <cmath>

#include "saturating.hpp"

namespace idw {

namespace {

using Long = long double;

// Squares of doubles, their sums and reciprocals: exponents to about +-2100.
static_assert(LDBL_MAX_EXP >= 16384 && LDBL_MIN_EXP <= -16381 && LDBL_MANT_DIG >= 64,
              "scaled rows need the x87 extended long double");

}  // namespace

// A (nx), the prediction's sums (ny), the gradient's (nx * ny) if asked for.
std::size_t scaled_sums_size(int32_t nx, std::ptrdiff_t ny, bool gradient) noexcept {
    const auto unx = static_cast<std::size_t>(nx);
    const auto uny = static_cast<std::size_t>(ny);
    const std::size_t size = saturating_add(unx, uny);
    return gradient ? saturating_add(size, saturating_mul(unx, uny)) : size;
}

// first asks for the weights and prediction, second for the derivatives and gradient; null outputs
// are skipped either way. A raised stop returns with no sign of it, the row partly written, so the
// caller has to read stop itself.
void scaled_row(const TrainingSet& pr, const double* x, const ScaledScratch& scratch, const RowOutputs& out, bool first,
                bool second, const std::atomic<bool>* stop) noexcept {
    const int32_t nt = pr.nt;
    const int32_t nx = pr.nx;
    const std::ptrdiff_t ny = pr.ny;
    const Long p = pr.p;
    Long* const d2 = scratch.per_point;
    Long* const q = d2 + nt;
    Long* const a_sum = scratch.sums;
    Long* const f = a_sum + nx;
    Long* const grad = f + ny;
    auto diff = [&](int32_t j, int32_t k) {
        // Widened before subtracting: 1e308 - (-1e308) would overflow in doubles.
        return static_cast<Long>(x[k]) - static_cast<Long>(pr.xt[static_cast<std::ptrdiff_t>(j) * nx + k]);
    };
    auto y = [&](int32_t j, std::ptrdiff_t c) {
        return static_cast<Long>(pr.yt[j * ny + c]);
    };

    auto stopped = [stop](int32_t j) {
        return j % kScaledStopPoints == 0 && stop != nullptr && stop->load(std::memory_order_relaxed);
    };

    int32_t h = 0;
    for (int32_t j = 0; j < nt; ++j) {
        if (stopped(j)) {
            return;
        }
        Long s = 0.0L;
        for (int32_t k = 0; k < nx; ++k) {
            const Long d = diff(j, k);
            s += d * d;
        }
        d2[j] = s;
        // The largest raw weight is the nearest point's for p > 0, otherwise the furthest's; ties
        // keep the first.
        if (p > 0 ? s < d2[h] : s > d2[h]) {
            h = j;
        }
    }
    // A training point that coincides with x: the weight 1 on the first one.
    for (int32_t j = 0; j < nt; ++j) {
        // Every point is tested, since for p <= 0 h is the furthest point and not the hit.
        if (d2[j] == 0.0L) {
            RowOutputs selected = out;
            if (!first) {
                selected.weights = nullptr;
                selected.prediction = nullptr;
            }
            if (!second) {
                selected.derivatives = nullptr;
                selected.gradient = nullptr;
            }
            hit_row(pr, j, selected);
            return;
        }
    }
    const Long half = -p / 2;
    Long u_sum = 0.0L;
    for (int32_t j = 0; j < nt; ++j) {
        if (stopped(j)) {
            return;
        }
        // No ratio's power exceeds 1, so u_sum stays between about 1 and nt. With p = 2 and d2 =
        // {4, 1}, h is 1, q is {0.25, 1} and the weights are {0.2, 0.8}.
        q[j] = j == h ? 1.0L : std::pow(d2[j] / d2[h], half);
        u_sum += q[j];
    }
    for (int32_t j = 0; j < nt; ++j) {
        q[j] /= u_sum;
    }

    if (first) {
        if (out.weights != nullptr) {
            for (int32_t j = 0; j < nt; ++j) {
                out.weights[j] = static_cast<double>(q[j]);
            }
        }
        if (out.prediction != nullptr) {
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                Long s = 0.0L;
                for (int32_t j = 0; j < nt; ++j) {
                    if (j != h) {
                        // The weights sum to 1, so y(h) can be taken out of the sum: outputs {5,
                        // 3} give 3 + 0.2 * 2 = 3.4.
                        s += q[j] * (y(j, c) - y(h, c));
                    }
                }
                out.prediction[c] = static_cast<double>(y(h, c) + s);
            }
        }
    }
    if (!second || (out.derivatives == nullptr && out.gradient == nullptr)) {
        return;
    }
    auto slope = [&](int32_t j, int32_t k) {
        // The derivative of the raw weight's logarithm along coordinate k.
        return -p * diff(j, k) / d2[j];
    };
    for (int32_t k = 0; k < nx; ++k) {
        Long s = 0.0L;
        for (int32_t j = 0; j < nt; ++j) {
            s += q[j] * slope(j, k);
        }
        // The weighted mean of the slopes, which normalising subtracts from each.
        a_sum[k] = s;
    }
    if (out.derivatives != nullptr) {
        for (int32_t k = 0; k < nx; ++k) {
            double* row = out.derivatives + k * out.derivative_stride;
            const Long a_h = slope(h, k);
            Long spread = 0.0L;
            for (int32_t j = 0; j < nt; ++j) {
                if (j != h) {
                    const Long a_j = slope(j, k);
                    row[j] = static_cast<double>(q[j] * (a_j - a_sum[k]));
                    spread += q[j] * (a_h - a_j);
                }
            }
            // Equals q[h] * (a_h - a_sum[k]), without the cancellation when q[h] is near 1. With
            // slopes {1, -2} and weights {0.2, 0.8}, row[0] is 0.48 and row[h] is 0.8 * -0.6 =
            // -0.48.
            row[h] = static_cast<double>(q[h] * spread);
        }
    }
    if (out.gradient != nullptr) {
        for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
            grad[kc] = 0.0L;
        }
        for (int32_t j = 0; j < nt; ++j) {
            if (stopped(j)) {
                return;
            }
            // A coordinate's derivatives sum to 0, so measuring outputs from y(h) drops the term
            // of h.
            if (j == h) {
                continue;
            }
            for (int32_t k = 0; k < nx; ++k) {
                const Long term = q[j] * (slope(j, k) - a_sum[k]);
                for (std::ptrdiff_t c = 0; c < ny; ++c) {
                    grad[k * ny + c] += term * (y(j, c) - y(h, c));
                }
            }
        }
        for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
            out.gradient[kc] = static_cast<double>(grad[kc]);
        }
    }
}

}  // namespace idw
