#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

// A bounded set of threads for work that may block (the web module, the REST
// layer), so that the threads that do the networking never wait on it. A
// thread is started when a job finds none free, up to `most`, and kept until
// stop(); jobs beyond them wait in order. One that cannot be started leaves
// the jobs to those there are.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t most) : most_(most) {}
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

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
