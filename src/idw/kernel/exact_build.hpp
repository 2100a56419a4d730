// The build's choice of exact shortcuts, on unless the build turns them off:
// QUELVIN_EXACT_SQUARE (squares of differences and of sums without the library
// call where their bits are known, exact_square.hpp) and QUELVIN_EXACT_POWERS
// (the common powers of squared distances, raw_weight_powers.hpp) and
// QUELVIN_GENERAL_POWERS (every other finite exponent, vectorised,
// general_pow.hpp). Either way every result has the library's bits. Their
// proofs rest on glibc's pow: the build turns them off for any other C library
// or machine (CMakeLists.txt), and at run time they are taken only where the
// loaded library is glibc 2.28 or newer (library_pow.hpp); elsewhere every
// square and power is a pow call.
#pragma once

#include <cmath>

#ifndef QUELVIN_EXACT_SQUARE
#define QUELVIN_EXACT_SQUARE 1
#endif
#ifndef QUELVIN_EXACT_POWERS
#define QUELVIN_EXACT_POWERS 1
#endif
#ifndef QUELVIN_GENERAL_POWERS
#define QUELVIN_GENERAL_POWERS 1
#endif

#include "cpu_features.hpp"
#include "library_pow.hpp"

#if QUELVIN_EXACT_SQUARE
#include "exact_square.hpp"
#endif

namespace idw {

// Where the shortcuts' proofs hold: the loaded C library's pow (and, for the
// vector paths, a CPU with AVX2 and FMA).
inline bool exact_shortcuts_hold() noexcept {
    return library_pow_bound_holds();
}
inline bool exact_vector_shortcuts_hold() noexcept {
    return cpu_has_avx2_and_fma() && library_pow_bound_holds();
}

// pow(s, 2.0) with the library's bits, as the kernel squares a sum: mostly
// without the call where the exact square is built in.
inline double square_as_pow(double s) noexcept {
#if QUELVIN_EXACT_SQUARE
    if (exact_shortcuts_hold()) {
        return square_as_library_pow(s);
    }
#endif
    return ::pow(s, 2.0);
}

}  // namespace idw
