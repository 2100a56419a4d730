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
// L3 log1p(r) = r - r^2/2 + r^3 P(r) to 2^-75.3 |r| (P: the terms 1/3 to
//    r^6/9). r^2 = s + s' exactly (FMA), r - s/2 = B + b' by a Fast2Sum
//    (s/2 exact, inside the FMAs). P = 1/3 + r Q with Q in pairs of terms,
//    Q's roundings (2.1 u of Q) reaching P through r only: P to 1.51 u, and
//    r^3 P in doubles to 3.51 u of itself (s, s r, P), |r^3 P| <= 2^-17.58
//    |r|. lo = (s r) P + (b' - s'/2) in one FMA, the sum in brackets first (a
//    rounding of 2^-106 |r|): lo within (2^-68.77 + 2^-70.58) |r| of its value,
//    so B + lo = log1p(r) within 2^-68.4 |r|, with |lo| <= 2^-17.58 |r|.
// L4 ln x = k ln2 - ln c + log1p(r): k ln2 to 2^-97 |k| (ln2's high part has
//    42 bits, so k times it is exact), -ln c to 2^-107, two Fast2Sums: k ln2hi
//    with -ln c hi, then with B, which is never larger (|k ln2hi - ln c| >=
//    0.346 for k != 0, |ln c| >= 1.97 |r| in every bucket with c != 1, and 0
//    in the c = 1 buckets with k = 0). Four roundings of the low parts: k
//    ln2lo - ln c lo in one FMA, the two Fast2Sums' low parts (each of these
//    below 2^-52 of the sum) and lo last (below 2^-25.5, rounding 2^-78.5).
//    With |ln x| >= 0.346 |k| for k != 0, and >= 2^-9 for k = 0 outside the c
//    = 1 buckets (where the sum is exactly B + lo): |Lh + Ll - ln x| <=
//    2^-67.1 |ln x|. A last Fast2Sum renormalises, |Ll| <= 2^-53 |Lh|: lo alone
//    may be 2^-16.5 of the sum, and a low part that large would widen E2's b.
// Z  zh + zl = e (Lh + Ll) with one more rounding of 2^-105 |z|: within
//    2^-67.1 |z| of z = e ln x = ln v, and |zl| <= 2^-51.99 |zh|.
//
// exp, for |zh| <= 709 (the other lanes compute on, unsettled; with |zh| <=
// 2^30 no step overflows or underflows, and the scaling is integer):
// E1 N = nearest integer to zh 64/ln2 (|N| <= 65470, exact: one FMA with a
//    shifter), j = N mod 64 and n 2^52 = (N - j) 2^46 from its low bits, n in
//    [-1022, 1022]: exact integer operations.
// E2 a = zh - N (ln2/64)_hi exactly in one FMA ((ln2/64)_hi is the nearest
//    double: for |zh| >= 2^-8 both terms are multiples of 2^-60 and |a| <
//    2^-7; below, N = 0); b = zl - N (ln2/64)_lo with one rounding, |b| <=
//    2^-42.3. Then a + b is z - N ln2/64 within 2^-104.7 |z| + 2^-114.9 (the
//    rounding of b, and (ln2/64)_lo's own error), and |a| <= 0.0054153.
// E3 exp(a + b) = (1 + a + a^2 P(a)) (1 + b) to 2^-75.5 + 2^-77 (P: the terms
//    1/2 to a^5/7!; b^2/2 and b times the error of X below); 1 + a = B + b'
//    (Fast2Sum); a^2 P = s/2 + (s a) Q, s = RN(a^2) (2^-69.06): s/2 added to b'
//    in one FMA (2^-69.06), then (s a) Q (in doubles to 4.1 u of itself, <
//    2^-25.17 in size, Q in pairs of terms as in L3) in another (2^-69.05);
//    b times X = e2.hi + s (1/2 + a/6) (exp(a) to 2^-34.69, known before Q)
//    in one more (2^-69.05): B + lo within 2^-67.04 of exp(a + b), relative,
//    with |lo| <= 2^-16.05.
// E4 V = 2^(j/64) (B + lo) in double-double (the table's 2^(j/64) to 2^-106;
//    the parts known before lo summed first, 2^-105, then lo in one FMA,
//    2^-69.05 of V, and the product of the table's low part with lo left out,
//    2^-69.05): 2^-68.05. All told V = 2^-n v (1 + delta) with |delta| <=
//    2^-66.45 + 2^-67.1 |z|, so 2^53 delta <= 2^-13.45 + 2^-14.1 |z| ulp(q)
//    (V < 2^53 ulp(q)).
//
// The rounding test, on q = RN(V) and t = V - q (exact, Fast2Sum), before the
// scaling by 2^n (exact: the results stay normal for zh in [-708, 709]). V
// lies in (0.994, 1.99), so q's spacing is 2^-52 above 1 and 2^-53 below:
// R1 q != 1: both neighbours lie ulp(q) away: accept when |t| <= G ulp(q),
//    G = A0 - A1 |zh|, with A0 = 0.4779 <= 1/2 - 2 * 0.011 - 2^-13.45 and
//    A1 = 5 * 2^-15 >= 2 * 1.5 * 2^-15 (1 + 2^-50) + 2^-14.1 (|ln v| <= |zh|
//    (1 + 2^-50)), so that G covers twice the library's bound plus 2^53 delta
//    (and the rounding of G). Then the library's v', at most (|t| + 2^53
//    delta + eta) ulp(q) from q, is closer to q than the half spacing: it
//    returns q, and it would do so with twice its error.
// R2 q = 1: accept |t| <= G 2^-53, G in units of the spacing below, as R1
//    does below 1 (and the same bound in the units of the spacing above
//    leaves more room than R1 needs there). G >= 0.369 at |zh| = 709.
// Every other lane is the library call: zero, negative, subnormal, infinite
// and NaN x, |zh| beyond the range (huge, tiny and overflowing powers), and
// the powers near a midpoint (1 in 21 or so for |ln v| <= 10, 1 in 3.9 at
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
