// The engine's helper threads: one process-wide pool of native threads that
// never touch the interpreter. A call hands it a job and the number of helpers
// it wants; each helper runs the job's help() once. The calling thread works
// on the job as well, so a call never waits for a helper to start.
//
// Why a pool of our own rather than OpenMP: the caller decides the thread count
// per call (the estimator's n_jobs), several Python threads may run calls at
// once, and a process that forks after a parallel call (Dask's and
// multiprocessing's workers) must be able to compute in the child. GNU OpenMP's
// pool hangs in such a child; this pool is forgotten in the child at fork and
// made anew on its first parallel call there.
//
// Address space: helpers run on small stacks of their own size, never call
// malloc or free (so the C library gives them no arena of their own), and end
// after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace idw::engine {

// The most threads a call computes on, its own among them, and the most
// helpers the pool starts; beyond it, callers do the work of the helpers they
// asked for.
constexpr std::size_t kMaximumThreads = 256;

// A helper's scratch memory, mapped from the system and kept from one job to
// the next (so that a loop of calls does not fault in fresh pages each time),
// up to a size; a larger one is handed back after its job (lazily where the
// process has no address-space limit: see trim()), and all of it when the
// helper ends.
class HelperMemory {
public:
    HelperMemory() = default;
    HelperMemory(const HelperMemory&) = delete;
    HelperMemory& operator=(const HelperMemory&) = delete;
    ~HelperMemory() { give_back(); }

    // At least `doubles` doubles, or null when they cannot be mapped.
    double* scratch(std::size_t doubles) noexcept;
    // After a job: gives back a mapping larger than what is kept.
    void trim() noexcept;
    void give_back() noexcept;

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// A job stays with its caller, which must not destroy it before
// wait_released() has returned true: until then a helper may still hold it.
class PoolJob {
public:
    PoolJob() = default;
    PoolJob(const PoolJob&) = delete;
    PoolJob& operator=(const PoolJob&) = delete;
    virtual ~PoolJob() = default;

    // Runs on a helper thread, with its memory. Must not throw, and must not
    // allocate from the C library's heap (new, malloc) or free to it.
    virtual void help(HelperMemory& memory) noexcept = 0;

    // True once no helper holds the job (none queued, none running help()),
    // false when `timeout` passed first. The pool counts a helper as idle
    // before it lets go of the job, so a caller that waited here finds its
    // helpers available for its next call and the pool does not grow.
    bool wait_released(std::chrono::milliseconds timeout) noexcept;

private:
    friend class ThreadPool;
    void hold() noexcept;
    void release() noexcept;

    std::mutex holders_mutex_;
    std::condition_variable released_;
    std::size_t holders_ = 0;
};

// Queues `helpers` runs of job->help() on the pool, starting threads as needed.
// Returns how many were queued: fewer when threads cannot be started (the
// caller then does more of the work itself). Never throws.
std::size_t submit_to_pool(PoolJob& job, std::size_t helpers) noexcept;

// Takes back the runs of job->help() that no helper has started yet, so that
// they neither wait in the queue nor make the pool start threads for them.
void withdraw_from_pool(PoolJob& job) noexcept;

// Changes in the child of every fork. A call that sees it change while it ran
// (a signal handler that forked) is in a child where its helpers do not exist.
std::uint64_t fork_generation() noexcept;

}  // namespace idw::engine
