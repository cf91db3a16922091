#include "scale/packet_framers.h"

#include <iostream>

#include "common/error.h"
#include "common/frame_history.h"
#include "common/generales.h"
#include "scale/described_decoder.h"
#include "scale/frame_decoders.h"
#include "scale/scale_formats.h"

namespace velmora {

PacketFramers::PacketFramers(ScaleWindow& window, const TComPort* designPort1,
                             const TComPort* designPort2)
    : window_(window) {
    // The coded formats always give a reading.
    const auto coded = [](auto decoder) {
        return [decoder](std::string_view packet) {
            return FrameOutcome{std::string(packet), decoder(packet), {}};
        };
    };
    // The free-form decoders read the unit the reading holds when the packet
    // arrives.
    const auto withUnitBefore = [this](auto decoder) {
        return [this, decoder](std::string_view packet) {
            return FrameOutcome{
                std::string(packet), decoder(packet, window_.reading().unidades()), {}};
        };
    };
    wire(ComDataCondec, 14, coded(ComDataCondecPacket), designPort2);
    wire(ComDataAND, 18, coded(ComDataANDPacket), designPort2);
    wire(ComDataWT, 14, coded(ComDataWTPacket), designPort2);
    wire(ComDataOhaus, 17, coded(ComDataOhausPacket), designPort2);
    wire(ComDataToledo, 17, withUnitBefore(ComDataToledoPacket), designPort1);
    wire(ComDataTorrey, 18, withUnitBefore(ComDataTorreyPacket), designPort2);
    // Cuts nothing until a description gives it its framing.
    wire(
        ComDataPersonalizado, 0,
        [this](std::string_view packet) { return decodeDescribed(packet); }, nullptr);
    // These three frames end in CR LF and are cut by size alone; see
    // TComDataPacket::setResyncOnLineFeed.
    ComDataCondec.setResyncOnLineFeed(true);
    ComDataWT.setResyncOnLineFeed(true);
    ComDataOhaus.setResyncOnLineFeed(true);
}

std::array<TComDataPacket*, 7> PacketFramers::all() {
    return {&ComDataCondec, &ComDataAND,    &ComDataWT,           &ComDataOhaus,
            &ComDataToledo, &ComDataTorrey, &ComDataPersonalizado};
}

TComDataPacket* PacketFramers::forFormat(int formatIndex) {
    if (formatIndex == kFormatDescribed) {
        return description_ ? &ComDataPersonalizado : nullptr;
    }
    if (formatIndex < 0 || formatIndex >= kFramedFormatCount) {
        return nullptr;
    }
    return all()[static_cast<std::size_t>(formatIndex)];
}

void PacketFramers::useDescription(std::shared_ptr<const FrameDescription> description) {
    description_ = std::move(description);
    if (description_) {
        applyFraming(description_->framing, ComDataPersonalizado);
    } else {
        ComDataPersonalizado.setComPort(nullptr);
    }
}

FrameOutcome PacketFramers::decodeDescribed(std::string_view packet) const {
    if (!description_) {
        return {std::string(packet), std::nullopt, "no hay ninguna descripción en uso"};
    }
    return decodeDescribedFrame(*description_, packet);
}

void PacketFramers::feedAttached(const TComPort* port, std::string_view bytes) {
    // Kept before it is cut, so a frame's chunks come before the frame.
    window_.reading().frames().addChunk(bytes);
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
            const FrameOutcome outcome = decoder(packet);
            if (outcome.reading) {
                outcome.reading->storeIn(window_.reading());
                window_.showReading(*outcome.reading);
            } else {
                ++framesWithoutReading_;
                show(outcome);
            }
            remember(outcome);
            if (frameWatcher_) {
                frameWatcher_(outcome);
            }
        });
    } catch (const Error& error) {
        // Only a failing log call in that report gets here. The log cannot
        // take it, so standard error does, and the next frame is decoded as
        // usual.
        std::cerr << errorReport(error) << std::endl;
    }
}

void PacketFramers::remember(const FrameOutcome& outcome) {
    std::optional<FrameHistory::FrameReading> read;
    if (outcome.reading) {
        const ScaleReading& reading = *outcome.reading;
        read = FrameHistory::FrameReading{reading.peso.value_or(""), reading.unidades,
                                          reading.weighingMode.value_or(WeighingMode::Unknown),
                                          reading.weighingStatus.value_or(WeighingStatus::Unknown)};
    }
    window_.reading().frames().addFrame(outcome.frame, std::move(read), outcome.reason);
}

// A frame that gave no reading shows as a frame with its reason, never as a
// weight: the weight, the unit and the labels keep what they show.
void PacketFramers::show(const FrameOutcome& outcome) {
    ScaleReading notice;
    notice.traceLines.push_back("Trama sin lectura (" + std::to_string(framesWithoutReading_) +
                                "): " + escapedFrame(outcome.frame) + ": " + outcome.reason);
    notice.framePanel = escapedFrame(outcome.frame);
    notice.bytesPanel = "Bytes = " + std::to_string(outcome.frame.size());
    window_.showReading(notice);
}

}  // namespace velmora
