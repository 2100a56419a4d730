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
#pragma once

#include <cstddef>
#include <memory>

namespace idw::engine {

// The most threads a call computes on, its own among them, and the most
// helpers the pool starts; beyond it, callers do the work of the helpers they
// asked for.
constexpr std::size_t kMaximumThreads = 256;

class PoolJob {
public:
    virtual ~PoolJob() = default;
    // Runs on a helper thread; false when the job had no use for the helper.
    // Must not throw.
    virtual bool help() noexcept = 0;
    // After a help() that returned true, once the helper counts as idle again:
    // a caller that waits for its helpers to leave then finds them available
    // for its next call, so the pool does not grow from one call to the next.
    virtual void leave() noexcept = 0;
};

// Queues `helpers` runs of job->help() on the pool, starting threads as needed.
// Returns how many were queued: fewer when threads cannot be started (the
// caller then does more of the work itself). Never throws.
std::size_t submit_to_pool(const std::shared_ptr<PoolJob>& job, std::size_t helpers) noexcept;

// Takes back the runs of job->help() that no helper has started yet, so that
// they neither wait in the queue nor make the pool start threads for them.
void withdraw_from_pool(const PoolJob* job) noexcept;

}  // namespace idw::engine
