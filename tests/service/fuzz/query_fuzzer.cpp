// Feeds random bytes to the reading of a REST call's query, converters
// included, as a client may send them, then applies whatever converters it
// accepted to a text, a stream and a table result.
//
// Beyond the sanitizers, it checks what must hold whatever arrives: an
// accepted query never holds conflicting converters, a refusal's reason has
// nothing that could break a status line, and a converter only ever keeps
// part of what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/converters.h"
#include "service/rest_url.h"

namespace {

using velmora::CallValues;
using velmora::ConversionFailure;
using velmora::MethodDescription;
using velmora::ParameterDirection;
using velmora::Table;
using velmora::Value;
using velmora::ValueType;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

// Out parameters at positions 0 (text) and 1 (stream), a table result at 2.
MethodDescription method() {
    return {"Fuzzed",
            {{"Text", ParameterDirection::Out, ValueType::Text},
             {"Bytes", ParameterDirection::Out, ValueType::Stream}},
            ValueType::Table,
            {}};
}

CallValues values() {
    Table table{{{"N", ValueType::Integer}}, {}};
    for (int n = 0; n < 5; ++n) {
        table.rows.push_back({Value::integer(n)});
    }
    return {{Value::text("a\xC3\xB1z\xE2\x82\xAC"), Value::stream(std::string("\x00\x01\x02", 3))},
            Value::table(std::move(table))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const auto read = velmora::readRestQuery(query);
    if (!read) {
        return 0;
    }
    if (read->refusal) {
        for (const char c : *read->refusal) {
            require(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F,
                    "a reason text holds a byte that does not belong on a status line");
        }
        return 0;
    }
    require(!read->converters.conflicting(), "an accepted query holds conflicting converters");
    const auto described = method();
    CallValues call = values();
    try {
        read->converters.apply(described, call);
    } catch (const ConversionFailure&) {
        return 0;
    }
    require(call.parameters[0].asText().size() <= values().parameters[0].asText().size(),
            "a converted text grew");
    require(call.parameters[1].asStream().size() <= 3, "a converted stream grew");
    require(call.result.asTable().rows.size() <= 5, "a converted table grew");
    return 0;
}
