// The steps of the proof in raw_weight_powers.hpp, four lanes at a time: the
// approximation of each power, its candidate and the lanes it leaves to the
// library (raw_weight_powers.cpp runs them over buffers). The tests' probe of
// the exact powers drives each step on its own.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "cpu_features.hpp"

namespace idw::exact_powers_detail {

constexpr double two_to(int k) noexcept {
    double r = 1.0;
    for (; k > 0; --k) {
        r *= 2.0;
    }
    for (; k < 0; ++k) {
        r *= 0.5;
    }
    return r;
}

// The acceptance factors K and the ranges of d (2^-L to 2^L) of the two bands.
constexpr double kNarrowFactor = 0x1.1112p+0;
constexpr double kWideFactor = 0x1.5556p+0;
static_assert(0.5 - 0.5 / kNarrowFactor > 1.0 / 32 + 0x1p-40);
static_assert(0.5 - 0.5 / kWideFactor > 1.0 / 8 + 0x1p-40);

template <int Form>
struct Range {
    static constexpr double a = 0.5 * Form;
    static constexpr int narrow = static_cast<int>(128 / a);
    static constexpr int wide = static_cast<int>(768 / (a < 1 ? 1.0 : a));
    static_assert(a * narrow <= 128 && a * wide <= 768 && wide <= 768);
};

struct Pair4 {
    __m256d hi;
    __m256d lo;
};

// Lanes with d in [2^-Bits, 2^Bits) (all bits set); NaN is in no range.
template <int Bits>
IDW_TARGET_AVX2_FMA inline __m256d within(__m256d d) noexcept {
    constexpr double low = two_to(-Bits);
    constexpr double high = two_to(Bits);
    return _mm256_and_pd(_mm256_cmp_pd(d, _mm256_set1_pd(low), _CMP_GE_OQ),
                         _mm256_cmp_pd(d, _mm256_set1_pd(high), _CMP_LT_OQ));
}

IDW_TARGET_AVX2_FMA inline Pair4 product(Pair4 a, Pair4 b) noexcept {
    const __m256d hi = _mm256_mul_pd(a.hi, b.hi);
    const __m256d exact_error = _mm256_fmsub_pd(a.hi, b.hi, hi);
    const __m256d cross = _mm256_fmadd_pd(a.hi, b.lo, _mm256_mul_pd(a.lo, b.hi));
    return {hi, _mm256_add_pd(cross, exact_error)};
}

IDW_TARGET_AVX2_FMA inline Pair4 square(Pair4 a) noexcept {
    const __m256d hi = _mm256_mul_pd(a.hi, a.hi);
    const __m256d exact_error = _mm256_fmsub_pd(a.hi, a.hi, hi);
    return {hi, _mm256_fmadd_pd(_mm256_add_pd(a.hi, a.hi), a.lo, exact_error)};
}

// The values every power of a block is made of: R = 1/d (its low part only
// where a form needs it), R^2 and H = d^-1/2.
struct Bases4 {
    Pair4 r;
    Pair4 r2;
    Pair4 h;
};

constexpr bool uses_h(int form) {
    return form == 1 || form == 3 || form == 5 || form == 7;
}
constexpr bool uses_r(int form) {
    return form != 0 && form != 1;
}
constexpr bool uses_r2(int form) {
    return form == 4 || form == 5 || form == 6 || form == 7 || form == 8;
}

template <int W, int G>
IDW_TARGET_AVX2_FMA inline Bases4 bases(__m256d d) noexcept {
    const __m256d one = _mm256_set1_pd(1.0);
    Bases4 b;
    b.r.hi = _mm256_div_pd(one, d);
    if constexpr (uses_r(W) || uses_r(G)) {
        b.r.lo = _mm256_mul_pd(_mm256_fnmadd_pd(d, b.r.hi, one), b.r.hi);
    }
    if constexpr (uses_r2(W) || uses_r2(G)) {
        b.r2 = square(b.r);
    }
    if constexpr (uses_h(W) || uses_h(G)) {
        const __m256d h = _mm256_sqrt_pd(b.r.hi);
        const __m256d hh = _mm256_mul_pd(h, h);
        const __m256d hl = _mm256_fmsub_pd(h, h, hh);
        const __m256d rho = _mm256_fnmadd_pd(d, hl, _mm256_fnmadd_pd(d, hh, one));
        b.h = {h, _mm256_mul_pd(_mm256_mul_pd(h, _mm256_set1_pd(0.5)), rho)};
    }
    return b;
}

// q and t of step 2: the candidate and its distance to v (to 2^-100 v).
template <int Form>
IDW_TARGET_AVX2_FMA inline Pair4 candidate(const Bases4& b) noexcept {
    if constexpr (Form == 2) {
        return b.r;
    } else {
        Pair4 a;
        if constexpr (Form == 1) {
            a = b.h;
        } else if constexpr (Form == 3) {
            a = product(b.h, b.r);
        } else if constexpr (Form == 4) {
            a = b.r2;
        } else if constexpr (Form == 5) {
            a = product(b.h, b.r2);
        } else if constexpr (Form == 6) {
            a = product(b.r, b.r2);
        } else if constexpr (Form == 7) {
            a = product(b.h, product(b.r, b.r2));
        } else {
            static_assert(Form == 8);
            a = square(b.r2);
        }
        const __m256d q = _mm256_add_pd(a.hi, a.lo);
        return {q, _mm256_sub_pd(a.lo, _mm256_sub_pd(q, a.hi))};
    }
}

// Lanes whose candidate is the library's power by step 3 (all bits set), for
// d within the wide range of Form.
template <int Form>
IDW_TARGET_AVX2_FMA inline __m256d accepted(Pair4 c, __m256d d) noexcept {
    const __m256d factor =
        _mm256_blendv_pd(_mm256_set1_pd(kWideFactor), _mm256_set1_pd(kNarrowFactor), within<Range<Form>::narrow>(d));
    return _mm256_cmp_pd(_mm256_fmadd_pd(factor, c.lo, c.hi), c.hi, _CMP_EQ_OQ);
}

// One block of four: the powers of form W into w (and of form G into g unless
// G is 0). A lane without a shortcut gets its d instead; the result tells
// which: bits 0-3 for w, 4-7 for g. Lanes outside the range compute with d = 1,
// so that they raise no floating-point exception the library would not.
template <int W, int G>
IDW_TARGET_AVX2_FMA inline int block(const double* in, double* w, double* g) noexcept {
    const __m256d d = _mm256_loadu_pd(in);
    constexpr int outer = G != 0 ? G : W;
    const __m256d usable = within<Range<outer>::wide>(d);
    const __m256d x = _mm256_blendv_pd(_mm256_set1_pd(1.0), d, usable);
    const Bases4 b = bases<W, G>(x);
    const Pair4 cw = candidate<W>(b);
    const __m256d ok_w = _mm256_and_pd(usable, accepted<W>(cw, d));
    _mm256_storeu_pd(w, _mm256_blendv_pd(d, cw.hi, ok_w));
    int open = ~_mm256_movemask_pd(ok_w) & 0xF;
    if constexpr (G != 0) {
        const Pair4 cg = candidate<G>(b);
        const __m256d ok_g = _mm256_and_pd(usable, accepted<G>(cg, d));
        _mm256_storeu_pd(g, _mm256_blendv_pd(d, cg.hi, ok_g));
        open |= (~_mm256_movemask_pd(ok_g) & 0xF) << 4;
    }
    return open;
}

}  // namespace idw::exact_powers_detail
