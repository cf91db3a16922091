/*
 * Checks how the request handler lends module instances to requests: idle ones are reused, at most
 * 32 work at a time, and an instance goes back to the pool even when its dispatch throws. The
 * tests also pin when the handler sends a response and when it leaves it unsent. A small module
 * reports to a shared Counters object, through which a test sees how many instances were made and
 * can hold dispatches until it releases them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "common/error.h"
#include "web/web_request_handler.h"

namespace velmora {
namespace {

// A module that counts instances and can hold its request until released.
struct Counters {
    // Atomic because instances are made and destroyed without holding the lock below.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::mutex lock;
    // Serves both directions: modules announce that they have arrived, and the test announces that
    // they may go on.
    std::condition_variable changed;
    int dispatching = 0;
    // Guarded by the lock, like the count above. It starts as true, so dispatches pass straight
    // through unless a test holds them.
    bool released = true;
};

class CountingModule : public WebModule {
  public:
    explicit CountingModule(Counters& counters) : counters_(counters) { ++counters_.created; }
    ~CountingModule() override { ++counters_.destroyed; }

    bool dispatch(WebRequest& request, WebResponse& response) override {
        std::unique_lock guard(counters_.lock);
        ++counters_.dispatching;
        counters_.changed.notify_all();
        // Waiting gives up the lock, so other dispatches can enter and be counted while this one
        // is held.
        counters_.changed.wait(guard, [&] { return counters_.released; });
        --counters_.dispatching;
        // Returns without touching the response, which lets a test check that the handler leaves
        // it alone too.
        if (request.path == "/unhandled") {
            return false;
        }
        if (request.path == "/fail") {
            throw Error("EWebModule", "module failed");
        }
        // The number is the total of instances made so far, not an identity of this one; the two
        // agree while only one has been made.
        response.body = "served by instance " + std::to_string(counters_.created.load());
        return true;
    }

    // Requests for "/at-once" say that they are answered at once.
    bool answersAtOnce(const WebRequest& request) const override {
        return request.path == "/at-once";
    }

  private:
    Counters& counters_;
};

WebModuleFactory countingFactory(Counters& counters) {
    // Each call makes a new instance, so the created counter shows how often the handler asked for
    // one.
    return [&counters] { return std::make_unique<CountingModule>(counters); };
}

WebRequest requestFor(std::string path) {
    WebRequest request;
    request.path = std::move(path);
    return request;
}

// A handler whose class is the counting module.
class WebRequestHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override { handler.setWebModuleClass(countingFactory(counters)); }

    // Declared before the handler and so destroyed after it: pooled instances still count their
    // destruction here when the handler goes.
    Counters counters;
    WebRequestHandler handler;
};

TEST_F(WebRequestHandlerTest, ReusesTheIdleInstanceForRequestsOneAfterAnother) {
    for (int i = 0; i < 3; ++i) {
        WebRequest request;
        WebResponse response;
        EXPECT_TRUE(handler.handleRequest(request, response));
        // The module only fills in the body, so the sending is the handler's work. It counts as
        // sent even without a callback.
        EXPECT_TRUE(response.sent());
    }
    EXPECT_EQ(counters.created, 1);
    EXPECT_EQ(handler.instancesInUse(), 0u);
    EXPECT_EQ(handler.idleInstances(), 1u);
}

TEST_F(WebRequestHandlerTest, LabelsAHandledBodyAsUtf8HtmlAndLeavesUnhandledOnesUnsent) {
    WebRequest served;
    std::string sentType;
    // The callback copies the type at the moment of sending. The module sets none, so the label
    // must come from the handler.
    WebResponse response([&](const WebResponse& r) { sentType = r.contentType; });
    EXPECT_TRUE(handler.handleRequest(served, response));
    EXPECT_EQ(sentType, "text/html; charset=UTF-8");

    WebRequest unhandled = requestFor("/unhandled");
    WebResponse untouched;
    EXPECT_FALSE(handler.handleRequest(unhandled, untouched));
    EXPECT_FALSE(untouched.sent());
    EXPECT_EQ(untouched.contentType, "");
}

TEST_F(WebRequestHandlerTest, ReturnsTheInstanceWhenTheDispatchFails) {
    WebRequest request = requestFor("/fail");
    WebResponse response;
    EXPECT_THROW(handler.handleRequest(request, response), Error);
    EXPECT_EQ(handler.instancesInUse(), 0u);
    // The error reaches the caller, and the instance is kept for the next request instead of being
    // thrown away.
    EXPECT_EQ(handler.idleInstances(), 1u);
}

TEST_F(WebRequestHandlerTest, RefusesTheThirtyThirdRequestWhileThirtyTwoAreServed) {
    // Set before any thread starts, so every dispatch below is held.
    counters.released = false;

    std::vector<std::thread> busy;
    for (std::size_t i = 0; i < WebRequestHandler::kMaxConnections; ++i) {
        busy.emplace_back([&] {
            WebRequest request;
            WebResponse response;
            handler.handleRequest(request, response);
        });
    }
    {
        std::unique_lock guard(counters.lock);
        // Waits until all 32 are inside dispatch; otherwise the request below could take one of
        // their places. The literal has to agree with kMaxConnections: with a smaller limit the
        // count would never get there.
        counters.changed.wait(guard, [&] { return counters.dispatching == 32; });
    }
    WebRequest request;
    WebResponse response;
    // A try block instead of EXPECT_THROW, because the message is checked as well.
    try {
        handler.handleRequest(request, response);
        ADD_FAILURE() << "the 33rd request was served";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  "Maximum number of concurrent connections exceeded.  Please try again later");
    }
    {
        std::lock_guard guard(counters.lock);
        // Changed under the lock so that no module misses it between testing the flag and going to
        // sleep. It has to happen before the joins, which would otherwise wait for ever.
        counters.released = true;
    }
    counters.changed.notify_all();
    for (auto& thread : busy) {
        thread.join();
    }
    // The refused request made no instance, and all 32 are back in the pool.
    EXPECT_EQ(counters.created, 32);
    EXPECT_EQ(handler.idleInstances(), 32u);

    // Freed slots serve again, with the instances already made.
    WebRequest after;
    WebResponse afterResponse;
    EXPECT_TRUE(handler.handleRequest(after, afterResponse));
    EXPECT_EQ(counters.created, 32);
}

// Served at once only with an idle instance that says so: it never makes an
// instance (a module's start may read files) and never goes past the pool.
TEST_F(WebRequestHandlerTest, AnswersAtOnceOnlyWithAnIdleInstanceThatSaysSo) {
    WebRequest atOnce = requestFor("/at-once");
    WebResponse notYet;
    // The pool is still empty, so even a request the module would answer at once is declined.
    EXPECT_FALSE(handler.handleAtOnce(atOnce, notYet));
    EXPECT_FALSE(notYet.sent());
    EXPECT_EQ(counters.created, 0);

    WebRequest first;
    WebResponse firstResponse;
    // An ordinary request puts the first instance into the pool for the steps below.
    ASSERT_TRUE(handler.handleRequest(first, firstResponse));
    WebRequest other = requestFor("/other");
    WebResponse declined;
    // The idle instance is asked and says no; it stays in the pool and the response stays
    // untouched for normal handling.
    EXPECT_FALSE(handler.handleAtOnce(other, declined));
    EXPECT_FALSE(declined.sent());
    EXPECT_EQ(handler.idleInstances(), 1u);

    std::string body;
    WebResponse answered([&](const WebResponse& r) { body = r.body; });
    EXPECT_TRUE(handler.handleAtOnce(atOnce, answered));
    EXPECT_EQ(body, "served by instance 1");
    EXPECT_EQ(counters.created, 1);
    EXPECT_EQ(handler.instancesInUse(), 0u);
    EXPECT_EQ(handler.idleInstances(), 1u);
}

TEST_F(WebRequestHandlerTest, ANewClassReplacesTheIdleInstancesOfTheOldOne) {
    Counters newCounters;
    WebRequest request;
    WebResponse first;
    handler.handleRequest(request, first);
    handler.setWebModuleClass(countingFactory(newCounters));
    // The idle instance goes as soon as the class changes, not at the next request.
    EXPECT_EQ(counters.destroyed, 1);
    WebResponse second;
    handler.handleRequest(request, second);
    EXPECT_EQ(newCounters.created, 1);
    EXPECT_EQ(counters.created, 1);
}

// An answer that waits is left to the caller, unsent, with the instance
// that began it already back in the pool.
TEST_F(WebRequestHandlerTest, LeavesAnAnswerThatWaitsUnsentWithTheInstanceBackInThePool) {
    struct Later : LaterAnswer {
        ChangeSignal signal;
        const ChangeSignal& changes() const override { return signal; }
        // The latest possible time, so this answer sets no deadline of its own.
        Clock::time_point askAgainBy() const override { return Clock::time_point::max(); }
        bool finish(WebResponse& response, bool) override {
            response.body = "finished late";
            return true;
        }
    };
    handler.setWebModuleClass([] {
        struct Waiting : WebModule {
            bool dispatch(WebRequest&, WebResponse& response) override {
                // Returns true although there is no body yet: the request is handled, and the
                // later object tells the handler not to send.
                response.later = std::make_shared<Later>();
                return true;
            }
        };
        return std::make_unique<Waiting>();
    });
    bool sent = false;
    WebRequest request;
    WebResponse response([&](const WebResponse&) { sent = true; });
    EXPECT_TRUE(handler.handleRequest(request, response));
    EXPECT_FALSE(sent);
    EXPECT_FALSE(response.sent());
    ASSERT_TRUE(response.later);
    // The instance is free again while the answer still waits, so waiting answers do not use up
    // the 32 places.
    EXPECT_EQ(handler.instancesInUse(), 0u);
    EXPECT_EQ(handler.idleInstances(), 1u);
}

TEST_F(WebRequestHandlerTest, FailsClearlyWithoutAClass) {
    // With an empty factory there is nothing to make an instance from, and this must surface as an
    // Error.
    handler.setWebModuleClass({});
    WebRequest request;
    WebResponse response;
    EXPECT_THROW(handler.handleRequest(request, response), Error);
    // The failed attempt gives its place back; otherwise repeated failures would use up the limit.
    EXPECT_EQ(handler.instancesInUse(), 0u);
}

}  // namespace
}  // namespace velmora
