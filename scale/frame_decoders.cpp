/*
 * Turns one packet into a reading, either by cutting fields at fixed byte positions or, for the
 * free-form formats, by searching the whole text. The fixed-position decoders start from the raw
 * frame and its byte count, then fill in weight, unit, mode and status, both as data and as what
 * the labels show. A short packet does not fail: a field past its end reads as empty and matches
 * none of the known codes. The free-form pair share one routine and differ in whether the frame
 * goes on the trace list.
 */
#include "scale/frame_decoders.h"

#include "common/ascii_case.h"
#include "common/generales.h"
#include "common/text_encoding.h"

namespace velmora {
namespace {

// The field at 1-based `position`, at most `length` bytes; empty past the end.
std::string_view cut(std::string_view packet, std::size_t position, std::size_t length) {
    // Positions start at 1; a 0 would wrap to the largest size_t and read as past the end. A field
    // that the packet cuts short gives the bytes there are: position 10, length 2 in a 10-byte
    // packet gives one byte.
    const std::size_t from = position - 1;
    return from >= packet.size() ? std::string_view() : packet.substr(from, length);
}

LabelChange shown(std::string caption, Rgb colour) {
    return {std::move(caption), Paint::Colour, colour};
}

LabelChange captionOnly(std::string caption) {
    return {std::move(caption), Paint::Keep, {}};
}

// The frame itself on the trace list and the status bar, as every
// fixed-field format shows it.
ScaleReading fixedFieldFrame(std::string_view packet, std::string_view bytesPrefix) {
    ScaleReading reading;
    reading.datos = latin1ToUtf8(packet);
    // An empty packet adds no trace line but still sets the frame panel and a byte count of 0.
    if (!reading.datos->empty()) {
        reading.traceLines.push_back(*reading.datos);
    }
    reading.framePanel = reading.datos;
    reading.bytesPanel = std::string(bytesPrefix) + std::to_string(packet.size());
    return reading;
}

void showWeight(ScaleReading& reading, std::string_view bytes) {
    reading.peso = latin1ToUtf8(bytes);
    reading.display = reading.peso;
}

// The sign field at 1-based `signAt` and the `digits` after it. A minus stays
// in the weight and shows the scale below zero.
void showSignedWeight(ScaleReading& reading, std::string_view packet, std::size_t signAt,
                      std::size_t digits) {
    const std::string_view sign = cut(packet, signAt, 1);
    reading.signo = latin1ToUtf8(sign);
    // With signAt 7 and 7 digits, a minus takes bytes 7 to 14, sign included. Anything else there,
    // be it a plus, a blank or no byte at all, takes bytes 8 to 14 and leaves the sign out of the
    // weight.
    if (sign != "-") {
        showWeight(reading, cut(packet, signAt + 1, digits));
    } else {
        reading.status = shown("BASCULA BAJO CERO", kRed);
        reading.weighingStatus = WeighingStatus::BelowZero;
        showWeight(reading, cut(packet, signAt, digits + 1));
    }
}

WeighingMode grossOrNet(std::string_view field, std::string_view gross, std::string_view net) {
    if (field == gross) {
        return WeighingMode::Gross;
    }
    // Anything but an exact match is Unknown, and so is the empty field of a short packet.
    return field == net ? WeighingMode::Net : WeighingMode::Unknown;
}

void showUnit(ScaleReading& reading, std::string_view bytes) {
    reading.unidades = latin1ToUtf8(bytes);
    reading.unitCaption = reading.unidades;
}

ScaleReading decodeFreeForm(std::string_view packet, const std::string& unitBefore,
                            bool writesTraceLine) {
    ScaleReading reading;
    // Upper case comes first so that the unit searches below find "kg" as well as "KG". The panel
    // and the trace line show this upper-cased text too.
    std::string datos = asciiUpperCase(packet);
    // An empty packet sets nothing but datos, so it does not become a weight of "0.0" as a packet
    // without digits does further down.
    if (datos.empty()) {
        reading.datos = std::string();
        return reading;
    }
    const std::string shownFrame = latin1ToUtf8(datos);
    if (writesTraceLine) {
        reading.traceLines.push_back("ComDataToledoPacket" + shownFrame);
    }

    // Four separate searches: a later match wins.
    if (datos.find("KG") != std::string::npos) {
        reading.unidades = "Kg";
    }
    if (datos.find("LB") != std::string::npos) {
        reading.unidades = "Lb";
    }
    if (datos.find("OZ") != std::string::npos) {
        reading.unidades = "Oz";
    }
    if (datos.find("GR") != std::string::npos) {
        reading.unidades = "Gr";
    }
    // The earlier unit serves the caption and the clean-up of the weight. It is not written to
    // unidades, which stays unset when the packet names no unit.
    const std::string unit = reading.unidades.value_or(unitBefore);
    reading.unitCaption = unit;

    reading.framePanel = shownFrame;
    reading.bytesPanel = "Bytes = " + std::to_string(datos.size());

    // Drops everything but digits and dots, so "ST, 12.50 KG" becomes "12.50". A minus sign goes
    // too, so a free-form weight carries no sign.
    datos = SoloNumeros(datos);
    // A unit left by another format may itself be made of digits.
    datos = Sustituye(asciiUpperCase(unit), "", datos);
    datos = Sustituye(" ", "", datos);
    datos = Sustituye("\r", "", datos);
    reading.datos = datos;

    // Without a digit or dot in the packet the weight reads "0.0" while datos stays empty.
    reading.peso = datos.empty() ? "0.0" : datos;
    reading.display = reading.peso;
    // Free-form frames carry neither a mode nor a status.
    reading.weighingMode = WeighingMode::Unknown;
    reading.weighingStatus = WeighingStatus::Unknown;
    return reading;
}

}  // namespace

std::string SoloNumeros(std::string_view vCadena) {
    std::string digits;
    // Compares bytes with ASCII characters, so the locale plays no part. Every dot is kept:
    // "1.2.3" comes back whole.
    for (const char c : vCadena) {
        if (c == '.' || (c >= '0' && c <= '9')) {
            digits.push_back(c);
        }
    }
    return digits;
}

// Layout by 1-based byte: 2 to 9 weight, 10 unit, 11 gross or net, 12 status. The weight is taken
// as sent, blanks included, and below zero comes from the status letter, not from a sign.
ScaleReading ComDataCondecPacket(std::string_view packet) {
    ScaleReading reading = fixedFieldFrame(packet, "Bytes = ");

    showWeight(reading, cut(packet, 2, 8));

    const std::string_view unit = cut(packet, 10, 1);
    // The data keeps the letter as sent and the caption gets the readable unit. An unlisted letter
    // leaves the caption unset.
    reading.unidades = latin1ToUtf8(unit);
    if (unit == "K") {
        reading.unitCaption = "Kg";
    } else if (unit == "L") {
        reading.unitCaption = "Lb";
    } else if (unit == "T") {
        reading.unitCaption = "Ton";
    } else if (unit == "G") {
        reading.unitCaption = "gr";
    } else if (unit == "O") {
        reading.unitCaption = "oz";
    }

    const std::string_view mode = cut(packet, 11, 1);
    reading.modo = latin1ToUtf8(mode);
    reading.weighingMode = grossOrNet(mode, "G", "N");
    if (mode == "G") {
        reading.grossNet = captionOnly("BRUTO");
    } else if (mode == "N") {
        reading.grossNet = shown("NETO", kLime);
    }

    const std::string_view status = cut(packet, 12, 1);
    reading.estado = latin1ToUtf8(status);
    // An invalid weight ("I") or an unknown letter is no status we can vouch for.
    reading.weighingStatus = WeighingStatus::Unknown;
    if (status == " ") {
        reading.status = shown("BASCULA ESTABLE", kStableGreenCondec);
        reading.weighingStatus = WeighingStatus::Stable;
    } else if (status == "M") {
        reading.status = shown("BASCULA EN MOVIMIENTO", kYellow);
        reading.weighingStatus = WeighingStatus::InMotion;
    } else if (status == "O") {
        reading.status = shown("BASCULA SOBRECARGADA", kRed);
        reading.weighingStatus = WeighingStatus::Overload;
    } else if (status == "U") {
        reading.status = shown("BASCULA BAJO CERO", kRed);
        reading.weighingStatus = WeighingStatus::BelowZero;
    } else if (status == "I") {
        reading.status = shown("PESO NO VALIDO", kRed);
    }
    return reading;
}

// Layout by 1-based byte: 1 to 2 status, 4 to 5 mode, 7 sign, 8 to 14 digits, 15 to 16 unit.
// "ST,GS,+00012.5kg" gives stable, gross, weight "00012.5" and unit "kg".
ScaleReading ComDataANDPacket(std::string_view packet) {
    ScaleReading reading = fixedFieldFrame(packet, "Bytes = ");

    const std::string_view status = cut(packet, 1, 2);
    reading.estado = latin1ToUtf8(status);
    reading.weighingStatus = WeighingStatus::Unknown;
    if (status == "OL") {
        reading.status = shown("BASCULA EN SOBRECARGA", kRed);
        reading.weighingStatus = WeighingStatus::Overload;
    }
    if (status == "ST") {
        reading.status = shown("BASCULA ESTABLE", kStableGreen);
        reading.weighingStatus = WeighingStatus::Stable;
    }
    if (status == "US") {
        reading.status = shown("BASCULA EN MOVIMIENTO", kYellow);
        reading.weighingStatus = WeighingStatus::InMotion;
    }

    const std::string_view mode = cut(packet, 4, 2);
    reading.modo = latin1ToUtf8(mode);
    reading.weighingMode = grossOrNet(mode, "GS", "NT");
    // Below zero outranks whatever the status field said.
    showSignedWeight(reading, packet, 7, 7);

    showUnit(reading, cut(packet, 15, 2));
    return reading;
}

// Layout by 1-based byte: 2 mode, 3 sign, 4 to 9 digits, 11 to 12 unit.
ScaleReading ComDataWTPacket(std::string_view packet) {
    ScaleReading reading = fixedFieldFrame(packet, "Bytes = ");

    const std::string_view mode = cut(packet, 2, 1);
    reading.modo = latin1ToUtf8(mode);
    reading.weighingMode = grossOrNet(mode, "G", "N");
    // The format sends no status: only a minus sign tells something.
    reading.weighingStatus = WeighingStatus::Unknown;
    if (mode == "G") {
        reading.grossNet = captionOnly("Bruto");
    }
    if (mode == "N") {
        reading.grossNet = shown("Neto", kLime);
    }

    showSignedWeight(reading, packet, 3, 6);
    // Must follow showSignedWeight, which sets signo and, for a minus, the below-zero label that
    // has to survive here. Any other packet, even one too short to have a sign, gets an empty
    // status caption.
    if (reading.signo != "-") {
        reading.status = {std::string(), Paint::WindowColour, {}};
    }

    showUnit(reading, cut(packet, 11, 2));
    return reading;
}

// Layout by 1-based byte: 1 to 8 weight, 10 to 11 unit, 14 mode, 15 status. No sign is split off:
// a minus among the first eight bytes stays in the weight and does not set BelowZero.
ScaleReading ComDataOhausPacket(std::string_view packet) {
    ScaleReading reading = fixedFieldFrame(packet, "Bytes = :");
    reading.traceLines.insert(reading.traceLines.begin(), "ComDataOhausPacket");

    showWeight(reading, cut(packet, 1, 8));

    showUnit(reading, cut(packet, 10, 2));

    const std::string_view mode = cut(packet, 14, 1);
    reading.modo = latin1ToUtf8(mode);
    reading.weighingMode = grossOrNet(mode, "G", "N");
    // Lime whatever the mode; the caption only for gross or net.
    reading.grossNet.paint = Paint::Colour;
    reading.grossNet.colour = kLime;
    if (mode == "G") {
        reading.grossNet.caption = "Bruto";
    }
    if (mode == "N") {
        reading.grossNet.caption = "Neto";
    }

    const std::string_view status = cut(packet, 15, 1);
    reading.estado = latin1ToUtf8(status);
    reading.weighingStatus = WeighingStatus::Unknown;
    if (status == "O") {
        reading.status = shown("BASCULA EN SOBRECARGA", kRed);
        reading.weighingStatus = WeighingStatus::Overload;
    }
    if (status == " ") {
        reading.status = shown("BASCULA ESTABLE", kStableGreen);
        reading.weighingStatus = WeighingStatus::Stable;
    }
    if (status == "M") {
        reading.status = shown("BASCULA EN MOVIMIENTO", kYellow);
        reading.weighingStatus = WeighingStatus::InMotion;
    }
    // An invalid weight changes the label alone; weighingStatus keeps the Unknown set above.
    if (status == "I") {
        reading.status = shown("PESO INVALIDO", kRed);
    }
    return reading;
}

ScaleReading ComDataToledoPacket(std::string_view packet, const std::string& unitBefore) {
    return decodeFreeForm(packet, unitBefore, true);
}

ScaleReading ComDataTorreyPacket(std::string_view packet, const std::string& unitBefore) {
    return decodeFreeForm(packet, unitBefore, false);
}

}  // namespace velmora
