#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "thread_pool.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace idw::engine {

namespace {

// About a millisecond of work per block: small enough for an even split and a
// prompt stop, large enough that claiming a block costs nothing.
constexpr std::ptrdiff_t kPairsPerBlock = std::ptrdiff_t{1} << 16;
// A block of whole groups of rows may cost up to this many plain blocks.
constexpr std::ptrdiff_t kMaximumGroupBlocks = 32;
// With several threads, blocks are made smaller until each thread has this many.
constexpr std::ptrdiff_t kBlocksPerThread = 16;
// Calls smaller than this many blocks of the plain size run on the calling thread alone.
constexpr std::ptrdiff_t kMinimumParallelBlocks = 2;
// The calling thread takes the interpreter lock to look for signals at most this often.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

// Helpers compute in the caller's floating-point mode (rounding, and flushing
// of subnormals that a library loaded with fast-math may have switched on), so
// that every row gets the same bits whichever thread computes it.
class CallerMode {
public:
#if defined(__x86_64__)
    CallerMode() noexcept : control_(_mm_getcsr() & ~kStatusFlags) {}
    class Scope {
    public:
        explicit Scope(const CallerMode& mode) noexcept : own_(_mm_getcsr()) { _mm_setcsr(mode.control_); }
        ~Scope() { _mm_setcsr(own_); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        unsigned own_;
    };

private:
    static constexpr unsigned kStatusFlags = 0x3f;
    unsigned control_;
#else
    class Scope {
    public:
        explicit Scope(const CallerMode&) noexcept {}
    };
#endif
};

#ifdef QUELVIN_ENGINE_TEST_HOOKS
std::atomic<int> failures_left{0};
std::atomic<bool> failures_for_helpers_only{false};

bool injected_failure(bool helper) noexcept {
    if (failures_for_helpers_only.load() && !helper) {
        return false;
    }
    int left = failures_left.load();
    while (left > 0) {
        if (failures_left.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}
#endif

// A large scratch (the raw weights rows keep, at many training points) is
// asked for in huge pages where the system gives them on request: fresh for
// each call, it would otherwise cost a page fault for every 4 KiB it touches.
void advise_huge_pages(void* start, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kHugePage - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

std::unique_ptr<double[]> allocate_scratch(std::size_t size, [[maybe_unused]] bool helper) noexcept {
#ifdef QUELVIN_ENGINE_TEST_HOOKS
    if (injected_failure(helper)) {
        return nullptr;
    }
#endif
    if (size > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        return nullptr;
    }
    std::unique_ptr<double[]> scratch(new (std::nothrow) double[std::max<std::size_t>(size, 1)]);
    if (scratch) {
        advise_huge_pages(scratch.get(), size * sizeof(double));
    }
    return scratch;
}

struct Rows {
    const RowPass* pass;
    BatchShape shape;
    const double* x;
    BatchResults out;

    void run(std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
             const std::atomic<bool>* stop = nullptr) const noexcept {
        pass->run_rows(x, first, end, scratch, out, stop);
    }
};

// Blocks of rows claimed one at a time by whichever thread is free. The job
// outlives the call when helpers that never started still hold it: once the
// caller has closed it, they leave without touching the arrays.
class Job final : public PoolJob {
public:
    Job(const RowPass& pass, const Rows& rows, std::ptrdiff_t block_rows, std::ptrdiff_t blocks)
        : pass_(pass), rows_(rows), block_rows_(block_rows), blocks_(blocks) {
        rows_.pass = &pass_;
    }

    bool help() noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) {
                return false;
            }
            ++active_;
        }
        const CallerMode::Scope mode(mode_);
        if (auto scratch = allocate_scratch(pass_.scratch_size(), true)) {
            while (run_next_block(scratch.get())) {
            }
        } else {
            fail();
        }
        return true;
    }

    void leave() noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --active_;
        }
        left_.notify_all();
    }

    // Runs one more block; false when none is left or the job was stopped.
    bool run_next_block(double* scratch) noexcept {
        if (stopped_.load(std::memory_order_relaxed)) {
            return false;
        }
        const std::ptrdiff_t block = next_block_.fetch_add(1, std::memory_order_relaxed);
        if (block >= blocks_) {
            return false;
        }
        const std::ptrdiff_t first = block * block_rows_;
        rows_.run(first, std::min(first + block_rows_, rows_.shape.n), scratch, &stopped_);
        return true;
    }

    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }

    void fail() noexcept {
        failed_.store(true, std::memory_order_relaxed);
        stop();
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

    // No helper starts after this; true once every helper that started has
    // left, false when `timeout` passed first.
    bool close_and_wait(std::chrono::milliseconds timeout) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        return left_.wait_for(lock, timeout, [this] { return active_ == 0; });
    }

private:
    const RowPass pass_;
    const CallerMode mode_;
    Rows rows_;
    const std::ptrdiff_t block_rows_;
    const std::ptrdiff_t blocks_;
    std::atomic<std::ptrdiff_t> next_block_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable left_;
    int active_ = 0;
    bool closed_ = false;
};

class Poller {
public:
    explicit Poller(InterruptPoll poll) noexcept : poll_(poll), last_(Clock::now()) {}

    // True when the call must stop; asks the caller's check at most once per interval.
    bool interrupted() noexcept {
        if (poll_.check == nullptr || interrupted_) {
            return interrupted_;
        }
        const auto now = Clock::now();
        if (now - last_ < kPollInterval) {
            return false;
        }
        interrupted_ = poll_.check(poll_.context);
        last_ = Clock::now();
        return interrupted_;
    }

private:
    InterruptPoll poll_;
    Clock::time_point last_;
    bool interrupted_ = false;
};

// The cost of a block of `rows` rows within one group, in fifths of a full
// group's: the row pass fills a lane per row, and some of its work is the
// group's whatever the lanes hold (about this share with many coordinates).
constexpr std::ptrdiff_t lane_cost(std::ptrdiff_t rows) noexcept {
    return rows + 1;
}

// Blocks of whole groups of rows where that costs little: the row pass takes
// its rows RowPass::kLanes at a time, and a block that ends inside a group
// leaves lanes empty. Not where blocks of more than a group would be much
// longer than the interrupt check allows for; one group always, whose lanes
// would otherwise carry a single row (the row pass reads the job's stop flag
// once per block of training points, so helpers stop within one after an
// interrupt). With several threads, blocks get smaller until
// each thread has kBlocksPerThread of them, so that the threads finish close
// together. Where that leaves blocks of a group or less, the size (up to a
// group) is the one whose rounds of blocks over the threads, each round as
// long as its blocks' lanes make it, end soonest: 27 rows on 8 threads take
// one round of groups rather than four of single rows, 27 rows on 15 threads
// one round of pairs.
std::ptrdiff_t rows_per_block(const BatchShape& shape, std::ptrdiff_t plain_rows, std::ptrdiff_t threads) noexcept {
    const std::ptrdiff_t nt = std::max<std::ptrdiff_t>(shape.nt, 1);
    const std::ptrdiff_t units = static_cast<std::ptrdiff_t>(shape.nx) + 2;
    const auto short_enough = [&](std::ptrdiff_t rows) {
        return rows <= RowPass::kLanes || nt <= kPairsPerBlock * kMaximumGroupBlocks / (rows * units);
    };
    std::ptrdiff_t rows = plain_rows;
    if (threads > 1) {
        threads = std::min(threads, static_cast<std::ptrdiff_t>(kMaximumThreads));
        const std::ptrdiff_t even = shape.n / threads / kBlocksPerThread;
        rows = std::min(rows, std::max<std::ptrdiff_t>(even, RowPass::kLanes));
        if (rows <= RowPass::kLanes) {
            std::ptrdiff_t best_rows = rows;
            std::ptrdiff_t best_time = std::numeric_limits<std::ptrdiff_t>::max();
            for (std::ptrdiff_t size = RowPass::kLanes; size >= 1; --size) {
                if (size > plain_rows && !short_enough(size)) {
                    continue;
                }
                const std::ptrdiff_t blocks = (shape.n + size - 1) / size;
                const std::ptrdiff_t time = (blocks + threads - 1) / threads * lane_cost(size);
                if (time < best_time) {
                    best_rows = size;
                    best_time = time;
                }
            }
            return best_rows;
        }
    }
    const std::ptrdiff_t grouped = (rows + RowPass::kLanes - 1) / RowPass::kLanes * RowPass::kLanes;
    return short_enough(grouped) ? grouped : rows;
}

BatchStatus run_alone(const Rows& rows, std::ptrdiff_t block_rows, Poller& poller) noexcept {
    auto scratch = allocate_scratch(rows.pass->scratch_size(), false);
    if (!scratch) {
        return BatchStatus::out_of_memory;
    }
    for (std::ptrdiff_t first = 0; first < rows.shape.n; first += block_rows) {
        rows.run(first, std::min(first + block_rows, rows.shape.n), scratch.get());
        if (poller.interrupted()) {
            return BatchStatus::interrupted;
        }
    }
    return BatchStatus::done;
}

}  // namespace

#ifdef QUELVIN_ENGINE_TEST_HOOKS
void fail_next_scratch_allocations(int count, bool helpers_only) noexcept {
    failures_for_helpers_only.store(helpers_only);
    failures_left.store(count);
}
#endif

BatchStatus run_batch(const RowPass& pass, const BatchShape& shape, const double* x, const BatchResults& out,
                      std::ptrdiff_t threads, InterruptPoll poll) noexcept {
    if (shape.n <= 0) {
        return BatchStatus::done;
    }
    BatchResults results = out;
    results.n = shape.n;
    const Rows rows{&pass, shape, x, results};
    // The pairs a row costs, counting the powers and every coordinate's work.
    const std::ptrdiff_t nt = std::max<std::ptrdiff_t>(shape.nt, 1);
    const std::ptrdiff_t per_row_units =
        std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(shape.nx) + 2, kPairsPerBlock);
    const std::ptrdiff_t row_cost = nt > kPairsPerBlock / per_row_units ? kPairsPerBlock : nt * per_row_units;
    const std::ptrdiff_t plain_rows = std::max<std::ptrdiff_t>(1, kPairsPerBlock / row_cost);
    // Whether a call is worth threads is judged by blocks of the plain size.
    if (shape.n / plain_rows + (shape.n % plain_rows != 0) < kMinimumParallelBlocks) {
        threads = 1;
    }
    const std::ptrdiff_t block_rows = rows_per_block(shape, plain_rows, threads);
    const std::ptrdiff_t blocks = shape.n / block_rows + (shape.n % block_rows != 0);
    threads = std::min({threads, blocks, static_cast<std::ptrdiff_t>(kMaximumThreads)});

    Poller poller(poll);
    if (threads <= 1) {
        return run_alone(rows, block_rows, poller);
    }
    std::shared_ptr<Job> job;
    try {
        job = std::make_shared<Job>(pass, rows, block_rows, blocks);
    } catch (...) {
        return run_alone(rows, block_rows, poller);
    }
    submit_to_pool(job, static_cast<std::size_t>(threads - 1));

    bool interrupted = false;
    if (auto scratch = allocate_scratch(pass.scratch_size(), false)) {
        while (job->run_next_block(scratch.get())) {
            if (poller.interrupted()) {
                interrupted = true;
                job->stop();
                break;
            }
        }
    } else {
        job->fail();
    }
    withdraw_from_pool(job.get());
    while (!job->close_and_wait(kPollInterval)) {
        if (!interrupted && poller.interrupted()) {
            interrupted = true;
            job->stop();
        }
    }
    if (interrupted) {
        return BatchStatus::interrupted;
    }
    return job->failed() ? BatchStatus::out_of_memory : BatchStatus::done;
}

}  // namespace idw::engine
