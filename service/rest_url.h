#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/converters.h"

namespace velmora {

// The grammar of REST request targets, worked on the raw path as it stood in
// the request line. Clients have always been answered from the raw text, so
// "/data%73nap" is not the datasnap context even though it decodes to it.

// Which service a raw path asks for.
struct DatasnapTarget {
    enum class Service {
        NotDatasnap,  // first segment is not "datasnap"
        Unknown,      // second segment absent, empty or not a protocol we know
        Rest,
        Tunnel,
        Cache,
    };
    Service service = Service::NotDatasnap;
    // The path after "/datasnap" ("" for "/datasnap" itself): the 501 text
    // names it.
    std::string_view afterContext;
    // For Rest: the path from the "/" after "rest", empty when nothing follows.
    std::string_view afterProtocol;
};

// `rawPath` up to its first "?" is classified; both segments are compared
// without case and without decoding.
DatasnapTarget classifyTarget(std::string_view rawPath);

// The segments of a call path ("/Class/Method/arg..."): split at every "/",
// one closing "/" ignored, empty segments between two "/" kept. A segment with
// a "%" is percent-decoded.
std::vector<std::string> splitCallSegments(std::string_view callPath);

struct QueryParameter {
    std::string name;
    std::string value;
};

// "a=1&b&c=x%20y" in order, names and values decoded; a parameter without
// "=" has an empty value. Empty pieces ("a=1&&b=2") are skipped.
std::vector<QueryParameter> parseQuery(std::string_view rawQuery);

// What the query of a REST call asks for.
struct RestQuery {
    // "sid" or "SESSIONID" (any case); the last one given wins. Empty: none.
    std::string sessionId;
    // "json" (any case): whether stream results are written as JSON.
    std::optional<bool> streamsAsJson;
    // The converters the query asks for.
    ConverterSet converters;
    // The 409 reason text when a converter parameter was refused (the
    // parameters after it are not read) or the converters conflict.
    std::optional<std::string> refusal;
    // Every other parameter, in order; ignored by the call ("_" from
    // cache-busting clients).
    std::vector<QueryParameter> others;
};

// Nothing when a "json" value is not "true" or "false" (any case), or a
// converter parameter has a malformed position list or a number that is not
// an integer: such a request is refused with 500 before a session is touched.
std::optional<RestQuery> readRestQuery(std::string_view rawQuery);

// The value of the first item of a Pragma header with this name (any case).
// Items are separated by commas or blanks; double quotes group a text that
// holds either and are dropped. Nothing when no item has the name.
std::optional<std::string> pragmaValue(std::string_view pragma, std::string_view name);

// A full method name read as identifiers joined by ".", each possibly in
// double quotes: the quotes are dropped ("TServerMethods1.\"DamePeso\"" ->
// "TServerMethods1.DamePeso").
std::string unquoteIdentifiers(std::string_view fullName);

}  // namespace velmora
