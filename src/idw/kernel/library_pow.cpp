/*
 * Parses the version string of the running glibc into major and minor numbers and caches the
 * verdict for later callers.
 */
#include "library_pow.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace idw {

namespace {

bool ask() noexcept {
#if defined(__GLIBC__)
    const char* version = gnu_get_libc_version();
    char* end = nullptr;
    const long major = std::strtol(version, &end, 10);
    // No leading digits or no dot after them counts as failing the bound.
    if (end == version || *end != '.') {
        return false;
    }
    const long minor = std::strtol(end + 1, nullptr, 10);
    // Compared as integers, so 2.9 fails (9 < 28) and 3.0 passes.
    return major > 2 || (major == 2 && minor >= 28);
#else
    return false;
#endif
}

}  // namespace

bool library_pow_bound_holds() noexcept {
    // Initialised on the first call, thread-safely by the language's rules for local statics.
    static const bool holds = ask();
    return holds;
}

}  // namespace idw
