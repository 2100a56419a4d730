// The arithmetic of a prediction row, written once: its squared distances, the
// exact hit, the powers, the sum of the raw weights, the normalised weights and
// their products with the training outputs, the quotient rule of the
// derivatives and their products. The same templates run one row (L = 1) or
// kLanes rows side by side (L = kLanes, a lane per row, each adding its own
// sums in order), so every path gives every row the same bits. Plain C++, no
// Python; it trusts its inputs, as the kernel does.
//
// Every value is formed as IDWKernel forms it (weights as compute_jac,
// derivatives as compute_jac_derivs), and entry (c) of a prediction, (k, c) of
// a gradient, is the sum over training points j in increasing order, from +0.0,
// of the rounded products weight (or derivative along k) times yt[j, c].
#pragma once

#include <cstddef>
#include <cstdint>

#include "exact_build.hpp"
#include "lanes.hpp"
#include "raw_weight_powers.hpp"

namespace idw {

// The training points of a row and their power.
struct TrainingSet {
    const double* xt;  // nt rows of nx values
    const double* yt;  // nt rows of ny values; may be null when no prediction or gradient is asked for
    int32_t nx;
    int32_t nt;
    std::ptrdiff_t ny;
    double p;
};

// What a row writes; a null pointer is not asked for.
struct RowOutputs {
    double* weights = nullptr;      // nt values
    double* derivatives = nullptr;  // a row of nt values per coordinate, at derivatives + k * derivative_stride
    std::ptrdiff_t derivative_stride = 0;
    double* prediction = nullptr;  // ny values
    double* gradient = nullptr;    // nx * ny values, entry (k, c) at k * ny + c
    // At 0 or above: the derivatives along this coordinate alone, in the first
    // row of `derivatives`; no gradient is then asked for.
    int32_t only_coordinate = -1;
};

// The lowest index of the smallest squared distance when that distance is 0.0
// (an exact hit), else -1. The search starts from 1.0 and takes only strictly
// smaller values, so a NaN distance never counts and the lowest index wins.
int32_t exact_hit(const double* d2, int32_t nt) noexcept;

// The one rule for a prediction point on training point `hit`, on every path:
// the weight 1 there and 0 elsewhere, derivatives 0, and the prediction and
// gradient the ordered sums of the products of those weights and derivatives
// with the training outputs, as for any other row (so 0 * inf makes a NaN).
void hit_row(const TrainingSet& set, int32_t hit, const RowOutputs& out) noexcept;

// The scratch of one row: the raw weights and the slopes pow(d2, e - 1) (nt
// each), the sums of the raw derivatives (nx), the prediction's accumulators
// (ny) and, where a gradient may be asked for, the gradient's (nx * ny).
struct RowScratch {
    double* w;
    double* g;
    double* ds;
    double* pacc;
    double* gacc;
};
// Saturates instead of wrapping, so an impossible size fails to allocate.
std::size_t row_scratch_size(int32_t nx, int32_t nt, std::ptrdiff_t ny, bool gradient) noexcept;
RowScratch row_scratch(double* scratch, int32_t nx, int32_t nt, std::ptrdiff_t ny) noexcept;

// One prediction point x (nx values) against the training points of `set`,
// which may be any contiguous run of training points (say, a point's nearest
// neighbours gathered in increasing index): everything `out` asks for.
// Returns the training point hit (exact_hit), or -1.
int32_t compute_row(const TrainingSet& set, const RawWeightPowers& powers, const double* x, const RowScratch& scratch,
                    const RowOutputs& out) noexcept;

// The steps of compute_row, for the watched rows (range_watch.hpp). The two
// parts are kept out of line, so that their floating-point work stays between
// a caller's clearing and testing of the status flags.
int32_t row_distances(const TrainingSet& set, const double* x, double* w) noexcept;
void row_powers(const RawWeightPowers& powers, int32_t nt, double* w, double* g, bool slopes) noexcept;
[[gnu::noinline]] double row_first_part(const TrainingSet& set, const double* w, double* pacc,
                                        const RowOutputs& out) noexcept;
[[gnu::noinline]] void row_second_part(const TrainingSet& set, const RawWeightPowers& powers, const double* x,
                                       const double* w, const double* g, double s, double* ds, double* gacc,
                                       const RowOutputs& out) noexcept;

namespace row_arithmetic {

// The outputs of each lane; null where not asked for or where the lane is unused.
template <int L>
struct LaneOutputs {
    double* weights[L];
    double* derivatives[L];
    std::ptrdiff_t derivative_stride;
    double* prediction[L];
    double* gradient[L];
};

// The raw weights of the lanes: L values per training point, side by side.
template <int L>
struct SideBySide {
    const double* w;
    Lane<L> operator()(int32_t j) const noexcept { return load<L>(w + static_cast<std::ptrdiff_t>(L) * j); }
};

template <int L>
[[gnu::always_inline]] inline void store_lanes(double* const (&to)[L], std::ptrdiff_t at, Lane<L> v) noexcept {
    if constexpr (L == 1) {
        to[0][at] = v;
    } else {
        for (int l = 0; l < L; ++l) {
            if (to[l] != nullptr) {
                to[l][at] = v[l];
            }
        }
    }
}

// Training points begin ... end - 1 of a row: a block of them, or all.
struct Span {
    int32_t begin;
    int32_t end;
};

template <int L>
[[gnu::always_inline]] inline void zero(double* acc, std::ptrdiff_t count) noexcept {
    for (std::ptrdiff_t c = 0; c < count; ++c) {
        store<L>(acc + L * c, splat<L>(0.0));
    }
}

// to[l][c] = acc[c] of lane l, for the lanes asked for.
template <int L>
[[gnu::always_inline]] inline void write_lanes(double* const (&to)[L], const double* acc,
                                               std::ptrdiff_t count) noexcept {
    for (int l = 0; l < L; ++l) {
        if (to[l] != nullptr) {
            for (std::ptrdiff_t c = 0; c < count; ++c) {
                to[l][c] = acc[L * c + l];
            }
        }
    }
}

// s + w(j) for the span in index order; s starts from +0.0.
template <int L, class Weights>
[[gnu::always_inline]] inline void add_raw_weights(Lane<L>& s, Weights w, Span span) noexcept {
    for (int32_t j = span.begin; j < span.end; ++j) {
        s = s + w(j);
    }
}

template <int L, class Weights>
[[gnu::always_inline]] inline Lane<L> raw_sum(int32_t nt, Weights w) noexcept {
    Lane<L> s = splat<L>(0.0);
    add_raw_weights<L>(s, w, Span{0, nt});
    return s;
}

// Training point j's weight q = w(j) / s written, and its products with the
// outputs added to the prediction's accumulators (ny groups), as asked for.
template <int L>
[[gnu::always_inline]] inline void add_weight_and_prediction_at(const TrainingSet& set, Lane<L> q, int32_t j,
                                                                double* __restrict pacc, const LaneOutputs<L>& out,
                                                                bool want_weights, bool want_prediction) noexcept {
    if (want_weights) {
        store_lanes<L>(out.weights, j, q);
    }
    if (want_prediction) {
        const std::ptrdiff_t ny = set.ny;
        const double* y = set.yt + j * ny;
        if (ny == 1) {
            store<L>(pacc, load<L>(pacc) + q * splat<L>(y[0]));
        } else {
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                store<L>(pacc + L * c, load<L>(pacc + L * c) + q * splat<L>(y[c]));
            }
        }
    }
}

// The weights w(j) / s of the span, and their products with the outputs added
// to the prediction's accumulators (ny groups), as asked for.
template <int L, class Weights>
[[gnu::always_inline]] inline void
add_weights_and_prediction(const TrainingSet& set, Weights w, Lane<L> s, double* __restrict pacc,
                           const LaneOutputs<L>& out, Span span, bool want_weights, bool want_prediction) noexcept {
    if (want_prediction) {
        for (int32_t j = span.begin; j < span.end; ++j) {
            add_weight_and_prediction_at<L>(set, w(j) / s, j, pacc, out, want_weights, true);
        }
    } else if (want_weights) {
        for (int32_t j = span.begin; j < span.end; ++j) {
            add_weight_and_prediction_at<L>(set, w(j) / s, j, pacc, out, true, false);
        }
    }
}

// The weights w(j) / s and the prediction of a whole row, as asked for.
template <int L, class Weights>
[[gnu::always_inline]] inline void weights_and_prediction(const TrainingSet& set, Weights w, Lane<L> s,
                                                          double* __restrict pacc, const LaneOutputs<L>& out,
                                                          bool want_weights, bool want_prediction) noexcept {
    if (want_prediction) {
        zero<L>(pacc, set.ny);
    }
    add_weights_and_prediction<L>(set, w, s, pacc, out, Span{0, set.nt}, want_weights, want_prediction);
    if (want_prediction) {
        write_lanes<L>(out.prediction, pacc, set.ny);
    }
}

// The sum of the raw weights, returned, and the weights and the prediction if asked for.
template <int L, class Weights>
[[gnu::always_inline]] inline Lane<L> sum_and_products(const TrainingSet& set, Weights w, double* __restrict pacc,
                                                       const LaneOutputs<L>& out, bool want_weights,
                                                       bool want_prediction) noexcept {
    const Lane<L> s = raw_sum<L>(set.nt, w);
    weights_and_prediction<L>(set, w, s, pacc, out, want_weights, want_prediction);
    return s;
}

// The raw derivative of a weight along one coordinate: (pow(d2, e - 1) * e) * (2 diff).
template <int L>
[[gnu::always_inline]] inline Lane<L> raw_derivative(Lane<L> slope_times_e, Lane<L> x, double t) noexcept {
    const Lane<L> diff = x - splat<L>(t);
    return slope_times_e * (diff + diff);
}

// The sums ds of the raw derivatives along coordinates first ... end - 1 (ds
// holds coordinate k at L * (k - first)), over the span, from the slopes
// g = pow(d2, e - 1), L side by side; x holds the lanes' coordinates the same way.
// K coordinates at a time, their sums held over the whole span: each sum still
// adds its terms in index order, and the loads and stores of the sums per
// training point are gone.
template <int L, int K>
[[gnu::always_inline]] inline void add_derivative_sums_of(const TrainingSet& set, double e, const double* __restrict x,
                                                          const double* __restrict g, double* __restrict ds,
                                                          int32_t first, int32_t k, Span span) noexcept {
    const std::ptrdiff_t nx = set.nx;
    Lane<L> xs[K];
    Lane<L> sums[K];
#pragma GCC unroll 4
    for (int c = 0; c < K; ++c) {
        xs[c] = load<L>(x + L * (k + c));
        sums[c] = load<L>(ds + L * (k + c - first));
    }
    const double* __restrict tj = set.xt + span.begin * nx + k;
    for (int32_t j = span.begin; j < span.end; ++j, tj += nx) {
        const Lane<L> ge = load<L>(g + L * j) * splat<L>(e);
#pragma GCC unroll 4
        for (int c = 0; c < K; ++c) {
            sums[c] = sums[c] + raw_derivative<L>(ge, xs[c], tj[c]);
        }
    }
#pragma GCC unroll 4
    for (int c = 0; c < K; ++c) {
        store<L>(ds + L * (k + c - first), sums[c]);
    }
}

template <int L>
[[gnu::always_inline]] inline void add_derivative_sums(const TrainingSet& set, double e, const double* __restrict x,
                                                       const double* __restrict g, double* __restrict ds, int32_t first,
                                                       int32_t end, Span span) noexcept {
    int32_t k = first;
    for (; end - k >= 4; k += 4) {
        add_derivative_sums_of<L, 4>(set, e, x, g, ds, first, k, span);
    }
    if (end - k >= 2) {
        add_derivative_sums_of<L, 2>(set, e, x, g, ds, first, k, span);
        k += 2;
    }
    if (k < end) {
        add_derivative_sums_of<L, 1>(set, e, x, g, ds, first, k, span);
    }
}

// pow(s, 2.0) of each lane, the divisor of the quotient rule.
template <int L>
[[gnu::always_inline]] inline Lane<L> squares_of_sums(Lane<L> s) noexcept {
    if constexpr (L == 1) {
        return square_as_pow(s);
    } else {
        Lane<L> sq;
        for (int l = 0; l < L; ++l) {
            sq[l] = square_as_pow(s[l]);
        }
        return sq;
    }
}

// The derivatives along coordinates first ... end - 1 over the span, by the
// quotient rule (s * dw - ds * w) / pow(s, 2.0), dw the raw derivatives, and
// their products with the outputs added to the gradient's accumulators
// (nx * ny groups), as asked for. K coordinates at a time, each over the whole
// span, their sums and (for one output) accumulators held meanwhile: every
// accumulator still adds its products in index order, so the bits are those of
// one training point after the other.
// Training point j's coordinates and its kept values (lanes side by side), asked
// of memory ahead of their use.
[[gnu::always_inline]] inline void prefetch_point(const TrainingSet& set, const double* w, const double* g, int lanes,
                                                  int32_t j) noexcept {
    constexpr std::ptrdiff_t kLine = 64;
    const char* const row = reinterpret_cast<const char*>(set.xt + static_cast<std::ptrdiff_t>(j) * set.nx);
    const std::ptrdiff_t bytes = static_cast<std::ptrdiff_t>(set.nx) * static_cast<std::ptrdiff_t>(sizeof(double));
    for (std::ptrdiff_t o = 0; o < bytes; o += kLine) {
        __builtin_prefetch(row + o, 0, 3);
    }
    __builtin_prefetch(row + bytes - 1, 0, 3);
    __builtin_prefetch(w + static_cast<std::ptrdiff_t>(lanes) * j, 0, 3);
    __builtin_prefetch(g + static_cast<std::ptrdiff_t>(lanes) * j, 0, 3);
}

// The weights and the prediction's sums, when they ride along with the first
// sweep of the derivatives instead of a sweep of their own: one read of the
// kept values, spread over the derivatives' work, instead of a sweep that only
// waits on memory once the kept values have left the caches.
struct WeightsAlong {
    double* pacc = nullptr;
    bool weights = false;
    bool prediction = false;
};

template <int L, int K>
[[gnu::always_inline]] inline void
add_derivatives_of(const TrainingSet& set, double e, const double* __restrict x, const double* __restrict w,
                   const double* __restrict g, Lane<L> s, Lane<L> sq, const double* __restrict ds,
                   double* __restrict gacc, const LaneOutputs<L>& out, int32_t first, int32_t k, Span span,
                   bool want_derivatives, bool want_gradient, WeightsAlong along, bool kept_far) noexcept {
    const std::ptrdiff_t nx = set.nx;
    const std::ptrdiff_t ny = set.ny;
    const bool one_output = want_gradient && ny == 1;
    Lane<L> xs[K];
    Lane<L> sums[K];
    Lane<L> acc[K];
#pragma GCC unroll 4
    for (int c = 0; c < K; ++c) {
        xs[c] = load<L>(x + L * (k + c));
        sums[c] = load<L>(ds + L * (k + c - first));
        acc[c] = one_output ? load<L>(gacc + L * (k + c)) : splat<L>(0.0);
    }
    const double* __restrict tj = set.xt + span.begin * nx + k;
    // The first sweep asks for the next span's points and kept values, as far
    // ahead: at many training points they would otherwise come from memory with
    // the next span's first sweep waiting on every line. With one sweep (nx of
    // 1 or 2) only where the kept values lie in memory, not in a cache.
    const int32_t ahead = k == first && (nx > 2 || kept_far) ? span.end - span.begin : 0;
    const bool with_weights = k == first && (along.weights || along.prediction);
    for (int32_t j = span.begin; j < span.end; ++j, tj += nx) {
        if (ahead != 0 && j + ahead < set.nt) {
            prefetch_point(set, w, g, L, j + ahead);
        }
        const Lane<L> wj = load<L>(w + L * j);
        if (with_weights) {
            add_weight_and_prediction_at<L>(set, wj / s, j, along.pacc, out, along.weights, along.prediction);
        }
        const Lane<L> ge = load<L>(g + L * j) * splat<L>(e);
#pragma GCC unroll 4
        for (int c = 0; c < K; ++c) {
            const Lane<L> a = s * raw_derivative<L>(ge, xs[c], tj[c]);
            const Lane<L> b = sums[c] * wj;
            const Lane<L> entry = (a - b) / sq;
            if (want_derivatives) {
                store_lanes<L>(out.derivatives, (k + c - first) * out.derivative_stride + j, entry);
            }
            if (one_output) {
                acc[c] = acc[c] + entry * splat<L>(set.yt[j]);
            } else if (want_gradient) {
                const double* y = set.yt + j * ny;
                double* to = gacc + L * ((k + c) * ny);
                for (std::ptrdiff_t o = 0; o < ny; ++o) {
                    store<L>(to + L * o, load<L>(to + L * o) + entry * splat<L>(y[o]));
                }
            }
        }
    }
    if (one_output) {
#pragma GCC unroll 4
        for (int c = 0; c < K; ++c) {
            store<L>(gacc + L * (k + c), acc[c]);
        }
    }
}

template <int L>
[[gnu::always_inline]] inline void
add_derivatives_and_gradient(const TrainingSet& set, double e, const double* __restrict x, const double* __restrict w,
                             const double* __restrict g, Lane<L> s, Lane<L> sq, const double* __restrict ds,
                             double* __restrict gacc, const LaneOutputs<L>& out, int32_t first, int32_t end, Span span,
                             bool want_derivatives, bool want_gradient, WeightsAlong along = {},
                             bool kept_far = false) noexcept {
    // Runs of training points of about 16 KiB of coordinates, every coordinate
    // over one before the next: a run's points and kept values stay in the
    // first-level cache through the sweeps, and each run's first sweep asks for
    // the next run's.
    const int32_t length = set.nx > 32 || set.nx < 1 ? 64 : 2048 / set.nx;
    for (int32_t begin = span.begin; begin < span.end; begin += length) {
        const Span run{begin, span.end - begin > length ? begin + length : span.end};
        int32_t k = first;
        for (; end - k >= 2; k += 2) {
            add_derivatives_of<L, 2>(set, e, x, w, g, s, sq, ds, gacc, out, first, k, run, want_derivatives,
                                     want_gradient, along, kept_far);
        }
        if (k < end) {
            add_derivatives_of<L, 1>(set, e, x, w, g, s, sq, ds, gacc, out, first, k, run, want_derivatives,
                                     want_gradient, along, kept_far);
        }
    }
}

// The derivatives and the gradient of a whole row, from the raw weights w,
// their sums s and the slopes g.
template <int L>
[[gnu::always_inline]] inline void
derivatives_and_products(const TrainingSet& set, double e, const double* __restrict x, const double* __restrict w,
                         const double* __restrict g, Lane<L> s, double* __restrict ds, double* __restrict gacc,
                         const LaneOutputs<L>& out, int32_t first, int32_t end, bool want_derivatives,
                         bool want_gradient) noexcept {
    // By spans of training points, so that the sweeps over the coordinates find
    // a span's points in the cache; each sum still adds in increasing index.
    constexpr int32_t kSpan = 512;
    zero<L>(ds, end - first);
    for (int32_t j = 0; j < set.nt; j += kSpan) {
        add_derivative_sums<L>(set, e, x, g, ds, first, end, Span{j, set.nt - j > kSpan ? j + kSpan : set.nt});
    }
    if (want_gradient) {
        zero<L>(gacc, set.nx * set.ny);
    }
    const Lane<L> sq = squares_of_sums<L>(s);
    for (int32_t j = 0; j < set.nt; j += kSpan) {
        add_derivatives_and_gradient<L>(set, e, x, w, g, s, sq, ds, gacc, out, first, end,
                                        Span{j, set.nt - j > kSpan ? j + kSpan : set.nt}, want_derivatives,
                                        want_gradient);
    }
    if (want_gradient) {
        write_lanes<L>(out.gradient, gacc, set.nx * set.ny);
    }
}

}  // namespace row_arithmetic

}  // namespace idw
