// The floating-point mode a call's helper threads compute in: the caller's
// (rounding, and flushing of subnormals that a library loaded with fast-math may
// have switched on), so that every row gets the same bits whichever thread
// computes it.
#pragma once

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace idw::engine {

class CallerMode {
public:
#if defined(__x86_64__)
    CallerMode() noexcept : control_(_mm_getcsr() & ~kStatusFlags) {}
    class Scope {
    public:
        explicit Scope(const CallerMode& mode) noexcept : own_(_mm_getcsr()) { _mm_setcsr(mode.control_); }
        ~Scope() { _mm_setcsr(own_); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        unsigned own_;
    };

private:
    static constexpr unsigned kStatusFlags = 0x3f;
    unsigned control_;
#else
    class Scope {
    public:
        explicit Scope(const CallerMode&) noexcept {}
    };
#endif
};

}  // namespace idw::engine
