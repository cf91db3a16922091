/*
 * Binds a caller's inputs to a method's parameters, runs the method, and keeps the registry that
 * finds methods by name. The registry holds the full descriptions, a parallel list of signatures
 * without invokers, and an index from lower-cased full names to positions; add() updates all three
 * together.
 */
#include "service/method_description.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "common/error.h"

namespace velmora {

std::size_t MethodDescription::inputCount() const {
    return static_cast<std::size_t>(std::count_if(parameters.begin(), parameters.end(),
                                                  [](const auto& p) { return p.takesInput(); }));
}

std::vector<Value> bindSlots(const MethodDescription& method, std::vector<Value> inputs) {
    std::vector<Value> slots(method.parameters.size());
    auto next = inputs.begin();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // For parameters in, out, in-out and inputs 5, 7 the slots become 5, null, 7; with the
        // input 5 alone the last one stays null too.
        if (method.parameters[i].takesInput() && next != inputs.end()) {
            slots[i] = std::move(*next++);
        }
    }
    return slots;
}

CallValues callMethod(const MethodDescription& method, std::vector<Value> inputs) {
    std::vector<Value> slots = bindSlots(method, std::move(inputs));
    // The invoker writes its outputs into `slots`, so they are moved into the answer only after it
    // returns.
    Value result = method.invoke(slots);
    return {std::move(slots), std::move(result)};
}

void ServerMethodRegistry::add(ClassDescription description) {
    // Checked before anything is changed, so a rejected duplicate leaves the registry as it was.
    if (findClass(description.name) != nullptr) {
        throw Error("EInvalidOperation",
                    "Server class " + description.name + " is already registered");
    }
    ClassDescription signature{description.name, description.lifeCycle, {}};
    for (auto& method : description.methods) {
        // The role is computed here from `access`, replacing any earlier value, so a description's
        // access must be final before it is added.
        method.role = requiredRole(method.access, anonymousReads_);
        MethodDescription& described = signature.methods.emplace_back(
            MethodDescription{method.name, method.parameters, method.resultType, {}});
        described.access = method.access;
        described.role = method.role;
    }
    signatures_->push_back(std::move(signature));
    classes_.push_back(std::move(description));
    indexMethodsOf(classes_.size() - 1);
}

void ServerMethodRegistry::indexMethodsOf(std::size_t classIndex) {
    const auto& serverClass = classes_[classIndex];
    for (std::size_t m = 0; m < serverClass.methods.size(); ++m) {
        // Positions are stored rather than pointers, since classes_ may reallocate as it grows.
        // Method names of one class that differ only in case share a key, and the later one wins.
        byFoldedFullName_.insert_or_assign(
            asciiLowerCase(serverClass.name + "." + serverClass.methods[m].name),
            Position{classIndex, m});
    }
}

std::optional<ServerMethodRegistry::Entry> ServerMethodRegistry::find(
    std::string_view fullName) const {
    const auto found = byFoldedFullName_.find(asciiLowerCase(fullName));
    if (found == byFoldedFullName_.end()) {
        return std::nullopt;
    }
    const auto& serverClass = classes_[found->second.classIndex];
    // The entry refers into classes_, so a later add() can invalidate it.
    return Entry{serverClass, serverClass.methods[found->second.methodIndex]};
}

const ClassDescription* ServerMethodRegistry::findClass(std::string_view className) const {
    const std::string folded = asciiLowerCase(className);
    for (const auto& serverClass : classes_) {
        if (asciiLowerCase(serverClass.name) == folded) {
            return &serverClass;
        }
    }
    return nullptr;
}

}  // namespace velmora
