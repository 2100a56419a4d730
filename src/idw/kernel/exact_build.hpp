// The build's choice of exact shortcuts, on unless the build turns them off:
// QUELVIN_EXACT_SQUARE (squares of differences and of sums without the library
// call where their bits are known, exact_square.hpp) and QUELVIN_EXACT_POWERS
// (the common powers of squared distances, raw_weight_powers.hpp) and
// QUELVIN_GENERAL_POWERS (every other finite exponent, vectorised, general_pow.hpp).
// Either way every result has the library's bits.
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

#if QUELVIN_EXACT_SQUARE
#include "exact_square.hpp"
#endif

namespace idw {

// pow(s, 2.0) with the library's pow, as the kernel squares a sum; the exact
// square gives the same bits mostly without the call.
inline double library_square(double s) noexcept {
#if QUELVIN_EXACT_SQUARE
    return square_as_library_pow(s);
#else
    return ::pow(s, 2.0);
#endif
}

}  // namespace idw
