#include "row_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "exact_build.hpp"
#include "scaled_row.hpp"
#include "squared_distances.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace idw {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The floating-point status flags that tell a value left the normal range:
// overflow, underflow, and (on x86) an operand that was subnormal.
#if defined(__x86_64__)
constexpr unsigned kRangeFlags = 0x02 | 0x08 | 0x10;
inline void clear_range_flags() noexcept {
    _mm_setcsr(_mm_getcsr() & ~kRangeFlags);
}
inline bool range_flags_raised() noexcept {
    return (_mm_getcsr() & kRangeFlags) != 0;
}
#else
inline void clear_range_flags() noexcept {
    std::feclearexcept(FE_OVERFLOW | FE_UNDERFLOW);
}
inline bool range_flags_raised() noexcept {
    return std::fetestexcept(FE_OVERFLOW | FE_UNDERFLOW) != 0;
}
#endif

bool all_normal(const double* v, std::ptrdiff_t count) noexcept {
    bool normal = true;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        normal = normal && std::isnormal(v[j]);
    }
    return normal;
}

bool coincides(const double* a, const double* b, int32_t count) noexcept {
    for (int32_t k = 0; k < count; ++k) {
        if (!(a[k] == b[k])) {
            return false;
        }
    }
    return true;
}

bool all_finite(const double* v, std::ptrdiff_t count) noexcept {
    bool finite = true;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        finite = finite && std::isfinite(v[j]);
    }
    return finite;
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

int weight_rows(const RawWeightPowers& powers, double* rows, int count, int32_t nt, bool watch) noexcept {
    double* row[kRowGroup];
    int hits = 0;
    int redo = 0;
    for (int r = 0; r < count; ++r) {
        row[r] = rows + static_cast<std::ptrdiff_t>(r) * nt;
        const int32_t h = exact_hit(row[r], nt);
        if (h >= 0) {
            for (int32_t j = 0; j < nt; ++j) {
                row[r][j] = 0.0;
            }
            row[r][h] = 1.0;
            hits |= 1 << r;
            continue;
        }
        powers.weights(row[r], row[r], nt);
        if (watch && !all_normal(row[r], nt)) {
            redo |= 1 << r;
        }
    }
    // Unused places add the first row's values, and a row with a hit its own;
    // neither sum is used.
    for (int r = count; r < kRowGroup; ++r) {
        row[r] = row[0];
    }
    double s[kRowGroup] = {0.0, 0.0, 0.0, 0.0};
    for (int32_t j = 0; j < nt; ++j) {
        for (int r = 0; r < kRowGroup; ++r) {
            s[r] = s[r] + row[r][j];
        }
    }
    if (watch) {
        clear_range_flags();
    }
    for (int r = 0; r < count; ++r) {
        if ((hits >> r & 1) != 0) {
            continue;
        }
        if (watch && !std::isnormal(s[r])) {
            redo |= 1 << r;
        }
        for (int32_t j = 0; j < nt; ++j) {
            row[r][j] = row[r][j] / s[r];
        }
    }
    if (watch && range_flags_raised()) {
        redo = (1 << count) - 1;
    }
    return watch ? redo | hits : 0;
}

RowPass::RowPass(const double* xt, const double* yt, int32_t nx, int32_t nt, std::ptrdiff_t ny, double p,
                 bool needs_slopes, bool scaled) noexcept
    : set_{xt, yt, nx, nt, ny, p}, powers_(p), needs_slopes_(needs_slopes), scaled_(scaled) {}

// w and g (nt each), the sums of the raw derivatives (nx), the prediction's
// accumulators (ny) and, for a pass with slopes, the gradient's (nx * ny).
namespace {

std::size_t single_row_scratch(std::size_t nt, std::size_t nx, std::size_t ny, bool slopes) noexcept {
    std::size_t size = saturating_add(saturating_mul(2, nt), nx);
    size = saturating_add(size, ny);
    return slopes ? saturating_add(size, saturating_mul(nx, ny)) : size;
}

}  // namespace

// run() needs single_row_scratch; run_rows() beside it, for kLanes rows
// interleaved: the weights and slopes (nt each), the prediction's
// accumulators (ny), the coordinates of the rows and the sums of their raw
// derivatives (nx each), the gradient's accumulators (nx * ny), the squared
// distances of the rows (nt each, one row after the other), and room to align
// them to a vector.
std::size_t RowPass::scratch_size() const noexcept {
    const auto nt = static_cast<std::size_t>(set_.nt);
    const auto nx = static_cast<std::size_t>(set_.nx);
    const auto ny = static_cast<std::size_t>(set_.ny);
    std::size_t lanes = saturating_add(saturating_mul(3, nt), ny);
    lanes = saturating_add(lanes, saturating_mul(2, nx));
    if (needs_slopes_) {
        lanes = saturating_add(lanes, saturating_mul(nx, ny));
    }
    std::size_t size = saturating_add(
        saturating_add(single_row_scratch(nt, nx, ny, needs_slopes_), saturating_mul(kLanes, lanes)), kLanes);
    if (scaled_) {
        // long doubles, two doubles each, aligned to their 16 bytes
        size = saturating_add(
            size, saturating_add(saturating_mul(2, scaled_scratch_size(set_.nx, set_.nt, set_.ny, needs_slopes_)), 2));
    }
    return size;
}

// A prediction point that coincides with training point `hit`: the weight 1 on
// it and 0 elsewhere, derivatives 0. The products are still formed and added,
// so that a non-finite training output shows in the sums as it would in the
// estimator's product.
void RowPass::hit_row(int32_t hit, double* scratch, const RowOutputs& out) const noexcept {
    const int32_t nt = set_.nt;
    const std::ptrdiff_t ny = set_.ny;
    if (out.weights != nullptr) {
        for (int32_t j = 0; j < nt; ++j) {
            out.weights[j] = 0.0;
        }
        out.weights[hit] = 1.0;
    }
    if (out.derivatives != nullptr) {
        for (int32_t k = 0; k < set_.nx; ++k) {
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
            const double* y = set_.yt + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                acc[c] = acc[c] + q * y[c];
            }
        }
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            out.prediction[c] = acc[c];
        }
    }
    if (out.gradient != nullptr && set_.nx > 0) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            acc[c] = 0.0;
        }
        for (int32_t j = 0; j < nt; ++j) {
            const double* y = set_.yt + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                acc[c] = acc[c] + 0.0 * y[c];
            }
        }
        for (int32_t k = 0; k < set_.nx; ++k) {
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                out.gradient[k * ny + c] = acc[c];
            }
        }
    }
}

// The single row's scratch (single_row_scratch), with the row's squared
// distances in w and the training point it hits, or -1.
struct RowPass::Row {
    double* w;
    double* g;
    double* ds;
    double* pacc;
    double* gacc;
    int32_t hit;
};

RowPass::Row RowPass::start_row(const double* x, double* scratch) const noexcept {
    Row r;
    r.w = scratch;
    r.g = r.w + set_.nt;
    r.ds = r.g + set_.nt;
    r.pacc = r.ds + set_.nx;
    r.gacc = r.pacc + set_.ny;
    squared_distances(x, set_.xt, set_.nx, set_.nt, r.w);
    r.hit = exact_hit(r.w, set_.nt);
    return r;
}

void RowPass::run(const double* x, double* scratch, const RowOutputs& out) const noexcept {
    const int32_t nt = set_.nt;
    const auto [w, g, ds, pacc, gacc, hit] = start_row(x, scratch);
    if (hit >= 0) {
        hit_row(hit, scratch, out);
        return;
    }
    if (needs_slopes_) {
        powers_.weights_and_slopes(w, w, g, nt);
    } else {
        powers_.weights(w, w, nt);
    }
    const double s = first_part(w, pacc, out);
    if (out.derivatives != nullptr || out.gradient != nullptr) {
        second_part(x, w, g, s, ds, gacc, out);
    }
}

// The sum of the raw weights, and the weights and the prediction if asked for.
[[gnu::noinline]] double RowPass::first_part(const double* __restrict w, double* __restrict pacc,
                                             const RowOutputs& out) const noexcept {
    const int32_t nt = set_.nt;
    const std::ptrdiff_t ny = set_.ny;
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
            const double* y = set_.yt + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                pacc[c] = pacc[c] + q * y[c];
            }
        }
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            out.prediction[c] = pacc[c];
        }
    }
    return s;
}

// The derivatives along every coordinate and the gradient, from the raw
// weights, their sum s and g = pow(d2, e - 1) (multiplied by e here).
[[gnu::noinline]] void RowPass::second_part(const double* __restrict x, const double* __restrict w,
                                            double* __restrict g, double s, double* __restrict ds,
                                            double* __restrict gacc, const RowOutputs& out) const noexcept {
    const int32_t nt = set_.nt;
    const int32_t nx = set_.nx;
    const std::ptrdiff_t ny = set_.ny;
    const double* const __restrict t = set_.xt;
    const double* const __restrict yt = set_.yt;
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

// As run(), watching every value after the powers: the weights and the
// prediction keep their bits when the raw weights, their sum and every value
// formed from them stayed normal; the derivatives and the gradient when the
// slopes and every value formed from them did too. Else that part of the row
// is computed in scaled form. Points with a coordinate that is not finite keep
// what the arithmetic gives.
void RowPass::run_checked(const double* x, double* scratch, const RowOutputs& out) const noexcept {
    const int32_t nt = set_.nt;
    const auto [w, g, ds, pacc, gacc, hit] = start_row(x, scratch);
    if (hit >= 0) {
        if (coincides(x, set_.xt + static_cast<std::ptrdiff_t>(hit) * set_.nx, set_.nx) || !all_finite(x, set_.nx)) {
            hit_row(hit, scratch, out);
        } else {
            // A hit only because the squares underflowed.
            scaled(x, scratch, out, true, true);
        }
        return;
    }
    const bool slopes = out.derivatives != nullptr || out.gradient != nullptr;
    if (slopes) {
        powers_.weights_and_slopes(w, w, g, nt);
    } else {
        powers_.weights(w, w, nt);
    }
    const bool watched = nt > 0 && all_finite(x, set_.nx);
    const bool weights_normal = all_normal(w, nt);
    const bool slopes_normal = !slopes || all_normal(g, nt);
    clear_range_flags();
    const double s = first_part(w, pacc, out);
    const bool sum_normal = weights_normal && std::isnormal(s);
    const bool first_normal = sum_normal && !range_flags_raised();
    bool second_normal = true;
    if (slopes) {
        clear_range_flags();
        second_part(x, w, g, s, ds, gacc, out);
        second_normal = sum_normal && slopes_normal && !range_flags_raised();
    }
    if (watched && (!first_normal || !second_normal)) {
        scaled(x, scratch, out, !first_normal, !second_normal);
    }
}

void RowPass::scaled(const double* x, double* scratch, const RowOutputs& out, bool first, bool second) const noexcept {
    const std::size_t doubles = scratch_size() - 2 * scaled_scratch_size(set_.nx, set_.nt, set_.ny, needs_slopes_) - 2;
    const auto address = reinterpret_cast<std::uintptr_t>(scratch + doubles);
    auto* const extended = reinterpret_cast<long double*>((address + 15) & ~std::uintptr_t{15});
    scaled_row(set_, x, extended, out, first, second);
}

}  // namespace idw

// --- several rows at once, one per lane --------------------------------------

namespace idw {

namespace {

// The lanes are passed between inline functions only; their ABI does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

// Four doubles, one per row. Every operation on them is the IEEE operation of
// each lane on its own, so a lane's values are those of the scalar code
// (no contraction: the kernel is compiled with -ffp-contract=off).
typedef double Lane4 __attribute__((vector_size(32)));

inline Lane4 load4(const double* p) noexcept {
    Lane4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(double* p, Lane4 v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

inline Lane4 splat(double v) noexcept {
    return Lane4{v, v, v, v};
}

struct LaneRows {
    // The rows' outputs; null where not asked for or where the lane is unused.
    double* weights[4];
    double* derivatives[4];
    std::ptrdiff_t derivative_stride;
    double* prediction[4];
    double* gradient[4];
    const double* x[4];
};

struct LaneScratch {
    const double* w;  // nt groups of four
    const double* g;  // nt groups of four, already times e
    double* pacc;     // ny groups
    double* xk;       // nx groups
    double* ds;       // nx groups
    double* gacc;     // nx * ny groups
    double* d2;       // kRowGroup rows of nt
};

[[gnu::always_inline]] inline void lanes_body(const TrainingSet& pr, const LaneRows& rows, const LaneScratch& sc,
                                              bool want_weights, bool want_prediction, bool want_slopes,
                                              double (*square_of_sum)(double)) noexcept {
    const int32_t nt = pr.nt;
    const int32_t nx = pr.nx;
    const std::ptrdiff_t ny = pr.ny;
    const double* const __restrict w = sc.w;
    const double* const __restrict g = sc.g;
    const double* const __restrict yt = pr.yt;
    const double* const __restrict t = pr.xt;

    Lane4 s = splat(0.0);
    for (int32_t j = 0; j < nt; ++j) {
        s = s + load4(w + 4 * j);
    }

    if (want_prediction) {
        double* const __restrict pacc = sc.pacc;
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            store4(pacc + 4 * c, splat(0.0));
        }
        for (int32_t j = 0; j < nt; ++j) {
            const Lane4 q = load4(w + 4 * j) / s;
            if (want_weights) {
                for (int l = 0; l < 4; ++l) {
                    if (rows.weights[l] != nullptr) {
                        rows.weights[l][j] = q[l];
                    }
                }
            }
            const double* y = yt + j * ny;
            if (ny == 1) {
                store4(pacc, load4(pacc) + q * splat(y[0]));
            } else {
                for (std::ptrdiff_t c = 0; c < ny; ++c) {
                    store4(pacc + 4 * c, load4(pacc + 4 * c) + q * splat(y[c]));
                }
            }
        }
        for (int l = 0; l < 4; ++l) {
            if (rows.prediction[l] != nullptr) {
                for (std::ptrdiff_t c = 0; c < ny; ++c) {
                    rows.prediction[l][c] = pacc[4 * c + l];
                }
            }
        }
    } else if (want_weights) {
        for (int32_t j = 0; j < nt; ++j) {
            const Lane4 q = load4(w + 4 * j) / s;
            for (int l = 0; l < 4; ++l) {
                if (rows.weights[l] != nullptr) {
                    rows.weights[l][j] = q[l];
                }
            }
        }
    }

    if (!want_slopes) {
        return;
    }
    double* const __restrict xk = sc.xk;
    double* const __restrict ds = sc.ds;
    for (int32_t k = 0; k < nx; ++k) {
        for (int l = 0; l < 4; ++l) {
            xk[4 * k + l] = rows.x[l][k];
        }
        store4(ds + 4 * k, splat(0.0));
    }
    for (int32_t j = 0; j < nt; ++j) {
        const double* tj = t + static_cast<std::ptrdiff_t>(j) * nx;
        const Lane4 gj = load4(g + 4 * j);
        for (int32_t k = 0; k < nx; ++k) {
            const Lane4 diff = load4(xk + 4 * k) - splat(tj[k]);
            store4(ds + 4 * k, load4(ds + 4 * k) + gj * (diff + diff));
        }
    }
    Lane4 sq;
    for (int l = 0; l < 4; ++l) {
        sq[l] = square_of_sum(s[l]);
    }
    const bool want_derivatives = rows.derivatives[0] != nullptr;
    const bool want_gradient = rows.gradient[0] != nullptr;
    double* const __restrict gacc = sc.gacc;
    if (want_gradient) {
        for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
            store4(gacc + 4 * kc, splat(0.0));
        }
    }
    for (int32_t j = 0; j < nt; ++j) {
        const double* tj = t + static_cast<std::ptrdiff_t>(j) * nx;
        const Lane4 wj = load4(w + 4 * j);
        const Lane4 gj = load4(g + 4 * j);
        const double* y = yt + j * ny;
        for (int32_t k = 0; k < nx; ++k) {
            const Lane4 diff = load4(xk + 4 * k) - splat(tj[k]);
            const Lane4 a = s * (gj * (diff + diff));
            const Lane4 b = load4(ds + 4 * k) * wj;
            const Lane4 entry = (a - b) / sq;
            if (want_derivatives) {
                const std::ptrdiff_t at = k * rows.derivative_stride + j;
                for (int l = 0; l < 4; ++l) {
                    if (rows.derivatives[l] != nullptr) {
                        rows.derivatives[l][at] = entry[l];
                    }
                }
            }
            if (want_gradient) {
                double* acc = gacc + 4 * (k * ny);
                if (ny == 1) {
                    store4(acc, load4(acc) + entry * splat(y[0]));
                } else {
                    for (std::ptrdiff_t c = 0; c < ny; ++c) {
                        store4(acc + 4 * c, load4(acc + 4 * c) + entry * splat(y[c]));
                    }
                }
            }
        }
    }
    if (want_gradient) {
        for (int l = 0; l < 4; ++l) {
            if (rows.gradient[l] != nullptr) {
                for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
                    rows.gradient[l][kc] = gacc[4 * kc + l];
                }
            }
        }
    }
}

double square_for_lanes(double s) noexcept {
    return library_square(s);
}

using LanesFunction = void (*)(const TrainingSet&, const LaneRows&, const LaneScratch&, bool, bool, bool);

void lanes_generic(const TrainingSet& pr, const LaneRows& rows, const LaneScratch& sc, bool want_weights,
                   bool want_prediction, bool want_slopes) noexcept {
    lanes_body(pr, rows, sc, want_weights, want_prediction, want_slopes, square_for_lanes);
}

#if defined(__x86_64__)
// The same code on 256-bit registers. AVX2 without FMA: the arithmetic stays
// the separate rounded operations of the generic code.
__attribute__((target("avx2"))) void lanes_avx2(const TrainingSet& pr, const LaneRows& rows, const LaneScratch& sc,
                                                bool want_weights, bool want_prediction, bool want_slopes) noexcept {
    lanes_body(pr, rows, sc, want_weights, want_prediction, want_slopes, square_for_lanes);
}
#endif

LanesFunction pick_lanes() noexcept {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        return lanes_avx2;
    }
#endif
    return lanes_generic;
}

double* align_to_vector(double* p) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<double*>((address + 31) & ~std::uintptr_t{31});
}

}  // namespace

struct RowPass::Lanes {
    std::ptrdiff_t row[kLanes];
    int count;
};

namespace {

LaneScratch lane_scratch(double* scratch, std::ptrdiff_t nt, std::ptrdiff_t nx, std::ptrdiff_t ny,
                         bool slopes) noexcept {
    double* base = align_to_vector(scratch + single_row_scratch(nt, nx, ny, slopes));
    LaneScratch sc;
    sc.w = base;
    sc.g = base + 4 * nt;
    sc.pacc = base + 8 * nt;
    sc.xk = sc.pacc + 4 * ny;
    sc.ds = sc.xk + 4 * nx;
    sc.gacc = sc.ds + 4 * nx;
    sc.d2 = sc.gacc + (slopes ? 4 * nx * ny : 0);
    return sc;
}

}  // namespace

void RowPass::run_lanes(const Lanes& lanes, const double* x, double* scratch, const BatchResults& out) const noexcept {
    static const LanesFunction lanes_function = pick_lanes();
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    const std::ptrdiff_t ny = set_.ny;
    const LaneScratch sc = lane_scratch(scratch, nt, nx, ny, needs_slopes_);
    LaneRows rows{};
    rows.derivative_stride = out.n * nt;
    for (int l = 0; l < kLanes; ++l) {
        // An unused lane computes on the first lane's data and writes nothing.
        const bool used = l < lanes.count;
        const std::ptrdiff_t i = lanes.row[used ? l : 0];
        rows.x[l] = x + i * nx;
        rows.weights[l] = used && out.weights != nullptr ? out.weights + i * nt : nullptr;
        rows.derivatives[l] = used && out.derivatives != nullptr ? out.derivatives + i * nt : nullptr;
        rows.prediction[l] = used && out.prediction != nullptr ? out.prediction + i * ny : nullptr;
        rows.gradient[l] = used && out.gradient != nullptr ? out.gradient + i * nx * ny : nullptr;
    }
    lanes_function(set_, rows, sc, out.weights != nullptr, out.prediction != nullptr,
                   out.derivatives != nullptr || out.gradient != nullptr);
}

RowOutputs RowPass::row_outputs(std::ptrdiff_t i, const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    RowOutputs row;
    row.weights = out.weights != nullptr ? out.weights + i * nt : nullptr;
    row.derivatives = out.derivatives != nullptr ? out.derivatives + i * nt : nullptr;
    row.derivative_stride = out.n * nt;
    row.prediction = out.prediction != nullptr ? out.prediction + i * set_.ny : nullptr;
    row.gradient = out.gradient != nullptr ? out.gradient + i * set_.nx * set_.ny : nullptr;
    return row;
}

// Weights alone: the squared distances of a group of rows go straight into
// their rows of the result, which become the weights in place. Scaled: a row
// that weight_rows() flags is done again, watched.
void RowPass::weights_by_groups(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                                const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    for (std::ptrdiff_t group = first; group < end; group += kRowGroup) {
        const auto count = static_cast<int32_t>(std::min<std::ptrdiff_t>(kRowGroup, end - group));
        double* const rows = out.weights + group * nt;
        squared_distances_of_points(x + group * nx, count, set_.xt, set_.nx, set_.nt, rows);
        for (int redo = weight_rows(powers_, rows, count, set_.nt, scaled_); redo != 0; redo &= redo - 1) {
            const std::ptrdiff_t i = group + __builtin_ctz(static_cast<unsigned>(redo));
            run_checked(x + i * nx, scratch, row_outputs(i, out));
        }
    }
}

// The lanes keep four rows of weights (and slopes) beside the training points.
// Where the training points and one row fit in a core's second-level cache but
// the four rows would push them out, rows go one at a time, as in the core;
// where the training points do not fit anyway, the lanes read them four times
// less often.
bool RowPass::lanes_evict_training_points(bool slopes) const noexcept {
    constexpr std::size_t kCacheBytes = 480 * 1024;
    const auto nt = static_cast<std::size_t>(set_.nt);
    const std::size_t training = 8 * nt * (static_cast<std::size_t>(set_.nx) + static_cast<std::size_t>(set_.ny));
    const std::size_t one_row = 8 * nt * (slopes ? 2 : 1);
    return training + one_row <= kCacheBytes && training + 5 * one_row > kCacheBytes;
}

void RowPass::run_rows(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                       const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    const std::ptrdiff_t ny = set_.ny;
    const LaneScratch sc = lane_scratch(scratch, nt, nx, ny, needs_slopes_);
    double* const __restrict wl = const_cast<double*>(sc.w);
    double* const __restrict gl = const_cast<double*>(sc.g);
    double* const __restrict w = scratch;
    double* const __restrict g = scratch + nt;
    const double e = powers_.exponent();
    const bool slopes = out.derivatives != nullptr || out.gradient != nullptr;
    if (!slopes && out.prediction == nullptr) {
        weights_by_groups(x, first, end, scratch, out);
        return;
    }
    if (lanes_evict_training_points(slopes)) {
        for (std::ptrdiff_t i = first; i < end; ++i) {
            const RowOutputs row = row_outputs(i, out);
            if (scaled_) {
                run_checked(x + i * nx, scratch, row);
            } else {
                run(x + i * nx, scratch, row);
            }
        }
        return;
    }
    // Scaled: whether every lane's powers are normal; a group with a lane that
    // is not, or whose sums and products raised a range flag, is done again
    // row by row, watched.
    bool lanes_normal = true;
    auto run_group = [&](const Lanes& group) {
        if (scaled_) {
            clear_range_flags();
        }
        run_lanes(group, x, scratch, out);
        if (scaled_ && (!lanes_normal || range_flags_raised())) {
            for (int l = 0; l < group.count; ++l) {
                const std::ptrdiff_t i = group.row[l];
                const RowOutputs row = row_outputs(i, out);
                run_checked(x + i * nx, scratch, row);
            }
        }
        lanes_normal = true;
    };
    Lanes lanes{};
    for (std::ptrdiff_t group = first; group < end; group += kRowGroup) {
        const auto count = static_cast<int32_t>(std::min<std::ptrdiff_t>(kRowGroup, end - group));
        squared_distances_of_points(x + group * nx, count, set_.xt, set_.nx, set_.nt, sc.d2);
        for (int32_t r = 0; r < count; ++r) {
            const std::ptrdiff_t i = group + r;
            const double* const d2 = sc.d2 + r * nt;
            const int32_t hit = exact_hit(d2, set_.nt);
            if (hit >= 0) {
                const RowOutputs row = row_outputs(i, out);
                if (scaled_) {
                    run_checked(x + i * nx, scratch, row);
                } else {
                    hit_row(hit, scratch, row);
                }
                continue;
            }
            const int l = lanes.count;
            if (slopes) {
                powers_.weights_and_slopes(d2, w, g, set_.nt);
                for (std::ptrdiff_t j = 0; j < nt; ++j) {
                    wl[4 * j + l] = w[j];
                    gl[4 * j + l] = g[j] * e;
                }
            } else {
                powers_.weights(d2, w, set_.nt);
                for (std::ptrdiff_t j = 0; j < nt; ++j) {
                    wl[4 * j + l] = w[j];
                }
            }
            if (scaled_) {
                lanes_normal = lanes_normal && all_normal(w, set_.nt) && (!slopes || all_normal(g, set_.nt));
            }
            lanes.row[l] = i;
            if (++lanes.count == kLanes) {
                run_group(lanes);
                lanes.count = 0;
            }
        }
    }
    if (lanes.count > 0) {
        for (int l = lanes.count; l < kLanes; ++l) {
            for (std::ptrdiff_t j = 0; j < nt; ++j) {
                wl[4 * j + l] = wl[4 * j];
                gl[4 * j + l] = slopes ? gl[4 * j] : 0.0;
            }
        }
        run_group(lanes);
    }
}

}  // namespace idw
