#include "web/worker_pool.h"

#include <algorithm>

namespace velmora {

WorkerPool::WorkerPool(std::size_t most) : most_(most) {}

WorkerPool::Ticket WorkerPool::submit(std::function<void()> job) {
    State& state = *state_;
    Ticket ticket = 0;
    {
        std::lock_guard guard(state.lock);
        if (state.stopping) {
            return 0;
        }
        ticket = ++state.lastTicket;
        state.jobs.emplace_back(ticket, std::move(job));
        if (state.jobs.size() > state.idle && threads_.size() < most_) {
            try {
                threads_.emplace_back([shared = state_] { work(shared); });
                ++state.running;
            } catch (...) {
                // Out of threads (a process limit) or memory.
            }
        }
    }
    // Told after the lock is let go, so that the worker it wakes does not
    // find the lock still held and sleep again at once.
    state.ready.notify_one();
    return ticket;
}

void WorkerPool::withdraw(Ticket ticket) {
    // Dropped after the lock is let go: what it holds may take locks of its
    // own.
    std::function<void()> dropped;
    State& state = *state_;
    std::lock_guard guard(state.lock);
    // Tickets rise along the queue.
    const auto at = std::lower_bound(state.jobs.begin(), state.jobs.end(), ticket,
                                     [](const std::pair<Ticket, std::function<void()>>& job,
                                        Ticket t) { return job.first < t; });
    if (at != state.jobs.end() && at->first == ticket) {
        dropped = std::move(at->second);
        state.jobs.erase(at);
    }
}

void WorkerPool::stop(std::chrono::milliseconds most) {
    std::vector<std::thread> ending;
    std::deque<std::pair<Ticket, std::function<void()>>> dropped;
    State& state = *state_;
    bool allEnded = false;
    {
        std::unique_lock guard(state.lock);
        state.stopping = true;
        dropped.swap(state.jobs);
        ending.swap(threads_);
        state.ready.notify_all();
        // A pool stopped before has no threads of its own left to wait for
        // (its last owner may be one of them, ending it on its way out).
        allEnded =
            ending.empty() || state.ended.wait_for(guard, most, [&] { return state.running == 0; });
    }
    for (auto& thread : ending) {
        if (allEnded) {
            thread.join();
        } else {
            thread.detach();  // a job that hangs; its thread ends when it returns
        }
    }
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard guard(state_->lock);
    return threads_.size();
}

void WorkerPool::work(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    std::unique_lock guard(state.lock);
    for (;;) {
        ++state.idle;
        state.ready.wait(guard, [&] { return state.stopping || !state.jobs.empty(); });
        --state.idle;
        if (state.stopping) {
            break;
        }
        auto job = std::move(state.jobs.front().second);
        state.jobs.pop_front();
        guard.unlock();
        try {
            job();
        } catch (...) {
            // A job's failure is its own: the worker goes on.
        }
        job = nullptr;  // what it holds goes outside the lock
        guard.lock();
    }
    --state.running;
    state.ended.notify_all();
}

}  // namespace velmora
