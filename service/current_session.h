#pragma once

#include <memory>

#include "service/session_registry.h"

namespace velmora {

// The session of the request that the calling thread is serving, or null
// outside a REST call. Methods that keep things per client (the result cache,
// the built-in classes) reach the session through it, since a method's
// signature says nothing about sessions.
std::shared_ptr<Session> currentSession();

// Makes a session the current session of this thread for as long as it
// lives, and clears it however the request ends. Not nestable: one request
// per thread at a time.
class CurrentSessionScope {
  public:
    explicit CurrentSessionScope(std::shared_ptr<Session> session);
    ~CurrentSessionScope();
    CurrentSessionScope(const CurrentSessionScope&) = delete;
    CurrentSessionScope& operator=(const CurrentSessionScope&) = delete;
};

}  // namespace velmora
