#include "squared_distances.hpp"

#include <cmath>
#include <cstddef>

#ifndef QUELVIN_EXACT_SQUARE
#define QUELVIN_EXACT_SQUARE 1
#endif

#if QUELVIN_EXACT_SQUARE
#include <immintrin.h>

#include <bit>

#include "exact_square.hpp"
#endif

namespace idw {

namespace {

inline double row_distance(const double* a, const double* b, int32_t nx) noexcept {
    double d2 = 0.0;
    for (int32_t k = 0; k < nx; ++k) {
#if QUELVIN_EXACT_SQUARE
        d2 = add_square_as_library_pow(d2, a[k] - b[k]);
#else
        d2 = d2 + ::pow(a[k] - b[k], 2.0);
#endif
    }
    return d2;
}

void distances_one_by_one(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept {
    for (int32_t j = 0; j < nt; ++j) {
        d2[j] = row_distance(x, xt + static_cast<std::ptrdiff_t>(j) * nx, nx);
    }
}

#if QUELVIN_EXACT_SQUARE

// With a fused multiply-add at hand, and for |d| in [2^-64, 2^64), the
// library's square is known to lie in [low, high] (exact_square.hpp): hi = d*d
// when the exact square hi + lo (lo exact by a fused multiply-subtract) lies
// more than 1/32 ulp from a rounding midpoint, else one of the two doubles
// around the exact square, hi and its neighbour on the side of lo. Rounded
// addition is monotonic and squares are >= 0, so adding the lower candidates
// gives a lower bound of the library's sum and the upper ones an upper bound;
// where the two are the same double, that is the sum.
//
// hi + lo*kClearFactor rounds back to hi exactly when |lo| <= 15/32 of the
// spacing of doubles on lo's side of hi, which is an ulp of the exact square:
// it then lies 1/32 ulp or more from the midpoints. (The factor is the double
// just above 16/15.)
constexpr double kClearFactor = 0x1.1111111111112p+0;

// The magnitudes the bounds cover, as the doubles just below 2^-64 and 2^64.
constexpr double kBelowSmallest = 0x1.fffffffffffffp-65;
constexpr double kBelowBeyond = 0x1.fffffffffffffp+63;

struct Bounds4 {
    __m256d low;
    __m256d high;
    // The double just below |d| (a NaN pattern for d == 0, so that it drops
    // out of min and max, as does a NaN d): checked against the range by the
    // caller. Infinite d fails that check; NaN d leaves low and high NaN.
    __m256d below_magnitude;
};

__attribute__((target("avx2,fma"))) inline Bounds4 bound_squares(__m256d d) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d hi = _mm256_mul_pd(d, d);
    const __m256d lo = _mm256_fmsub_pd(d, d, hi);
    const __m256d clear = _mm256_cmp_pd(_mm256_fmadd_pd(lo, _mm256_set1_pd(kClearFactor), hi), hi, _CMP_EQ_OQ);
    // lo where the candidates differ, +0 where hi is the square.
    const __m256d side = _mm256_andnot_pd(clear, lo);
    const __m256i hi_bits = _mm256_castpd_si256(hi);
    const __m256i down = _mm256_srli_epi64(_mm256_castpd_si256(side), 63);
    const __m256i up = _mm256_castpd_si256(_mm256_cmp_pd(side, zero, _CMP_GT_OQ));
    const __m256i magnitude = _mm256_castpd_si256(_mm256_and_pd(d, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff))));
    return {_mm256_castsi256_pd(_mm256_sub_epi64(hi_bits, down)), _mm256_castsi256_pd(_mm256_sub_epi64(hi_bits, up)),
            _mm256_castsi256_pd(_mm256_sub_epi64(magnitude, _mm256_set1_epi64x(1)))};
}

// All lanes of smallest and largest (running min and max of below_magnitude) in range.
__attribute__((target("avx2,fma"))) inline __m256d within_bounded_range(__m256d smallest, __m256d largest) noexcept {
    return _mm256_and_pd(_mm256_cmp_pd(smallest, _mm256_set1_pd(kBelowSmallest), _CMP_GE_OQ),
                         _mm256_cmp_pd(largest, _mm256_set1_pd(kBelowBeyond), _CMP_LT_OQ));
}

__attribute__((target("avx2,fma"))) inline bool bound_square(double d, double& low, double& high) noexcept {
    const double magnitude = std::fabs(d);
    if (!(magnitude >= 0x1p-64 && magnitude < 0x1p64) && d != 0.0) {
        return false;
    }
    const double hi = d * d;
    const double lo = std::fma(d, d, -hi);
    low = hi;
    high = hi;
    if (std::fma(lo, kClearFactor, hi) != hi) {
        const auto bits = std::bit_cast<std::uint64_t>(hi);
        if (lo < 0.0) {
            low = std::bit_cast<double>(bits - 1);
        } else {
            high = std::bit_cast<double>(bits + 1);
        }
    }
    return true;
}

// One training point whose bounds did not meet. The first square after the
// last coordinate where they met is not the product (else they would have met
// after it too); it is asked of the library, and the bounds are carried on
// from there until they meet at the end. A magnitude outside the bounded range
// sends the point to the general path.
constexpr int32_t kBufferedCoordinates = 64;

__attribute__((target("avx2,fma"))) double settle_distance(const double* x, const double* t, int32_t nx) noexcept {
    if (nx > kBufferedCoordinates) {
        return row_distance(x, t, nx);
    }
    alignas(32) double lower[kBufferedCoordinates];
    alignas(32) double upper[kBufferedCoordinates];
    int32_t k = 0;
    __m256d smallest = _mm256_set1_pd(kBelowBeyond);
    __m256d largest = _mm256_set1_pd(kBelowSmallest);
    for (; nx - k >= 4; k += 4) {
        const Bounds4 b = bound_squares(_mm256_sub_pd(_mm256_loadu_pd(x + k), _mm256_loadu_pd(t + k)));
        _mm256_store_pd(lower + k, b.low);
        _mm256_store_pd(upper + k, b.high);
        smallest = _mm256_min_pd(b.below_magnitude, smallest);
        largest = _mm256_max_pd(b.below_magnitude, largest);
    }
    if (_mm256_movemask_pd(within_bounded_range(smallest, largest)) != 0xF) {
        return row_distance(x, t, nx);
    }
    for (; k < nx; ++k) {
        if (!bound_square(x[k] - t[k], lower[k], upper[k])) {
            return row_distance(x, t, nx);
        }
    }
    double base = 0.0;
    int32_t start = 0;
    for (;;) {
        double low = base;
        double high = base;
        int32_t met_end = start;
        for (int32_t j = start; j < nx; ++j) {
            low = low + lower[j];
            high = high + upper[j];
            met_end = low == high ? j + 1 : met_end;
        }
        if (low == high) {
            return low;
        }
        if (std::isnan(low)) {
            return row_distance(x, t, nx);  // a NaN difference, which the range test lets through
        }
        // Up to met_end the lower bounds are the sum itself.
        for (int32_t j = start; j < met_end; ++j) {
            base = base + lower[j];
        }
        base = base + exact_square_detail::library_square(x[met_end] - t[met_end]);
        start = met_end + 1;
    }
}

// Lanes (in order) whose bit is set in a 4-bit mask, and how many there are.
alignas(16) constexpr int32_t kLanesOf[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
    {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0}, {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3},
};
constexpr int32_t kLaneCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Four training points at a time, one per lane, each lane adding its own
// squares in coordinate order exactly as the scalar code does, to a lower and
// an upper bound. Lanes whose bounds differ (about one point in 16 for random
// data), or that met a magnitude outside the bounded range, are noted without a
// branch and settled one by one after each chunk of points.
__attribute__((target("avx2,fma"))) void distances_by_fours(const double* x, const double* xt, int32_t nx, int32_t nt,
                                                              double* d2) noexcept {
    constexpr int32_t kChunk = 256;
    alignas(16) int32_t unsettled[kChunk + 4];
    const std::ptrdiff_t stride = nx;
    const int32_t blocked = nt - nt % 4;
    for (int32_t chunk = 0; chunk < blocked; chunk += kChunk) {
        const int32_t chunk_end = blocked - chunk < kChunk ? blocked : chunk + kChunk;
        int32_t pending = 0;
        for (int32_t j = chunk; j < chunk_end; j += 4) {
            const double* t0 = xt + static_cast<std::ptrdiff_t>(j) * stride;
            const double* t1 = t0 + stride;
            const double* t2 = t1 + stride;
            const double* t3 = t2 + stride;
            __m256d low = _mm256_setzero_pd();
            __m256d high = _mm256_setzero_pd();
            __m256d smallest = _mm256_set1_pd(kBelowBeyond);
            __m256d largest = _mm256_set1_pd(kBelowSmallest);
            for (int32_t k = 0; k < nx; ++k) {
                const Bounds4 b =
                    bound_squares(_mm256_sub_pd(_mm256_set1_pd(x[k]), _mm256_set_pd(t3[k], t2[k], t1[k], t0[k])));
                low = _mm256_add_pd(low, b.low);
                high = _mm256_add_pd(high, b.high);
                smallest = _mm256_min_pd(b.below_magnitude, smallest);
                largest = _mm256_max_pd(b.below_magnitude, largest);
            }
            // A NaN or infinite square leaves the bounds NaN or apart by itself.
            const __m256d settled = _mm256_and_pd(within_bounded_range(smallest, largest), _mm256_cmp_pd(low, high, _CMP_EQ_OQ));
            const int open = ~_mm256_movemask_pd(settled) & 0xF;
            _mm256_storeu_pd(d2 + j, low);
            const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanesOf[open]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(unsettled + pending), _mm_add_epi32(lanes, _mm_set1_epi32(j)));
            pending += kLaneCount[open];
        }
        for (int32_t p = 0; p < pending; ++p) {
            const int32_t j = unsettled[p];
            d2[j] = settle_distance(x, xt + static_cast<std::ptrdiff_t>(j) * stride, nx);
        }
    }
    distances_one_by_one(x, xt + static_cast<std::ptrdiff_t>(blocked) * stride, nx, nt - blocked, d2 + blocked);
}

bool cpu_has_avx2_fma() noexcept {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

#endif

}  // namespace

void squared_distances(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept {
#if QUELVIN_EXACT_SQUARE
    if (nt >= 4 && cpu_has_avx2_fma()) {
        distances_by_fours(x, xt, nx, nt, d2);
        return;
    }
#endif
    distances_one_by_one(x, xt, nx, nt, d2);
}

}  // namespace idw
