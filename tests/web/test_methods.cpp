/*
 * Builds a fixed registry of two described classes whose handlers are small lambdas, so that a
 * test can predict each reply from its request. A handler gets one vector of slots in the order of
 * the declared parameters: it reads inputs there, writes out parameters back and returns the
 * result separately. Each call of the registry function builds fresh descriptions, so registries
 * share no state through it.
 */
#include "tests/web/test_methods.h"

#include <string>
#include <vector>

namespace velmora::test_support {
namespace {

ClassDescription testMethods() {
    ClassDescription c;
    c.name = "TTestMethods";
    c.methods.push_back({"Echo",
                         {{"Value", ParameterDirection::In, ValueType::Text}},
                         ValueType::Text,
                         [](std::vector<Value>& slots) { return slots[0]; }});
    c.methods.push_back(
        {"updateCounter",
         {{"Step", ParameterDirection::In, ValueType::Integer}},
         ValueType::Integer,
         [](std::vector<Value>& slots) { return Value::integer(slots[0].asInteger() + 1); }});
    c.methods.push_back(
        {"Store",
         {{"Data", ParameterDirection::In, ValueType::Json}},
         ValueType::Text,
         [](std::vector<Value>& slots) { return Value::text(slots[0].asJson().dump()); }});
    // Slot 0 is Value and slot 1 is Head, in the order declared here; reordering the parameters
    // means renumbering the slots.
    c.methods.push_back({"Split",
                         {{"Value", ParameterDirection::In, ValueType::Text},
                          {"Head", ParameterDirection::Out, ValueType::Text}},
                         ValueType::Text,
                         [](std::vector<Value>& slots) {
                             // Value must not be empty, as substr(1) throws std::out_of_range on
                             // an empty string. "hola" gives Head "h" and the result "ola".
                             const std::string text = slots[0].asText();
                             slots[1] = Value::text(text.substr(0, 1));
                             return Value::text(text.substr(1));
                         }});
    c.methods.push_back({"AS_Hidden", {}, ValueType::Text, [](std::vector<Value>&) {
                             return Value::text("hidden");
                         }});
    return c;
}

}  // namespace

ServerMethodRegistry testMethodRegistry() {
    ServerMethodRegistry registry;
    registry.add(testMethods());
    ClassDescription metadata;
    metadata.name = "DSMetadata";
    metadata.methods.push_back({"GetDatabase", {}, ValueType::Text, [](std::vector<Value>&) {
                                    return Value::text("none");
                                }});
    registry.add(std::move(metadata));
    return registry;
}

}  // namespace velmora::test_support
