#include "thread_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace idw::engine {

namespace {

// How long a helper that finished a job looks for the next before it sleeps.
constexpr auto kLinger = std::chrono::microseconds(200);

class ThreadPool {
public:
    std::size_t submit(const std::shared_ptr<PoolJob>& job, std::size_t helpers) noexcept {
        std::size_t queued = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        try {
            for (; queued < helpers; ++queued) {
                if (idle_ <= queue_.size() && (threads_ >= kMaximumThreads || !start_thread())) {
                    break;
                }
                queue_.push_back(job);
            }
        } catch (...) {
            // Out of memory for the queue: the caller does the rest.
        }
        queued_.store(queue_.size(), std::memory_order_relaxed);
        lock.unlock();
        if (queued > 0) {
            wake_.notify_all();
        }
        return queued;
    }

    void withdraw(const PoolJob* job) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(queue_, [job](const std::shared_ptr<PoolJob>& queued) { return queued.get() == job; });
        queued_.store(queue_.size(), std::memory_order_relaxed);
    }

private:
    // Called with the lock held. The thread owns nothing of the pool but a
    // pointer to it: pools are never destroyed (a child of fork abandons the
    // parent's), so detached threads cannot outlive theirs.
    bool start_thread() noexcept {
        try {
            std::thread([this] { work(); }).detach();
        } catch (...) {
            return false;
        }
        ++idle_;
        ++threads_;
        return true;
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
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                lock.unlock();
                linger();
                lock.lock();
            }
            wake_.wait(lock, [this] { return !queue_.empty(); });
            std::shared_ptr<PoolJob> job = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
            --idle_;
            lock.unlock();
            const bool helped = job->help();
            lock.lock();
            ++idle_;
            if (helped) {
                lock.unlock();
                job->leave();
                job.reset();
                lock.lock();
            } else {
                job.reset();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<PoolJob>> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for lingering helpers to watch
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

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

std::size_t submit_to_pool(const std::shared_ptr<PoolJob>& job, std::size_t helpers) noexcept {
    if (helpers == 0) {
        return 0;
    }
    ThreadPool* p = pool();
    return p == nullptr ? 0 : p->submit(job, helpers);
}

void withdraw_from_pool(const PoolJob* job) noexcept {
    if (ThreadPool* p = the_pool.load(std::memory_order_acquire)) {
        p->withdraw(job);
    }
}

}  // namespace idw::engine
