/*
 * Checks the layer between a call's arguments and the C++ function behind it: how callMethod
 * spreads the inputs over the parameter slots, runs the function and returns the slots with the
 * result, how a registry finds a method by its class and method name, and how a Value guards its
 * type. The tests use a small method whose three parameter directions make a misplaced slot show,
 * next to the real TServerMethods1 class.
 */
#include "service/method_description.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "service/ServerMethodsUnit1.h"

namespace velmora {
namespace {

// A method with every kind of parameter: it appends "!" to its in text,
// hands that back as out, increments its in-out number and reports whether
// the text was given.
MethodDescription describeShout() {
    return {"Shout",
            {{"Text", ParameterDirection::In, ValueType::Text},
             {"Loud", ParameterDirection::Out, ValueType::Text},
             {"Count", ParameterDirection::InOut, ValueType::Integer}},
            ValueType::Boolean,
            [](std::vector<Value>& slots) {
                // A slot left without input is null, so the function tests isNull before reading:
                // no text gives an empty Loud and a false result, and no number gives a Count of 0
                // and not an error.
                const bool given = !slots[0].isNull();
                slots[1] = Value::text(given ? slots[0].asText() + "!" : "");
                slots[2] = Value::integer(slots[2].isNull() ? 0 : slots[2].asInteger() + 1);
                return Value::boolean(given);
            }};
}

TEST(MethodDescription, BindsInputsInOrderAndReturnsEveryPosition) {
    const MethodDescription shout = describeShout();
    // Text and Count take input, Loud does not: an out parameter holds a slot but uses up no
    // input.
    EXPECT_EQ(shout.inputCount(), 2u);

    struct Case {
        std::vector<Value> inputs;
        std::vector<Value> parameters;
        Value result;
    };
    // In the first case 5, the second input, skips slot 1 and lands in slot 2, where it becomes 6.
    // What comes back holds the in parameter too, so a position in the answer is the position in
    // the description.
    const Case cases[] = {
        {{Value::text("hola"), Value::integer(5)},
         {Value::text("hola"), Value::text("hola!"), Value::integer(6)},
         Value::boolean(true)},
        // Parameters left without a value are null.
        {{Value::text("hola")},
         {Value::text("hola"), Value::text("hola!"), Value::integer(0)},
         Value::boolean(true)},
        {{}, {Value(), Value::text(""), Value::integer(0)}, Value::boolean(false)},
        // Inputs beyond the in and in-out parameters are not passed on.
        {{Value::text("a"), Value::integer(1), Value::text("extra")},
         {Value::text("a"), Value::text("a!"), Value::integer(2)},
         Value::boolean(true)},
    };
    for (const auto& c : cases) {
        const CallValues values = callMethod(shout, c.inputs);
        EXPECT_EQ(values.parameters, c.parameters);
        EXPECT_EQ(values.result, c.result);
    }
}

TEST(MethodDescription, FailureOfTheMethodLeavesTheCall) {
    // The body only throws, so the return type has to be written out; deduced, it would be void
    // and would not fit the method's function type.
    const MethodDescription failing{"Fail", {}, ValueType::Text, [](std::vector<Value>&) -> Value {
                                        throw Error("EOverflow", "Floating point overflow");
                                    }};
    EXPECT_THROW(callMethod(failing, {}), Error);
}

TEST(ServerMethodRegistry, FindsFullNamesWithoutRegardToCase) {
    WeightReading reading;
    ServerMethodRegistry registry;
    registry.add(describeTServerMethods1(reading));
    registry.add({"Other", "Session", {describeShout()}});

    const struct {
        const char* lookedUp;
        const char* found;  // nullptr: not found
    } cases[] = {
        {"TServerMethods1.DamePeso", "TServerMethods1.DamePeso"},
        {"tservermethods1.DAMEPESO", "TServerMethods1.DamePeso"},
        {"TSERVERMETHODS1.damepesos", "TServerMethods1.DamePesoS"},
        {"tServerMethods1.dameUnidad", "TServerMethods1.DameUnidad"},
        {"other.shout", "Other.Shout"},
        {"TServerMethods1.updateDamePeso", nullptr},
        {"TServerMethods1.acceptDamePeso", nullptr},
        {"TServerMethods1.DamePeso ", nullptr},
        {"TServerMethods1", nullptr},
        {"DamePeso", nullptr},
        {"Other.DamePeso", nullptr},
        {"", nullptr},
    };
    // A match is reported in its registered spelling, so found and lookedUp can differ in case.
    // Otherwise names must match whole: a trailing blank, a class alone or a method of another
    // class finds nothing.
    for (const auto& c : cases) {
        const auto entry = registry.find(c.lookedUp);
        if (c.found == nullptr) {
            EXPECT_FALSE(entry) << c.lookedUp;
        } else {
            ASSERT_TRUE(entry) << c.lookedUp;
            EXPECT_EQ(entry->fullName(), c.found);
        }
    }
}

TEST(ServerMethodRegistry, KeepsRegistrationOrderAndRefusesASecondClassOfOneName) {
    WeightReading reading;
    ServerMethodRegistry registry;
    registry.add(describeTServerMethods1(reading));
    registry.add({"Other", "Session", {}});
    // Differs from Other in case alone, and since lookups ignore case the two could not be told
    // apart. The count of 2 below shows that the refused class left nothing behind.
    EXPECT_THROW(registry.add({"OTHER", "Session", {}}), Error);

    ASSERT_EQ(registry.classes().size(), 2u);
    EXPECT_EQ(registry.classes()[0].name, "TServerMethods1");
    EXPECT_EQ(registry.classes()[1].name, "Other");
    ASSERT_NE(registry.findClass("tservermethods1"), nullptr);
    EXPECT_EQ(registry.findClass("tservermethods1")->name, "TServerMethods1");
    EXPECT_EQ(registry.findClass("Missing"), nullptr);
}

TEST(Value, TypesAndAccessors) {
    EXPECT_TRUE(Value().isNull());
    EXPECT_FALSE(Value().type());
    EXPECT_EQ(Value::boolean(true).type(), ValueType::Boolean);
    EXPECT_EQ(Value::integer(7).type(), ValueType::Integer);
    EXPECT_EQ(Value::number(1.5).type(), ValueType::Double);
    EXPECT_EQ(Value::text("x").type(), ValueType::Text);
    EXPECT_EQ(Value::json(nlohmann::json::array()).type(), ValueType::Json);

    EXPECT_TRUE(Value::boolean(true).asBoolean());
    EXPECT_EQ(Value::integer(-7).asInteger(), -7);
    EXPECT_EQ(Value::number(1.5).asDouble(), 1.5);
    EXPECT_EQ(Value::text("x").asText(), "x");
    EXPECT_EQ(Value::json({{"a", 1}}).asJson()["a"], 1);

    // Equal texts are not equal numbers.
    EXPECT_NE(Value::text("1"), Value::integer(1));
    // Equality takes the type into account, so the comparisons of expected values in the tests
    // above check the kind as well as the amount.
    EXPECT_NE(Value::integer(1), Value::number(1.0));

    try {
        Value::text("10345").asDouble();
        ADD_FAILURE() << "a text read as a double";
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), "EInvalidCast");
        EXPECT_EQ(error.message(), "Invalid value type: Double expected, Text found");
    }
    EXPECT_THROW(Value().asText(), Error);
}

}  // namespace
}  // namespace velmora
