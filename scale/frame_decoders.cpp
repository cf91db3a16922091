#include "scale/frame_decoders.h"

#include "common/ascii_case.h"
#include "common/generales.h"
#include "common/text_encoding.h"

namespace velmora {
namespace {

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kYellow{255, 255, 0};
constexpr Rgb kLime{0, 255, 0};
// The stable green of CONDEC differs from that of AND and OHAUS in red.
constexpr Rgb kStableGreen{139, 196, 152};
constexpr Rgb kStableGreenCondec{134, 196, 152};

// The field at 1-based `position`, at most `length` bytes; empty past the end.
std::string_view cut(std::string_view packet, std::size_t position, std::size_t length) {
    const std::size_t from = position - 1;
    return from >= packet.size() ? std::string_view() : packet.substr(from, length);
}

}  // namespace

void FrameDecoders::ComDataCondecPacket(std::string_view packet) {
    reportingErrors([&] { decodeCondec(packet); });
}

void FrameDecoders::ComDataANDPacket(std::string_view packet) {
    reportingErrors([&] { decodeAND(packet); });
}

void FrameDecoders::ComDataWTPacket(std::string_view packet) {
    reportingErrors([&] { decodeWeighTronix(packet); });
}

void FrameDecoders::ComDataOhausPacket(std::string_view packet) {
    reportingErrors([&] { decodeOhaus(packet); });
}

void FrameDecoders::ComDataToledoPacket(std::string_view packet) {
    reportingErrors([&] { decodeFreeForm(packet, true); });
}

void FrameDecoders::ComDataTorreyPacket(std::string_view packet) {
    reportingErrors([&] { decodeFreeForm(packet, false); });
}

std::string FrameDecoders::SoloNumeros(std::string_view vCadena) {
    std::string digits;
    for (const char c : vCadena) {
        if (c == '.' || (c >= '0' && c <= '9')) {
            digits.push_back(c);
        }
    }
    return digits;
}

void FrameDecoders::decodeCondec(std::string_view packet) {
    openFixedFieldFrame(packet, "Bytes = ");
    WeightReading& reading = window_.reading();

    showWeight(cut(packet, 2, 8));

    const std::string_view unit = cut(packet, 10, 1);
    reading.setUnidades(latin1ToUtf8(unit));
    if (unit == "K") {
        window_.setCaption(LabelId::Label4, "Kg");
    } else if (unit == "L") {
        window_.setCaption(LabelId::Label4, "Lb");
    } else if (unit == "T") {
        window_.setCaption(LabelId::Label4, "Ton");
    } else if (unit == "G") {
        window_.setCaption(LabelId::Label4, "gr");
    } else if (unit == "O") {
        window_.setCaption(LabelId::Label4, "oz");
    }

    const std::string_view mode = cut(packet, 11, 1);
    reading.strModo = latin1ToUtf8(mode);
    if (mode == "G") {
        window_.setCaption(LabelId::Label3, "BRUTO");
    } else if (mode == "N") {
        showStatus(LabelId::Label3, "NETO", kLime);
    }

    const std::string_view status = cut(packet, 12, 1);
    reading.strEstado = latin1ToUtf8(status);
    if (status == " ") {
        showStatus(LabelId::Label1, "BASCULA ESTABLE", kStableGreenCondec);
    } else if (status == "M") {
        showStatus(LabelId::Label1, "BASCULA EN MOVIMIENTO", kYellow);
    } else if (status == "O") {
        showStatus(LabelId::Label1, "BASCULA SOBRECARGADA", kRed);
    } else if (status == "U") {
        showStatus(LabelId::Label1, "BASCULA BAJO CERO", kRed);
    } else if (status == "I") {
        showStatus(LabelId::Label1, "PESO NO VALIDO", kRed);
    }
}

void FrameDecoders::decodeAND(std::string_view packet) {
    openFixedFieldFrame(packet, "Bytes = ");
    WeightReading& reading = window_.reading();

    const std::string_view status = cut(packet, 1, 2);
    reading.strEstado = latin1ToUtf8(status);
    if (status == "OL") {
        showStatus(LabelId::Label1, "BASCULA EN SOBRECARGA", kRed);
    }
    if (status == "ST") {
        showStatus(LabelId::Label1, "BASCULA ESTABLE", kStableGreen);
    }
    if (status == "US") {
        showStatus(LabelId::Label1, "BASCULA EN MOVIMIENTO", kYellow);
    }

    reading.strModo = latin1ToUtf8(cut(packet, 4, 2));
    const std::string_view sign = cut(packet, 7, 1);
    reading.strSigno = latin1ToUtf8(sign);
    if (sign != "-") {
        showWeight(cut(packet, 8, 7));
    } else {
        showStatus(LabelId::Label1, "BASCULA BAJO CERO", kRed);
        showWeight(cut(packet, 7, 8));
    }

    showUnit(cut(packet, 15, 2));
}

void FrameDecoders::decodeWeighTronix(std::string_view packet) {
    openFixedFieldFrame(packet, "Bytes = ");
    WeightReading& reading = window_.reading();

    const std::string_view mode = cut(packet, 2, 1);
    reading.strModo = latin1ToUtf8(mode);
    if (mode == "G") {
        window_.setCaption(LabelId::Label3, "Bruto");
    }
    if (mode == "N") {
        showStatus(LabelId::Label3, "Neto", kLime);
    }

    const std::string_view sign = cut(packet, 3, 1);
    reading.strSigno = latin1ToUtf8(sign);
    if (sign != "-") {
        const std::string peso = latin1ToUtf8(cut(packet, 4, 6));
        reading.setPeso(peso);
        showStatus(LabelId::Label1, "", window_.windowColor());
        window_.setCaption(LabelId::lblDisplay, peso);
    } else {
        showStatus(LabelId::Label1, "BASCULA BAJO CERO", kRed);
        showWeight(cut(packet, 3, 7));
    }

    showUnit(cut(packet, 11, 2));
}

void FrameDecoders::decodeOhaus(std::string_view packet) {
    window_.appendMemoLine("ComDataOhausPacket");
    openFixedFieldFrame(packet, "Bytes = :");
    WeightReading& reading = window_.reading();

    showWeight(cut(packet, 1, 8));

    showUnit(cut(packet, 10, 2));

    const std::string_view mode = cut(packet, 14, 1);
    reading.strModo = latin1ToUtf8(mode);
    if (mode == "G") {
        window_.setCaption(LabelId::Label3, "Bruto");
    }
    if (mode == "N") {
        window_.setCaption(LabelId::Label3, "Neto");
    }
    window_.setColor(LabelId::Label3, kLime);

    const std::string_view status = cut(packet, 15, 1);
    reading.strEstado = latin1ToUtf8(status);
    if (status == "O") {
        showStatus(LabelId::Label1, "BASCULA EN SOBRECARGA", kRed);
    }
    if (status == " ") {
        showStatus(LabelId::Label1, "BASCULA ESTABLE", kStableGreen);
    }
    if (status == "M") {
        showStatus(LabelId::Label1, "BASCULA EN MOVIMIENTO", kYellow);
    }
    if (status == "I") {
        showStatus(LabelId::Label1, "PESO INVALIDO", kRed);
    }
}

void FrameDecoders::decodeFreeForm(std::string_view packet, bool writesMemoLine) {
    WeightReading& reading = window_.reading();
    std::string datos = asciiUpperCase(packet);
    reading.strDatos = latin1ToUtf8(datos);
    if (datos.empty()) {
        return;
    }
    if (writesMemoLine) {
        window_.appendMemoLine("ComDataToledoPacket" + reading.strDatos);
    }

    // Four separate searches: a later match wins.
    if (datos.find("KG") != std::string::npos) {
        reading.setUnidades("Kg");
    }
    if (datos.find("LB") != std::string::npos) {
        reading.setUnidades("Lb");
    }
    if (datos.find("OZ") != std::string::npos) {
        reading.setUnidades("Oz");
    }
    if (datos.find("GR") != std::string::npos) {
        reading.setUnidades("Gr");
    }
    const std::string unit = reading.unidades();
    window_.setCaption(LabelId::Label4, unit);

    window_.setPanelText(1, reading.strDatos);
    window_.setPanelText(2, "Bytes = " + std::to_string(datos.size()));

    datos = SoloNumeros(datos);
    // A unit left by another format may itself be made of digits.
    datos = Sustituye(asciiUpperCase(unit), "", datos);
    datos = Sustituye(" ", "", datos);
    datos = Sustituye("\r", "", datos);
    reading.strDatos = datos;

    const std::string peso = datos.empty() ? "0.0" : datos;
    reading.setPeso(peso);
    window_.setCaption(LabelId::lblDisplay, peso);
}

void FrameDecoders::openFixedFieldFrame(std::string_view packet, std::string_view bytesPrefix) {
    WeightReading& reading = window_.reading();
    reading.strDatos = latin1ToUtf8(packet);
    if (!reading.strDatos.empty()) {
        window_.appendMemoLine(reading.strDatos);
    }
    window_.setPanelText(1, reading.strDatos);
    window_.setPanelText(2, std::string(bytesPrefix) + std::to_string(packet.size()));
}

void FrameDecoders::showUnit(std::string_view bytes) {
    const std::string unit = latin1ToUtf8(bytes);
    window_.reading().setUnidades(unit);
    window_.setCaption(LabelId::Label4, unit);
}

void FrameDecoders::showWeight(std::string_view bytes) {
    const std::string peso = latin1ToUtf8(bytes);
    window_.reading().setPeso(peso);
    window_.setCaption(LabelId::lblDisplay, peso);
}

void FrameDecoders::showStatus(LabelId label, const std::string& caption, Rgb colour) {
    window_.setCaption(label, caption);
    window_.setColor(label, colour);
}

}  // namespace velmora
