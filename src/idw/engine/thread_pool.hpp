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

class PoolJob {
public:
    virtual ~PoolJob() = default;
    // Runs on a helper thread; must not throw.
    virtual void help() noexcept = 0;
};

// Queues `helpers` runs of job->help() on the pool, starting threads as needed.
// Returns how many were queued: fewer when threads cannot be started (the
// caller then does more of the work itself). Never throws.
std::size_t submit_to_pool(const std::shared_ptr<PoolJob>& job, std::size_t helpers) noexcept;

}  // namespace idw::engine
