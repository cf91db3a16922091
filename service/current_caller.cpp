/*
 * Keeps one Caller per thread; a scope moves the previous one aside and restores it, so scopes
 * nest, innermost ending first.
 */
#include "service/current_caller.h"

#include <utility>

namespace velmora {
namespace {

thread_local Caller current;

}  // namespace

const Caller& currentCaller() {
    return current;
}

CurrentCallerScope::CurrentCallerScope(Caller caller) : previous_(std::move(current)) {
    current = std::move(caller);
}

CurrentCallerScope::~CurrentCallerScope() {
    current = std::move(previous_);
}

}  // namespace velmora
