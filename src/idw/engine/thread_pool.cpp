#include "thread_pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace idw::engine {

namespace {

// How long a helper that finished a job looks for the next before it sleeps.
constexpr auto kLinger = std::chrono::microseconds(200);
// A helper that slept this long without a job ends, giving back its stack.
constexpr auto kIdleEnd = std::chrono::seconds(2);
// The row passes keep everything in their scratch and nest no calls deeply;
// the default stack (often 8 MiB of address space a thread) would be idle.
constexpr std::size_t kHelperStack = std::size_t{512} << 10;

// A helper keeps scratch up to this size for its next job.
constexpr std::size_t kKeptScratchBytes = std::size_t{16} << 20;

std::atomic<std::uint64_t> generation{0};

}  // namespace

double* HelperMemory::scratch(std::size_t doubles) noexcept {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (doubles > (std::numeric_limits<std::size_t>::max() - page) / sizeof(double)) {
        return nullptr;
    }
    const std::size_t bytes = (std::max<std::size_t>(doubles, 1) * sizeof(double) + page - 1) / page * page;
    if (bytes_ >= bytes) {
        return static_cast<double*>(data_);
    }
    give_back();
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    data_ = mapped;
    bytes_ = bytes;
    return static_cast<double*>(data_);
}

// A mapping larger than what is kept goes back to the system, but lazily where
// the process may map as much as it likes: MADV_FREE lets the system take its
// pages whenever it needs memory and lets the next job, until the helper ends,
// find them still there. Fresh pages are cleared by the system on first touch,
// and at many training points and few rows a call (an optimiser asking for a
// point at a time) that clearing would be a large share of every call. Under an
// address-space limit the mapping itself would count against the process, so
// it is unmapped at once.
void HelperMemory::trim() noexcept {
    if (bytes_ <= kKeptScratchBytes) {
        return;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY &&
        madvise(data_, bytes_, MADV_FREE) == 0) {
        return;
    }
    give_back();
}

void HelperMemory::give_back() noexcept {
    if (data_ != nullptr) {
        munmap(data_, bytes_);
    }
    data_ = nullptr;
    bytes_ = 0;
}

void PoolJob::hold() noexcept {
    std::lock_guard<std::mutex> lock(holders_mutex_);
    ++holders_;
}

// Notified with the lock held: the moment the caller sees no holder it may
// destroy the job, so nothing of it is touched after the unlock.
void PoolJob::release() noexcept {
    std::lock_guard<std::mutex> lock(holders_mutex_);
    if (--holders_ == 0) {
        released_.notify_all();
    }
}

bool PoolJob::wait_released(std::chrono::milliseconds timeout) noexcept {
    std::unique_lock<std::mutex> lock(holders_mutex_);
    return released_.wait_for(lock, timeout, [this] { return holders_ == 0; });
}

class ThreadPool {
public:
    std::size_t submit(PoolJob& job, std::size_t helpers) noexcept {
        std::size_t queued = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        try {
            queue_.reserve(queue_.size() + helpers);
        } catch (...) {
            return 0;  // out of memory for the queue: the caller does the work
        }
        for (; queued < helpers; ++queued) {
            if (idle_ <= queue_.size() && (threads_ >= kMaximumThreads || !start_thread())) {
                break;
            }
            job.hold();
            queue_.push_back(&job);
        }
        queued_.store(queue_.size(), std::memory_order_relaxed);
        lock.unlock();
        if (queued > 0) {
            wake_.notify_all();
        }
        return queued;
    }

    void withdraw(PoolJob& job) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto kept = std::remove(queue_.begin(), queue_.end(), &job);
        for (auto it = kept; it != queue_.end(); ++it) {
            job.release();
        }
        queue_.erase(kept, queue_.end());
        queued_.store(queue_.size(), std::memory_order_relaxed);
    }

private:
    // Called with the lock held. The thread owns nothing of the pool but a
    // pointer to it: pools are never destroyed (a child of fork abandons the
    // parent's), so detached threads cannot outlive theirs. pthread_create
    // rather than std::thread, which would free its start record on the new
    // thread and so give it a heap arena of its own.
    bool start_thread() noexcept {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) {
            return false;
        }
        // Helpers take no signals: they go to the interpreter's threads, whose
        // handlers they are meant for.
        sigset_t all;
        sigset_t own;
        sigfillset(&all);
        const bool masked = pthread_sigmask(SIG_SETMASK, &all, &own) == 0;
        pthread_t thread;
        const bool started = masked && pthread_attr_setstacksize(&attributes, kHelperStack) == 0 &&
                             pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                             pthread_create(&thread, &attributes, &ThreadPool::start, this) == 0;
        if (masked) {
            pthread_sigmask(SIG_SETMASK, &own, nullptr);
        }
        pthread_attr_destroy(&attributes);
        if (started) {
            ++idle_;
            ++threads_;
        }
        return started;
    }

    static void* start(void* pool) noexcept {
        static_cast<ThreadPool*>(pool)->work();
        return nullptr;
    }

    // A helper that has just finished looks for the next job for a moment
    // before it sleeps: calls that follow each other closely (a loop of
    // predictions) then find their helpers awake instead of waking each one.
    // It yields the processor meanwhile to any thread that wants it.
    void linger() const noexcept {
        const auto until = std::chrono::steady_clock::now() + kLinger;
        while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

    void work() noexcept {
        HelperMemory memory;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                lock.unlock();
                linger();
                lock.lock();
            }
            if (!wake_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); })) {
                --idle_;
                --threads_;
                return;
            }
            PoolJob* job = queue_.front();
            queue_.erase(queue_.begin());
            queued_.store(queue_.size(), std::memory_order_relaxed);
            --idle_;
            lock.unlock();
            job->help(memory);
            memory.trim();
            lock.lock();
            ++idle_;
            lock.unlock();
            job->release();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<PoolJob*> queue_;         // erased from the front: a helper never frees its storage
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for lingering helpers to watch
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

namespace {

std::atomic<ThreadPool*> the_pool{nullptr};
std::mutex creation_mutex;

// In the child of a fork only the forking thread exists: the pool's threads,
// and maybe the state of its lock, stayed behind in the parent. The child
// forgets that pool (its memory is the parent's copy, left as it is) and starts
// a new one when it first needs helpers. The creation lock is made anew too,
// since another thread of the parent may have held it.
void forget_pool_in_child() noexcept {
    the_pool.store(nullptr, std::memory_order_relaxed);
    new (&creation_mutex) std::mutex();
    generation.fetch_add(1, std::memory_order_relaxed);
}

ThreadPool* pool() noexcept {
    ThreadPool* current = the_pool.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    std::lock_guard<std::mutex> lock(creation_mutex);
    current = the_pool.load(std::memory_order_acquire);
    if (current == nullptr) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
        current = new (std::nothrow) ThreadPool();
        the_pool.store(current, std::memory_order_release);
    }
    return current;
}

}  // namespace

std::size_t submit_to_pool(PoolJob& job, std::size_t helpers) noexcept {
    if (helpers == 0) {
        return 0;
    }
    ThreadPool* p = pool();
    return p == nullptr ? 0 : p->submit(job, helpers);
}

void withdraw_from_pool(PoolJob& job) noexcept {
    if (ThreadPool* p = the_pool.load(std::memory_order_acquire)) {
        p->withdraw(job);
    }
}

std::uint64_t fork_generation() noexcept {
    return generation.load(std::memory_order_relaxed);
}

}  // namespace idw::engine
