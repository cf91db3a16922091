#include "scale/packet_framers.h"

#include <iostream>

#include "common/error.h"
#include "scale/scale_formats.h"

namespace velmora {

PacketFramers::PacketFramers(ScaleWindow& window, const TComPort* designPort1,
                             const TComPort* designPort2)
    : decoders(window) {
    wire(ComDataCondec, 14, &FrameDecoders::ComDataCondecPacket, designPort2);
    wire(ComDataAND, 18, &FrameDecoders::ComDataANDPacket, designPort2);
    wire(ComDataWT, 14, &FrameDecoders::ComDataWTPacket, designPort2);
    wire(ComDataOhaus, 17, &FrameDecoders::ComDataOhausPacket, designPort2);
    wire(ComDataToledo, 17, &FrameDecoders::ComDataToledoPacket, designPort1);
    wire(ComDataTorrey, 18, &FrameDecoders::ComDataTorreyPacket, designPort2);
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
    framer.setOnPacket([this, decoder](const std::string& packet) { deliver(decoder, packet); });
}

void PacketFramers::deliver(Decoder decoder, const std::string& packet) {
    try {
        (decoders.*decoder)(packet);
    } catch (const Error& error) {
        // Only a failing log call in a decoder's own error report gets here.
        // The log cannot take it, so standard error does, and the next frame
        // is decoded as usual.
        std::cerr << errorReport(error) << std::endl;
    }
}

}  // namespace velmora
