// The sizes of a core's second-level cache and of the last-level cache its
// threads share, asked of the machine once: for sizing the blocks of training
// points a row pass keeps close at hand, and for telling whether the values
// its rows keep between passes can stay in a cache.
#pragma once

#include <cstddef>

namespace idw {

// Where neither sysconf nor sysfs tells: 256 KiB, no more than the second-level
// cache of any x86-64 core of the last decade, so that blocks stay in it.
constexpr std::size_t kFallbackSecondLevelCacheBytes = 256 * 1024;

// The second-level data cache of a core in bytes: sysconf's answer, else the
// first CPU's in sysfs, else the fallback above.
std::size_t second_level_cache_bytes() noexcept;

// Both are asked on first use, with the C library's file functions, whose
// buffers come from the heap: ask on the calling thread, never on a helper,
// which would then get a heap arena of its own.
//
// The last-level cache as sysfs describes the first CPU's (a third-level
// cache and the CPUs that share it), else sysconf's size shared by every
// online CPU, else eight second-level caches for one CPU. sysfs comes first:
// under some hypervisors sysconf reports a size that no CPU has.
struct SharedCache {
    std::size_t bytes;
    long cpus;  // at least 1
};
SharedCache last_level_cache() noexcept;

// Bytes of `cache` that each of `threads` threads may count on, when they run
// side by side on CPUs that share it as far as they can.
std::size_t cache_share(const SharedCache& cache, std::ptrdiff_t threads) noexcept;

}  // namespace idw
