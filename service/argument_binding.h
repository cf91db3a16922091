#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/method_description.h"
#include "service/value.h"

namespace velmora {

// How the values a client sends become the inputs of a method: argument
// segments of the URL first, then, for what is still missing, the request
// body. Every failure is an Error whose message the client gets in the error
// envelope.

// One argument segment as a value of `type`:
// - Text: the segment as it is;
// - Integer: decimal digits with an optional "-", within 64 bits;
// - Double: a decimal number with "." and an optional exponent, finite;
// - Boolean: "true" or "false", any case;
// - Json: a JSON text.
// Anything else throws Error("EConvertError", "Cannot convert <text> to
// <type> for parameter <name> of <full name>") so the client learns which
// argument was wrong instead of getting a null or a zero it never sent.
// (The text "null" never gets here: it is the null value for every type.)
Value valueFromSegment(std::string_view text, const ParameterDescription& parameter,
                       std::string_view fullName);

// One value of a JSON body as a value of the parameter's type. JSON null is
// null; a JSON string converts as a segment would; true/false fit Boolean;
// numbers fit Integer (whole numbers only) and Double; a number or true/false
// fits Text as its JSON text; any value fits Json. Anything else throws
// Error("EConvertError", ...) as above.
Value valueFromJson(const nlohmann::json& json, const ParameterDescription& parameter,
                    std::string_view fullName);

// The inputs for the method's in and in-out parameters, in order: one per
// argument segment ("null" exactly gives null); when the segments run out
// before the parameters do and `body` is not empty, the body parsed as JSON
// supplies the next parameter, or, when it is {"_parameters":[...]} and
// nothing else, the next parameters from the array's elements. Parameters
// left without a value are left out (callMethod makes them null).
//
// Throws Error("EInvalidRequest", ...) with the client's texts for argument
// segments left over ("Server method ... consumed only ...") and for a body
// that is not JSON ("Message content is not a valid JSON value."), and the
// conversion errors above.
std::vector<Value> bindArguments(const MethodDescription& method, std::string_view fullName,
                                 const std::vector<std::string>& argumentSegments,
                                 std::string_view body);

}  // namespace velmora
