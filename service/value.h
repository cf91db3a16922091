#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmora {

// The kinds of value that a remote method takes and returns.
enum class ValueType { Boolean, Integer, Double, Text, Json };

// The name a value type goes by in descriptions and error texts.
std::string_view valueTypeName(ValueType type);

// One argument or result of a remote method: null, or a value of one of the
// types above. Null is what a parameter holds when the caller gave nothing
// (or the text "null" in the URL).
class Value {
  public:
    Value() = default;  // null

    static Value boolean(bool value) { return Value(std::in_place_type<bool>, value); }
    static Value integer(std::int64_t value) {
        return Value(std::in_place_type<std::int64_t>, value);
    }
    static Value number(double value) { return Value(std::in_place_type<double>, value); }
    static Value text(std::string value) {
        return Value(std::in_place_type<std::string>, std::move(value));
    }
    static Value json(nlohmann::json value) {
        return Value(std::in_place_type<nlohmann::json>, std::move(value));
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(data_); }
    // The value's type; nothing for null.
    std::optional<ValueType> type() const;

    // Each throws Error("EInvalidCast", ...) when the value is not of that type.
    bool asBoolean() const;
    std::int64_t asInteger() const;
    double asDouble() const;
    const std::string& asText() const;
    const nlohmann::json& asJson() const;

    friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

  private:
    using Data =
        std::variant<std::monostate, bool, std::int64_t, double, std::string, nlohmann::json>;

    template <class T, class Argument>
    Value(std::in_place_type_t<T> type, Argument&& argument)
        : data_(type, std::forward<Argument>(argument)) {}

    template <class T>
    const T& as(ValueType wanted) const;

    Data data_;
};

}  // namespace velmora
