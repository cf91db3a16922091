#include "service/rest_url.h"

#include <algorithm>
#include <iterator>

#include "common/ascii_case.h"
#include "common/text_encoding.h"

namespace velmora {

namespace {

// The segment at the start of `path` (after one leading "/") and what
// follows it, from the "/" that ends the segment.
struct Segment {
    std::string_view text;
    std::string_view rest;
};

Segment takeSegment(std::string_view path) {
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    const auto end = std::min(path.find('/'), path.size());
    return {path.substr(0, end), path.substr(end)};
}

DatasnapTarget::Service serviceNamed(std::string_view segment) {
    using Service = DatasnapTarget::Service;
    if (equalsIgnoringCase(segment, "rest")) {
        return Service::Rest;
    }
    if (equalsIgnoringCase(segment, "tunnel")) {
        return Service::Tunnel;
    }
    if (equalsIgnoringCase(segment, "cache")) {
        return Service::Cache;
    }
    return Service::Unknown;
}

bool isPragmaSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

// The items of a Pragma header with their double quotes dropped.
std::vector<std::string> pragmaItems(std::string_view pragma) {
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    bool inItem = false;
    for (const char c : pragma) {
        if (c == '"') {
            quoted = !quoted;
            inItem = true;
        } else if (!quoted && isPragmaSeparator(c)) {
            if (inItem) {
                items.push_back(std::move(item));
                item.clear();
                inItem = false;
            }
        } else {
            item += c;
            inItem = true;
        }
    }
    if (inItem) {
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<bool> readTrueOrFalse(std::string_view text) {
    if (equalsIgnoringCase(text, "true")) {
        return true;
    }
    if (equalsIgnoringCase(text, "false")) {
        return false;
    }
    return std::nullopt;
}

}  // namespace

DatasnapTarget classifyTarget(std::string_view rawPath) {
    rawPath = rawPath.substr(0, rawPath.find('?'));
    DatasnapTarget target;
    const Segment context = takeSegment(rawPath);
    if (!equalsIgnoringCase(context.text, "datasnap")) {
        return target;
    }
    target.afterContext = context.rest;
    if (context.rest.empty()) {
        target.service = DatasnapTarget::Service::Unknown;
        return target;
    }
    const Segment protocol = takeSegment(context.rest);
    target.service = serviceNamed(protocol.text);
    target.afterProtocol = protocol.rest;
    return target;
}

std::vector<std::string> splitCallSegments(std::string_view callPath) {
    std::vector<std::string> segments;
    if (!callPath.empty() && callPath.front() == '/') {
        callPath.remove_prefix(1);
    }
    if (!callPath.empty() && callPath.back() == '/') {
        callPath.remove_suffix(1);
    }
    if (callPath.empty()) {
        return segments;
    }
    while (true) {
        const auto end = callPath.find('/');
        const std::string_view segment = callPath.substr(0, end);
        segments.push_back(segment.find('%') == std::string_view::npos ? std::string(segment)
                                                                       : percentDecode(segment));
        if (end == std::string_view::npos) {
            break;
        }
        callPath.remove_prefix(end + 1);
    }
    return segments;
}

std::vector<QueryParameter> parseQuery(std::string_view rawQuery) {
    std::vector<QueryParameter> parameters;
    while (!rawQuery.empty()) {
        const auto end = std::min(rawQuery.find('&'), rawQuery.size());
        const std::string_view piece = rawQuery.substr(0, end);
        rawQuery.remove_prefix(end == rawQuery.size() ? end : end + 1);
        if (piece.empty()) {
            continue;
        }
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) {
            parameters.push_back({percentDecode(piece, true), {}});
        } else {
            parameters.push_back({percentDecode(piece.substr(0, equals), true),
                                  percentDecode(piece.substr(equals + 1), true)});
        }
    }
    return parameters;
}

std::optional<RestQuery> readRestQuery(std::string_view rawQuery) {
    RestQuery query;
    for (auto& parameter : parseQuery(rawQuery)) {
        if (equalsIgnoringCase(parameter.name, "sid") ||
            equalsIgnoringCase(parameter.name, "SESSIONID")) {
            query.sessionId = std::move(parameter.value);
        } else if (equalsIgnoringCase(parameter.name, "json")) {
            query.streamsAsJson = readTrueOrFalse(parameter.value);
            if (!query.streamsAsJson) {
                return std::nullopt;
            }
        } else {
            switch (query.converters.read(parameter.name, parameter.value)) {
                case ConverterSet::Reading::Accepted:
                    break;
                case ConverterSet::Reading::Refused:
                    query.refusal = query.converters.refusalReason();
                    return query;
                case ConverterSet::Reading::Malformed:
                    return std::nullopt;
                case ConverterSet::Reading::Ignored:
                    query.others.push_back(std::move(parameter));
                    break;
            }
        }
    }
    if (query.converters.conflicting()) {
        query.refusal = std::string(ConverterSet::kConflictReason);
    }
    return query;
}

std::optional<std::string> pragmaValue(std::string_view pragma, std::string_view name) {
    for (auto& item : pragmaItems(pragma)) {
        const auto equals = item.find('=');
        if (equals != std::string::npos &&
            equalsIgnoringCase(std::string_view(item).substr(0, equals), name)) {
            return item.substr(equals + 1);
        }
    }
    return std::nullopt;
}

std::string unquoteIdentifiers(std::string_view fullName) {
    std::string unquoted;
    unquoted.reserve(fullName.size());
    std::copy_if(fullName.begin(), fullName.end(), std::back_inserter(unquoted),
                 [](char c) { return c != '"'; });
    return unquoted;
}

}  // namespace velmora
