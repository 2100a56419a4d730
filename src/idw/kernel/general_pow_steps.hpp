// The steps of the proof in general_pow.hpp, four lanes at a time: the
// double-double logarithm, its product with the exponent, the double-double
// exponential with its rounding test, and twelve powers at a time. general_pow.cpp
// runs them over buffers; the tests' probe drives each step on its own.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "cpu_features.hpp"
#include "general_pow_tables.hpp"

namespace idw::general_pow_detail {

// The rounding test (R1, R2) and the ranges the proof covers.
inline constexpr double kAcceptBase = 0.4779;
inline constexpr double kAcceptSlope = 5 * 0x1p-15;
inline constexpr double kLowestLogPower = -708.0;
inline constexpr double kHighestLogPower = 709.0;
inline constexpr double kLargestExponent = 0x1p20;
// Below it, e ln x (and the cube of the exp's reduced argument) could underflow.
inline constexpr double kSmallestExponent = 0x1p-280;
static_assert(kAcceptBase + 2 * 0.011 + 0.73 * 0x1p-13 <= 0.5);
static_assert(kAcceptSlope >= 3 * 0x1p-15 * (1 + 0x1p-50) + 0.94 * 0x1p-14);
static_assert(kAcceptBase - kAcceptSlope * kHighestLogPower > 0.36);
inline constexpr double kSmallestNormal = 0x1p-1022;
inline constexpr double kLargestFinite = 0x1.fffffffffffffp+1023;

inline constexpr std::uint64_t kSignAndExponentMask = 0xFFF0000000000000;
// 1.5 * 2^52: adding it leaves the nearest integer of a value below 2^51 in the low bits.
inline constexpr double kShifter = 0x1.8p52;

struct Dd4 {
    __m256d hi;
    __m256d lo;
};

// a + b = hi + lo exactly, for |a| >= |b| or a = 0.
IDW_TARGET_AVX2_FMA inline Dd4 fast_two_sum(__m256d a, __m256d b) noexcept {
    const __m256d s = _mm256_add_pd(a, b);
    return {s, _mm256_sub_pd(b, _mm256_sub_pd(s, a))};
}

IDW_TARGET_AVX2_FMA inline __m256d broadcast(double v) noexcept {
    return _mm256_set1_pd(v);
}

IDW_TARGET_AVX2_FMA inline __m256i broadcast_bits(std::uint64_t v) noexcept {
    return _mm256_set1_epi64x(static_cast<long long>(v));
}

// The rows of a table at four lane indices (whole rows, each 32 bytes for
// the log's and 16 for the exp's): plain loads and shuffles, which the CPUs
// this path runs on do in fewer cycles than gathers, with the same values.
struct Columns3 {
    __m256d a;
    __m256d b;
    __m256d c;
};

[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Columns3
log_rows_of(const double* table, std::uint64_t i0, std::uint64_t i1, std::uint64_t i2, std::uint64_t i3) noexcept {
    const __m256d r0 = _mm256_load_pd(table + 4 * i0);
    const __m256d r1 = _mm256_load_pd(table + 4 * i1);
    const __m256d r2 = _mm256_load_pd(table + 4 * i2);
    const __m256d r3 = _mm256_load_pd(table + 4 * i3);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1);  // a0 a1 c0 c1
    const __m256d t1 = _mm256_unpackhi_pd(r0, r1);  // b0 b1 .. ..
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3);  // a2 a3 c2 c3
    const __m256d t3 = _mm256_unpackhi_pd(r2, r3);  // b2 b3 .. ..
    return {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
            _mm256_permute2f128_pd(t0, t2, 0x31)};
}

[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Columns3 log_rows(const double* table, __m256i index) noexcept {
    const __m128i low = _mm256_castsi256_si128(index);
    const __m128i high = _mm256_extracti128_si256(index, 1);
    return log_rows_of(table, _mm_cvtsi128_si64(low), _mm_extract_epi64(low, 1), _mm_cvtsi128_si64(high),
                       _mm_extract_epi64(high, 1));
}

// The bucket of L1 from the bits of x, as log_dd() forms it in its lanes.
inline std::uint64_t log_bucket(const double* x) noexcept {
    std::uint64_t bits;
    __builtin_memcpy(&bits, x, sizeof bits);
    return ((bits - kLogOffset) >> kLogIndexShift) & (kLogBuckets - 1);
}

// The rows of the buckets of four doubles read as integers from memory: the
// integer units are idle meanwhile, and the lanes need not be taken apart.
[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Columns3 log_rows_at(const double* table, const double* x) noexcept {
    return log_rows_of(table, log_bucket(x), log_bucket(x + 1), log_bucket(x + 2), log_bucket(x + 3));
}

struct Columns2 {
    __m256d a;
    __m256d b;
};

[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Columns2 exp_rows(const double* table, __m256i index) noexcept {
    const __m128i low = _mm256_castsi256_si128(index);
    const __m128i high = _mm256_extracti128_si256(index, 1);
    const __m256d r02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(table + 2 * _mm_cvtsi128_si64(low))),
                                             _mm_load_pd(table + 2 * _mm_cvtsi128_si64(high)), 1);
    const __m256d r13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(table + 2 * _mm_extract_epi64(low, 1))),
                                             _mm_load_pd(table + 2 * _mm_extract_epi64(high, 1)), 1);
    return {_mm256_unpacklo_pd(r02, r13), _mm256_unpackhi_pd(r02, r13)};
}

// L1 to L4: ln x as hi + lo, for positive normal finite x, with the rows of
// its buckets (log_rows_at() or from the lanes).
[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Dd4 log_dd_with(__m256d x, Columns3 bucket) noexcept {
    const __m256i ix = _mm256_castpd_si256(x);
    const __m256i tmp = _mm256_sub_epi64(ix, broadcast_bits(kLogOffset));
    const __m256d z =
        _mm256_castsi256_pd(_mm256_sub_epi64(ix, _mm256_and_si256(tmp, broadcast_bits(kSignAndExponentMask))));
    // k + 1024 (2 to 2048) in the low bits of 2^52 + k + 1024, then k itself.
    const __m256i biased_k = _mm256_srli_epi64(_mm256_add_epi64(tmp, broadcast_bits(std::uint64_t{1024} << 52)), 52);
    const __m256d k = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(biased_k, broadcast_bits(0x4330000000000000))),
                                    broadcast(0x1p52 + 1024.0));
    const __m256d c = bucket.a;
    const __m256d minus_log_c_hi = bucket.b;
    const __m256d minus_log_c_lo = bucket.c;

    const __m256d one = broadcast(1.0);
    const __m256d half = broadcast(0.5);
    const __m256d r = _mm256_fmsub_pd(z, c, one);
    const __m256d s = _mm256_mul_pd(r, r);
    const __m256d s_lo = _mm256_fmsub_pd(r, r, s);
    // P = 1/3 + r Q, Q = q01 + s (q23 + s q45) in pairs of terms (L3): a
    // short chain, and Q's own roundings reach P only through the factor r.
    const __m256d q01 = _mm256_fmadd_pd(broadcast(kLog1pTerm5), r, broadcast(kLog1pTerm4));
    const __m256d q23 = _mm256_fmadd_pd(broadcast(kLog1pTerm7), r, broadcast(kLog1pTerm6));
    const __m256d q45 = _mm256_fmadd_pd(broadcast(kLog1pTerm9), r, broadcast(kLog1pTerm8));
    const __m256d tail = _mm256_fmadd_pd(s, _mm256_fmadd_pd(s, q45, q23), q01);
    const __m256d q = _mm256_fmadd_pd(tail, r, broadcast(kLog1pTerm3));
    // r - s/2 as a Fast2Sum, with s/2 (exact) inside the FMAs.
    const __m256d b_hi = _mm256_fnmadd_pd(s, half, r);
    const Dd4 b = {b_hi, _mm256_fnmsub_pd(s, half, _mm256_sub_pd(b_hi, r))};
    const __m256d lo = _mm256_fmadd_pd(_mm256_mul_pd(s, r), q, _mm256_fnmadd_pd(s_lo, half, b.lo));

    const Dd4 s1 = fast_two_sum(_mm256_mul_pd(k, broadcast(kLn2Hi)), minus_log_c_hi);
    const Dd4 s2sum = fast_two_sum(s1.hi, b.hi);
    __m256d low = _mm256_add_pd(s1.lo, _mm256_fmadd_pd(k, broadcast(kLn2Lo), minus_log_c_lo));
    low = _mm256_add_pd(low, s2sum.lo);
    low = _mm256_add_pd(low, lo);
    return fast_two_sum(s2sum.hi, low);
}

[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Dd4 log_dd(__m256d x) noexcept {
    const __m256i tmp = _mm256_sub_epi64(_mm256_castpd_si256(x), broadcast_bits(kLogOffset));
    const __m256i index = _mm256_and_si256(_mm256_srli_epi64(tmp, kLogIndexShift), _mm256_set1_epi64x(kLogBuckets - 1));
    return log_dd_with(x, log_rows(&kLogTable[0][0], index));
}

// Z: y (hi + lo) as a double-double.
IDW_TARGET_AVX2_FMA inline Dd4 scaled(__m256d y, Dd4 l) noexcept {
    const __m256d hi = _mm256_mul_pd(y, l.hi);
    return {hi, _mm256_fmadd_pd(y, l.lo, _mm256_fmsub_pd(y, l.hi, hi))};
}

// E1 to E4 and the rounding test: v = exp(hi + lo) as 2^n (q + t), and the
// lanes whose q is the library's (all bits set) where |z.hi| <= 709; any lane
// with |z.hi| <= 2^30 computes without an overflow or underflow.
struct Candidate4 {
    __m256d q;           // RN(V), before the scaling
    __m256d t;           // V - q, exactly
    __m256i scale_bits;  // n in the exponent field: added to q's bits, it scales by 2^n
    __m256d accepted;
};

[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Candidate4 exp_candidate(Dd4 z) noexcept {
    const __m256d shifted = _mm256_fmadd_pd(z.hi, broadcast(kStepsPerLn2), broadcast(kShifter));
    const __m256d n_steps = _mm256_sub_pd(shifted, broadcast(kShifter));
    // The low bits of shifted are N itself (two's complement): j from them,
    // and (N - j) 2^46 = n 2^52 (the shifter's own bits shift out).
    const __m256i shifted_bits = _mm256_castpd_si256(shifted);
    const __m256i j = _mm256_and_si256(shifted_bits, _mm256_set1_epi64x(kExpSteps - 1));
    const __m256i scale_bits =
        _mm256_slli_epi64(_mm256_andnot_si256(_mm256_set1_epi64x(kExpSteps - 1), shifted_bits), 46);

    // E2: a exactly, b with one rounding; E3: exp(a + b) = exp(a) (1 + b),
    // the polynomial on a alone.
    const __m256d a = _mm256_fnmadd_pd(n_steps, broadcast(kLn2StepHi), z.hi);
    const __m256d b = _mm256_fnmadd_pd(n_steps, broadcast(kLn2StepLo), z.lo);
    const __m256d s = _mm256_mul_pd(a, a);
    // a^2 P = s/2 + (s a) Q, Q = p01 + s (p23 + s/7!) in pairs of terms, as
    // in the log (never a^4 alone, which could underflow); s/2 joins b' first.
    const __m256d p01 = _mm256_fmadd_pd(broadcast(kExpTerm4), a, broadcast(kExpTerm3));
    const __m256d p23 = _mm256_fmadd_pd(broadcast(kExpTerm6), a, broadcast(kExpTerm5));
    const __m256d tail = _mm256_fmadd_pd(s, _mm256_fmadd_pd(s, broadcast(kExpTerm7), p23), p01);
    const Dd4 e2 = fast_two_sum(broadcast(1.0), a);
    const __m256d square_part = _mm256_fmadd_pd(s, broadcast(0.5), e2.lo);
    // exp(a) to 2^-34.69, b's factor; known before Q.
    const __m256d near_exp = _mm256_fmadd_pd(s, _mm256_fmadd_pd(a, broadcast(kExpTerm3), broadcast(0.5)), e2.hi);
    const __m256d lo = _mm256_fmadd_pd(b, near_exp, _mm256_fmadd_pd(_mm256_mul_pd(s, a), tail, square_part));

    const Columns2 step = exp_rows(&kExpTable[0][0], j);
    const __m256d t_hi = step.a;
    const __m256d t_lo = step.b;
    const __m256d hi = _mm256_mul_pd(t_hi, e2.hi);
    // E4: the parts known before lo first, lo (the last to come) in one FMA.
    const __m256d early = _mm256_add_pd(_mm256_fmsub_pd(t_hi, e2.hi, hi), _mm256_mul_pd(t_lo, e2.hi));
    const Dd4 v = fast_two_sum(hi, _mm256_fmadd_pd(t_hi, lo, early));

    // R1, R2: q lies in (0.994, 1.99), its spacing 2^-52 above 1 and 2^-53
    // below; at q = 1 the test takes the spacing below.
    const __m256d magnitude = _mm256_andnot_pd(broadcast(-0.0), z.hi);
    const __m256d below =
        _mm256_fnmadd_pd(broadcast(kAcceptSlope * 0x1p-53), magnitude, broadcast(kAcceptBase * 0x1p-53));
    const __m256d above_one = _mm256_cmp_pd(v.hi, broadcast(1.0), _CMP_GT_OQ);
    const __m256d threshold = _mm256_add_pd(below, _mm256_and_pd(above_one, below));
    const __m256d distance = _mm256_andnot_pd(broadcast(-0.0), v.lo);
    return {v.hi, v.lo, scale_bits, _mm256_cmp_pd(distance, threshold, _CMP_LE_OQ)};
}

// 2^n, the factor the candidate's scale_bits stand for.
IDW_TARGET_AVX2_FMA inline __m256d scale_of(const Candidate4& c) noexcept {
    return _mm256_castsi256_pd(_mm256_add_epi64(c.scale_bits, _mm256_castpd_si256(broadcast(1.0))));
}

// Lanes with x positive, normal and finite; NaN is in none.
IDW_TARGET_AVX2_FMA inline __m256d normal_positive(__m256d x) noexcept {
    return _mm256_and_pd(_mm256_cmp_pd(x, broadcast(kSmallestNormal), _CMP_GE_OQ),
                         _mm256_cmp_pd(x, broadcast(kLargestFinite), _CMP_LE_OQ));
}

// Lanes whose z the proof covers.
IDW_TARGET_AVX2_FMA inline __m256d covered(__m256d z_hi) noexcept {
    return _mm256_and_pd(_mm256_cmp_pd(z_hi, broadcast(kLowestLogPower), _CMP_GE_OQ),
                         _mm256_cmp_pd(z_hi, broadcast(kHighestLogPower), _CMP_LE_OQ));
}

// pow(x, y) where the proof settles it: value and the lanes it settles. Lanes
// outside compute with x = 1, or on with their z (|z| <= 2^30, as |y| <= 2^20),
// so that they raise no floating-point exception the library would not.
struct Power4 {
    __m256d value;
    __m256d settled;
};

[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline Power4 power_from_log(Dd4 log_x, __m256d usable_x,
                                                                        __m256d y) noexcept {
    const Dd4 z = scaled(y, log_x);
    const __m256d usable = _mm256_and_pd(usable_x, covered(z.hi));
    const Candidate4 c = exp_candidate(z);
    return {_mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(c.q), c.scale_bits)),
            _mm256_and_pd(usable, c.accepted)};
}

// Twelve values, as three blocks of four side by side (independent chains,
// in program order next to each other, give the CPU work to overlap; a third
// block paid 3%, a fourth nothing): pow(d, y) into w, and pow(d, y1) into g
// when Pair. A lane left to the library gets its d instead; the result tells
// which: bit k for lane k of w, bit 16 + k for g.
inline constexpr int kBlocks = 3;
inline constexpr int kLanes = 4 * kBlocks;
inline constexpr int kSlopeBits = 16;

template <bool Pair>
[[gnu::always_inline]] IDW_TARGET_AVX2_FMA inline int lane_blocks(const double* in, double* w, double* g, __m256d y,
                                                                  __m256d y1) noexcept {
    __m256d d[kBlocks];
    __m256d usable[kBlocks];
    for (int b = 0; b < kBlocks; ++b) {
        d[b] = _mm256_loadu_pd(in + 4 * b);
        usable[b] = normal_positive(d[b]);
    }
    // The rows of the inputs' own buckets: those of the usable lanes are the
    // rows log_dd() takes, and the other lanes' results are not used.
    Dd4 logs[kBlocks];
    for (int b = 0; b < kBlocks; ++b) {
        logs[b] =
            log_dd_with(_mm256_blendv_pd(broadcast(1.0), d[b], usable[b]), log_rows_at(&kLogTable[0][0], in + 4 * b));
    }
    Power4 weights[kBlocks];
    for (int b = 0; b < kBlocks; ++b) {
        weights[b] = power_from_log(logs[b], usable[b], y);
    }
    int open = 0;
    for (int b = 0; b < kBlocks; ++b) {
        open |= (~_mm256_movemask_pd(weights[b].settled) & 0xF) << (4 * b);
    }
    if constexpr (Pair) {
        Power4 slopes[kBlocks];
        for (int b = 0; b < kBlocks; ++b) {
            slopes[b] = power_from_log(logs[b], usable[b], y1);
        }
        for (int b = 0; b < kBlocks; ++b) {
            _mm256_storeu_pd(g + 4 * b, _mm256_blendv_pd(d[b], slopes[b].value, slopes[b].settled));
            open |= (~_mm256_movemask_pd(slopes[b].settled) & 0xF) << (kSlopeBits + 4 * b);
        }
    }
    for (int b = 0; b < kBlocks; ++b) {
        _mm256_storeu_pd(w + 4 * b, _mm256_blendv_pd(d[b], weights[b].value, weights[b].settled));
    }
    return open;
}

}  // namespace idw::general_pow_detail
