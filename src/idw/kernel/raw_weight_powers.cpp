#include "raw_weight_powers.hpp"

#include <cmath>
#include <cstddef>

#include "exact_build.hpp"

#if QUELVIN_EXACT_POWERS
#include <immintrin.h>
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

#define IDW_AVX2_FMA __attribute__((target("avx2,fma")))

inline bool cpu_has_avx2_fma() noexcept {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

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
IDW_AVX2_FMA inline __m256d within(__m256d d) noexcept {
    constexpr double low = two_to(-Bits);
    constexpr double high = two_to(Bits);
    return _mm256_and_pd(_mm256_cmp_pd(d, _mm256_set1_pd(low), _CMP_GE_OQ),
                         _mm256_cmp_pd(d, _mm256_set1_pd(high), _CMP_LT_OQ));
}

IDW_AVX2_FMA inline Pair4 product(Pair4 a, Pair4 b) noexcept {
    const __m256d hi = _mm256_mul_pd(a.hi, b.hi);
    const __m256d exact_error = _mm256_fmsub_pd(a.hi, b.hi, hi);
    const __m256d cross = _mm256_fmadd_pd(a.hi, b.lo, _mm256_mul_pd(a.lo, b.hi));
    return {hi, _mm256_add_pd(cross, exact_error)};
}

IDW_AVX2_FMA inline Pair4 square(Pair4 a) noexcept {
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
    return form == 1 || form == 3 || form == 5;
}
constexpr bool uses_r(int form) {
    return form != 0 && form != 1;
}
constexpr bool uses_r2(int form) {
    return form == 4 || form == 5 || form == 6 || form == 8;
}

template <int W, int G>
IDW_AVX2_FMA inline Bases4 bases(__m256d d) noexcept {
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
IDW_AVX2_FMA inline Pair4 candidate(const Bases4& b) noexcept {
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
IDW_AVX2_FMA inline __m256d accepted(Pair4 c, __m256d d) noexcept {
    const __m256d factor =
        _mm256_blendv_pd(_mm256_set1_pd(kWideFactor), _mm256_set1_pd(kNarrowFactor), within<Range<Form>::narrow>(d));
    return _mm256_cmp_pd(_mm256_fmadd_pd(factor, c.lo, c.hi), c.hi, _CMP_EQ_OQ);
}

// One block of four: the powers of form W into w (and of form G into g unless
// G is 0). A lane without a shortcut gets its d instead; the result tells
// which: bits 0-3 for w, 4-7 for g. Lanes outside the range compute with d = 1,
// so that they raise no floating-point exception the library would not.
template <int W, int G>
IDW_AVX2_FMA inline int block(const double* in, double* w, double* g) noexcept {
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
IDW_AVX2_FMA void powers(const double* d2, double* w, double* g, int32_t count, double e, double e1) noexcept {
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
    nullptr, powers<1, 0>, powers<2, 0>, powers<3, 0>, powers<4, 0>, powers<5, 0>, powers<6, 0>, nullptr, powers<8, 0>,
};

// The powers p whose two exponents both have a shortcut, done in one pass.
struct PairedForms {
    int form;
    int slope_form;
    PowersFunction both;
};
constexpr PairedForms kPairedForms[] = {
    {1, 3, powers<1, 3>}, {2, 4, powers<2, 4>}, {3, 5, powers<3, 5>}, {4, 6, powers<4, 6>}, {6, 8, powers<6, 8>},
};

// The library's pow for every form without a shortcut; true when form had one.
inline bool weights_fast(int form, const double* d2, double* w, int32_t count, double e) noexcept {
    constexpr int forms = sizeof kWeightsOfForm / sizeof kWeightsOfForm[0];
    const PowersFunction weights = form >= 0 && form < forms ? kWeightsOfForm[form] : nullptr;
    if (weights == nullptr || !cpu_has_avx2_fma()) {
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
            if (!cpu_has_avx2_fma()) {
                return false;
            }
            paired.both(d2, w, g, count, e, e1);
            return true;
        }
    }
    return false;
}

#undef IDW_AVX2_FMA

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
