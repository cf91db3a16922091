#pragma once

#include <string_view>

namespace velmora {

// The selected index of the format list.
enum FormatIndex : int {
    kFormatCondec = 0,
    kFormatAND = 1,
    kFormatWeighTronix = 2,
    kFormatOhaus = 3,
    kFormatToledo = 4,
    kFormatTorrey = 5,
    kFormatTest = 6,
    // Read by the description the setting "Formato Personalizado" names.
    kFormatDescribed = 7,
};

constexpr int kFramedFormatCount = 6;

// How often Timer1 ticks.
constexpr int kTimer1IntervalMs = 1500;
constexpr int kFormatCount = 8;

// What the poll timer writes each tick for the fixed-field formats: one exact
// frame of each, so that a port looped back shows a known reading. STX is 2.
constexpr std::string_view kSampleCondec = "\x02   10345KG \r\n";
constexpr std::string_view kSampleAND = "ST,GS,+0025022lb\r\n";
constexpr std::string_view kSampleWeighTronix = " G+045892 lb\r\n";
constexpr std::string_view kSampleOhaus = "   10523 lb  G \r\n";

}  // namespace velmora
