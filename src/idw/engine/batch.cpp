#include "batch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <sys/mman.h>

#include "caller_mode.hpp"
#include "pace.hpp"
#include "thread_pool.hpp"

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
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// A row in scaled form costs up to about this many times the pairs of a plain
// one (extended precision, no lanes): where rows may be scaled, every thread's
// first block is this much shorter than planned, and grows from there.
constexpr std::ptrdiff_t kScaledRowCost = 40;
// A row that may cost more than this many plain blocks is left to helpers,
// which read the job's stop flag between blocks of training points, while the
// calling thread only looks for signals: it cannot run the interpreter's
// handlers from inside a row. Rows that may be scaled count for kScaledRowShare
// plain ones: not all of their cost, since the estimator asks for the scaled
// form wherever it might be needed and most such rows stay plain.
constexpr std::ptrdiff_t kWatchedRowBlocks = 4;
constexpr std::ptrdiff_t kScaledRowShare = 8;
// A helper's scratch of this many bytes or more is taken only within a share
// of the memory the system has available at the start of the call, so that a
// large pool cannot ask for more than there is (and meet the OOM killer
// instead of an allocation failure).
constexpr std::size_t kBudgetedScratchBytes = std::size_t{16} << 20;

using Clock = std::chrono::steady_clock;

// The cores this process may run on: threads beyond them only take turns.
std::ptrdiff_t usable_cores() noexcept {
    static const std::ptrdiff_t cores = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
            return static_cast<std::ptrdiff_t>(CPU_COUNT(&set));
        }
        const unsigned count = std::thread::hardware_concurrency();
        return static_cast<std::ptrdiff_t>(count == 0 ? 1 : count);
    }();
    return cores;
}

// MemAvailable of /proc/meminfo in bytes, or the largest size_t when unknown.
std::size_t available_memory() noexcept {
    constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return kUnknown;
    }
    char text[4096];
    std::size_t length = 0;
    for (ssize_t got; length + 1 < sizeof text && (got = read(fd, text + length, sizeof text - 1 - length)) > 0;) {
        length += static_cast<std::size_t>(got);
    }
    close(fd);
    text[length] = '\0';
    const char* line = std::strstr(text, "MemAvailable:");
    if (line == nullptr) {
        return kUnknown;
    }
    const unsigned long long kib = std::strtoull(line + std::strlen("MemAvailable:"), nullptr, 10);
    return kib > kUnknown / 1024 ? kUnknown : static_cast<std::size_t>(kib) * 1024;
}

// Scratch bytes that helpers hold now, over every call of the process.
std::atomic<std::size_t> helper_scratch_bytes{0};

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

// A thread's scratch. The calling thread's comes from the heap; a helper's is
// its HelperMemory, mapped from the system, so that helpers never use the C
// library's heap (which would give each an arena of address space of its own).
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

class Scratch {
public:
    static Scratch none() noexcept { return Scratch(); }

    static Scratch for_caller(std::size_t doubles) noexcept {
        Scratch scratch;
#ifdef QUELVIN_ENGINE_TEST_HOOKS
        if (injected_failure(false)) {
            return scratch;
        }
#endif
        if (doubles <= std::numeric_limits<std::size_t>::max() / sizeof(double)) {
            scratch.heap_.reset(new (std::nothrow) double[std::max<std::size_t>(doubles, 1)]);
            scratch.data_ = scratch.heap_.get();
            if (scratch.data_ != nullptr) {
                advise_huge_pages(scratch.data_, doubles * sizeof(double));
            }
        }
        return scratch;
    }

    // Within `budget` bytes of helpers' scratch in all, for scratch of kBudgetedScratchBytes or more.
    static Scratch for_helper(HelperMemory& memory, std::size_t doubles, std::size_t budget) noexcept {
        Scratch scratch;
#ifdef QUELVIN_ENGINE_TEST_HOOKS
        if (injected_failure(true)) {
            return scratch;
        }
#endif
        const std::size_t bytes = doubles > std::numeric_limits<std::size_t>::max() / sizeof(double)
                                      ? std::numeric_limits<std::size_t>::max()
                                      : doubles * sizeof(double);
        if (bytes >= kBudgetedScratchBytes) {
            const std::size_t held = helper_scratch_bytes.fetch_add(bytes, std::memory_order_relaxed);
            scratch.budgeted_bytes_ = bytes;
            if (held > budget || bytes > budget - held) {
                return scratch;
            }
        }
        scratch.data_ = memory.scratch(doubles);
        if (scratch.data_ != nullptr) {
            advise_huge_pages(scratch.data_, bytes);
        }
        return scratch;
    }

    Scratch(Scratch&& other) noexcept
        : heap_(std::move(other.heap_)), data_(std::exchange(other.data_, nullptr)),
          budgeted_bytes_(std::exchange(other.budgeted_bytes_, 0)) {}
    Scratch& operator=(Scratch&& other) noexcept {
        if (this != &other) {
            give_back();
            heap_ = std::move(other.heap_);
            data_ = std::exchange(other.data_, nullptr);
            budgeted_bytes_ = std::exchange(other.budgeted_bytes_, 0);
        }
        return *this;
    }
    ~Scratch() { give_back(); }

    double* get() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    Scratch() = default;

    void give_back() noexcept {
        if (budgeted_bytes_ != 0) {
            helper_scratch_bytes.fetch_sub(budgeted_bytes_, std::memory_order_relaxed);
        }
        heap_.reset();
        data_ = nullptr;
        budgeted_bytes_ = 0;
    }

    std::unique_ptr<double[]> heap_;
    double* data_ = nullptr;
    std::size_t budgeted_bytes_ = 0;  // counted in helper_scratch_bytes
};

// The bytes of helpers' scratch a call may add to what helpers hold already:
// three quarters of the memory available, less the caller's own scratch.
std::size_t helper_budget(std::size_t doubles) noexcept {
    if (doubles >= kBudgetedScratchBytes / sizeof(double)) {
        // In the child of a fork the parent's helpers and their scratch are gone.
        static std::once_flag registered;
        std::call_once(registered, [] {
            pthread_atfork(nullptr, nullptr, [] { helper_scratch_bytes.store(0, std::memory_order_relaxed); });
        });
        const std::size_t available = available_memory();
        const std::size_t own = doubles > available / sizeof(double) ? available : doubles * sizeof(double);
        return available / 4 * 3 > own ? available / 4 * 3 - own : 0;
    }
    return std::numeric_limits<std::size_t>::max();
}

struct Rows {
    const RowPass* pass;
    BatchShape shape;
    const double* x;
    BatchResults out;
    std::ptrdiff_t threads;  // side by side on the rows

    void run(std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
             const std::atomic<bool>* stop = nullptr) const noexcept {
        pass->run_rows(x, first, end, scratch, out, stop, threads);
    }
};

// The size of a thread's blocks (pace.hpp), starting from the plan's. Sizes
// it changes to are whole groups where they are kLanes rows or more. Helpers
// read the job's stop flag inside their rows, so their blocks need not be
// short for an interrupt: they keep at least the plan's group (a group of rows
// costs less than its rows one by one); only the calling thread, which looks
// for signals between its blocks, goes down to single rows.
Pace batch_pace(std::ptrdiff_t planned, bool scaled, bool helper) noexcept {
    return Pace(planned, scaled ? planned / kScaledRowCost : planned,
                helper ? std::min<std::ptrdiff_t>(planned, RowPass::kLanes) : 1, RowPass::kLanes);
}

// Rows claimed a block at a time by whichever thread is free, each thread at
// its own pace. The job belongs to the call: the pool holds it only until the
// call has waited for its release.
class Job final : public PoolJob {
public:
    Job(const Rows& rows, std::ptrdiff_t planned_rows, std::size_t helper_budget) noexcept
        : rows_(rows), planned_rows_(planned_rows), helper_budget_(helper_budget) {}

    void help(HelperMemory& memory) noexcept override {
        if (closed_.load(std::memory_order_acquire)) {
            return;
        }
        const CallerMode::Scope mode(mode_);
        // Without scratch of its own, a helper leaves its rows to the others.
        const Scratch scratch = Scratch::for_helper(memory, rows_.pass->scratch_size(), helper_budget_);
        if (scratch) {
            Pace pace = this->pace();
            while (run_next_block(scratch.get(), pace)) {
            }
        }
    }

    Pace pace() const noexcept { return batch_pace(planned_rows_, rows_.shape.scaled, true); }

    // Runs one more block; false when none is left or the job was stopped.
    bool run_next_block(double* scratch, Pace& pace) noexcept {
        if (stopped_.load(std::memory_order_relaxed)) {
            return false;
        }
        const std::ptrdiff_t first = next_row_.fetch_add(pace.rows(), std::memory_order_relaxed);
        if (first >= rows_.shape.n) {
            return false;
        }
        const auto start = thread_time();
        rows_.run(first, std::min(first + pace.rows(), rows_.shape.n), scratch, &stopped_);
        pace.took(thread_time() - start);
        return true;
    }

    // Helpers that start after this leave at once.
    void close() noexcept { closed_.store(true, std::memory_order_release); }
    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    // Once the helpers are released: whether rows were left unclaimed (by
    // helpers that had no scratch, or when the caller had none either).
    bool rows_left() const noexcept { return next_row_.load(std::memory_order_relaxed) < rows_.shape.n; }

private:
    const Rows rows_;
    const CallerMode mode_;
    const std::ptrdiff_t planned_rows_;
    const std::size_t helper_budget_;
    std::atomic<std::ptrdiff_t> next_row_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> closed_{false};
};

// The calling thread's look at signals, which runs the interpreter's handlers;
// a handler may also fork, and the call then goes on in the child as well.
class Poller {
public:
    explicit Poller(InterruptPoll poll) noexcept : poll_(poll), last_(Clock::now()), generation_(fork_generation()) {}

    // True when the call must stop (an exception is pending) or was forked;
    // asks the caller's check at most once per interval.
    bool interrupted() noexcept {
        if (poll_.check == nullptr || interrupted_ || forked_) {
            return interrupted_ || forked_;
        }
        const auto now = Clock::now();
        if (now - last_ < kPollInterval) {
            return false;
        }
        interrupted_ = poll_.check(poll_.context);
        forked_ = fork_generation() != generation_;
        last_ = Clock::now();
        return interrupted_ || forked_;
    }

    bool raised() const noexcept { return interrupted_; }
    bool forked() const noexcept { return forked_ && !interrupted_; }

    // In the child, the call starts over alone (its helpers stayed behind).
    void resume_alone() noexcept {
        forked_ = false;
        generation_ = fork_generation();
    }

private:
    InterruptPoll poll_;
    Clock::time_point last_;
    std::uint64_t generation_;
    bool interrupted_ = false;
    bool forked_ = false;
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

// Rows first ... n - 1 on the calling thread.
BatchStatus run_alone(const Rows& rows, std::ptrdiff_t first, Pace pace, double* scratch, Poller& poller) noexcept {
    while (first < rows.shape.n) {
        const std::ptrdiff_t end = std::min(first + pace.rows(), rows.shape.n);
        const auto start = thread_time();
        rows.run(first, end, scratch);
        pace.took(thread_time() - start);
        first = end;
        if (poller.interrupted()) {
            if (poller.raised()) {
                return BatchStatus::interrupted;
            }
            // Forked: nothing was shared with helpers, so the rows go on.
            poller.resume_alone();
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
    threads = std::min(threads, usable_cores());
    const std::ptrdiff_t block_rows = rows_per_block(shape, plain_rows, threads);
    const std::ptrdiff_t blocks = shape.n / block_rows + (shape.n % block_rows != 0);
    threads = std::min({threads, blocks, static_cast<std::ptrdiff_t>(kMaximumThreads)});
    const Rows rows{&pass, shape, x, results, threads};
    const std::ptrdiff_t row_blocks = kPairsPerBlock * kWatchedRowBlocks / (shape.scaled ? kScaledRowShare : 1);
    const bool watched = poll.check != nullptr && nt > row_blocks / per_row_units;

    const std::size_t scratch_doubles = pass.scratch_size();
    Poller poller(poll);
    const Pace pace = batch_pace(block_rows, shape.scaled, false);
    std::unique_ptr<Job> job;
    if (threads > 1 || watched) {
        job.reset(new (std::nothrow) Job(rows, block_rows, helper_budget(scratch_doubles)));
    }
    if (!job) {
        const Scratch scratch = Scratch::for_caller(scratch_doubles);
        return scratch ? run_alone(rows, 0, pace, scratch.get(), poller) : BatchStatus::out_of_memory;
    }
    submit_to_pool(*job, static_cast<std::size_t>(watched ? threads : threads - 1));

    // Watched, the caller takes scratch only if its helpers leave rows.
    Scratch scratch = watched ? Scratch::none() : Scratch::for_caller(scratch_doubles);
    if (scratch) {
        Pace own = pace;
        while (job->run_next_block(scratch.get(), own)) {
            if (poller.interrupted()) {
                break;
            }
        }
    } else {
        // The caller leaves the rows to its helpers: every one queued runs
        // (each has a thread of the pool), with its own scratch or none.
        while (!poller.forked() && !job->wait_released(kPollInterval)) {
            if (poller.interrupted() && poller.raised()) {
                job->stop();
            }
        }
    }
    job->close();
    if (poller.raised()) {
        job->stop();
    }
    withdraw_from_pool(*job);
    while (!poller.forked() && !job->wait_released(kPollInterval)) {
        if (poller.interrupted() && poller.raised()) {
            job->stop();
        }
    }
    if (poller.forked()) {
        // A signal handler forked and this is the child: the helpers, and
        // maybe the state of the job's lock, stayed in the parent. The job is
        // left as it is and every row computed again here.
        static_cast<void>(job.release());
        poller.resume_alone();
        if (!scratch) {
            scratch = Scratch::for_caller(scratch_doubles);
        }
        return scratch ? run_alone(rows, 0, pace, scratch.get(), poller) : BatchStatus::out_of_memory;
    }
    if (poller.raised()) {
        return BatchStatus::interrupted;
    }
    if (job->rows_left()) {
        // Neither the caller nor some helpers could get scratch: now that the
        // helpers have given theirs back, the caller tries once more alone.
        if (!scratch) {
            scratch = Scratch::for_caller(scratch_doubles);
            if (!scratch) {
                return BatchStatus::out_of_memory;
            }
        }
        Pace own = pace;
        while (job->run_next_block(scratch.get(), own)) {
            if (poller.interrupted()) {
                if (poller.raised()) {
                    return BatchStatus::interrupted;
                }
                poller.resume_alone();
            }
        }
    }
    return BatchStatus::done;
}

}  // namespace idw::engine
