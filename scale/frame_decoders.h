#pragma once

#include <string>
#include <string_view>

#include "scale/scale_reading.h"

namespace velmora {

// The colours the status and gross/net labels take.
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kYellow{255, 255, 0};
inline constexpr Rgb kLime{0, 255, 0};
// The stable green of CONDEC differs from that of AND and OHAUS in red.
inline constexpr Rgb kStableGreen{139, 196, 152};
inline constexpr Rgb kStableGreenCondec{134, 196, 152};

// The six frame decoders: each takes one packet cut by its format's framer
// (one char per byte) and gives the reading it makes, with what the window
// shows of it. Fields are cut on the bytes and converted from Latin-1 to
// UTF-8. They touch nothing else, so a packet maps to one value.
//
// The free-form formats (TOLEDO, TORREY) need the unit the reading holds
// before the packet: a packet without a unit keeps it, and its characters are
// taken out of the weight.
ScaleReading ComDataCondecPacket(std::string_view packet);
ScaleReading ComDataANDPacket(std::string_view packet);
ScaleReading ComDataWTPacket(std::string_view packet);
ScaleReading ComDataOhausPacket(std::string_view packet);
ScaleReading ComDataToledoPacket(std::string_view packet, const std::string& unitBefore);
ScaleReading ComDataTorreyPacket(std::string_view packet, const std::string& unitBefore);

// Keeps the digits and decimal points of vCadena, in order.
std::string SoloNumeros(std::string_view vCadena);

}  // namespace velmora
