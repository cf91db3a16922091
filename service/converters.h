#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/method_description.h"

namespace velmora {

// Query parameters that trim what a call returns. "ss" keeps a run of the
// characters of a text result (or of the bytes of a stream result), "t" a run
// of the rows of a table result. A parameter is named
//   <converter letters><positions>.<field>   e.g. ss.c, t2.o, ss0-1,3.r
// or by a field alone ("o", "c", "r"), which sets it on both converters.
// Positions count over all of a method's parameters with the return value
// last (0 to 71, "," between items, "-" for a range); without positions a
// converter trims the return value. Fields: "o" the offset, "c" the count,
// "r" both as "offset,count".

// How the values a converter keeps are chosen.
struct Converter {
    std::string key;   // the text before the ".": one converter per key
    std::string name;  // "ss" or "t"
    static constexpr std::size_t kPositionCount = 72;
    std::bitset<kPositionCount> positions;  // none set: the return value
    std::int64_t offset = 0;
    std::optional<std::int64_t> count;  // nothing: all that follow the offset
};

// A converter that met a value it cannot trim. The client gets the message as
// a bare JSON string with status 500.
class ConversionFailure : public std::exception {
  public:
    ConversionFailure(std::size_t position, std::string_view converter);
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

class ConverterSet {
  public:
    enum class Reading {
        Ignored,    // not a converter parameter (or a first one with an unknown field)
        Accepted,   // created a converter or set one of its fields
        Refused,    // answered 409 with refusalReason(); read no further
        Malformed,  // a bad position list or a number that is not an integer: 500
    };

    // Reads one query parameter, name and value decoded, in query order.
    Reading read(std::string_view name, std::string_view value);

    // The 409 reason text of the last Refused reading.
    const std::string& refusalReason() const { return refusal_; }

    // Whether two converters' positions overlap, or neither has positions.
    bool conflicting() const;

    bool empty() const { return converters_.empty(); }
    const std::vector<Converter>& converters() const { return converters_; }

    // Trims the values of a finished call in place. Converters leave alone
    // positions that are in parameters (nothing goes back for them) or that
    // the method does not have, and null values. Throws ConversionFailure.
    void apply(const MethodDescription& method, CallValues& values) const;

    static constexpr std::string_view kConflictReason =
        "Query parameters are conflicting. This is usually due to references on the same "
        "output parameter";

  private:
    Converter* find(std::string_view key);
    Reading setField(Converter& converter, std::string_view field, std::string_view name,
                     std::string_view value);
    Reading refuse(std::string_view name, std::string_view value);

    std::vector<Converter> converters_;
    std::string refusal_;
};

// Trims one value as the converter says; throws ConversionFailure naming
// `position` when the converter cannot trim a value of its type.
Value convertValue(const Converter& converter, std::size_t position, Value value);

}  // namespace velmora
