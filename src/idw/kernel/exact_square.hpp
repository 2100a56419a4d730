// The square of a double exactly as the C library's pow(d, 2.0) returns it,
// without the library call wherever its result is provably known.
//
// Why this is safe. glibc's pow (2.28 and later, every x86-64 variant: FMA,
// FMA4 and SSE2) is not correctly rounded: it returns the round-to-nearest of an
// internal approximation v' of the exact power v, with |v' - v| <= eta ulp(v),
// eta <= 0.011 + 1.5 * 2^-15 * |ln v| (exp stage 0.009 ulp, 0.011 without FMA;
// log stage relative error 1.3 * 2^-68, 1.5 * 2^-68 without FMA, scaled by
// |y ln x| = |ln v|; 0.54 ulp worst case in total). So pow(d, 2.0) is the
// correctly rounded product d*d whenever the exact square lies farther than
// eta ulp from the midpoint between the two doubles around it, and is one of
// those two doubles in any case. The exact square of the 53-bit significand is
// a 105- or 106-bit integer; the bits that rounding drops, read as a fraction of
// an ulp, say how far it lies from the midpoint (fraction 1/2).
//
//   |d| in [2^-64, 2^64):   |ln v| <= 88.8, eta <= 0.0151: the product stands
//                           when the fraction is more than 1/32 from 1/2 (twice
//                           the bound; 1 input in 16 is closer).
//   |d| in [2^-511, 2^511): |ln v| <= 708.4, eta <= 0.0435: more than 1/8 from
//                           1/2 (2.9 times the bound).
//   d == +-0:               pow(+-0, 2.0) is +0 (C Annex F).
//   anything else (subnormal or overflowing squares, infinities, NaN, and the
//   squares close to a midpoint): the library call.
//
// With eta < 1/4 a square next to a power of two cannot round across the
// binade edge either, so the rule holds there too. Like the rest of the kernel
// it assumes the default round-to-nearest mode.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace idw {

namespace exact_square_detail {

inline constexpr std::uint64_t kMantissaMask = (std::uint64_t{1} << 52) - 1;
inline constexpr std::uint64_t kImplicitBit = std::uint64_t{1} << 52;
inline constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kNarrowBand = std::uint64_t{1} << 59;  // 1/32 ulp
inline constexpr std::uint64_t kWideBand = std::uint64_t{1} << 61;    // 1/8 ulp
// Smallest significand whose square has 106 bits: ceil(sqrt(2^105)).
inline constexpr std::uint64_t kWideSquare = 6369051672525773;
static_assert(static_cast<unsigned __int128>(kWideSquare) * kWideSquare >= static_cast<unsigned __int128>(1) << 105);
static_assert(static_cast<unsigned __int128>(kWideSquare - 1) * (kWideSquare - 1) < static_cast<unsigned __int128>(1)
                                                                                        << 105);

// The squares the product answers at once: |d| in [2^-64, 2^64) and the
// fraction more than kNarrowBand from 1/2. Sign and exponent shifted to the top
// of `magnitude` make the range one unsigned comparison.
struct Classified {
    double product;
    bool immediate;
};

inline Classified classify(double d) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const std::uint64_t significand = (bits & kMantissaMask) | kImplicitBit;
    // The low 64 bits of the exact square hold every dropped bit: 53 of them
    // for a 106-bit square, 52 for a 105-bit one; move the first to bit 63.
    const std::uint64_t low = significand * significand;
    const std::uint64_t dropped = significand >= kWideSquare ? low << 11 : low << 12;
    const std::uint64_t magnitude = bits << 1;
    const bool in_range = magnitude - (std::uint64_t{1023 - 64} << 53) < (std::uint64_t{128} << 53);
    const bool clear = dropped - (kHalf - kNarrowBand) > 2 * kNarrowBand;
    // The empty asm keeps the rounded product as it is: no contraction of it
    // into a caller's addition, whatever the caller's flags.
    double product = d * d;
    asm("" : "+x"(product));
    return {product, in_range && clear};
}

// The library's own square. The exponent passes through an empty asm so that
// no compiler, whatever its flags, sees the constant and makes a product of it.
[[gnu::noinline]] inline double library_square(double d) noexcept {
    double two = 2.0;
    asm("" : "+x"(two));
    return ::pow(d, two);
}

enum class Case { product, near_midpoint, library };

// Everything classify() did not settle. For a square close to a midpoint,
// `other` receives the double on the other side of it from the product: the
// library returns one of the two.
inline Case settle(double d, double product, double& other) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const std::uint64_t exponent = (bits >> 52) & 0x7ff;
    if (exponent - (1023 - 511) >= 1022) {
        return Case::library;  // zero, subnormal, huge, infinite, NaN
    }
    const std::uint64_t significand = (bits & kMantissaMask) | kImplicitBit;
    const unsigned __int128 exact = static_cast<unsigned __int128>(significand) * significand;
    const unsigned shift = 52 + static_cast<unsigned>(exact >> 105);
    const auto truncated = static_cast<std::uint64_t>(exact >> shift);
    const std::uint64_t dropped = static_cast<std::uint64_t>(exact) << (64 - shift);
    const bool inner = exponent - (1023 - 64) < 128;
    const std::uint64_t band = inner ? kNarrowBand : kWideBand;
    if (dropped - (kHalf - band) > 2 * band) {
        return Case::product;
    }
    // The product was rounded up exactly when its last bit differs from the truncated square's.
    const std::uint64_t product_bits = std::bit_cast<std::uint64_t>(product);
    const bool rounded_up = ((truncated ^ product_bits) & 1) != 0;
    other = std::bit_cast<double>(rounded_up ? product_bits - 1 : product_bits + 1);
    return Case::near_midpoint;
}

[[gnu::noinline, gnu::cold]] inline double square_slow(double d, double product) noexcept {
    double other;
    switch (settle(d, product, other)) {
    case Case::product:
        return product;
    case Case::near_midpoint:
        break;
    case Case::library:
        if (d == 0.0) {
            return 0.0;
        }
        break;
    }
    return library_square(d);
}

[[gnu::noinline, gnu::cold]] inline double add_square_slow(double acc, double d, double product) noexcept {
    double other;
    switch (settle(d, product, other)) {
    case Case::product:
        return acc + product;
    case Case::near_midpoint: {
        // Either candidate gives the same sum: which one the library picks cannot matter.
        const double sum = acc + product;
        const double other_sum = acc + other;
        if (std::bit_cast<std::uint64_t>(sum) == std::bit_cast<std::uint64_t>(other_sum)) {
            return sum;
        }
        break;
    }
    case Case::library:
        if (d == 0.0) {
            return acc + 0.0;
        }
        break;
    }
    return acc + library_square(d);
}

}  // namespace exact_square_detail

// pow(d, 2.0) as the C library returns it, bit for bit.
inline double square_as_library_pow(double d) noexcept {
    const auto c = exact_square_detail::classify(d);
    if (c.immediate) [[likely]] {
        return c.product;
    }
    return exact_square_detail::square_slow(d, c.product);
}

// acc + pow(d, 2.0), bit for bit as with the library's pow.
inline double add_square_as_library_pow(double acc, double d) noexcept {
    const auto c = exact_square_detail::classify(d);
    if (c.immediate) [[likely]] {
        return acc + c.product;
    }
    return exact_square_detail::add_square_slow(acc, d, c.product);
}

}  // namespace idw
