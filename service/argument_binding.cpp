/*
 * Turns the arguments of a REST call into typed values for a method's input parameters.
 * bindArguments takes the URL segments first and then the JSON body, so the number of values bound
 * so far is also the index of the next parameter. The readers return nothing when an argument does
 * not fit its type, and valueFromSegment and valueFromJson turn that into an EConvertError.
 * Strings inside JSON go back through valueFromSegment and so convert by the same rules as
 * segments.
 */
#include "service/argument_binding.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/ascii_case.h"
#include "common/error.h"
#include "service/json_envelope.h"
#include "service/rest_url.h"

namespace velmora {

namespace {

constexpr const char* kNullSegment = "null";
constexpr const char* kParametersMember = "_parameters";

[[noreturn]] void throwCannotConvert(std::string_view shown, const ParameterDescription& parameter,
                                     std::string_view fullName) {
    throw Error("EConvertError", "Cannot convert " + std::string(shown) + " to " +
                                     std::string(valueTypeName(parameter.type)) +
                                     " for parameter " + parameter.name + " of " +
                                     std::string(fullName));
}

// The type of `number` picks the from_chars overload. The whole text must be used up: "12" gives
// 12, while "12a", " 12", "+12", an empty text and a value out of range give nothing.
template <class Number>
std::optional<Number> readWhole(std::string_view text, Number number) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

// Declared ahead because the two call each other: readTable reads its cells with readJson, which
// reads a nested table with readTable.
std::optional<Value> readJson(const nlohmann::json& json, ValueType type,
                              const ParameterDescription& parameter, std::string_view fullName);

// A table in the JSON form the envelope writes it in; nothing for any other
// shape, so a client learns that its argument was not a table.
std::optional<Value> readTable(const nlohmann::json& json, const ParameterDescription& parameter,
                               std::string_view fullName) {
    // The contains tests must come first, as indexing a const JSON object by a missing key is
    // undefined. A third member makes the object no table.
    if (!json.is_object() || json.size() != 2 || !json.contains("columns") ||
        !json.contains("rows") || !json["columns"].is_array() || !json["rows"].is_array()) {
        return std::nullopt;
    }
    Table table;
    for (const auto& column : json["columns"]) {
        if (!column.is_object() || !column.contains("name") || !column["name"].is_string() ||
            !column.contains("type") || !column["type"].is_string()) {
            return std::nullopt;
        }
        const auto type = valueTypeNamed(column["type"].get_ref<const std::string&>());
        if (!type) {
            return std::nullopt;
        }
        table.columns.push_back({column["name"].get<std::string>(), *type});
    }
    for (const auto& row : json["rows"]) {
        // Equal lengths keep columns[c] below within range; a short or long row refuses the whole
        // table.
        if (!row.is_array() || row.size() != table.columns.size()) {
            return std::nullopt;
        }
        std::vector<Value> cells;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Null is taken here for every column type. Passed on to readJson, it would become a
            // JSON null in a Json column and a refusal in the others.
            if (row[c].is_null()) {
                cells.emplace_back();
                continue;
            }
            // A text cell converts by its column's type, not the table's.
            const ParameterDescription cellParameter{parameter.name, ParameterDirection::In,
                                                     table.columns[c].type};
            // A string cell that does not convert throws from valueFromSegment, so that error
            // shows the cell and its column's type. Other misfits return nothing, and the error
            // then shows the argument as a whole.
            auto cell = readJson(row[c], cellParameter.type, cellParameter, fullName);
            if (!cell) {
                return std::nullopt;
            }
            cells.push_back(std::move(*cell));
        }
        table.rows.push_back(std::move(cells));
    }
    return Value::table(std::move(table));
}

std::optional<Value> readSegment(std::string_view text, ValueType type,
                                 const ParameterDescription& parameter, std::string_view fullName) {
    switch (type) {
        case ValueType::Text:
            return Value::text(std::string(text));
        case ValueType::Integer:
            if (const auto number = readWhole<std::int64_t>(text, 0)) {
                return Value::integer(*number);
            }
            return std::nullopt;
        case ValueType::Double:
            // from_chars also reads "inf" and "nan"; no client means those.
            if (const auto number = readWhole<double>(text, 0.0);
                number && std::isfinite(*number)) {
                return Value::number(*number);
            }
            return std::nullopt;
        case ValueType::Boolean:
            if (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "false")) {
                return Value::boolean(equalsIgnoringCase(text, "true"));
            }
            return std::nullopt;
        case ValueType::Json: {
            // With exceptions turned off, parse marks bad input as discarded instead of throwing,
            // so it becomes the usual conversion error.
            auto json = nlohmann::json::parse(text, nullptr, false);
            if (json.is_discarded()) {
                return std::nullopt;
            }
            return Value::json(std::move(json));
        }
        case ValueType::Table: {
            const auto json = nlohmann::json::parse(text, nullptr, false);
            return json.is_discarded() ? std::nullopt : readTable(json, parameter, fullName);
        }
        case ValueType::Stream:
            // No method of ours takes a stream, and no text form for one is
            // agreed with clients.
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Value> readJsonNumber(const nlohmann::json& json, ValueType type) {
    if (type == ValueType::Double) {
        return Value::number(json.get<double>());
    }
    if (type == ValueType::Integer) {
        // A number written as 3.0 is held as floating point, so it is refused for an Integer
        // although its value is whole.
        if (json.is_number_integer() && !json.is_number_unsigned()) {
            return Value::integer(json.get<std::int64_t>());
        }
        // The parser holds non-negative whole numbers as unsigned. Those up to 9223372036854775807
        // fit; one more would turn negative in the cast and is refused.
        if (json.is_number_unsigned() &&
            json.get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Value::integer(static_cast<std::int64_t>(json.get<std::uint64_t>()));
        }
    }
    return std::nullopt;
}

std::optional<Value> readJson(const nlohmann::json& json, ValueType type,
                              const ParameterDescription& parameter, std::string_view fullName) {
    // Tested before the string case, so a JSON string given for a Json parameter stays a string
    // and is not parsed again.
    if (type == ValueType::Json) {
        return Value::json(json);
    }
    // A string is let through to the next step, where readSegment parses it as the table's JSON
    // text.
    if (type == ValueType::Table && !json.is_string()) {
        return readTable(json, parameter, fullName);
    }
    if (json.is_string()) {
        return valueFromSegment(json.get_ref<const std::string&>(), parameter, fullName);
    }
    // Must come before the boolean and number cases, which would refuse a Text parameter.
    if (type == ValueType::Text && (json.is_number() || json.is_boolean())) {
        std::string text;
        appendJson(text, json);
        return Value::text(std::move(text));
    }
    if (json.is_boolean()) {
        return type == ValueType::Boolean ? std::optional(Value::boolean(json.get<bool>()))
                                          : std::nullopt;
    }
    if (json.is_number()) {
        return readJsonNumber(json, type);
    }
    return std::nullopt;
}

// The wrapper must be the only member. An object with "_parameters" and anything else counts as
// one plain argument.
bool isParameterArray(const nlohmann::json& body) {
    return body.is_object() && body.size() == 1 && body.contains(kParametersMember) &&
           body[kParametersMember].is_array();
}

std::string consumedOnlyMessage(std::string_view fullName, std::size_t used, std::size_t given) {
    return "Server method " + std::string(fullName) + " consumed only " + std::to_string(used) +
           " input parameters out of " + std::to_string(given) +
           ". Either call with more parameters or change method definition.";
}

// The in and in-out parameters, in order.
std::vector<const ParameterDescription*> inputParameters(const MethodDescription& method) {
    // The pointers refer into method.parameters, so they hold only while the method lives and its
    // list is unchanged.
    std::vector<const ParameterDescription*> inputs;
    for (const auto& parameter : method.parameters) {
        if (parameter.takesInput()) {
            inputs.push_back(&parameter);
        }
    }
    return inputs;
}

}  // namespace

Value valueFromSegment(std::string_view text, const ParameterDescription& parameter,
                       std::string_view fullName) {
    if (auto value = readSegment(text, parameter.type, parameter, fullName)) {
        return std::move(*value);
    }
    throwCannotConvert("\"" + std::string(text) + "\"", parameter, fullName);
}

Value valueFromJson(const nlohmann::json& json, const ParameterDescription& parameter,
                    std::string_view fullName) {
    // Null gives an empty value whatever the type, so a Json parameter gets no JSON null either.
    if (json.is_null()) {
        return Value();
    }
    if (auto value = readJson(json, parameter.type, parameter, fullName)) {
        return std::move(*value);
    }
    throwCannotConvert(json.dump(), parameter, fullName);
}

// The result may be shorter than the list of inputs when too little was given; the caller can tell
// by its size. With three inputs, the segment 5 and the body {"_parameters":[7,8]} give 5, 7, 8.
std::vector<Value> bindArguments(const MethodDescription& method, std::string_view fullName,
                                 const std::vector<std::string>& argumentSegments,
                                 std::string_view body) {
    const auto parameters = inputParameters(method);
    std::vector<Value> inputs;
    for (const auto& segment : argumentSegments) {
        // Checked before indexing, so a surplus segment never reads past the parameters. Two
        // inputs and three segments report 2 consumed out of 3.
        if (inputs.size() == parameters.size()) {
            throw Error("EInvalidRequest",
                        consumedOnlyMessage(fullName, inputs.size(), argumentSegments.size()));
        }
        const auto& parameter = *parameters[inputs.size()];
        // Only the exact lower-case segment means null, even for a Text parameter. The JSON string
        // "null" in a body skips this test and stays text.
        inputs.push_back(segment == kNullSegment ? Value()
                                                 : valueFromSegment(segment, parameter, fullName));
    }
    // Once the segments fill every input, the body is not parsed at all. Past this point at least
    // one parameter is open, which the indexing below relies on.
    if (inputs.size() == parameters.size() || body.empty()) {
        return inputs;
    }
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        throw Error("EInvalidRequest", "Message content is not a valid JSON value.");
    }
    if (!isParameterArray(json)) {
        // Any other body is one argument for the next parameter alone: a bare [1,2] is not spread
        // over two.
        inputs.push_back(valueFromJson(json, *parameters[inputs.size()], fullName));
        return inputs;
    }
    for (const auto& element : json[kParametersMember]) {
        // Elements beyond the last parameter are not read, unlike surplus segments, which throw.
        if (inputs.size() == parameters.size()) {
            break;
        }
        inputs.push_back(valueFromJson(element, *parameters[inputs.size()], fullName));
    }
    return inputs;
}

}  // namespace velmora
