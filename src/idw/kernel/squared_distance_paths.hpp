// The lane helpers of the squared distances (squared_distances.cpp): candidates
// for each square, their bounds over a row, and which points the bounds leave
// open; with the paths built on them, declared below. The tests' probe of the
// exact square drives each of them on its own.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cpu_features.hpp"
#include "exact_square.hpp"

namespace idw::distance_paths {

// The paths below need AVX2 and FMA; they run only where the CPU has both.
//
// Candidates. For |d| in (2^-64, 2^64) the library's square is the rounded
// product hi = d*d unless the exact square lies within 1/32 ulp of a rounding
// midpoint, and one of the two doubles around the exact square in any case
// (exact_square.hpp). lo = fma(d, d, -hi) is exact: the exact square is
// hi + lo, with |lo| <= s/2 for s the spacing of doubles on lo's side of hi,
// which is the ulp of the exact square. other = fma(lo, c, hi), c the double
// just above 16/15, rounds hi + c*lo once, to
//   - hi when c*|lo| < s/2: the exact square then lies more than
//     s/2 - s/(2c) > s/32 from the midpoint on its side (and at least s/4 from
//     the one on the other side), so the library returns hi;
//   - else the double next to hi on lo's side (c*|lo| <= 0.54 s goes no
//     further), the other double the library may return.
// c*|lo| = s/2 cannot occur: 1/c has no finite binary expansion. So the
// library's square lies between min(hi, other) and max(hi, other), the lower
// and upper candidates; for d = +-0 all of them are +0, as is the library's.
//
// Bounds. Rounded addition is monotonic and every candidate is >= 0: the sums
// of the lower and of the upper candidates, each in coordinate order from +0,
// bound the library's sum, and where the two are the same double, that double
// is the sum. Each lane of a vector holds one training point and adds its own
// squares in coordinate order, as the scalar code does.
//
// The range, without a test per square:
//   - above: the upper sum is at least each upper candidate (partial sums only
//     grow), which is at least hi, and hi < 2^128 exactly when |d| < 2^64; an
//     infinite or NaN d leaves the sums infinite or NaN.
//   - below: bits(hi) - 1 wraps to the largest integer for hi = +0 and is
//     monotonic in hi otherwise. The unsigned minimum of its high 32 bits over
//     the coordinates is at least those of bits(2^-128) exactly when every hi is
//     +0 or above 2^-128 (a NaN hi passes, and leaves the sums NaN), that is
//     every |d| is above 2^-64 or has a square that rounds to 0.
// A square rounds to 0 for d = +-0 (the library's square is +0) and for
// 0 < |d| <= 2^-537.5, whose exact square is at most half the smallest
// subnormal: there the library returns 0 or the smallest subnormal (all that
// matters is that it is below 2^-212), and the candidates are +0. While a lane
// has taken no square with hi > 0, the library's partial sum is below
// nx * 2^-1073 < 2^-1042. The first square with hi > 0 has hi > 2^-128, so its
// library value r lies between its candidates and is at least 2^-128: the
// partial sum is below half an ulp of r (at least 2^-181), and adding r to it
// gives r. From then on the partial sums are at least 2^-128, and a square
// below 2^-212 leaves them as they are, as its +0 candidates leave the bounds.
// So the bounds hold once the lower sum is above +0; a lane whose lower sum
// stays +0 is settled like one whose bounds did not meet.
constexpr double kClearFactor = 0x1.1111111111112p+0;
constexpr double kBeyondSquares = 0x1p128;
constexpr int32_t kSmallestSquareHigh = (1023 - 128) << 20;  // high 32 bits of bits(2^-128)

// Four lanes of bounds.
struct Bounds4 {
    __m256d low;
    __m256d high;
};

IDW_TARGET_AVX2_FMA inline Bounds4 no_squares() noexcept {
    return {_mm256_setzero_pd(), _mm256_setzero_pd()};
}

// The least value of a range test, per lane in its high 32 bits. It starts at
// 0x7fffffff and only shrinks, so that a signed comparison serves at the end.
IDW_TARGET_AVX2_FMA inline __m256i no_least() noexcept {
    return _mm256_set1_epi32(0x7fffffff);
}

IDW_TARGET_AVX2_FMA inline void lessen(__m256i& least, __m256d value) noexcept {
    least = _mm256_min_epu32(least, _mm256_add_epi64(_mm256_castpd_si256(value), _mm256_set1_epi64x(-1)));
}

IDW_TARGET_AVX2_FMA inline __m256d at_least(__m256i least, int32_t high) noexcept {
    return _mm256_castsi256_pd(_mm256_cmpgt_epi32(least, _mm256_set1_epi32(high - 1)));
}

// The candidates of the squares of d; hi = d*d.
IDW_TARGET_AVX2_FMA inline void candidates(__m256d d, __m256d& hi, __m256d& low, __m256d& high) noexcept {
    hi = _mm256_mul_pd(d, d);
    const __m256d lo = _mm256_fmsub_pd(d, d, hi);
    const __m256d other = _mm256_fmadd_pd(lo, _mm256_set1_pd(kClearFactor), hi);
    low = _mm256_min_pd(hi, other);
    high = _mm256_max_pd(hi, other);
}

IDW_TARGET_AVX2_FMA inline void add_squares(Bounds4& s, __m256i& least, __m256d d) noexcept {
    __m256d hi, low, high;
    candidates(d, hi, low, high);
    s.low = _mm256_add_pd(s.low, low);
    s.high = _mm256_add_pd(s.high, high);
    lessen(least, hi);
}

IDW_TARGET_AVX2_FMA inline __m256d below_beyond(const Bounds4& s) noexcept {
    return _mm256_cmp_pd(s.high, _mm256_set1_pd(kBeyondSquares), _CMP_LT_OQ);
}

IDW_TARGET_AVX2_FMA inline __m256d bounds_met(const Bounds4& s) noexcept {
    return _mm256_cmp_pd(s.low, s.high, _CMP_EQ_OQ);
}

// Coordinates k and k+1 of four rows, one vector per coordinate.
IDW_TARGET_AVX2_FMA inline void load_pair(const double* const* rows, int32_t k, __m256d& first,
                                          __m256d& second) noexcept {
    const __m256d even = _mm256_blend_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(rows[0] + k)),
                                         _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(rows[2] + k)), 0xC);
    const __m256d odd = _mm256_blend_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(rows[1] + k)),
                                        _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(rows[3] + k)), 0xC);
    first = _mm256_unpacklo_pd(even, odd);
    second = _mm256_unpackhi_pd(even, odd);
}

IDW_TARGET_AVX2_FMA inline __m256d load_one(const double* const* rows, int32_t k) noexcept {
    return _mm256_set_pd(rows[3][k], rows[2][k], rows[1][k], rows[0][k]);
}

// The bounds of eight rows against x, in two vectors of four lanes (two chains
// of additions in flight), with the minimum for the range test below. With
// `consecutive`, rows[l] = rows[0] + l*nx.
struct Group {
    Bounds4 a;
    Bounds4 b;
    __m256i least;  // of both vectors: a lane that fails it sends both its points to be settled
};

IDW_TARGET_AVX2_FMA inline Group group_bounds(const double* x, const double* const* rows, int32_t nx,
                                              bool consecutive) noexcept {
    Group g = {no_squares(), no_squares(), no_least()};
    if (nx == 1 && consecutive) {
        const __m256d x0 = _mm256_set1_pd(x[0]);
        add_squares(g.a, g.least, _mm256_sub_pd(x0, _mm256_loadu_pd(rows[0])));
        add_squares(g.b, g.least, _mm256_sub_pd(x0, _mm256_loadu_pd(rows[4])));
        return g;
    }
    int32_t k = 0;
    for (; nx - k >= 2; k += 2) {
        const __m256d x0 = _mm256_set1_pd(x[k]);
        const __m256d x1 = _mm256_set1_pd(x[k + 1]);
        __m256d t0, t1, t2, t3;
        load_pair(rows, k, t0, t1);
        load_pair(rows + 4, k, t2, t3);
        add_squares(g.a, g.least, _mm256_sub_pd(x0, t0));
        add_squares(g.b, g.least, _mm256_sub_pd(x0, t2));
        add_squares(g.a, g.least, _mm256_sub_pd(x1, t1));
        add_squares(g.b, g.least, _mm256_sub_pd(x1, t3));
    }
    if (k < nx) {
        const __m256d xk = _mm256_set1_pd(x[k]);
        add_squares(g.a, g.least, _mm256_sub_pd(xk, load_one(rows, k)));
        add_squares(g.b, g.least, _mm256_sub_pd(xk, load_one(rows + 4, k)));
    }
    return g;
}

// The lanes whose bounds hold: every d in range and a lower sum above +0.
IDW_TARGET_AVX2_FMA inline __m256d bounds_hold(const Bounds4& s, __m256i least) noexcept {
    const __m256d positive = _mm256_cmp_pd(s.low, _mm256_setzero_pd(), _CMP_GT_OQ);
    return _mm256_and_pd(_mm256_and_pd(below_beyond(s), positive), at_least(least, kSmallestSquareHigh));
}

// The points of a group (a bit each) that its bounds leave open.
IDW_TARGET_AVX2_FMA inline int open_points(const Group& g) noexcept {
    const int settled_a = _mm256_movemask_pd(_mm256_and_pd(bounds_hold(g.a, g.least), bounds_met(g.a)));
    const int settled_b = _mm256_movemask_pd(_mm256_and_pd(bounds_hold(g.b, g.least), bounds_met(g.b)));
    return ~(settled_a | settled_b << 4) & 0xFF;
}

// The paths (squared_distances.cpp). Without AVX2 and FMA only the first may run.
void distances_one_by_one(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept;
IDW_TARGET_AVX2_FMA void settle_four(const double* x, const double* xt, int32_t nx, const int32_t* which, int32_t count,
                                     double* d2) noexcept;
IDW_TARGET_AVX2_FMA void distances_by_lanes(const double* x, const double* xt, int32_t nx, int32_t nt,
                                            double* d2) noexcept;

}  // namespace idw::distance_paths
