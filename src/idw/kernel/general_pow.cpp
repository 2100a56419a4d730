#include "general_pow.hpp"

#include <cmath>

#include "exact_build.hpp"

#if QUELVIN_GENERAL_POWERS
#include "general_pow_steps.hpp"
#endif

namespace idw {

bool general_powers_available() noexcept {
#if QUELVIN_GENERAL_POWERS
    return exact_vector_shortcuts_hold();
#else
    return false;
#endif
}

bool general_power_exponent(double e) noexcept {
#if QUELVIN_GENERAL_POWERS
    const double size = std::fabs(e);  // NaN fails both
    return size <= general_pow_detail::kLargestExponent && size >= general_pow_detail::kSmallestExponent;
#else
    static_cast<void>(e);
    return false;
#endif
}

#if QUELVIN_GENERAL_POWERS

namespace {

namespace detail = general_pow_detail;

// Lanes of twelve that lane_blocks() left to the library: their slots hold d.
template <bool Pair>
void settle(int open, double* w, double* g, double e, double e1) noexcept {
    // By the set bits, not lane by lane: one branch per call, not twelve or
    // twenty-four that a random share of open lanes mispredicts.
    for (int lanes = open & ((1 << detail::kLanes) - 1); lanes != 0; lanes &= lanes - 1) {
        const int lane = __builtin_ctz(static_cast<unsigned>(lanes));
        w[lane] = ::pow(w[lane], e);
    }
    if constexpr (Pair) {
        for (int lanes = open >> detail::kSlopeBits; lanes != 0; lanes &= lanes - 1) {
            const int lane = __builtin_ctz(static_cast<unsigned>(lanes));
            g[lane] = ::pow(g[lane], e1);
        }
    }
}

// Twelves in chunks, the library's lanes settled after each chunk (about
// one twelve in two has one at random), the last count % 12 through a padded
// twelve. g is unused unless Pair.
template <bool Pair>
IDW_TARGET_AVX2_FMA void powers(const double* d2, double* w, double* g, int32_t count, double e, double e1) noexcept {
    constexpr int32_t kChunk = 32 * detail::kLanes;
    const __m256d y = _mm256_set1_pd(e);
    const __m256d y1 = _mm256_set1_pd(e1);
    const int32_t blocked = count - count % detail::kLanes;
    int32_t open_at[kChunk / detail::kLanes];
    int open_lanes[kChunk / detail::kLanes];
    for (int32_t chunk = 0, end = 0; chunk < blocked; chunk = end) {
        end = blocked - chunk < kChunk ? blocked : chunk + kChunk;
        int32_t open = 0;
        for (int32_t j = chunk; j < end; j += detail::kLanes) {
            const int lanes = detail::lane_blocks<Pair>(d2 + j, w + j, Pair ? g + j : nullptr, y, y1);
            open_at[open] = j;
            open_lanes[open] = lanes;
            open += lanes != 0;
        }
        // The library's pow is SSE code: with the upper halves of the ymm
        // registers dirty every one of its instructions pays a merge, and a
        // call costs ten times as much (the compiler does not always clear
        // them before a call out of an AVX function).
        _mm256_zeroupper();
        for (int32_t k = 0; k < open; ++k) {
            const int32_t j = open_at[k];
            settle<Pair>(open_lanes[k], w + j, Pair ? g + j : nullptr, e, e1);
        }
    }
    const int32_t rest = count - blocked;
    if (rest > 0) {
        alignas(32) double in[detail::kLanes];
        alignas(32) double out_w[detail::kLanes];
        alignas(32) double out_g[detail::kLanes];
        for (int32_t k = 0; k < detail::kLanes; ++k) {
            in[k] = k < rest ? d2[blocked + k] : 1.0;
        }
        const int used = (1 << rest) - 1;
        const int open = detail::lane_blocks<Pair>(in, out_w, out_g, y, y1) & (used | used << detail::kSlopeBits);
        _mm256_zeroupper();
        settle<Pair>(open, out_w, out_g, e, e1);
        for (int32_t k = 0; k < rest; ++k) {
            w[blocked + k] = out_w[k];
            if constexpr (Pair) {
                g[blocked + k] = out_g[k];
            }
        }
    }
}

}  // namespace

bool general_powers(const double* d2, double* w, int32_t count, double e) noexcept {
    if (!general_power_exponent(e) || !general_powers_available()) {
        return false;
    }
    powers<false>(d2, w, nullptr, count, e, 0.0);
    return true;
}

bool general_power_pairs(const double* d2, double* w, double* g, int32_t count, double e, double e1) noexcept {
    if (!general_power_exponent(e) || !general_power_exponent(e1) || !general_powers_available()) {
        return false;
    }
    powers<true>(d2, w, g, count, e, e1);
    return true;
}

#else

bool general_powers(const double*, double*, int32_t, double) noexcept {
    return false;
}

bool general_power_pairs(const double*, double*, double*, int32_t, double, double) noexcept {
    return false;
}

#endif

}  // namespace idw
