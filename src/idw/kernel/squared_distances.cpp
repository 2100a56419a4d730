#include "squared_distances.hpp"

#include <cmath>
#include <cstddef>

#include "exact_build.hpp"

#if QUELVIN_EXACT_SQUARE
#include "squared_distance_paths.hpp"
#endif

namespace idw {

namespace distance_paths {

// exact: the exact square is taken where it holds (exact_shortcuts_hold()).
inline double row_distance(const double* a, const double* b, int32_t nx, [[maybe_unused]] bool exact) noexcept {
    double d2 = 0.0;
#if QUELVIN_EXACT_SQUARE
    if (exact) {
        for (int32_t k = 0; k < nx; ++k) {
            d2 = add_square_as_library_pow(d2, a[k] - b[k]);
        }
        return d2;
    }
#endif
    for (int32_t k = 0; k < nx; ++k) {
        d2 = d2 + ::pow(a[k] - b[k], 2.0);
    }
    return d2;
}

void distances_one_by_one(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept {
    const bool exact = exact_shortcuts_hold();
    for (int32_t j = 0; j < nt; ++j) {
        d2[j] = row_distance(x, xt + static_cast<std::ptrdiff_t>(j) * nx, nx, exact);
    }
}

#if QUELVIN_EXACT_SQUARE

// Where the bounds last met: after the square of coordinate end - 1, at sum.
struct Meetings {
    __m256d sum;
    __m256d end;
};

// _mm256_blendv_pd(a, b, mask) as one instruction: the compiler would add a
// comparison to make the mask of a mask.
IDW_TARGET_AVX2_FMA inline __m256d blend_by(__m256d a, __m256d b, __m256d mask) noexcept {
    __m256d out;
    asm("vblendvpd %3, %2, %1, %0" : "=x"(out) : "x"(a), "x"(b), "x"(mask));
    return out;
}

IDW_TARGET_AVX2_FMA inline void note_meetings(const Bounds4& s, __m256d end, Meetings& m) noexcept {
    const __m256d met = bounds_met(s);
    m.sum = blend_by(m.sum, s.low, met);
    m.end = blend_by(m.end, end, met);
}

// One step of a settling run: the square of the next coordinate (d), after
// which `after` counts the coordinates done. The first run begins in every
// lane at 0 and tests the range as above; a later run begins in each lane at
// its own start, before which the lane adds +0, which leaves its sums as they
// are.
template <bool first_run>
IDW_TARGET_AVX2_FMA inline void settle_step(__m256d d, __m256d& after, __m256d begin, Bounds4& s, Meetings& m,
                                            __m256i& least) noexcept {
    __m256d hi, low, high;
    candidates(d, hi, low, high);
    after = _mm256_add_pd(after, _mm256_set1_pd(1.0));
    if (first_run) {
        lessen(least, hi);
    } else {
        const __m256d active = _mm256_cmp_pd(after, begin, _CMP_GT_OQ);
        low = _mm256_and_pd(active, low);
        high = _mm256_and_pd(active, high);
    }
    s.low = _mm256_add_pd(s.low, low);
    s.high = _mm256_add_pd(s.high, high);
    note_meetings(s, after, m);
}

// A settling run over coordinates from ... nx-1 of four rows.
template <bool first_run>
IDW_TARGET_AVX2_FMA inline void settle_run(const double* x, const double* const* rows, int32_t nx, int32_t from,
                                           __m256d begin, Bounds4& s, Meetings& m, __m256i& least) noexcept {
    __m256d after = _mm256_set1_pd(from);
    int32_t k = from;
    if (k < nx && (nx - k) % 2 != 0) {
        settle_step<first_run>(_mm256_sub_pd(_mm256_set1_pd(x[k]), load_one(rows, k)), after, begin, s, m, least);
        ++k;
    }
    for (; k < nx; k += 2) {
        __m256d t0, t1;
        load_pair(rows, k, t0, t1);
        settle_step<first_run>(_mm256_sub_pd(_mm256_set1_pd(x[k]), t0), after, begin, s, m, least);
        settle_step<first_run>(_mm256_sub_pd(_mm256_set1_pd(x[k + 1]), t1), after, begin, s, m, least);
    }
}

// Settling. The points the lanes leave open (about one in 16 for random data)
// are run again four at a time, one per lane. A point that fails the range
// tests or whose lower sum stays +0 takes the general path, one square at a
// time. Otherwise, where the bounds meet after a coordinate, they are the
// library's partial sum, or, while they are +0, short only of squares that
// round to 0, which the next square with hi > 0 absorbs. The first square
// after the last meeting is not settled by its candidates (else the bounds
// would have met after it too), so its hi is above 0: it is asked of the
// library, and the next run goes on from the following coordinate with the
// partial sum that gives, until the bounds meet at the end.
IDW_TARGET_AVX2_FMA void settle_four(const double* x, const double* xt, int32_t nx, const int32_t* which, int32_t count,
                                     double* d2) noexcept {
    const std::ptrdiff_t stride = nx;
    const double* rows[4];
    for (int32_t l = 0; l < 4; ++l) {
        rows[l] = xt + which[l < count ? l : count - 1] * stride;
    }
    alignas(32) double base[4] = {0.0, 0.0, 0.0, 0.0};  // each lane's partial sum at its start
    alignas(32) double start[4] = {0.0, 0.0, 0.0, 0.0};
    int open = (1 << count) - 1;
    int32_t from = 0;
    for (bool first = true;; first = false) {
        const __m256d begin = _mm256_load_pd(start);
        Bounds4 s = {_mm256_load_pd(base), _mm256_load_pd(base)};
        Meetings m = {s.low, begin};
        __m256i least = no_least();
        if (first) {
            settle_run<true>(x, rows, nx, 0, begin, s, m, least);
            const int in_range = _mm256_movemask_pd(bounds_hold(s, least));
            for (int lanes = open & ~in_range; lanes != 0; lanes &= lanes - 1) {
                const int l = __builtin_ctz(lanes);
                d2[which[l]] = row_distance(x, rows[l], nx, true);
            }
            open &= in_range;
        } else {
            settle_run<false>(x, rows, nx, from, begin, s, m, least);
        }
        alignas(32) double lows[4];
        _mm256_store_pd(lows, s.low);
        const int met = _mm256_movemask_pd(bounds_met(s));
        for (int lanes = open & met; lanes != 0; lanes &= lanes - 1) {
            const int l = __builtin_ctz(lanes);
            d2[which[l]] = lows[l];
        }
        open &= ~met;
        if (open == 0) {
            return;
        }
        alignas(32) double sums[4];
        alignas(32) double ends[4];
        _mm256_store_pd(sums, m.sum);
        _mm256_store_pd(ends, m.end);
        from = nx;
        for (int32_t l = 0; l < 4; ++l) {
            start[l] = nx;
            if ((open >> l & 1) == 0) {
                continue;
            }
            const auto e = static_cast<int32_t>(ends[l]);
            base[l] = sums[l] + exact_square_detail::library_square(x[e] - rows[l][e]);
            if (e + 1 == nx) {
                d2[which[l]] = base[l];  // that was the last square
                open &= ~(1 << l);
                continue;
            }
            start[l] = e + 1;
            from = e + 1 < from ? e + 1 : from;
        }
        if (open == 0) {
            return;
        }
    }
}

// Lanes (in order) whose bit is set in a 4-bit mask, and how many there are.
alignas(16) constexpr int32_t kLanesOf[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
    {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0}, {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3},
};
constexpr int32_t kLaneCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Appends first + each lane of `open` to the list, without a branch.
IDW_TARGET_AVX2_FMA inline int32_t note_open(int open, int32_t first, int32_t* unsettled, int32_t pending) noexcept {
    const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanesOf[open]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(unsettled + pending), _mm_add_epi32(lanes, _mm_set1_epi32(first)));
    return pending + kLaneCount[open];
}

// Eight training points at a time; the last lanes of the last group repeat the
// last point and are not stored. The points left open are noted and settled
// after each chunk of points.
IDW_TARGET_AVX2_FMA void distances_by_lanes(const double* x, const double* xt, int32_t nx, int32_t nt,
                                            double* d2) noexcept {
    constexpr int32_t kChunk = 256;
    alignas(16) int32_t unsettled[kChunk + 8];
    const std::ptrdiff_t stride = nx;
    for (int32_t chunk = 0; chunk < nt; chunk += kChunk) {
        const int32_t chunk_end = nt - chunk < kChunk ? nt : chunk + kChunk;
        int32_t pending = 0;
        for (int32_t j = chunk; j < chunk_end; j += 8) {
            const int32_t valid = chunk_end - j < 8 ? chunk_end - j : 8;
            const double* rows[8];
            for (int32_t l = 0; l < 8; ++l) {
                rows[l] = xt + (l < valid ? j + l : j + valid - 1) * stride;
            }
            const Group g = group_bounds(x, rows, nx, valid == 8);
            const int open = open_points(g) & ((1 << valid) - 1);
            if (valid == 8) {
                _mm256_storeu_pd(d2 + j, g.a.low);
                _mm256_storeu_pd(d2 + j + 4, g.b.low);
            } else {
                alignas(32) double low[8];
                _mm256_store_pd(low, g.a.low);
                _mm256_store_pd(low + 4, g.b.low);
                for (int32_t l = 0; l < valid; ++l) {
                    d2[j + l] = low[l];
                }
            }
            pending = note_open(open & 0xF, j, unsettled, pending);
            pending = note_open(open >> 4, j + 4, unsettled, pending);
        }
        for (int32_t p = 0; p < pending; p += 4) {
            settle_four(x, xt, nx, unsettled + p, pending - p < 4 ? pending - p : 4, d2);
        }
    }
}

// Four prediction points at once, one per lane, against one training point,
// whose coordinates are broadcast: no gathering of rows. Each lane still adds
// its own squares in coordinate order, so the candidates, bounds and range
// tests above hold lane by lane; two training points at a time keep two
// chains of additions in flight. The four points' coordinates are laid out
// coordinate by coordinate once; the points left open are settled per
// prediction point as above.
constexpr int32_t kLaidOutCoordinates = 256;

IDW_TARGET_AVX2_FMA void distances_of_four(const double* x, const double* xt, int32_t nx, int32_t nt,
                                           double* d2) noexcept {
    constexpr int32_t kChunk = 256;
    const std::ptrdiff_t stride = nx;
    alignas(32) double across[kLaidOutCoordinates][4];
    for (int32_t k = 0; k < nx; ++k) {
        _mm256_store_pd(across[k], _mm256_set_pd(x[3 * stride + k], x[2 * stride + k], x[stride + k], x[k]));
    }
    alignas(32) double low_a[4];
    alignas(32) double low_b[4];
    int32_t unsettled[4][kChunk + 2];
    for (int32_t chunk = 0; chunk < nt; chunk += kChunk) {
        const int32_t chunk_end = nt - chunk < kChunk ? nt : chunk + kChunk;
        int32_t pending[4] = {0, 0, 0, 0};
        for (int32_t j = chunk; j < chunk_end; j += 2) {
            const bool two = chunk_end - j >= 2;
            const double* t0 = xt + j * stride;
            const double* t1 = two ? t0 + stride : t0;
            Group g = {no_squares(), no_squares(), no_least()};
            for (int32_t k = 0; k < nx; ++k) {
                const __m256d xk = _mm256_load_pd(across[k]);
                add_squares(g.a, g.least, _mm256_sub_pd(xk, _mm256_broadcast_sd(t0 + k)));
                add_squares(g.b, g.least, _mm256_sub_pd(xk, _mm256_broadcast_sd(t1 + k)));
            }
            const int open = open_points(g);
            _mm256_store_pd(low_a, g.a.low);
            _mm256_store_pd(low_b, g.b.low);
            for (int32_t l = 0; l < 4; ++l) {
                double* row = d2 + l * static_cast<std::ptrdiff_t>(nt);
                row[j] = low_a[l];
                unsettled[l][pending[l]] = j;
                pending[l] += open >> l & 1;
                if (two) {
                    row[j + 1] = low_b[l];
                    unsettled[l][pending[l]] = j + 1;
                    pending[l] += open >> (4 + l) & 1;
                }
            }
        }
        for (int32_t l = 0; l < 4; ++l) {
            for (int32_t p = 0; p < pending[l]; p += 4) {
                settle_four(x + l * stride, xt, nx, unsettled[l] + p, pending[l] - p < 4 ? pending[l] - p : 4,
                            d2 + l * static_cast<std::ptrdiff_t>(nt));
            }
        }
    }
}

#endif

}  // namespace distance_paths

void squared_distances(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept {
    using namespace distance_paths;
#if QUELVIN_EXACT_SQUARE
    if (nx > 0 && nt > 0 && exact_vector_shortcuts_hold()) {
        distances_by_lanes(x, xt, nx, nt, d2);
        return;
    }
#endif
    distances_one_by_one(x, xt, nx, nt, d2);
}

void squared_distances_of_points(const double* x, int32_t n, const double* xt, int32_t nx, int32_t nt,
                                 double* d2) noexcept {
    using namespace distance_paths;
    int32_t i = 0;
#if QUELVIN_EXACT_SQUARE
    if (nx > 0 && nx <= kLaidOutCoordinates && nt > 0 && exact_vector_shortcuts_hold()) {
        for (; n - i >= 4; i += 4) {
            distances_of_four(x + static_cast<std::ptrdiff_t>(i) * nx, xt, nx, nt,
                              d2 + static_cast<std::ptrdiff_t>(i) * nt);
        }
    }
#endif
    for (; i < n; ++i) {
        squared_distances(x + static_cast<std::ptrdiff_t>(i) * nx, xt, nx, nt,
                          d2 + static_cast<std::ptrdiff_t>(i) * nt);
    }
}

}  // namespace idw
