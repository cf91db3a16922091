#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/weight_reading.h"

namespace velmora {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// How a reading changes a label's background.
enum class Paint {
    Keep,          // the label keeps the colour it has
    WindowColour,  // the label takes the window's own face colour
    Colour,        // the label takes `LabelChange::colour`
};

// What a reading does to one of the window's status labels.
struct LabelChange {
    // Nothing: the label keeps its caption.
    std::optional<std::string> caption;
    Paint paint = Paint::Keep;
    Rgb colour;

    friend bool operator==(const LabelChange&, const LabelChange&) = default;
};

// One reading of the scale: what a decoder made of one frame, or one step of
// the TEST simulation. It is a plain value, so decoding is bytes in, value
// out; the link stores it in the window's WeightReading and hands it to the
// window in one call, which draws it. Texts are UTF-8. A field left empty
// changes nothing: the reading and the window keep what they hold.
//
// It says what the frame said (weight, unit, mode, status) apart from how the
// window shows it, so a reader other than the window can be given the same
// value, with any field it needs added here.
struct ScaleReading {
    // What the WeightReading keeps.
    std::optional<std::string> datos;     // strDatos
    std::optional<std::string> peso;      // the weight text
    std::optional<std::string> unidades;  // the unit text as the frame gives it
    std::optional<std::string> modo;      // strModo: gross or net
    std::optional<std::string> estado;    // strEstado: stable, motion, overload...
    std::optional<std::string> signo;     // strSigno

    // What the frame's mode and status fields mean, for readers other than
    // the window. A reading that carries a weight sets both; a format without
    // the field says unknown.
    std::optional<WeighingMode> weighingMode;
    std::optional<WeighingStatus> weighingStatus;

    // What the window shows, drawn in this order: the trace lines, the two
    // status bar panels, the gross/net label, the status label, the weight
    // display and the unit label.
    std::vector<std::string> traceLines;     // appended to Memo1
    std::optional<std::string> framePanel;   // status bar panel 1: the frame
    std::optional<std::string> bytesPanel;   // status bar panel 2: its length
    LabelChange grossNet;                    // Label3
    LabelChange status;                      // Label1
    std::optional<std::string> display;      // lblDisplay: the weight shown
    std::optional<std::string> unitCaption;  // Label4

    // Stores the reading's fields in `reading`: the shared ones, with the
    // arrival time and the frame count, under one hold of its lock.
    void storeIn(WeightReading& reading) const;
};

}  // namespace velmora
