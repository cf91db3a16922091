#include "scale/packet_framers.h"

#include <iostream>

#include "common/error.h"
#include "common/generales.h"
#include "scale/frame_decoders.h"
#include "scale/scale_formats.h"

namespace velmora {

PacketFramers::PacketFramers(ScaleWindow& window, const TComPort* designPort1,
                             const TComPort* designPort2)
    : window_(window) {
    // The free-form decoders read the unit the reading holds when the packet
    // arrives.
    const auto withUnitBefore = [this](auto decoder) {
        return [this, decoder](std::string_view packet) {
            return decoder(packet, window_.reading().unidades());
        };
    };
    wire(ComDataCondec, 14, ComDataCondecPacket, designPort2);
    wire(ComDataAND, 18, ComDataANDPacket, designPort2);
    wire(ComDataWT, 14, ComDataWTPacket, designPort2);
    wire(ComDataOhaus, 17, ComDataOhausPacket, designPort2);
    wire(ComDataToledo, 17, withUnitBefore(ComDataToledoPacket), designPort1);
    wire(ComDataTorrey, 18, withUnitBefore(ComDataTorreyPacket), designPort2);
    // These three frames end in CR LF and are cut by size alone; see
    // TComDataPacket::setResyncOnLineFeed.
    ComDataCondec.setResyncOnLineFeed(true);
    ComDataWT.setResyncOnLineFeed(true);
    ComDataOhaus.setResyncOnLineFeed(true);
}

std::array<TComDataPacket*, 6> PacketFramers::all() {
    return {&ComDataCondec, &ComDataAND, &ComDataWT, &ComDataOhaus, &ComDataToledo, &ComDataTorrey};
}

TComDataPacket* PacketFramers::forFormat(int formatIndex) {
    if (formatIndex < 0 || formatIndex >= kFramedFormatCount) {
        return nullptr;
    }
    return all()[static_cast<std::size_t>(formatIndex)];
}

void PacketFramers::feedAttached(const TComPort* port, std::string_view bytes) {
    for (TComDataPacket* framer : all()) {
        if (framer->comPort() == port) {
            framer->feed(bytes);
        }
    }
}

void PacketFramers::wire(TComDataPacket& framer, int size, Decoder decoder,
                         const TComPort* designPort) {
    framer.setSize(size);
    framer.setIncludeStrings(true);
    framer.setCaseInsensitive(false);
    framer.setMaxBufferSize(1024);
    framer.setComPort(designPort);
    framer.setOnPacket([this, decoder = std::move(decoder)](const std::string& packet) {
        deliver(decoder, packet);
    });
}

void PacketFramers::deliver(const Decoder& decoder, const std::string& packet) {
    try {
        // A failure while the window draws is logged; what was stored and
        // drawn before it stays.
        reportingErrors([&] {
            const ScaleReading reading = decoder(packet);
            reading.storeIn(window_.reading());
            window_.showReading(reading);
        });
    } catch (const Error& error) {
        // Only a failing log call in that report gets here. The log cannot
        // take it, so standard error does, and the next frame is decoded as
        // usual.
        std::cerr << errorReport(error) << std::endl;
    }
}

}  // namespace velmora
