/*
 * Caches one CPU query on x86-64; elsewhere the answer is false.
 */
#include "cpu_features.hpp"

namespace idw {

bool cpu_has_avx2_and_fma() noexcept {
#if defined(__x86_64__)
    // Initialised by the first call, thread-safely.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

}  // namespace idw
