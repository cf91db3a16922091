/*
 * Writes results, errors and cached entries as JSON text. Everything appends to one string: an
 * envelope function opens the body, appendValue() picks a writer by type, and tables and JSON
 * values call back into the writers for their parts. Strings leave as pure ASCII, with the rest
 * escaped. A number that is not finite throws halfway through, leaving the string incomplete, so a
 * caller that appends directly must discard it.
 */
#include "service/json_envelope.h"

#include <cmath>
#include <string>

#include "common/error.h"
#include "common/number_text.h"
#include "common/text_encoding.h"

namespace velmora {

namespace {

// The escapes written as a backslash and one character. "/" is among them:
// clients compare our bodies byte for byte and have always seen "\/".
char namedEscape(char16_t unit) {
    switch (unit) {
        case u'\b':
            return 'b';
        case u'\t':
            return 't';
        case u'\n':
            return 'n';
        case u'\f':
            return 'f';
        case u'\r':
            return 'r';
        case u'"':
            return '"';
        case u'/':
            return '/';
        case u'\\':
            return '\\';
        default:
            return 0;
    }
}

void appendUnicodeEscape(std::string& out, char16_t unit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(unit >> shift) & 0xF];
    }
}

void appendDouble(std::string& out, double value) {
    // JSON has no NAN or INF: writing them would hand clients a body their
    // parsers reject, so such a number fails the call instead.
    if (!std::isfinite(value)) {
        throw Error("EInvalidOp", "The result holds a number that is not finite");
    }
    // Whatever the operator's regional settings, JSON numbers use ".".
    out += formatGeneral(value, '.');
}

// Rows are plain arrays without names, so a client matches cells to columns by their order. A
// table without rows still lists its columns.
void appendTable(std::string& out, const Table& table) {
    out += "{\"columns\":[";
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (c > 0) {
            out += ',';
        }
        out += "{\"name\":";
        appendJsonString(out, table.columns[c].name);
        out += ",\"type\":";
        appendJsonString(out, valueTypeName(table.columns[c].type));
        out += '}';
    }
    out += "],\"rows\":[";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        if (r > 0) {
            out += ',';
        }
        out += '[';
        for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
            if (c > 0) {
                out += ',';
            }
            appendValue(out, table.rows[r][c]);
        }
        out += ']';
    }
    out += "]}";
}

void appendStream(std::string& out, std::string_view bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // Through unsigned char, since a plain char may be signed: byte 0xFF must come out as 255,
        // not -1.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view utf8) {
    out += '"';
    for (const char16_t unit : utf8ToUtf16(utf8)) {
        if (const char escape = namedEscape(unit)) {
            out += '\\';
            out += escape;
        } else if (unit < 32 || unit > 127) {
            appendUnicodeEscape(out, unit);
        } else {
            out += static_cast<char>(unit);
        }
    }
    out += '"';
}

// Walks the value by hand instead of using dump(), so that nested strings and numbers follow the
// same rules as the other values. It calls itself for each element and member.
void appendJson(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
            out += "null";
            return;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Kept apart from the signed case, as numbers above 9223372036854775807 do not fit in an
        // int64_t.
        case Type::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Type::number_float:
            appendDouble(out, value.get<double>());
            return;
        case Type::string:
            appendJsonString(out, value.get_ref<const std::string&>());
            return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out += ',';
                }
                first = false;
                appendJson(out, element);
            }
            out += ']';
            return;
        }
        case Type::object: {
            out += '{';
            bool first = true;
            // nlohmann::json keeps members sorted by name, so they come out in that order and not
            // in the order they were added.
            for (const auto& [name, member] : value.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                appendJsonString(out, name);
                out += ':';
                appendJson(out, member);
            }
            out += '}';
            return;
        }
        case Type::binary: {
            // Never produced by parsing text; written as its bytes' numbers.
            out += '[';
            bool first = true;
            for (const std::uint8_t byte : value.get_binary()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                out += std::to_string(byte);
            }
            out += ']';
            return;
        }
    }
}

void appendValue(std::string& out, const Value& value) {
    const auto type = value.type();
    if (!type) {
        out += "null";
        return;
    }
    // Has no default: a new ValueType needs its own case here, or nothing would be written where a
    // value belongs and the body would not parse.
    switch (*type) {
        case ValueType::Boolean:
            out += value.asBoolean() ? "true" : "false";
            return;
        case ValueType::Integer:
            out += std::to_string(value.asInteger());
            return;
        case ValueType::Double:
            appendDouble(out, value.asDouble());
            return;
        case ValueType::Text:
            appendJsonString(out, value.asText());
            return;
        case ValueType::Json:
            appendJson(out, value.asJson());
            return;
        case ValueType::Table:
            appendTable(out, value.asTable());
            return;
        case ValueType::Stream:
            appendStream(out, value.asStream());
            return;
    }
}

std::string resultEnvelope(const std::vector<Value>& values) {
    // The body is built in a local string, so if a value throws, no partial envelope reaches the
    // caller. Without values the answer is {"result":[]}.
    std::string out = "{\"result\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendValue(out, values[i]);
    }
    out += "]}";
    return out;
}

std::string resultCacheEnvelope(const std::vector<std::string>& entries, std::size_t cacheId,
                                std::size_t cmdIndex) {
    std::string out = "{\"result\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // Entries are copied as they stand, without escaping, so each must already be complete
        // JSON text. An empty one would leave a bare comma and break the body.
        out += entries[i];
    }
    out += "],\"cacheId\":" + std::to_string(cacheId) +
           ",\"cmdIndex\":" + std::to_string(cmdIndex) + '}';
    return out;
}

std::string errorEnvelope(std::string_view message) {
    std::string out = "{\"error\":";
    appendJsonString(out, message);
    out += '}';
    return out;
}

std::string sessionExpiredEnvelope() {
    std::string out = "{\"SessionExpired\":";
    appendJsonString(out,
                     "The specified session has expired due to inactivity or was an invalid "
                     "Session ID");
    out += '}';
    return out;
}

}  // namespace velmora
