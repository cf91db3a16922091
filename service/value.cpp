#include "service/value.h"

#include <type_traits>

#include "common/error.h"

namespace velmora {

std::string_view valueTypeName(ValueType type) {
    switch (type) {
        case ValueType::Boolean:
            return "Boolean";
        case ValueType::Integer:
            return "Integer";
        case ValueType::Double:
            return "Double";
        case ValueType::Text:
            return "Text";
        case ValueType::Json:
            return "JSON";
        case ValueType::Table:
            return "Table";
        case ValueType::Stream:
            return "Stream";
    }
    return "Unknown";
}

std::optional<ValueType> valueTypeNamed(std::string_view name) {
    for (const auto type :
         {ValueType::Boolean, ValueType::Integer, ValueType::Double, ValueType::Text,
          ValueType::Json, ValueType::Table, ValueType::Stream}) {
        if (valueTypeName(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

bool operator==(const Table& a, const Table& b) {
    return a.columns == b.columns && a.rows == b.rows;
}

bool operator==(const Value& a, const Value& b) {
    const auto* tableA = std::get_if<std::shared_ptr<const Table>>(&a.data_);
    const auto* tableB = std::get_if<std::shared_ptr<const Table>>(&b.data_);
    if (tableA && tableB) {
        return **tableA == **tableB;
    }
    return a.data_ == b.data_;
}

std::optional<ValueType> Value::type() const {
    // The alternatives after monostate are in the order of ValueType.
    static_assert(
        std::is_same_v<std::variant_alternative_t<1 + int(ValueType::Boolean), Data>, bool>);
    static_assert(
        std::is_same_v<std::variant_alternative_t<1 + int(ValueType::Json), Data>, nlohmann::json>);
    static_assert(
        std::is_same_v<std::variant_alternative_t<1 + int(ValueType::Stream), Data>, StreamBytes>);
    if (isNull()) {
        return std::nullopt;
    }
    return static_cast<ValueType>(data_.index() - 1);
}

template <class T>
const T& Value::as(ValueType wanted) const {
    if (const T* value = std::get_if<T>(&data_)) {
        return *value;
    }
    const auto actual = type();
    throw Error("EInvalidCast", std::string("Invalid value type: ") +
                                    std::string(valueTypeName(wanted)) + " expected, " +
                                    (actual ? std::string(valueTypeName(*actual)) : "null") +
                                    " found");
}

bool Value::asBoolean() const {
    return as<bool>(ValueType::Boolean);
}
std::int64_t Value::asInteger() const {
    return as<std::int64_t>(ValueType::Integer);
}
double Value::asDouble() const {
    return as<double>(ValueType::Double);
}
const std::string& Value::asText() const {
    return as<std::string>(ValueType::Text);
}
const nlohmann::json& Value::asJson() const {
    return as<nlohmann::json>(ValueType::Json);
}
const Table& Value::asTable() const {
    return *as<std::shared_ptr<const Table>>(ValueType::Table);
}
const std::string& Value::asStream() const {
    return as<StreamBytes>(ValueType::Stream).bytes;
}

}  // namespace velmora
