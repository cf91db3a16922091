/*
 * Adds to a class description the methods that set the tare, remove it and zero the scale; each
 * hands the call to a ScaleControl together with who asked for it. The control is captured as a
 * plain pointer, so it must outlive the description. It may be null: the methods are still listed
 * then, and the error comes when one is called.
 */
#include "service/control_bascula.h"

#include "common/error.h"
#include "service/current_caller.h"

namespace velmora {
namespace {

constexpr std::size_t kLongestTare = 16;

ScaleControl& controlOf(ScaleControl* control) {
    if (control == nullptr) {
        throw Error("EInvalidOperation", "Esta estación no tiene ventana que lleve la báscula");
    }
    return *control;
}

// Called inside the lambdas, so that it reads the caller of the call in progress, not whoever was
// current at registration.
ChangeOrigin origin() {
    const Caller& caller = currentCaller();
    return {caller.user, caller.address};
}

}  // namespace

// Accepts "-12,5" and "0.250"; refuses ".5", "5." and "1.000,5", which has a second separator. The
// minus sign does not count towards the length limit.
bool isTareText(std::string_view text) {
    if (text.starts_with('-')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > kLongestTare) {
        return false;
    }
    bool separator = false;
    bool digitBefore = false;
    bool digitAfter = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            (separator ? digitAfter : digitBefore) = true;
        } else if ((c == '.' || c == ',') && !separator) {
            separator = true;
        } else {
            return false;
        }
    }
    return digitBefore && (!separator || digitAfter);
}

void addScaleControlMethods(ClassDescription& lecturaBascula, ScaleControl* control) {
    auto& methods = lecturaBascula.methods;
    methods.push_back({"FijaTara",
                       {{"valor", ParameterDirection::In, ValueType::Text}},
                       ValueType::Text,
                       [control](std::vector<Value>& slots) {
                           const std::string tare = slots[0].isNull() ? "" : slots[0].asText();
                           // The button takes whatever the display shows; a
                           // client's text must be a weight before it
                           // reaches the display and the net weight.
                           if (!isTareText(tare)) {
                               // A null argument ends here too, as an empty text. The cut keeps a
                               // long input from filling the message.
                               throw Error("EConvertError", "'" + tare.substr(0, kLongestTare) +
                                                                "' no es una tara válida");
                           }
                           return Value::text(controlOf(control).FijaTara(tare, origin()));
                       }});
    // back() is the entry just added, so this line must directly follow its push_back.
    methods.back().access = MethodAccess::Change;
    methods.push_back({"QuitaTara", {}, ValueType::Text, [control](std::vector<Value>&) {
                           return Value::text(controlOf(control).QuitaTara(origin()));
                       }});
    methods.back().access = MethodAccess::Change;
    methods.push_back({"PoneCero", {}, ValueType::Boolean, [control](std::vector<Value>&) {
                           controlOf(control).PoneCero(origin());
                           return Value::boolean(true);
                       }});
    methods.back().access = MethodAccess::Change;
}

}  // namespace velmora
