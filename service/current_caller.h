#pragma once

#include <string>

namespace velmora {

// Who makes the call the calling thread is serving: the user whose
// credential was judged good for it (empty for an anonymous call) and the
// client's address. Methods that change something say who asked in the
// log, and their signatures say nothing of callers.
struct Caller {
    std::string user;
    std::string address;
};

// The caller of the call being served on this thread; empty outside one.
const Caller& currentCaller();

// Makes `caller` the current caller of this thread for as long as it lives.
class CurrentCallerScope {
  public:
    explicit CurrentCallerScope(Caller caller);
    ~CurrentCallerScope();
    CurrentCallerScope(const CurrentCallerScope&) = delete;
    CurrentCallerScope& operator=(const CurrentCallerScope&) = delete;

  private:
    Caller previous_;
};

}  // namespace velmora
