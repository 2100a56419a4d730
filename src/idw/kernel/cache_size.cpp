#include "cache_size.hpp"

#include <unistd.h>

#include <cstdio>

namespace idw {

namespace {

std::size_t from_sysconf() noexcept {
#ifdef _SC_LEVEL2_CACHE_SIZE
    const long bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
#else
    return 0;
#endif
}

// "512K" and the like.
std::size_t from_sysfs() noexcept {
    std::FILE* file = std::fopen("/sys/devices/system/cpu/cpu0/cache/index2/size", "r");
    if (file == nullptr) {
        return 0;
    }
    unsigned long value = 0;
    char unit = 0;
    const int read = std::fscanf(file, "%lu%c", &value, &unit);
    std::fclose(file);
    if (read < 1) {
        return 0;
    }
    if (read == 2 && (unit == 'K' || unit == 'k')) {
        value *= 1024;
    } else if (read == 2 && (unit == 'M' || unit == 'm')) {
        value *= 1024 * 1024;
    }
    return value;
}

std::size_t ask() noexcept {
    if (const std::size_t bytes = from_sysconf(); bytes != 0) {
        return bytes;
    }
    if (const std::size_t bytes = from_sysfs(); bytes != 0) {
        return bytes;
    }
    return kFallbackSecondLevelCacheBytes;
}

}  // namespace

std::size_t second_level_cache_bytes() noexcept {
    static const std::size_t bytes = ask();
    return bytes;
}

}  // namespace idw
