// The two powers of a squared distance that the weights and their derivatives
// are made of, pow(d2, e) and pow(d2, e - 1) with e = (-p) * 0.5, bit for bit
// as the C library's pow returns them. Plain C++, no Python.
//
// For the exponents of the common powers (p = 1, 2, 3, 4, 5, 6 need d^-a with
// a = 1/2, 1, 3/2, 2, 5/2, 3, 7/2, 4) the power is mostly had without the library
// call, on CPUs with AVX2 and FMA. Why this is safe. glibc's pow returns the
// round-to-nearest of an internal approximation v' of the exact power v with
// |v' - v| <= eta ulp(v), eta <= 0.011 + 1.5 * 2^-15 * |ln v| (exact_square.hpp
// gives the grounds), where ulp(v) is the spacing of the doubles in v's binade.
// So wherever v lies more than eta ulp(v) from every rounding midpoint, the
// library returns RN(v), the double nearest to v. Let u = 2^-53.
//
// 1. An approximation hi + lo of v = d^-a within 59 u^2 v < 2^-100 v, made of
//    correctly rounded operations (RN; FMA where a residual is taken):
//      R = 1/d:    hi = RN(1/d), r = 1 - d*hi (FMA), lo = RN(r*hi). Since
//                  1/d = hi/(1 - r) with |r| <= u: error <= 3.01 u^2, |lo| <= 1.01 u hi.
//      H = d^-1/2: h = RN(sqrt(RN(1/d))), so rho = 1 - d*h^2 has |rho| <= 3.01 u
//                  and is had to 7.1 u^2 (h^2 split by FMA, two more FMAs);
//                  lo = RN(h/2 * rho), from d^-1/2 = h (1 + rho/2 + 3 rho^2/8 + ...):
//                  error <= 8.7 u^2, |lo| <= 1.51 u h.
//      a product   (ah + al)(bh + bl) = hi + lo with hi = RN(ah*bh) and
//                  lo = RN(RN(ah*bl + RN(al*bh)) + (ah*bh - hi)), the last term
//                  exact by FMA: for |al| <= la ah, |bl| <= lb bh it adds a
//                  relative error of u(3 la + 2 lb + u) + la lb, and |lo| <=
//                  (la + lb + u) hi; a square adds u(2 la + u) + la^2. The
//                  relative errors of the factors add to that.
//    d^-a is H, R, H*R, R^2, H*R^2, R*R^2, H*(R*R^2), (R^2)^2 for a = 1/2,
//    1, 3/2, 2, 5/2, 3, 7/2, 4 (the first factor of a product in the role of
//    a). R^2 errs by 10.07 u^2 with |lo| <= 3.02 u hi, R*R^2 by 26.19 u^2 with
//    |lo| <= 5.03 u hi, and the worst is H*(R*R^2) with 8.7 + 26.19 + 23.19 =
//    58.1 u^2 and |lo| <= 7.54 u hi; (R^2)^2 has 36.3 u^2 and |lo| <= 7.1 u hi.
// 2. q = RN(hi + lo) and t = hi + lo - q, exactly (Fast2Sum, |lo| < |hi|); for
//    R itself q = hi and t = lo. So t = v - q + E with |E| < 2^-100 v <
//    2^-47 ulp(v).
// 3. The fast path takes q where RN(q + K*t) == q (one FMA). Then |K t| is at
//    most half the spacing of the doubles on t's side of q, which is ulp(v)
//    when v lies on that side, so |v - q| <= ulp(v) / (2K) + |E|: q = RN(v),
//    and v lies at least B = 1/2 - 1/(2K) - 2^-47 ulp(v) from the midpoints
//    next to it. With eta < B the library's v' lies on v's side of them too
//    (and less than 1/4 ulp(v) beyond q if on its other side, where the
//    spacing may be ulp(v)/2), so it returns q.
//      narrow: d in [2^-L, 2^L) with a L <= 128: |ln v| <= 88.8, eta <= 0.0151;
//              K = 0x1.1112p+0 gives B > 1/32, 2.07 times eta.
//      wide:   a L <= 768 and L <= 768: |ln v| <= 532.4, eta <= 0.0354;
//              K = 0x1.5556p+0 gives B > 1/8, 3.5 times eta. The leading
//              parts then stay within 2^+-768, so no step overflows, and a low
//              part that underflows errs by at most 2^-1075, far below 2^-300 v.
//    Everything else is the library call: zero, negative, subnormal, huge,
//    infinite and NaN d, the other exponents, and v within the band of a
//    midpoint (about 1 input in 16 in the narrow range, 1 in 4 beyond it).
//
// With eta < 1/4 an exact power (d a power of two) is returned as it is, which
// the rule covers (t = 0). Like the rest of the kernel this assumes the default
// round-to-nearest mode. Built with QUELVIN_EXACT_POWERS=0, or on a CPU without
// AVX2 and FMA, every power is the library call. The exponents without a
// shortcut take the vectorised path of general_pow.hpp, with the same bits.
#pragma once

#include <cstdint>

namespace idw {

class RawWeightPowers {
public:
    explicit RawWeightPowers(double p) noexcept
        : e_((-p) * 0.5), e_minus_one_(e_ - 1.0), weight_form_(form_of(e_)), slope_form_(form_of(e_minus_one_)) {}

    // The exponent of the raw weight, and the one of its derivative's factor.
    double exponent() const noexcept { return e_; }
    double slope_exponent() const noexcept { return e_minus_one_; }

    // w[j] = pow(d2[j], e) for j < count; w may be d2.
    void weights(const double* d2, double* w, int32_t count) const noexcept;

    // w[j] = pow(d2[j], e) and g[j] = pow(d2[j], e - 1) for j < count; w may
    // be d2, g overlaps neither.
    void weights_and_slopes(const double* d2, double* w, double* g, int32_t count) const noexcept;

    // pow(d2, e) and pow(d2, e - 1) of a single value, with the same bits.
    double weight(double d2) const noexcept;
    double slope(double d2) const noexcept;

    // 2a for the exponents -a that have a shortcut (1, 2, 3, 4, 5, 6, 7, 8), else 0.
    static constexpr int form_of(double exponent) noexcept {
        constexpr int forms[] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (const int form : forms) {
            if (exponent == -0.5 * form) {
                return form;
            }
        }
        return 0;
    }

private:
    double e_;
    double e_minus_one_;
    int weight_form_;
    int slope_form_;
};

}  // namespace idw
