// The size of a core's second-level cache, asked of the machine once, for
// sizing the blocks of training points a row pass keeps close at hand.
#pragma once

#include <cstddef>

namespace idw {

// Where neither sysconf nor sysfs tells: 256 KiB, no more than the second-level
// cache of any x86-64 core of the last decade, so that blocks stay in it.
constexpr std::size_t kFallbackSecondLevelCacheBytes = 256 * 1024;

// The second-level data cache of a core in bytes: sysconf's answer, else the
// first CPU's in sysfs, else the fallback above.
std::size_t second_level_cache_bytes() noexcept;

}  // namespace idw
