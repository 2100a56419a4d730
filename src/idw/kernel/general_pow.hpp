// pow(x, e) for any finite exponent, four lanes at a time on CPUs with AVX2
// and FMA, with the C library's bits. Plain C++, no Python.
//
// Why this is safe. glibc's pow returns the round-to-nearest of an internal
// approximation v' of the exact power v with |v' - v| <= eta ulp(v), where
// eta <= 0.011 + 1.5 * 2^-15 * |ln v| for normal results (exact_square.hpp gives
// the grounds; under both of its x86-64 variants). So wherever v lies farther
// than eta ulp(v) from every rounding midpoint the library returns RN(v). Here
// v = exp(e ln x) is evaluated in double-double to a relative error delta, and
// the nearest double is taken only where the approximation lies at least
// 2 eta + 2^53 delta ulp from a midpoint: twice the library's bound plus our
// own. Let u = 2^-53. The constants are in general_pow_tables.hpp, derived from
// exact arithmetic and checked by the tests.
//
// log, for x a positive normal double:
// L1 x = 2^k z with z in [0.707, 1.414) and the bucket i of z (256 of them) by
//    integer operations on the bits: exact.
// L2 r = z c[i] - 1 by one FMA, exact: c[i] has 9 significant bits, so z c[i]
//    is a multiple of 2^-61, and |r| < 2^-8 over every bucket (a double).
//    c = 1 in the two buckets around 1, so that x near 1 loses nothing.
// L3 log1p(r) = r - r^2/2 + r^3/3 + r^4 Q(r) to 2^-91 |r| (Q: the terms to
//    r^11). r^2 = s + s' exactly (FMA); r^3/3 in double-double to 2^-100 of
//    itself; r^4 Q(r) in doubles to 6.1 u of itself, |r^4 Q| <= 2^-26 |r|;
//    two Fast2Sums and four roundings of terms below 2^-25.9 |r| give
//    B + lo = log1p(r) within 2^-75.5 |r|.
// L4 ln x = k ln2 - ln c + log1p(r): k ln2 to 2^-95 |k| (ln2's high part has
//    42 bits, so k times it is exact), -ln c to 2^-107, one Fast2Sum, one
//    TwoSum, four roundings of the low parts. With |ln x| >= 0.346 |k| for
//    k != 0, and >= 2^-9 for k = 0 outside the c = 1 buckets (where the sum is
//    exactly B + lo): |Lh + Ll - ln x| <= 2^-74 |ln x|.
// Z  zh + zl = e (Lh + Ll) with one more rounding of 2^-24 u: within
//    2^-73.5 |z| of z = e ln x = ln v, and |zl| <= 2^-24 |zh|.
//
// exp, for |zh| <= 709 (only those lanes go on):
// E1 N = nearest integer to zh 64/ln2 (|N| <= 65470), j = N mod 64,
//    n = (N - j)/64 in [-1022, 1023]: exact integer operations.
// E2 a = zh - N (ln2/64)_hi exactly ((ln2/64)_hi has 36 bits; Sterbenz);
//    b = zl - N (ln2/64)_lo with one rounding; rh + rl = a + b (TwoSum). Then
//    rh + rl is z - N ln2/64 within 2^-81 + 2^-77 |z| (the rounding of b, up
//    to 2^-14.5 in size, and (ln2/64)_lo's own error), and |rh| <= 0.00546 <
//    2^-7.5.
// E3 exp(rh + rl) = 1 + rh + rh^2/2 + rh^3 P(rh) + rl (1 + rh) to 2^-76.4
//    (P: the terms to rh^8); rh^2 exactly; rh^3 P in doubles to 5.1 u of
//    itself (< 2^-25 in size); two Fast2Sums, four roundings of the low part:
//    B + lo within 2^-74.2 of exp(rh + rl), relative.
// E4 V = 2^(j/64) (B + lo) in double-double (the table's 2^(j/64) to 2^-106):
//    V = 2^-n v (1 + delta) with |delta| <= 2^-73.3 + 2^-73.4 |z|, so
//    2^53 delta <= 2^-20.3 + 2^-20.4 |z| ulp.
//
// The rounding test, on q = RN(V) and t = V - q (exact, Fast2Sum), before the
// scaling by 2^n (exact: the results stay normal for zh in [-708, 709]):
// R1 q not a power of two, so both neighbours lie ulp(q) away: accept when
//    |t| <= (A0 - A1 |zh|) ulp(q) with A0 = 0.4779 <= 1/2 - 2 * 0.011 - 2^-14
//    and A1 = 3 * 2^-15 + 2^-18, which exceeds twice the library's bound plus
//    2^53 delta (and the rounding of A0 - A1 |zh|). Then the library's v', at
//    most (|t| + 2^53 delta + eta) ulp(q) from q, is closer to q than the half
//    spacing: it returns q, and it would do so with twice its error.
// R2 q a power of two: the spacing below is ulp(q)/2 and v may lie in the
//    binade above (eta ulp(v) <= 2 eta ulp(q)/2); accept |t| <= ulp(q)/8, that
//    is a quarter of the smaller spacing, which leaves 1/4 of it for
//    2 eta <= 0.087 of it: 2.87 times the library's bound.
// Every other lane is the library call: zero, negative, subnormal, infinite
// and NaN x, |zh| beyond the range (huge, tiny and overflowing powers), and
// the powers near a midpoint (1 in 22 or so for |ln v| <= 10, 1 in 6 at
// |ln v| = 700). The exponent must lie between 2^-280 and 2^20 in size (else
// every lane is the library's), so that no step overflows or underflows. Like the rest of the kernel this assumes
// the default rounding mode. Built with QUELVIN_GENERAL_POWERS=0, or on a CPU
// without AVX2 and FMA, these functions decline and the caller calls pow.
#pragma once

#include <cstdint>

namespace idw {

// Whether the vectorised path runs on this CPU (asked once). The single place
// that decides its dispatch.
bool general_powers_available() noexcept;

// Whether exponent e is one the vectorised path takes.
bool general_power_exponent(double e) noexcept;

// w[j] = pow(d2[j], e) for j < count (w may be d2); false, touching nothing,
// where the path declines (no CPU support, or an exponent it does not take).
bool general_powers(const double* d2, double* w, int32_t count, double e) noexcept;

// w[j] = pow(d2[j], e) and g[j] = pow(d2[j], e1) from one logarithm (w may be
// d2, g overlaps neither); false, touching nothing, where the path declines.
bool general_power_pairs(const double* d2, double* w, double* g, int32_t count, double e, double e1) noexcept;

}  // namespace idw
