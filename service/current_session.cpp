#include "service/current_session.h"

#include <utility>

namespace velmora {

namespace {

// A thread serves one request at a time, so one slot per thread.
thread_local std::shared_ptr<Session> tCurrentSession;

}  // namespace

std::shared_ptr<Session> currentSession() {
    return tCurrentSession;
}

CurrentSessionScope::CurrentSessionScope(std::shared_ptr<Session> session) {
    tCurrentSession = std::move(session);
}

CurrentSessionScope::~CurrentSessionScope() {
    tCurrentSession.reset();
}

}  // namespace velmora
