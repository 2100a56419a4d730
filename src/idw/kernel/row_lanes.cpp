/*
 * Runs the row templates on kLanes prediction rows at once, one span of training points per call,
 * through functions picked for the processor at run time. Running sums live in the buffers behind
 * LaneInputs, so each call continues where the last span stopped. The caller must clear s, ds,
 * pacc and gacc before the first span. lanes_sums has to cover the whole row before lanes_products
 * divides by s, and sq must be filled from the finished s before derivatives or a gradient are
 * asked for.
 */
#include "row_lanes.hpp"

#include <cstdint>

#include "cpu_features.hpp"
#include "saturating.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace idw {

namespace {

using row_arithmetic::LaneOutputs;
using row_arithmetic::Span;
constexpr int L = kLanes;

// Spans must follow each other in increasing order, without gaps or overlaps, to give the same
// bits as one sweep over the row. Being forced inline, the body is compiled anew for the
// instruction set of each function that calls it.
[[gnu::always_inline]] inline void sums_body(const TrainingSet& set, double e, const LaneInputs& in, Span span,
                                             bool want_slopes) noexcept {
    Lane<L> s = load<L>(in.s);
    row_arithmetic::add_raw_weights<L>(s, row_arithmetic::SideBySide<L>{in.w}, span);
    store<L>(in.s, s);
    if (want_slopes) {
        row_arithmetic::add_derivative_sums<L>(set, e, in.x, in.g, in.ds, 0, set.nx, span);
    }
}

[[gnu::always_inline]] inline void products_body(const TrainingSet& set, double e, const LaneInputs& in,
                                                 const LaneOutputs<L>& out, Span span, bool want_weights,
                                                 bool want_prediction, bool want_derivatives,
                                                 bool want_gradient) noexcept {
    const Lane<L> s = load<L>(in.s);
    // Here the weights and the prediction ride along with the first coordinate sweep. With nx = 0
    // there is no such sweep to carry them, so that case must fall through to the branch below.
    if ((want_derivatives || want_gradient) && set.nx > 0) {
        row_arithmetic::add_derivatives_and_gradient<L>(set, e, in.x, in.w, in.g, s, load<L>(in.sq), in.ds, in.gacc,
                                                        out, 0, set.nx, span, want_derivatives, want_gradient,
                                                        {in.pacc, want_weights, want_prediction}, in.kept_far);
    } else if (want_weights || want_prediction) {
        row_arithmetic::add_weights_and_prediction<L>(set, row_arithmetic::SideBySide<L>{in.w}, s, in.pacc, out, span,
                                                      want_weights, want_prediction);
    }
}

struct LaneFunctions {
    void (*sums)(const TrainingSet&, double, const LaneInputs&, Span, bool) noexcept;
    void (*products)(const TrainingSet&, double, const LaneInputs&, const LaneOutputs<L>&, Span, bool, bool, bool,
                     bool) noexcept;
};

void sums_generic(const TrainingSet& set, double e, const LaneInputs& in, Span span, bool want_slopes) noexcept {
    sums_body(set, e, in, span, want_slopes);
}

void products_generic(const TrainingSet& set, double e, const LaneInputs& in, const LaneOutputs<L>& out, Span span,
                      bool want_weights, bool want_prediction, bool want_derivatives, bool want_gradient) noexcept {
    products_body(set, e, in, out, span, want_weights, want_prediction, want_derivatives, want_gradient);
}

#if defined(__x86_64__)
// The same code on 256-bit registers. FMA is allowed by the target but never
// formed: the kernel is compiled with -ffp-contract=off.
IDW_TARGET_AVX2_FMA void sums_avx2_fma(const TrainingSet& set, double e, const LaneInputs& in, Span span,
                                       bool want_slopes) noexcept {
    sums_body(set, e, in, span, want_slopes);
}

IDW_TARGET_AVX2_FMA void products_avx2_fma(const TrainingSet& set, double e, const LaneInputs& in,
                                           const LaneOutputs<L>& out, Span span, bool want_weights,
                                           bool want_prediction, bool want_derivatives, bool want_gradient) noexcept {
    products_body(set, e, in, out, span, want_weights, want_prediction, want_derivatives, want_gradient);
}
#endif

LaneFunctions pick() noexcept {
#if defined(__x86_64__)
    // The AVX2 versions may run only after this check, since a processor without those
    // instructions would fault on them.
    if (cpu_has_avx2_and_fma()) {
        return {sums_avx2_fma, products_avx2_fma};
    }
#endif
    return {sums_generic, products_generic};
}

const LaneFunctions& functions() noexcept {
    // pick runs once, on the first call; C++ makes this initialisation safe when several threads
    // arrive together.
    static const LaneFunctions picked = pick();
    return picked;
}

}  // namespace

std::size_t lane_sums_size(int32_t nx, std::ptrdiff_t ny, bool slopes) noexcept {
    const auto unx = static_cast<std::size_t>(nx);
    const auto uny = static_cast<std::size_t>(ny);
    std::size_t groups = saturating_add(uny, saturating_mul(2, unx));
    if (slopes) {
        groups = saturating_add(groups, saturating_mul(unx, uny));
    }
    // The 2 extra groups are s and sq; 2 * nx above covers x and ds. With nx = 3 and ny = 2 this
    // is 2 + 6 + 2 = 10 groups, or 16 with slopes, each of kLanes doubles.
    return saturating_mul(kLanes, saturating_add(groups, 2));
}

LaneInputs lane_inputs(double* kept, double* sums, int32_t nx, int32_t nt, std::ptrdiff_t ny, bool slopes) noexcept {
    LaneInputs in;
    in.kept_far = false;
    in.w = kept;
    in.g = slopes ? in.w + std::ptrdiff_t{kLanes} * nt : nullptr;
    // The order must match lane_sums_size. Counted in groups for nx = 3 and ny = 2: x at 0, s at
    // 3, sq at 4, pacc at 5, ds at 7, gacc at 10. Without slopes, gacc is therefore just past the
    // end.
    in.x = sums;
    in.s = in.x + std::ptrdiff_t{kLanes} * nx;
    in.sq = in.s + kLanes;
    in.pacc = in.sq + kLanes;
    in.ds = in.pacc + kLanes * ny;
    in.gacc = in.ds + std::ptrdiff_t{kLanes} * nx;
    return in;
}

void interleave_lanes(double* to, const double* rows, int32_t size, int count) noexcept {
    const double* r[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        // Lanes from count upwards repeat row 0, so rows needs only count rows and the spare lanes
        // compute on real values.
        r[l] = rows + static_cast<std::ptrdiff_t>(l < count ? l : 0) * size;
    }
    for (int32_t j = 0; j < size; ++j) {
        for (int l = 0; l < kLanes; ++l) {
            to[kLanes * j + l] = r[l][j];
        }
    }
}

void stream_lanes(double* to, const double* from, int32_t size) noexcept {
    const std::ptrdiff_t doubles = std::ptrdiff_t{kLanes} * size;
#if defined(__x86_64__)
    // Each step moves two doubles, so the total must be even, and both pointers must be 16-byte
    // aligned for these intrinsics.
    for (std::ptrdiff_t i = 0; i < doubles; i += 2) {
        _mm_stream_pd(to + i, _mm_load_pd(from + i));
    }
    // Streaming stores are weakly ordered; the fence puts them ahead of later stores, such as one
    // telling another thread that the data is ready.
    _mm_sfence();
#else
    for (std::ptrdiff_t i = 0; i < doubles; ++i) {
        to[i] = from[i];
    }
#endif
}

void lanes_sums(const TrainingSet& set, double e, const LaneInputs& in, Span span, bool want_slopes) noexcept {
    functions().sums(set, e, in, span, want_slopes);
}

// Weights and derivatives go straight to out, but the prediction and the gradient remain in
// in.pacc and in.gacc, lanes side by side, and are complete only after the last span.
void lanes_products(const TrainingSet& set, double e, const LaneInputs& in, const LaneOutputs<kLanes>& out, Span span,
                    bool want_weights, bool want_prediction, bool want_derivatives, bool want_gradient) noexcept {
    functions().products(set, e, in, out, span, want_weights, want_prediction, want_derivatives, want_gradient);
}

}  // namespace idw
