#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "web/web_request.h"

namespace velmora {

// What the listener's request handler drives: one instance serves one request
// at a time and may serve many requests one after another.
class WebModule {
  public:
    virtual ~WebModule() = default;
    // Routes the request into the response; true when some handler took it.
    virtual bool dispatch(WebRequest& request, WebResponse& response) = 0;
    // True when the request's answer needs nothing that may block (a disk,
    // the scale, another server, a lock held long), so that the thread that
    // serves the connection may make it itself.
    virtual bool answersAtOnce(const WebRequest&) const { return false; }
};

// The web module class handed to the request handler: makes a new instance.
using WebModuleFactory = std::function<std::unique_ptr<WebModule>()>;

// The request handler and its pool of web module instances. At most
// kMaxConnections instances are in use at once; idle ones are kept and reused
// for later requests, so the pool grows to the highest number of requests
// seen at the same time and no further.
class WebRequestHandler {
  public:
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr const char* kPoolExhausted =
        "Maximum number of concurrent connections exceeded.  Please try again later";

    WebRequestHandler() = default;
    WebRequestHandler(const WebRequestHandler&) = delete;
    WebRequestHandler& operator=(const WebRequestHandler&) = delete;

    // Idle instances of the previous class are dropped; instances in use are
    // dropped when their request ends.
    void setWebModuleClass(WebModuleFactory factory);

    // Serves one request with an instance from the pool. A handled response
    // that is still unsent is sent here, once the instance is back in the
    // pool, labelled as by labelPage(); one that waits (`later`) is left to
    // the caller. When every instance is in use it waits for one until
    // `waitUntil` (by default not at all), then throws Error, as it does
    // when no class has been set; errors of the dispatch itself pass
    // through.
    bool handleRequest(WebRequest& request, WebResponse& response,
                       std::chrono::steady_clock::time_point waitUntil = {});

    // Serves the request as handleRequest() does, but only when an idle
    // instance is there and says that it answers the request at once;
    // otherwise does nothing and returns false. Never makes an instance
    // and never waits, so the listener's own threads may call it.
    bool handleAtOnce(WebRequest& request, WebResponse& response);

    // Labels a web module's answer that has a body but no type as UTF-8
    // HTML.
    static void labelPage(WebResponse& response);

    std::size_t instancesInUse() const;
    std::size_t idleInstances() const;

  private:
    struct Lease;
    std::unique_ptr<WebModule> acquire(unsigned& generation,
                                       std::chrono::steady_clock::time_point waitUntil);
    std::unique_ptr<WebModule> acquireIdle(unsigned& generation);
    static void sendOnceBack(bool handled, WebResponse& response);
    void release(std::unique_ptr<WebModule> instance, unsigned generation);

    mutable std::mutex lock_;
    std::condition_variable released_;
    std::size_t waitingForOne_ = 0;
    WebModuleFactory factory_;
    unsigned generation_ = 0;
    std::size_t inUse_ = 0;
    std::vector<std::unique_ptr<WebModule>> idle_;
};

// The process-wide request handler that every listener serves through.
WebRequestHandler& webRequestHandler();

}  // namespace velmora
