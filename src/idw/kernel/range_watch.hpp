// Watching a row's values for leaving the normal range of doubles, for the
// rows that are then computed in scaled form (scaled_row.hpp).
//
// Only computed values count: a raw weight, slope or sum that is not normal
// (tested on the value), and a product, quotient or accumulated term that
// overflows or is rounded in the subnormal range, which the status flags
// tell. The flag of a subnormal operand is not asked: a subnormal input whose
// computed values stay normal keeps the row's ordered sums.
//
// What keeps the floating-point work between clear_range_flags() and
// range_flags_raised(): the compiler does not know that the arithmetic reads
// and writes the status flags, and may move it across them within one
// function. So the watched work is always a call the compiler cannot see into
// at that point: the out-of-line parts of a row (row_first_part and
// row_second_part are [[gnu::noinline]]), the lanes' passes through their function
// pointers, and the rows of weights through an out-of-line normalise(). Their
// results are stored to memory the caller reads after the test, so the calls
// can be neither dropped nor moved.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace idw {

#if defined(__x86_64__)
// MXCSR's overflow and underflow flags.
constexpr unsigned kOverflowFlag = _MM_EXCEPT_OVERFLOW;
constexpr unsigned kUnderflowFlag = _MM_EXCEPT_UNDERFLOW;
constexpr unsigned kRangeFlags = kOverflowFlag | kUnderflowFlag;

inline void clear_range_flags() noexcept {
    _mm_setcsr(_mm_getcsr() & ~kRangeFlags);
}
inline bool range_flags_raised() noexcept {
    return (_mm_getcsr() & kRangeFlags) != 0;
}
#else
inline void clear_range_flags() noexcept {
    std::feclearexcept(FE_OVERFLOW | FE_UNDERFLOW);
}
inline bool range_flags_raised() noexcept {
    return std::fetestexcept(FE_OVERFLOW | FE_UNDERFLOW) != 0;
}
#endif

// Whether the range flags were raised by the work between any begin() and the
// end() after it; does nothing when off.
class RangeWatch {
public:
    explicit RangeWatch(bool on) noexcept : on_(on) {}
    void begin() noexcept {
        if (on_) {
            clear_range_flags();
        }
    }
    void end() noexcept {
        if (on_) {
            raised_ = raised_ || range_flags_raised();
        }
    }
    bool raised() const noexcept { return raised_; }

private:
    bool on_;
    bool raised_ = false;
};

inline bool all_normal(const double* v, std::ptrdiff_t count) noexcept {
    bool normal = true;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        normal = normal && std::isnormal(v[j]);
    }
    return normal;
}

inline bool all_finite(const double* v, std::ptrdiff_t count) noexcept {
    bool finite = true;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        finite = finite && std::isfinite(v[j]);
    }
    return finite;
}

inline bool coincides(const double* a, const double* b, int32_t count) noexcept {
    for (int32_t k = 0; k < count; ++k) {
        if (!(a[k] == b[k])) {
            return false;
        }
    }
    return true;
}

}  // namespace idw
