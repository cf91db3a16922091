#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// A bounded set of threads for work that may block (the web module, the REST
// layer), so that the threads that do the networking never wait on it. A
// thread is started when a job finds none free, up to `most`, and kept until
// stop(); jobs beyond them wait in order. One that cannot be started leaves
// the jobs to those there are.
class WorkerPool {
  public:
    using Ticket = std::uint64_t;

    explicit WorkerPool(std::size_t most);
    ~WorkerPool() { stop(std::chrono::hours(24)); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // What names the job while it waits; later jobs are dropped (ticket 0).
    Ticket submit(std::function<void()> job);
    // Takes the job out of the queue if no worker has taken it yet, and
    // drops it, with whatever it holds, before returning.
    void withdraw(Ticket ticket);
    // Drops the jobs that wait and ends every thread; those that run are
    // waited for up to `most`, then left to end on their own (what they
    // touch of the pool stays until they do); later jobs are dropped.
    void stop(std::chrono::milliseconds most);
    std::size_t threadCount() const;

  private:
    // Shared with the threads, so that one left to end on its own never
    // outlives what it touches.
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::condition_variable ended;
        std::deque<std::pair<Ticket, std::function<void()>>> jobs;
        Ticket lastTicket = 0;
        std::size_t idle = 0;
        std::size_t running = 0;  // threads not yet past their last job
        bool stopping = false;
    };
    static void work(const std::shared_ptr<State>& state);

    const std::size_t most_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::thread> threads_;  // under state_->lock
};

}  // namespace velmora
