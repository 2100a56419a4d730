// The size of a thread's blocks of rows, kept by the processor time its blocks
// take: a plan's estimate of a row's cost cannot know which rows turn out
// dear (rows in scaled or extended form, points whose search visits much of a
// tree). The batch rows and the local rows pace their blocks with it. Which
// rows go together changes no result.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace idw::engine {

// The processor time of the calling thread: what its blocks cost, whatever
// else the machine runs meanwhile.
inline std::chrono::nanoseconds thread_time() noexcept {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What a block should take, and the most: a thread whose block took longer
// than kLongestBlock makes its next ones shorter in proportion, to half that;
// one whose block took less than half of kBlockTime makes them longer (up to
// the planned size). In between it keeps its size, so that groups of rows a
// plan chose stay whole (a group costs less than its rows one by one), and an
// interrupt still comes well within 20 ms.
constexpr auto kBlockTime = std::chrono::microseconds(1000);
constexpr auto kLongestBlock = std::chrono::microseconds(12000);

class Pace {
public:
    // planned: the plan's rows a block, and the most; first: the first
    // block's (at most planned); floor: the fewest; sizes it changes to are
    // whole multiples of `group` where they are `group` rows or more.
    Pace(std::ptrdiff_t planned, std::ptrdiff_t first, std::ptrdiff_t floor, std::ptrdiff_t group) noexcept
        : floor_(floor), group_(group), rows_(first < planned ? whole(first) : planned), planned_(planned) {}

    std::ptrdiff_t rows() const noexcept { return rows_; }

    void took(std::chrono::nanoseconds time) noexcept {
        if (time > kLongestBlock && rows_ > floor_) {
            const auto share = static_cast<double>(kLongestBlock.count() / 2) /
                               static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(time).count());
            rows_ = whole(static_cast<std::ptrdiff_t>(static_cast<double>(rows_) * share));
        } else if (time < kBlockTime / 2 && rows_ < planned_) {
            rows_ = std::min(planned_, whole(2 * rows_));
        }
    }

private:
    std::ptrdiff_t whole(std::ptrdiff_t rows) const noexcept {
        rows = std::max(rows, floor_);
        return rows < group_ ? rows : rows / group_ * group_;
    }

    std::ptrdiff_t floor_;
    std::ptrdiff_t group_;
    std::ptrdiff_t rows_;
    std::ptrdiff_t planned_;
};

}  // namespace idw::engine
