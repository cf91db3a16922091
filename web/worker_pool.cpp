#include "web/worker_pool.h"

namespace velmora {

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < most_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                // Out of threads (a process limit) or memory.
            }
        }
    }
    // Told after the lock is let go, so that the worker it wakes does not
    // find the lock still held and sleep again at once.
    ready_.notify_one();
}

void WorkerPool::stop() {
    std::vector<std::thread> ending;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        dropped.swap(jobs_);
        ending.swap(threads_);
    }
    ready_.notify_all();
    for (auto& thread : ending) {
        thread.join();
    }
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard guard(lock_);
    return threads_.size();
}

void WorkerPool::work() {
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
        try {
            job();
        } catch (...) {
            // A job's failure is its own: the worker goes on.
        }
        job = nullptr;  // what it holds goes outside the lock
        guard.lock();
    }
}

}  // namespace velmora
