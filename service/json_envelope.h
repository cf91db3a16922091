#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/value.h"

namespace velmora {

// The JSON our REST answers are written in. Clients match these bytes, so the
// writer is ours rather than a library's: compact, "/" escaped as "\/", every
// character below 32 or above 127 as "\u" with the upper-case hex of its
// UTF-16 code unit (the body is pure ASCII), numbers in the general number
// format with ".".

// Appends `utf8` as a quoted JSON string. Bytes that are not valid UTF-8 are
// written as U+FFFD.
void appendJsonString(std::string& out, std::string_view utf8);

// A JSON value (a body a client sent, a structured result), with the same
// string and number rules.
void appendJson(std::string& out, const nlohmann::json& value);

// One value of a call: null, true/false, a decimal integer, a double in the
// general number format, a string, a JSON value, a table in its JSON form
// {"columns":[{"name":"...","type":"Text"},...],"rows":[[...],...]} (type
// names as valueTypeName gives them), or a stream as an array of its byte
// values. A double that is not finite throws Error("EInvalidOp", ...): JSON
// has no way to write it.
void appendValue(std::string& out, const Value& value);

// {"result":[...]}: the out and in-out values in parameter order, then the
// return value.
std::string resultEnvelope(const std::vector<Value>& values);

// {"result":[...],"cacheId":N,"cmdIndex":M}: an answer in result-cache mode,
// whose entries are already written JSON (values, or the "item/cmd/param"
// texts of the values kept in the session's cache).
std::string resultCacheEnvelope(const std::vector<std::string>& entries, std::size_t cacheId,
                                std::size_t cmdIndex);

// {"error":"..."}: a failed call.
std::string errorEnvelope(std::string_view message);

// {"SessionExpired":"..."}: the body of the 403 answer for a session id that
// is unknown or whose session has ended.
std::string sessionExpiredEnvelope();

}  // namespace velmora
