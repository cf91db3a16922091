#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// The kinds of value that a remote method takes and returns. A table is a
// result set of named, typed columns and rows; a stream is a run of bytes.
enum class ValueType { Boolean, Integer, Double, Text, Json, Table, Stream };

// The name a value type goes by in descriptions and error texts.
std::string_view valueTypeName(ValueType type);
// The type of that name; nothing for a name that is none of ours.
std::optional<ValueType> valueTypeNamed(std::string_view name);

class Value;

struct TableColumn {
    std::string name;
    ValueType type = ValueType::Text;
    friend bool operator==(const TableColumn&, const TableColumn&) = default;
};

// Rows hold one value per column, null where a row has nothing.
struct Table {
    std::vector<TableColumn> columns;
    std::vector<std::vector<Value>> rows;
};
bool operator==(const Table& a, const Table& b);

struct StreamBytes {
    std::string bytes;
    friend bool operator==(const StreamBytes&, const StreamBytes&) = default;
};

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
    // Tables are shared, never changed: copying a value that holds one (into
    // the result cache, say) does not copy its rows.
    static Value table(Table value) {
        return Value(std::in_place_type<std::shared_ptr<const Table>>,
                     std::make_shared<const Table>(std::move(value)));
    }
    static Value stream(std::string bytes) {
        return Value(std::in_place_type<StreamBytes>, StreamBytes{std::move(bytes)});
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
    const Table& asTable() const;
    const std::string& asStream() const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                              nlohmann::json, std::shared_ptr<const Table>, StreamBytes>;

    template <class T, class Argument>
    Value(std::in_place_type_t<T> type, Argument&& argument)
        : data_(type, std::forward<Argument>(argument)) {}

    template <class T>
    const T& as(ValueType wanted) const;

    Data data_;
};

}  // namespace velmora
