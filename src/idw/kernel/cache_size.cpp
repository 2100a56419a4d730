/*
 * Finds cache sizes by trying sources in turn, each of which answers 0 for "unknown" so that the
 * next one is tried. The two public queries keep their first answer in a function-local static, so
 * later calls read no files. The last-level query may fall back on the second-level one, never the
 * reverse, so their initialisations cannot wait on each other.
 */
#include "cache_size.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace idw {

namespace {

std::size_t from_sysconf() noexcept {
#ifdef _SC_LEVEL2_CACHE_SIZE
    const long bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    // sysconf gives -1 or 0 for a size it does not know; the test must come before the cast, which
    // would turn -1 into a huge size.
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
#else
    return 0;
#endif
}

// "512K" and the like, from a cache's size file.
std::size_t size_file(const char* path) noexcept {
    std::FILE* file = std::fopen(path, "r");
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
    // A number without a K or M suffix counts as bytes; "512K" gives 512 * 1024 = 524288.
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
    if (const std::size_t bytes = size_file("/sys/devices/system/cpu/cpu0/cache/index2/size"); bytes != 0) {
        return bytes;
    }
    return kFallbackSecondLevelCacheBytes;
}

// The CPUs of a list such as "0-7,16-23"; 0 if it does not read as one.
long cpus_in_list(const char* path) noexcept {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    long count = 0;
    long first = 0;
    long last = 0;
    for (;;) {
        if (std::fscanf(file, "%ld", &first) != 1) {
            // A malformed list drops what was counted so far, so a partial count is never
            // returned.
            count = 0;
            break;
        }
        last = first;
        int separator = std::fgetc(file);
        if (separator == '-') {
            if (std::fscanf(file, "%ld", &last) != 1 || last < first) {
                count = 0;
                break;
            }
            separator = std::fgetc(file);
        }
        // Both ends are included: "0-7,16-23" adds 8 and 8 for 16, and a lone "3" adds 1 because
        // last equals first.
        count += last - first + 1;
        if (separator != ',') {
            break;
        }
    }
    std::fclose(file);
    return count;
}

// The third-level cache among the first CPU's, as sysfs lists them.
SharedCache from_sysfs_third_level() noexcept {
    for (int index = 0; index < 8; ++index) {
        char path[96];
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
        std::FILE* file = std::fopen(path, "r");
        if (file == nullptr) {
            break;
        }
        int level = 0;
        const int read = std::fscanf(file, "%d", &level);
        std::fclose(file);
        if (read != 1 || level != 3) {
            continue;
        }
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
        const std::size_t bytes = size_file(path);
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/shared_cpu_list", index);
        const long cpus = cpus_in_list(path);
        // An entry lacking either its size or its CPU list is passed over, so a nonzero size
        // always comes with at least one CPU.
        if (bytes != 0 && cpus > 0) {
            return {bytes, cpus};
        }
    }
    return {0, 0};
}

SharedCache ask_last_level() noexcept {
    if (const SharedCache cache = from_sysfs_third_level(); cache.bytes != 0) {
        return cache;
    }
#ifdef _SC_LEVEL3_CACHE_SIZE
    const long bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (bytes > 0) {
        return {static_cast<std::size_t>(bytes), cpus > 0 ? cpus : 1};
    }
#endif
    return {8 * second_level_cache_bytes(), 1};
}

}  // namespace

SharedCache last_level_cache() noexcept {
    static const SharedCache cache = ask_last_level();
    return cache;
}

std::size_t cache_share(const SharedCache& cache, std::ptrdiff_t threads) noexcept {
    // The clamp needs cpus to be at least 1, which also keeps the divisor from being zero. With 32
    // MiB shared by 16 CPUs, 4 threads get 8 MiB each, and 64 threads still get 2 MiB.
    const auto sharing = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(threads, 1, cache.cpus));
    return cache.bytes / sharing;
}

std::size_t second_level_cache_bytes() noexcept {
    static const std::size_t bytes = ask();
    return bytes;
}

}  // namespace idw
