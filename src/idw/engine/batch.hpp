// A batch: every row pass of one call, split into blocks of rows over the
// calling thread and the pool's helpers. Plain C++: the caller supplies the
// interrupt check, which the calling thread runs between its blocks, every few
// milliseconds; the helpers stop at the end of their block when it fires.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/row_pass.hpp"

namespace idw::engine {

struct BatchShape {
    std::ptrdiff_t n = 0;
    int32_t nx = 0;
    int32_t nt = 0;
    std::ptrdiff_t ny = 0;
    bool scaled = false;  // the pass computes rows in scaled form where needed
};

enum class BatchStatus { done, interrupted, out_of_memory };

// Returns true when the call must stop (an exception is then pending).
using InterruptCheck = bool (*)(void* context);

struct InterruptPoll {
    InterruptCheck check = nullptr;
    void* context = nullptr;
};

// Runs row passes for the n points of x (n rows of nx values) with up to
// `threads` threads in all (no more than the processor has cores, nor than
// there are blocks). The results are the same for every thread count. A helper
// that cannot get its scratch leaves its rows to the others; out_of_memory only
// when the calling thread cannot get its own once the helpers are done either.
// A call whose check forked (a signal handler) finishes in the child on the
// calling thread alone. The result arrays are those of `out` (its n is taken
// from the shape).
BatchStatus run_batch(const RowPass& pass, const BatchShape& shape, const double* x, const BatchResults& out,
                      std::ptrdiff_t threads, InterruptPoll poll) noexcept;

#ifdef QUELVIN_ENGINE_TEST_HOOKS
// Test builds only: the next `count` scratch allocations of helper threads
// (helpers_only) or of any thread fail as if memory were exhausted.
void fail_next_scratch_allocations(int count, bool helpers_only) noexcept;
#endif

}  // namespace idw::engine
