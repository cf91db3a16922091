#pragma once

#include <array>
#include <optional>
#include <string>

#include "scale/com_port.h"
#include "scale/scale_formats.h"

namespace velmora {

// The scale's line settings as the window's controls hold them: the port
// name (EditPuertoBascula) and the selected index of each list (-1 for no
// selection). The defaults are what start-up falls back on when nothing, or
// nothing readable, is stored.
struct ScaleSettings {
    std::string portName = "COM3";
    int baudRateIndex = 6;  // 9600
    int stopBitsIndex = 0;  // one
    int dataBitsIndex = 3;  // eight
    int formatIndex = kFormatTorrey;
    // The described format: the setting "Formato Personalizado" (a name in
    // the installation folder's formatos/, or an absolute path) and that
    // folder.
    std::string customFormat;
    std::string installDir;

    friend bool operator==(const ScaleSettings&, const ScaleSettings&) = default;
};

// The listening port the window falls back on, beside the scale's settings.
inline constexpr const char* kDefaultListeningPort = "58080";

// The lists' items: the text each shows and the line setting it stands for,
// by index.
template <class Value>
struct ListItem {
    const char* text;
    Value value;
};

inline constexpr std::array<ListItem<int>, 15> kBaudRateItems{{
    {"br110", 110},
    {"br300", 300},
    {"br600", 600},
    {"br1200", 1200},
    {"br2400", 2400},
    {"br4800", 4800},
    {"br9600", 9600},
    {"br14400", 14400},
    {"br19200", 19200},
    {"br38400", 38400},
    {"br56000", 56000},
    {"br57600", 57600},
    {"br115200", 115200},
    {"br128000", 128000},
    {"br256000", 256000},
}};
inline constexpr std::array<ListItem<StopBits>, 3> kStopBitsItems{{
    {"sbOneStopBit ", StopBits::One},
    {"sbOne5StopBits", StopBits::OneAndHalf},
    {"sbTwoStopBits", StopBits::Two},
}};
inline constexpr std::array<ListItem<int>, 4> kDataBitsItems{{
    {"dbFive", 5},
    {"dbSix", 6},
    {"dbSeven,", 7},
    {"dbEight", 8},
}};
// By FormatIndex.
inline constexpr std::array<const char*, kFormatCount> kFormatItems{
    "CONDEC (UMC600, IDS440)",   "AND ",   "WEIGH TRONIX", "OHAUS",
    "TOLEDO 8142 (NO CHECKSUM)", "TORREY", "TEST",         "PERSONALIZADO"};

// The setting at a list index; nothing for no selection or an index outside
// the list, which leaves the port's setting as it was.
template <class Value, std::size_t N>
std::optional<Value> valueAt(const std::array<ListItem<Value>, N>& items, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= N) {
        return std::nullopt;
    }
    return items[static_cast<std::size_t>(index)].value;
}

// The line logged whenever the settings are taken up: the listening port,
// the scale's port, the tare and the baud, stop bits and format indexes.
std::string settingsSummary(const std::string& listeningPort, const ScaleSettings& settings,
                            const std::string& tara);

// Stores the scale's settings under their keys, one value after the other; a
// failing store leaves the ones before it stored.
void storeScaleSettings(const ScaleSettings& settings);

// The settings keys of the scale's settings, in the order they are stored.
inline constexpr const char* kPortNameKey = "Puerto Lectura Bascula";
inline constexpr const char* kBaudRateKey = "BaudRate Bascula";
inline constexpr const char* kStopBitsKey = "StopBits Bascula";
inline constexpr const char* kDataBitsKey = "DataBits Bascula";
inline constexpr const char* kFormatKey = "Formato Bascula";
// Not among the window's controls: read anew at every reconfiguration.
inline constexpr const char* kCustomFormatKey = "Formato Personalizado";

}  // namespace velmora
