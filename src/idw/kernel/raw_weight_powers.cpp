#include "raw_weight_powers.hpp"

#include <cmath>
#include <cstddef>

#include "exact_build.hpp"
#include "general_pow.hpp"

#if QUELVIN_EXACT_POWERS
#include "raw_weight_power_steps.hpp"
#endif

namespace idw {

namespace {

void library_powers(const double* d2, double* w, int32_t count, double e) noexcept {
    for (int32_t j = 0; j < count; ++j) {
        w[j] = ::pow(d2[j], e);
    }
}

void library_pairs(const double* d2, double* w, double* g, int32_t count, double e, double e1) noexcept {
    for (int32_t j = 0; j < count; ++j) {
        const double d = d2[j];
        g[j] = ::pow(d, e1);
        w[j] = ::pow(d, e);
    }
}

}  // namespace

#if QUELVIN_EXACT_POWERS

// The steps of the proof in raw_weight_powers.hpp, four lanes at a time.
namespace exact_powers_detail {

// Lanes of a block that block() left to the library: their slots hold d.
template <int G>
void settle(int open, double* w, double* g, double e, double e1) noexcept {
    for (int lane = 0; lane < 4; ++lane) {
        if (open & (1 << lane)) {
            w[lane] = ::pow(w[lane], e);
        }
        if constexpr (G != 0) {
            if (open & (0x10 << lane)) {
                g[lane] = ::pow(g[lane], e1);
            }
        }
    }
}

// Blocks of four in chunks, the library's lanes settled after each chunk (one
// block in four or so has one at random), the last count % 4 through a padded
// block. g is unused when G is 0.
template <int W, int G>
IDW_TARGET_AVX2_FMA void powers(const double* d2, double* w, double* g, int32_t count, double e, double e1) noexcept {
    constexpr int32_t kChunkBlocks = 64;
    const int32_t blocked = count - count % 4;
    int32_t open_at[kChunkBlocks];
    int open_lanes[kChunkBlocks];
    for (int32_t chunk = 0, end = 0; chunk < blocked; chunk = end) {
        end = blocked - chunk < 4 * kChunkBlocks ? blocked : chunk + 4 * kChunkBlocks;
        int32_t open = 0;
        for (int32_t j = chunk; j < end; j += 4) {
            const int lanes = block<W, G>(d2 + j, w + j, G != 0 ? g + j : nullptr);
            open_at[open] = j;
            open_lanes[open] = lanes;
            open += lanes != 0;
        }
        for (int32_t k = 0; k < open; ++k) {
            const int32_t j = open_at[k];
            settle<G>(open_lanes[k], w + j, G != 0 ? g + j : nullptr, e, e1);
        }
    }
    const int32_t rest = count - blocked;
    if (rest > 0) {
        alignas(32) double in[4] = {1.0, 1.0, 1.0, 1.0};
        alignas(32) double out_w[4];
        alignas(32) double out_g[4];
        for (int32_t k = 0; k < rest; ++k) {
            in[k] = d2[blocked + k];
        }
        settle<G>(block<W, G>(in, out_w, out_g), out_w, out_g, e, e1);
        for (int32_t k = 0; k < rest; ++k) {
            w[blocked + k] = out_w[k];
            if constexpr (G != 0) {
                g[blocked + k] = out_g[k];
            }
        }
    }
}

using PowersFunction = void (*)(const double*, double*, double*, int32_t, double, double);

// The shortcut of each form alone, by form; null where there is none.
constexpr PowersFunction kWeightsOfForm[] = {
    nullptr,      powers<1, 0>, powers<2, 0>, powers<3, 0>, powers<4, 0>,
    powers<5, 0>, powers<6, 0>, powers<7, 0>, powers<8, 0>,
};

// The powers p whose two exponents both have a shortcut, done in one pass.
struct PairedForms {
    int form;
    int slope_form;
    PowersFunction both;
};
constexpr PairedForms kPairedForms[] = {
    {1, 3, powers<1, 3>}, {2, 4, powers<2, 4>}, {3, 5, powers<3, 5>},
    {4, 6, powers<4, 6>}, {5, 7, powers<5, 7>}, {6, 8, powers<6, 8>},
};

// The library's pow for every form without a shortcut; true when form had one.
inline bool weights_fast(int form, const double* d2, double* w, int32_t count, double e) noexcept {
    constexpr int forms = sizeof kWeightsOfForm / sizeof kWeightsOfForm[0];
    const PowersFunction weights = form >= 0 && form < forms ? kWeightsOfForm[form] : nullptr;
    if (weights == nullptr || !exact_vector_shortcuts_hold()) {
        return false;
    }
    weights(d2, w, nullptr, count, e, 0.0);
    return true;
}

// Both powers in one pass; true when the two forms have such a pass.
inline bool pairs_fast(int form, int slope_form, const double* d2, double* w, double* g, int32_t count, double e,
                       double e1) noexcept {
    for (const PairedForms& paired : kPairedForms) {
        if (paired.form == form && paired.slope_form == slope_form) {
            if (!exact_vector_shortcuts_hold()) {
                return false;
            }
            paired.both(d2, w, g, count, e, e1);
            return true;
        }
    }
    return false;
}

}  // namespace exact_powers_detail

#endif

namespace {

// pow(d2[j], exponent) into w[j], form being form_of(exponent).
void powers_of_form(int form, const double* d2, double* w, int32_t count, double exponent) noexcept {
#if QUELVIN_EXACT_POWERS
    if (exact_powers_detail::weights_fast(form, d2, w, count, exponent)) {
        return;
    }
#else
    static_cast<void>(form);
#endif
    if (general_powers(d2, w, count, exponent)) {
        return;
    }
    library_powers(d2, w, count, exponent);
}

}  // namespace

void RawWeightPowers::weights(const double* d2, double* w, int32_t count) const noexcept {
    powers_of_form(weight_form_, d2, w, count, e_);
}

void RawWeightPowers::weights_and_slopes(const double* d2, double* w, double* g, int32_t count) const noexcept {
#if QUELVIN_EXACT_POWERS
    if (exact_powers_detail::pairs_fast(weight_form_, slope_form_, d2, w, g, count, e_, e_minus_one_)) {
        return;
    }
    // Otherwise each exponent on its own, g first while d2 is intact.
    if (weight_form_ != 0 || slope_form_ != 0) {
        powers_of_form(slope_form_, d2, g, count, e_minus_one_);
        powers_of_form(weight_form_, d2, w, count, e_);
        return;
    }
#endif
    if (general_power_pairs(d2, w, g, count, e_, e_minus_one_)) {
        return;
    }
    library_pairs(d2, w, g, count, e_, e_minus_one_);
}

double RawWeightPowers::weight(double d2) const noexcept {
    double w;
    powers_of_form(weight_form_, &d2, &w, 1, e_);
    return w;
}

double RawWeightPowers::slope(double d2) const noexcept {
    double g;
    powers_of_form(slope_form_, &d2, &g, 1, e_minus_one_);
    return g;
}

}  // namespace idw
