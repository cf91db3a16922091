#pragma once

#include <string>
#include <string_view>

#include "scale/scale_window.h"

namespace velmora {

// The six frame decoders: each takes one packet cut by its format's framer
// (one char per byte), stores the fields in the window's reading and updates
// the display. Fields are cut on the bytes and converted from Latin-1 to
// UTF-8 on their way into the reading and the window.
//
// Each decoder reports a failure of its body in the log and returns; a
// failure of that log call leaves the decoder.
class FrameDecoders {
  public:
    explicit FrameDecoders(ScaleWindow& window) : window_(window) {}

    void ComDataCondecPacket(std::string_view packet);
    void ComDataANDPacket(std::string_view packet);
    void ComDataWTPacket(std::string_view packet);
    void ComDataOhausPacket(std::string_view packet);
    void ComDataToledoPacket(std::string_view packet);
    void ComDataTorreyPacket(std::string_view packet);

    // Keeps the digits and decimal points of vCadena, in order.
    static std::string SoloNumeros(std::string_view vCadena);

  private:
    void decodeCondec(std::string_view packet);
    void decodeAND(std::string_view packet);
    void decodeWeighTronix(std::string_view packet);
    void decodeOhaus(std::string_view packet);
    void decodeFreeForm(std::string_view packet, bool writesMemoLine);

    void openFixedFieldFrame(std::string_view packet, std::string_view bytesPrefix);
    void showWeight(std::string_view bytes);
    void showUnit(std::string_view bytes);
    void showStatus(LabelId label, const std::string& caption, Rgb colour);

    ScaleWindow& window_;
};

}  // namespace velmora
