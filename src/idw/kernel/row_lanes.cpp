#include "row_lanes.hpp"

#include <cstdint>
#include <limits>

#include "cpu_features.hpp"

namespace idw {

namespace {

using row_arithmetic::LaneOutputs;

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
    return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
}

[[gnu::always_inline]] inline void lanes_body(const TrainingSet& set, double e, const LaneInputs& in,
                                              const LaneOutputs<kLanes>& out, bool want_weights, bool want_prediction,
                                              bool want_slopes) noexcept {
    const Lane<kLanes> s = row_arithmetic::sum_and_products<kLanes>(set, row_arithmetic::SideBySide<kLanes>{in.w},
                                                                    in.pacc, out, want_weights, want_prediction);
    if (want_slopes) {
        row_arithmetic::derivatives_and_products<kLanes>(set, e, in.x, in.w, in.g, s, in.ds, in.gacc, out, 0, set.nx,
                                                         out.derivatives[0] != nullptr, out.gradient[0] != nullptr);
    }
}

using LanesFunction = void (*)(const TrainingSet&, double, const LaneInputs&, const LaneOutputs<kLanes>&, bool, bool,
                               bool);

void lanes_generic(const TrainingSet& set, double e, const LaneInputs& in, const LaneOutputs<kLanes>& out,
                   bool want_weights, bool want_prediction, bool want_slopes) noexcept {
    lanes_body(set, e, in, out, want_weights, want_prediction, want_slopes);
}

#if defined(__x86_64__)
// The same code on 256-bit registers. FMA is allowed by the target but never
// formed: the kernel is compiled with -ffp-contract=off.
IDW_TARGET_AVX2_FMA void lanes_avx2_fma(const TrainingSet& set, double e, const LaneInputs& in,
                                        const LaneOutputs<kLanes>& out, bool want_weights, bool want_prediction,
                                        bool want_slopes) noexcept {
    lanes_body(set, e, in, out, want_weights, want_prediction, want_slopes);
}
#endif

LanesFunction pick_lanes() noexcept {
#if defined(__x86_64__)
    if (cpu_has_avx2_and_fma()) {
        return lanes_avx2_fma;
    }
#endif
    return lanes_generic;
}

}  // namespace

std::size_t lane_inputs_size(int32_t nx, int32_t nt, std::ptrdiff_t ny) noexcept {
    const auto unx = static_cast<std::size_t>(nx);
    const auto unt = static_cast<std::size_t>(nt);
    const auto uny = static_cast<std::size_t>(ny);
    std::size_t groups = saturating_add(saturating_mul(2, unt), uny);
    groups = saturating_add(groups, saturating_mul(2, unx));
    groups = saturating_add(groups, saturating_mul(unx, uny));
    return saturating_mul(kLanes, groups);
}

LaneInputs lane_inputs(double* scratch, int32_t nx, int32_t nt, std::ptrdiff_t ny) noexcept {
    constexpr std::uintptr_t kVectorBytes = kLanes * sizeof(double);
    const auto address = reinterpret_cast<std::uintptr_t>(scratch);
    double* const base = reinterpret_cast<double*>((address + kVectorBytes - 1) & ~(kVectorBytes - 1));
    LaneInputs in;
    in.w = base;
    in.g = in.w + std::ptrdiff_t{kLanes} * nt;
    in.x = in.g + std::ptrdiff_t{kLanes} * nt;
    in.pacc = in.x + std::ptrdiff_t{kLanes} * nx;
    in.ds = in.pacc + kLanes * ny;
    in.gacc = in.ds + std::ptrdiff_t{kLanes} * nx;
    return in;
}

void run_lanes(const TrainingSet& set, double e, const LaneInputs& in, const LaneOutputs<kLanes>& out,
               bool want_weights, bool want_prediction, bool want_slopes) noexcept {
    static const LanesFunction lanes = pick_lanes();
    lanes(set, e, in, out, want_weights, want_prediction, want_slopes);
}

}  // namespace idw
