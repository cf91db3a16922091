#include "web/web_request_handler.h"

#include "common/error.h"

namespace velmora {

// Gives the instance back to the pool however the dispatch ends.
struct WebRequestHandler::Lease {
    WebRequestHandler& owner;
    std::unique_ptr<WebModule> instance;
    unsigned generation;

    ~Lease() { owner.release(std::move(instance), generation); }
};

void WebRequestHandler::setWebModuleClass(WebModuleFactory factory) {
    std::vector<std::unique_ptr<WebModule>> dropped;
    {
        std::lock_guard guard(lock_);
        factory_ = std::move(factory);
        ++generation_;
        dropped.swap(idle_);
    }
    // Old instances are destroyed outside the lock: their destructors are
    // the module's own code.
}

bool WebRequestHandler::handleRequest(WebRequest& request, WebResponse& response,
                                      std::chrono::steady_clock::time_point waitUntil) {
    bool handled = false;
    {
        unsigned generation = 0;
        auto instance = acquire(generation, waitUntil);
        Lease lease{*this, std::move(instance), generation};
        handled = lease.instance->dispatch(request, response);
    }
    sendOnceBack(handled, response);
    return handled;
}

bool WebRequestHandler::handleAtOnce(WebRequest& request, WebResponse& response) {
    bool handled = false;
    {
        unsigned generation = 0;
        auto instance = acquireIdle(generation);
        if (!instance) {
            return false;
        }
        Lease lease{*this, std::move(instance), generation};
        if (!lease.instance->answersAtOnce(request)) {
            return false;
        }
        handled = lease.instance->dispatch(request, response);
    }
    sendOnceBack(handled, response);
    return true;
}

// The answer needs the instance no more: it is back in the pool before the
// answer is written, so a client that reads slowly holds a connection but
// never a slot of the pool. An answer that waits (for a stable weight, say)
// is finished by the listener, for the same reason.
void WebRequestHandler::sendOnceBack(bool handled, WebResponse& response) {
    if (handled && !response.sent() && !response.later) {
        labelPage(response);
        response.send();
    }
}

void WebRequestHandler::labelPage(WebResponse& response) {
    if (!response.body.empty() && response.contentType.empty()) {
        response.contentType = "text/html; charset=UTF-8";
    }
}

std::unique_ptr<WebModule> WebRequestHandler::acquireIdle(unsigned& generation) {
    std::lock_guard guard(lock_);
    if (idle_.empty() || inUse_ >= kMaxConnections) {
        return nullptr;
    }
    ++inUse_;
    generation = generation_;
    auto instance = std::move(idle_.back());
    idle_.pop_back();
    return instance;
}

std::unique_ptr<WebModule> WebRequestHandler::acquire(
    unsigned& generation, std::chrono::steady_clock::time_point waitUntil) {
    if (auto instance = acquireIdle(generation)) {
        return instance;
    }
    WebModuleFactory factory;
    {
        std::unique_lock guard(lock_);
        if (inUse_ >= kMaxConnections) {
            // An instance lent for an answer made at once comes back within
            // moments: a request that finds none waits for it as long as
            // its caller lets it, rather than failing at once.
            ++waitingForOne_;
            released_.wait_until(guard, waitUntil, [&] { return inUse_ < kMaxConnections; });
            --waitingForOne_;
        }
        if (inUse_ >= kMaxConnections) {
            throw Error("EWebRequestHandler", kPoolExhausted);
        }
        if (!idle_.empty()) {
            ++inUse_;
            generation = generation_;
            auto instance = std::move(idle_.back());
            idle_.pop_back();
            return instance;
        }
        if (!factory_) {
            throw Error("EWebRequestHandler", "No web module class has been set");
        }
        ++inUse_;
        generation = generation_;
        factory = factory_;
    }
    // A new instance is made outside the lock so that a slow module start
    // does not hold up requests that can reuse an idle one. Its slot is
    // already counted as in use.
    try {
        auto instance = factory();
        if (!instance) {
            throw Error("EWebRequestHandler", "The web module class made no instance");
        }
        return instance;
    } catch (...) {
        std::lock_guard guard(lock_);
        --inUse_;
        if (waitingForOne_ > 0) {
            released_.notify_one();
        }
        throw;
    }
}

void WebRequestHandler::release(std::unique_ptr<WebModule> instance, unsigned generation) {
    std::unique_lock guard(lock_);
    --inUse_;
    if (waitingForOne_ > 0) {
        released_.notify_one();
    }
    if (generation == generation_) {
        idle_.push_back(std::move(instance));
        return;
    }
    guard.unlock();
    // An instance of a class that has been replaced meanwhile is not reused.
    instance.reset();
}

std::size_t WebRequestHandler::instancesInUse() const {
    std::lock_guard guard(lock_);
    return inUse_;
}

std::size_t WebRequestHandler::idleInstances() const {
    std::lock_guard guard(lock_);
    return idle_.size();
}

WebRequestHandler& webRequestHandler() {
    static WebRequestHandler handler;
    return handler;
}

}  // namespace velmora
