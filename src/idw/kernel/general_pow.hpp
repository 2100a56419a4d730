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
// own. delta need only be small beside eta, so only the leading terms of each
// polynomial are carried exactly and the rest is plain doubles. Let u = 2^-53.
// The constants are in general_pow_tables.hpp, derived from exact arithmetic
// and checked by the tests.
//
// log, for x a positive normal double:
// L1 x = 2^k z with z in [0.707, 1.414) and the bucket i of z (256 of them) by
//    integer operations on the bits: exact.
// L2 r = z c[i] - 1 by one FMA, exact: c[i] has 9 significant bits, so z c[i]
//    is a multiple of 2^-61, and |r| < 2^-8 over every bucket (a double).
//    c = 1 in the two buckets around 1, so that x near 1 loses nothing.
// L3 log1p(r) = r - r^2/2 + r^3 P(r) to 2^-83.4 |r| (P: the terms 1/3 to
//    -r^7/10). r^2 = s + s' exactly (FMA), s/2 exact, r - s/2 = B + b' by a
//    Fast2Sum. r^3 P in doubles to 4.1 u of itself (s, s r, Horner), and
//    |r^3 P| <= 2^-17.58 |r|; one FMA adds b', one subtracts s'/2: lo within
//    2^-68.54 + 2 * 2^-70.56 of its value, so B + lo = log1p(r) within
//    2^-67.9 |r|, with |lo| <= 2^-17.5 |r|.
// L4 ln x = k ln2 - ln c + log1p(r): k ln2 to 2^-95 |k| (ln2's high part has
//    42 bits, so k times it is exact), -ln c to 2^-107, one Fast2Sum, one
//    TwoSum, four roundings of the low parts, the three small ones first (each
//    below 2^-52 in size) and lo last (below 2^-25.5, rounding 2^-78.5). With
//    |ln x| >= 0.346 |k| for k != 0, and >= 2^-9 for k = 0 outside the c = 1
//    buckets (where the sum is exactly B + lo): |Lh + Ll - ln x| <= 2^-66.5
//    |ln x|. A last Fast2Sum renormalises, |Ll| <= 2^-53 |Lh|: lo alone may
//    be 2^-16.5 of the sum, and a low part that large would widen E2's |rh|.
// Z  zh + zl = e (Lh + Ll) with one more rounding of 2^-105 |z|: within
//    2^-66.49 |z| of z = e ln x = ln v, and |zl| <= 2^-51.9 |zh|.
//
// exp, for |zh| <= 709 (only those lanes go on):
// E1 N = nearest integer to zh 64/ln2 (|N| <= 65470), j = N mod 64,
//    n = (N - j)/64 in [-1022, 1023]: exact integer operations.
// E2 a = zh - N (ln2/64)_hi exactly ((ln2/64)_hi has 36 bits; Sterbenz);
//    b = zl - N (ln2/64)_lo with one rounding; rh + rl = a + b (TwoSum). Then
//    rh + rl is z - N ln2/64 within 2^-90.5 |z| + 2^-98 (the rounding of b,
//    up to 2^-38.5 |z| + 2^-46.1 in size, and (ln2/64)_lo's own error), and
//    |rh| <= 0.00546 < 2^-7.5.
// E3 exp(rh + rl) = 1 + rh + rh^2 P(rh) + rl (1 + rh) to 2^-86 (P: the terms
//    1/2 to rh^6/8!); 1 + rh = B + b' (Fast2Sum); rh^2 P in doubles to 2.03 u
//    of itself (< 2^-15.99 in size), added to b' in one FMA, then the rl term:
//    B + lo within 2^-66.93 of exp(rh + rl), relative, with |lo| <= 2^-15.97.
// E4 V = 2^(j/64) (B + lo) in double-double (the table's 2^(j/64) to 2^-106;
//    two roundings of 2^-68.96 of V, and the product of the table's low part
//    with lo left out, 2^-68.98): 2^-67.39. All told V = 2^-n v (1 + delta)
//    with |delta| <= 2^-66.1 + 2^-66.45 |z|, so 2^53 delta <= 2^-13.1 +
//    2^-13.45 |z| ulp(q) (V < 2^53 ulp(q)).
//
// The rounding test, on q = RN(V) and t = V - q (exact, Fast2Sum), before the
// scaling by 2^n (exact: the results stay normal for zh in [-708, 709]):
// R1 q not a power of two, so both neighbours lie ulp(q) away: accept when
//    |t| <= G ulp(q), G = A0 - A1 |zh|, with A0 = 0.4778 <= 1/2 - 2 * 0.011
//    - 2^-13 and A1 = 6 * 2^-15 >= 2 * 1.5 * 2^-15 (1 + 2^-50) + 2^-13.45
//    (|ln v| <= |zh| (1 + 2^-50)), so that G covers twice the library's bound
//    plus 2^53 delta (and the rounding of G). Then the library's v', at most
//    (|t| + 2^53 delta + eta) ulp(q) from q, is closer to q than the half
//    spacing: it returns q, and it would do so with twice its error.
// R2 q a power of two: the spacing below is ulp(q)/2, so the midpoint below
//    lies ulp(q)/4 away; accept |t| <= (G - 1/4) ulp(q), which leaves the same
//    room as R1 below q (and more above). G - 1/4 >= 0.098 at |zh| = 709.
// Every other lane is the library call: zero, negative, subnormal, infinite
// and NaN x, |zh| beyond the range (huge, tiny and overflowing powers), and
// the powers near a midpoint (1 in 21 or so for |ln v| <= 10, 1 in 3.3 at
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
