/*
 * Checks, text for text, the JSON that REST answers are written in: single values first, then the
 * result, error and expired-session envelopes built around them. Both levels follow one set of
 * string rules, which is why a slash is expected as \/ inside an envelope as well as in a plain
 * value.
 */
#include "service/json_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// appendValue adds to the end of the caller's string, so starting from an empty one makes the
// comparison cover the whole output.
std::string written(const Value& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

TEST(JsonEnvelope, WritesEachKindOfValue) {
    struct Case {
        Value value;
        const char* json;
    };
    // 10.3 - 0.1 gives the double just above 10.2, which needs 17 digits (10.200000000000001) to
    // be read back exactly; expecting 10.2 pins that fewer digits are written. The last integer of
    // the JSON array, 2^64 - 1, does not fit a signed 64-bit integer and must still come out
    // whole.
    const Case cases[] = {
        {Value(), "null"},
        {Value::boolean(true), "true"},
        {Value::boolean(false), "false"},
        {Value::integer(-42), "-42"},
        // Doubles in the general number format, always with ".".
        {Value::number(12.5), "12.5"},
        {Value::number(10345), "10345"},
        {Value::number(0), "0"},
        {Value::number(0.00005), "5E-5"},
        {Value::number(1.5e15), "1.5E15"},
        {Value::number(10.3 - 0.1), "10.2"},
        {Value::text("10345"), R"("10345")"},
        {Value::text(""), R"("")"},
        {Value::text("kg/m"), R"("kg\/m")"},
        {Value::text("\xC3\xB1"), R"("\u00F1")"},  // ñ
        {Value::text("\b\t\n\f\r\"\\"), R"("\b\t\n\f\r\"\\")"},
        {Value::text(std::string("\x01\x1F\x7F", 3)), R"("\u0001\u001F)"
                                                      "\x7F\""},
        {Value::text(std::string("a\0b", 3)), R"("a\u0000b")"},
        // Beyond the BMP: both UTF-16 code units, upper-case hex.
        {Value::text("\xF0\x9F\x98\x80"), R"("\uD83D\uDE00")"},
        {Value::text("\xE2\x82\xAC"), R"("\u20AC")"},
        // A byte that is not UTF-8 cannot leave as a raw byte.
        {Value::text("a\xFFz"), R"("a\uFFFDz")"},
        // JSON values are compact and follow the same string and number rules.
        {Value::json(nlohmann::json::parse(R"({ "u" : "kg/m", "v" : [1, 2.5, -3, null, true,
                                                 "\u00f1", 1e-5, 18446744073709551615] })")),
         R"({"u":"kg\/m","v":[1,2.5,-3,null,true,"\u00F1",1E-5,18446744073709551615]})"},
        {Value::json(nlohmann::json::array()), "[]"},
        {Value::json(nlohmann::json::object()), "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.value), c.json);
    }
}

TEST(JsonEnvelope, EnvelopesAreCompactObjects) {
    EXPECT_EQ(resultEnvelope({Value::number(12.5)}), R"({"result":[12.5]})");
    EXPECT_EQ(resultEnvelope({Value::text("hola"), Value::integer(3), Value()}),
              R"({"result":["hola",3,null]})");
    // No values still give an array, an empty one, so a client can read result as an array here
    // too.
    EXPECT_EQ(resultEnvelope({}), R"({"result":[]})");
    EXPECT_EQ(errorEnvelope("Invalid request format. /className/methodName and eventual "
                            "parameters expected."),
              R"({"error":"Invalid request format. \/className\/methodName and eventual )"
              R"(parameters expected."})");
    EXPECT_EQ(sessionExpiredEnvelope(),
              R"({"SessionExpired":"The specified session has expired due to inactivity or )"
              R"(was an invalid Session ID"})");
}

}  // namespace
}  // namespace velmora
