/*
 * Turns the text settings of MQTT publishing into a checked FleetSettings, or into a refusal that
 * names the setting at fault. parseFleetSettings takes the values one after another and returns at
 * the first problem, with small helpers judging one kind of value each. The order matters: the
 * server list is filled first because the password and CA checks call settings.tls(), which reads
 * servers.front(). An empty server list means publishing is off, which is not an error.
 */
#include "fleet/fleet_settings.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <fstream>

#include "common/number_text.h"

namespace velmora {
namespace {

constexpr char kMqttScheme[] = "mqtt://";
constexpr char kMqttsScheme[] = "mqtts://";

// Only the space character is cut, not tabs. The early return for blank text keeps npos out of the
// substr below.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// brokerList and prefixProblem count on this to notice stray separators.
std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            return parts;
        }
        // After a trailing separator this equals text.size(), which find and substr both accept;
        // the next round adds an empty part and returns.
        from = at + 1;
    }
}

// A refusal naming the setting and the value (never for the password).
FleetRefused refused(const char* key, const std::string& value, const std::string& why) {
    return {std::string(key) + " no válido: \"" + value + "\"; " + why};
}

bool isHostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// There is no '%' here, so an address with a zone such as "fe80::1%eth0" is refused.
bool isIpv6Character(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

// The range is checked on the wider type before the cast; 65537 would otherwise turn into port 1.
std::optional<std::uint16_t> portNumber(const std::string& text) {
    const auto value = parseWhole<unsigned>(text);
    if (!value || *value == 0 || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

// One "mqtt://HOST:PORT" or "mqtts://HOST:PORT"; HOST may be "[IPv6]".
std::optional<BrokerAddress> brokerAddress(const std::string& text) {
    BrokerAddress address;
    std::string rest;
    if (text.rfind(kMqttsScheme, 0) == 0) {
        address.tls = true;
        // sizeof counts the closing NUL of the array, hence the minus one.
        rest = text.substr(sizeof kMqttsScheme - 1);
    } else if (text.rfind(kMqttScheme, 0) == 0) {
        rest = text.substr(sizeof kMqttScheme - 1);
    } else {
        return std::nullopt;
    }
    // The last colon separates the port, so "[::1]:1883" splits into "[::1]" and "1883". An
    // address without a port is refused, as there is no default.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = rest.substr(0, colon);
    const auto port = portNumber(rest.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    // The host is stored without brackets. An IPv6 address written without them falls to the other
    // branch, where its colons are refused.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        for (const char c : host) {
            if (!isIpv6Character(c)) {
                return std::nullopt;
            }
        }
        if (host.find(':') == std::string::npos) {
            return std::nullopt;
        }
    } else {
        if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
            return std::nullopt;
        }
        for (const char c : host) {
            if (!isHostNameCharacter(c)) {
                return std::nullopt;
            }
        }
    }
    address.host = host;
    address.port = *port;
    return address;
}

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The id becomes one topic level, so the allowed set leaves out '/', '+' and '#'.
bool isStationId(const std::string& text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// Why a topic prefix cannot be used; empty when it can.
std::string prefixProblem(const std::string& prefix) {
    if (prefix.size() > kLongestPrefix) {
        return "más de " + std::to_string(kLongestPrefix) + " caracteres";
    }
    for (const char c : prefix) {
        if (c == '+' || c == '#') {
            return "los comodines + y # no valen en un tema";
        }
        if (c <= ' ' || c == 0x7f) {
            return "solo caracteres visibles, sin blancos";
        }
    }
    // "/a", "a/" and "a//b" each leave an empty level and are refused.
    const auto levels = splitOn(prefix, '/');
    for (const auto& level : levels) {
        if (level.empty()) {
            return "un nivel vacío";
        }
    }
    if (levels.size() > kMostPrefixLevels) {
        return "más de " + std::to_string(kMostPrefixLevels) + " niveles";
    }
    return {};
}

std::optional<std::size_t> queueBound(const std::string& text) {
    const auto value = parseWhole<std::size_t>(text);
    if (!value || *value == 0 || *value > kLargestQueueBound) {
        return std::nullopt;
    }
    return value;
}

// One bad item refuses the whole list, and so does a trailing comma. Since splitOn gives at least
// one part, an accepted list is never empty.
std::variant<std::vector<BrokerAddress>, FleetRefused> brokerList(const std::string& text) {
    std::vector<BrokerAddress> servers;
    for (const auto& item : splitOn(text, ',')) {
        const auto address = brokerAddress(trimmed(item));
        if (!address) {
            return refused(
                kMqttServidoresKey, text,
                "se esperan mqtt://HOST:PUERTO o mqtts://HOST:PUERTO separados por comas");
        }
        // Comparing with the first server is enough, and it lets settings.tls() answer for the
        // whole list.
        if (!servers.empty() && servers.front().tls != address->tls) {
            // A mixed list would be a way back to plain text when TLS fails.
            return refused(kMqttServidoresKey, text, "no se mezclan mqtt:// y mqtts://");
        }
        servers.push_back(*address);
    }
    return servers;
}

}  // namespace

std::string BrokerAddress::text() const {
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return (tls ? kMqttsScheme : kMqttScheme) + shownHost + ":" + std::to_string(port);
}

std::string BrokerAddress::libraryUri() const {
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return (tls ? "ssl://" : "tcp://") + shownHost + ":" + std::to_string(port);
}

FleetSettingsResult parseFleetSettings(const std::function<std::string(const char*)>& value,
                                       const std::string& hostName, char decimalSeparator) {
    const std::string serversText = trimmed(value(kMqttServidoresKey));
    if (serversText.empty()) {
        return FleetOff{};
    }
    FleetSettings settings;
    auto servers = brokerList(serversText);
    if (auto* refusal = std::get_if<FleetRefused>(&servers)) {
        return *refusal;
    }
    settings.servers = std::get<std::vector<BrokerAddress>>(std::move(servers));

    // User and password are taken untrimmed, so spaces in them count.
    settings.user = value(kMqttUsuarioKey);
    settings.password = value(kMqttClaveKey);
    if (!settings.password.empty() && settings.user.empty()) {
        return FleetRefused{std::string(kMqttClaveKey) + " sin " + kMqttUsuarioKey +
                            ": MQTT no admite una clave sin usuario"};
    }
    if (!settings.password.empty() && !settings.tls()) {
        for (const auto& server : settings.servers) {
            if (!isLoopback(server.host)) {
                return FleetRefused{std::string(kMqttClaveKey) +
                                    " con servidores mqtt://: la clave viajaría sin cifrar; use "
                                    "mqtts://"};
            }
        }
    }

    settings.caFile = value(kMqttCaKey);
    if (!settings.caFile.empty()) {
        if (!settings.tls()) {
            return refused(kMqttCaKey, settings.caFile, "los servidores son mqtt:// (sin TLS)");
        }
        // Only tests that the file opens; its contents are not looked at here.
        if (!std::ifstream(settings.caFile)) {
            return refused(kMqttCaKey, settings.caFile, "no se puede leer el archivo");
        }
    }

    const std::string station = value(kMqttEstacionKey);
    // The host name goes through the same check as a written id. When shortHostName() failed it is
    // empty and is refused here.
    settings.station = station.empty() ? hostName : station;
    if (!isStationId(settings.station)) {
        return refused(kMqttEstacionKey, settings.station,
                       station.empty() ? "el nombre del equipo no sirve: se espera "
                                         "[A-Za-z0-9_-]{1,64}; dé uno"
                                       : "se espera [A-Za-z0-9_-]{1,64}");
    }

    const std::string prefix = value(kMqttPrefijoKey);
    settings.prefix = prefix.empty() ? kDefaultTopicPrefix : prefix;
    if (const auto problem = prefixProblem(settings.prefix); !problem.empty()) {
        return refused(kMqttPrefijoKey, settings.prefix, problem);
    }

    const std::string minimum = value(kPesoMinimoPesadaKey);
    if (!minimum.empty()) {
        const auto number = parseNumber(minimum, decimalSeparator);
        // isfinite also stops NaN, which the "<= 0" test would let through.
        if (!number || !std::isfinite(static_cast<double>(*number)) || *number <= 0) {
            return refused(kPesoMinimoPesadaKey, minimum, "se espera un número mayor que 0");
        }
        settings.minimumNet = static_cast<double>(*number);
    }

    const std::string bound = value(kMqttColaMaximaKey);
    // Left empty, the bound stays at kDefaultQueueBound.
    if (!bound.empty()) {
        const auto parsed = queueBound(bound);
        if (!parsed) {
            return refused(
                kMqttColaMaximaKey, bound,
                "se espera un número entero de 1 a " + std::to_string(kLargestQueueBound));
        }
        settings.queueBound = *parsed;
    }
    return settings;
}

std::string shortHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is held back, so the name stays terminated even
    // when cut short.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    const std::string host(name);
    // "bascula-3.planta" gives "bascula-3"; without a dot, find returns npos and the whole name is
    // kept.
    return host.substr(0, host.find('.'));
}

std::string fleetSettingsSummary(const FleetSettings& settings) {
    std::string servers;
    for (const auto& server : settings.servers) {
        // The right side is built before the append, so only the first address goes without a
        // comma.
        servers += (servers.empty() ? "" : ", ") + server.text();
    }
    std::string summary = "MQTT: servidores " + servers + "; temas " + settings.topicRoot() +
                          "/...; cola máxima " + std::to_string(settings.queueBound) + " pesadas";
    if (!settings.user.empty()) {
        summary += "; usuario " + settings.user;
    }
    return summary;
}

}  // namespace velmora
