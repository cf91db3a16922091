#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/role.h"
#include "common/change_signal.h"
#include "service/value.h"

namespace velmora {

// What every remotely callable class tells the REST layer, the built-in
// classes and the client proxy about itself. The REST layer finds, binds and
// runs methods only through these descriptions, so a method that is not
// described cannot be called.

enum class ParameterDirection { In, Out, InOut };

struct ParameterDescription {
    std::string name;
    ParameterDirection direction = ParameterDirection::In;
    ValueType type = ValueType::Text;

    // In and in-out parameters take a value from the caller.
    bool takesInput() const { return direction != ParameterDirection::Out; }
    // Out and in-out parameters hand a value back.
    bool givesOutput() const { return direction != ParameterDirection::In; }
};

// Runs one method on an instance made for this call alone and dropped when
// it returns. `slots` holds one value per parameter, in declaration order:
// the bound value of each in and in-out parameter (null when the caller gave
// none) and null for each out parameter. The invoker writes the out and
// in-out values back into `slots` and returns the result, null when the
// method has none. A failure leaves as an exception.
using MethodInvoker = std::function<Value(std::vector<Value>& slots)>;

// What a method that waits says when asked whether its result is due: the
// result, or nothing yet and the time by which to ask again at the latest.
struct MethodPoll {
    std::optional<Value> result;
    std::chrono::steady_clock::time_point askAgainBy;
};

// Asks a method that waits whether its result is due, for a call begun at
// `begun`, without waiting: `slots` as for an invoker. With `final` (the
// server stops) the result is due now.
using MethodPoller = std::function<MethodPoll(
    std::vector<Value>& slots, std::chrono::steady_clock::time_point begun, bool final)>;

struct MethodDescription {
    std::string name;
    std::vector<ParameterDescription> parameters;
    std::optional<ValueType> resultType;  // nothing: the method returns nothing
    MethodInvoker invoke;
    // For a method that may wait a long time for something outside the
    // server (a stable weight): its invoker's form that never blocks, asked
    // again after every change of `waitsOn` (which outlives the
    // description) and by the time it names, so that whoever serves the
    // call holds no thread while it waits. It reaches nothing but what the
    // description's owner keeps for the whole run. Null for a method that
    // answers at once.
    MethodPoller poll = nullptr;
    const ChangeSignal* waitsOn = nullptr;
    // For a method that answers from what the server holds in memory and
    // waits on nothing (no disk, no scale, no other server, no lock held
    // long): its call may be served on the thread that serves the client's
    // connection, which no worker then has to take up.
    bool atOnce = false;
    // Who may call it: a read, an administration method, or a change. The
    // registry turns that into `role` by the station's "Lectura Anonima".
    MethodAccess access = MethodAccess::Read;
    // The role a caller must hold; nothing when anyone may call it. Set by
    // ServerMethodRegistry::add.
    std::optional<Role> role = std::nullopt;
    // For a method whose body is outside input it reads whole (a frame
    // description): the longest body it takes, refused before it is parsed.
    // 0: no bound of its own.
    std::size_t maxBodyBytes = 0;

    // How many values the caller may supply: the in and in-out parameters.
    std::size_t inputCount() const;
};

struct ClassDescription {
    std::string name;
    // Shown in the class descriptions of the built-in classes; over REST
    // every call has an instance of its own whatever this says.
    std::string lifeCycle = "Session";
    std::vector<MethodDescription> methods;
};

// The values of one finished call: one per parameter in declaration order
// (in parameters keep what was bound), then the result. A position therefore
// counts over all parameters with the result last.
struct CallValues {
    std::vector<Value> parameters;
    Value result;
};

// Binds `inputs` in order to the method's in and in-out parameters (those
// left without a value are null) and runs it. More inputs than the method
// takes is the caller's mistake to report; the extra ones are not passed.
CallValues callMethod(const MethodDescription& method, std::vector<Value> inputs);

// The slots of a call: the inputs in order in the in and in-out parameters,
// the rest null.
std::vector<Value> bindSlots(const MethodDescription& method, std::vector<Value> inputs);

// The server method registry: every method of the registered classes under
// its full name "<class>.<method>", found without regard to letter case. It
// is filled once when the REST method server starts and only read after.
class ServerMethodRegistry {
  public:
    // With `anonymousReads` (the default, and "Lectura Anonima" "1"), reads
    // and the built-in administration need no credential; changes always
    // need operador.
    explicit ServerMethodRegistry(bool anonymousReads = true) : anonymousReads_(anonymousReads) {}

    struct Entry {
        const ClassDescription& serverClass;
        const MethodDescription& method;
        std::string fullName() const { return serverClass.name + "." + method.name; }
    };

    bool anonymousReads() const { return anonymousReads_; }
    // The role a read needs: nothing when reads are anonymous.
    std::optional<Role> readRole() const {
        return requiredRole(MethodAccess::Read, anonymousReads_);
    }

    // Registration order is kept: it is the order of class lists and of the
    // client proxy. Registering a second class of the same name (any case)
    // throws Error("EInvalidOperation", ...).
    void add(ClassDescription description);

    std::optional<Entry> find(std::string_view fullName) const;
    const ClassDescription* findClass(std::string_view className) const;
    const std::vector<ClassDescription>& classes() const { return classes_; }
    // The classes without their invokers, kept up to date by add(). It is
    // shared, so the built-in classes can read it without pointing into a
    // registry that may be moved, and it keeps nothing of theirs alive.
    std::shared_ptr<const std::vector<ClassDescription>> signatures() const { return signatures_; }

  private:
    struct Position {
        std::size_t classIndex;
        std::size_t methodIndex;
    };

    void indexMethodsOf(std::size_t classIndex);

    bool anonymousReads_ = true;
    std::vector<ClassDescription> classes_;
    std::shared_ptr<std::vector<ClassDescription>> signatures_ =
        std::make_shared<std::vector<ClassDescription>>();
    std::unordered_map<std::string, Position> byFoldedFullName_;
};

}  // namespace velmora
