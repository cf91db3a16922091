#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

// The threads that run what is synchronous in serving a request (the web
// module, the REST layer), so that no I/O thread ever waits on it. A thread
// is started when a job finds none free, up to `most`, and kept until
// stop(); jobs beyond them wait in order. A thread that cannot be started
// leaves the jobs to the others.
class DispatchPool {
  public:
    explicit DispatchPool(std::size_t most) : most_(most) {}
    ~DispatchPool();
    DispatchPool(const DispatchPool&) = delete;
    DispatchPool& operator=(const DispatchPool&) = delete;

    void submit(std::function<void()> job);
    // Drops the jobs that wait, waits for those that run and ends every
    // thread; later jobs are dropped.
    void stop();
    std::size_t threadCount() const;

  private:
    void work();

    const std::size_t most_;
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace velmora
