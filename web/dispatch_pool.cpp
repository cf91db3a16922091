/*
 * Runs queued jobs on threads started on demand; one mutex guards the queue, the thread list and
 * the idle count. submit() queues a job, a thread in work() takes it in order, and stop() wakes
 * and joins them.
 */
#include "web/dispatch_pool.h"

namespace velmora {

DispatchPool::~DispatchPool() {
    stop();
}

void DispatchPool::submit(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (stopping_) {
        return;
    }
    jobs_.push_back(std::move(job));
    // A notified thread counts as idle until it retakes the lock, so queue length matters: one
    // idle and two jobs give 2 > 1, another thread.
    if (jobs_.size() > idle_ && threads_.size() < most_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (...) {
            // Out of threads (a process limit) or memory: the job waits for
            // one of those there are.
        }
    }
    ready_.notify_one();
}

void DispatchPool::stop() {
    std::vector<std::thread> ending;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        dropped.swap(jobs_);
        // Joining happens outside the lock, which ending threads need to leave their wait.
        ending.swap(threads_);
    }
    ready_.notify_all();
    for (auto& thread : ending) {
        thread.join();
    }
}

std::size_t DispatchPool::threadCount() const {
    std::lock_guard guard(lock_);
    return threads_.size();
}

void DispatchPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        ++idle_;
        ready_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) {
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        // Destroys the job's captures before the lock is retaken.
        job = nullptr;
        guard.lock();
    }
}

}  // namespace velmora
