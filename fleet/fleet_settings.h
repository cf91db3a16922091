#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

// The settings of fleet publishing, as the settings file names them.
inline constexpr char kMqttServidoresKey[] = "MQTT Servidores";
inline constexpr char kMqttUsuarioKey[] = "MQTT Usuario";
inline constexpr char kMqttClaveKey[] = "MQTT Clave";
inline constexpr char kMqttCaKey[] = "MQTT CA";
inline constexpr char kMqttEstacionKey[] = "MQTT Estacion";
inline constexpr char kMqttPrefijoKey[] = "MQTT Prefijo";
inline constexpr char kPesoMinimoPesadaKey[] = "Peso Minimo Pesada";
inline constexpr char kMqttColaMaximaKey[] = "MQTT Cola Maxima";

inline constexpr char kDefaultTopicPrefix[] = "velmora/bascula";
inline constexpr std::size_t kDefaultQueueBound = 100000;
// A full queue of this many weighings holds a few hundred megabytes in memory.
inline constexpr std::size_t kLargestQueueBound = 1000000;
// Levels of the prefix; with the station and the topic's own name a topic
// has two more, well inside what brokers accept (EMQX's default is 128).
inline constexpr std::size_t kMostPrefixLevels = 64;
inline constexpr std::size_t kLongestPrefix = 1024;

// One broker address of "MQTT Servidores".
struct BrokerAddress {
    bool tls = false;
    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    std::uint16_t port = 0;

    // "mqtts://host:port", as the operator wrote it and the log shows it.
    std::string text() const;
    // The form the client library takes: "ssl://host:port" or "tcp://host:port".
    std::string libraryUri() const;
};

// Everything publishing needs, every value checked.
struct FleetSettings {
    std::vector<BrokerAddress> servers;  // never empty
    std::string user;                    // empty: no credentials
    std::string password;                // a secret: never logged nor shown
    std::string caFile;                  // empty: the system's store (mqtts only)
    std::string station;                 // [A-Za-z0-9_-]{1,64}
    std::string prefix;                  // no "+", "#" nor empty levels
    // A weighing needs a net weight of at least this; none: above zero.
    std::optional<double> minimumNet;
    std::size_t queueBound = kDefaultQueueBound;

    bool tls() const { return servers.front().tls; }
    // prefix/station: the root of this station's topics.
    std::string topicRoot() const { return prefix + "/" + station; }
};

// Publishing is off because "MQTT Servidores" is empty.
struct FleetOff {};

// Publishing stays off: `reason` says which setting and why, for the log.
// It never holds the password.
struct FleetRefused {
    std::string reason;
};

using FleetSettingsResult = std::variant<FleetSettings, FleetOff, FleetRefused>;

// Reads the settings through `value` (a missing setting is an empty text),
// with `hostName` as the default station. `decimalSeparator` is accepted in
// "Peso Minimo Pesada" beside ".".
FleetSettingsResult parseFleetSettings(const std::function<std::string(const char*)>& value,
                                       const std::string& hostName, char decimalSeparator);

// The host name up to its first dot: the default station id.
std::string shortHostName();

// What the log says about settings that were accepted: servers, station,
// topics, the queue's bound; never the password.
std::string fleetSettingsSummary(const FleetSettings& settings);

}  // namespace velmora
