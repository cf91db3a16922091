/*
 * Gathers received chunks in one buffer and cuts packets off its front. Each feed appends, then
 * cutPackets finds a start, measures the packet and hands it over, until the rest is incomplete
 * and waits for the next chunk. With a resync string set, a block that does not end in it is
 * dropped instead, and the skipping may go on over several chunks. Settings that change where cuts
 * fall empty the buffer when they change.
 */
#include "scale/com_data_packet.h"

#include <algorithm>

#include "common/ascii_case.h"

namespace velmora {

void TComDataPacket::setSize(int size) {
    if (size != size_) {
        size_ = size;
        clearBuffer();
    }
}

void TComDataPacket::setStartString(std::string startString) {
    if (startString != startString_) {
        startString_ = std::move(startString);
        clearBuffer();
    }
}

void TComDataPacket::setStopString(std::string stopString) {
    if (stopString != stopString_) {
        stopString_ = std::move(stopString);
        clearBuffer();
    }
}

void TComDataPacket::setCaseInsensitive(bool caseInsensitive) {
    if (caseInsensitive != caseInsensitive_) {
        caseInsensitive_ = caseInsensitive;
        clearBuffer();
    }
}

void TComDataPacket::feed(std::string_view chunk) {
    buffer_.append(chunk);
    if (awaitingResync_) {
        skipThroughResync();
    }
    try {
        cutPackets();
    } catch (...) {
        // A failing handler must not let the buffer grow without bound.
        enforceBufferLimit();
        throw;
    }
    // Checked after cutting, so a chunk above the limit is fine as long as its packets are
    // complete; only the leftover counts.
    enforceBufferLimit();
}

void TComDataPacket::cutPackets() {
    while (findPacketStart()) {
        const std::size_t length = packetLength();
        if (length == 0) {
            return;
        }
        if (dropMisalignedBlock(length)) {
            continue;
        }
        // Copied out before the erase, so the handler's text does not depend on the buffer.
        std::string packet = packetText(length);
        buffer_.erase(0, length);
        inPacket_ = false;
        if (onPacket_) {
            onPacket_(packet);
        }
    }
}

// Sets the in-packet flag once the buffer begins with the start string (bytes
// before it are dropped); true when a packet has begun.
bool TComDataPacket::findPacketStart() {
    if (inPacket_) {
        return true;
    }
    if (startString_.empty()) {
        inPacket_ = true;
        return true;
    }
    const std::size_t at = find(startString_, 0);
    // Nothing is dropped yet, since the buffer may end in the first part of a start string.
    if (at == std::string::npos) {
        return false;
    }
    buffer_.erase(0, at);
    inPacket_ = true;
    return true;
}

// The length of the packet at the front of the buffer, 0 while it is still
// incomplete. A full Size wins over a stop string, wherever that stands.
std::size_t TComDataPacket::packetLength() const {
    if (size_ > 0 && buffer_.size() >= static_cast<std::size_t>(size_)) {
        return static_cast<std::size_t>(size_);
    }
    if (!stopString_.empty()) {
        // Searches past the start string, so that equal start and stop strings work: with "*" for
        // both, "*12*" measures 4, not 1.
        const std::size_t at = find(stopString_, startString_.size());
        if (at != std::string::npos) {
            return at + stopString_.size();
        }
    }
    return 0;
}

// With size 4 and LF, "3\n123\n" first gives the block "3\n12". It is dropped through the LF, and
// "123\n" is then cut whole.
bool TComDataPacket::dropMisalignedBlock(std::size_t length) {
    if (resync_.empty() ||
        std::string_view(buffer_.data(), length).ends_with(std::string_view(resync_))) {
        return false;
    }
    inPacket_ = false;
    skipThroughResync();
    return true;
}

// Drops everything through the next end of frame. Until it comes, only the
// bytes that could be the start of it are kept.
void TComDataPacket::skipThroughResync() {
    const std::size_t at = buffer_.find(resync_);
    awaitingResync_ = at == std::string::npos;
    if (awaitingResync_) {
        // Keeps one byte less than the resync string, in case its end comes with the next chunk;
        // for a single LF that is nothing. The string is not empty here, or the subtraction would
        // wrap.
        buffer_.erase(0, buffer_.size() - std::min(buffer_.size(), resync_.size() - 1));
    } else {
        buffer_.erase(0, at + resync_.size());
    }
}

void TComDataPacket::setResyncString(std::string resync) {
    if (resync != resync_) {
        resync_ = std::move(resync);
        clearBuffer();
    }
}

std::string TComDataPacket::packetText(std::size_t length) const {
    std::string_view packet(buffer_.data(), length);
    if (!includeStrings_) {
        packet.remove_prefix(std::min(startString_.size(), packet.size()));
        // A packet cut by size may end without the stop string, so it is removed only if found
        // exactly at the end.
        if (!stopString_.empty() && packet.size() >= stopString_.size() &&
            find(stopString_, length - stopString_.size()) == length - stopString_.size()) {
            packet.remove_suffix(stopString_.size());
        }
    }
    return std::string(packet);
}

std::size_t TComDataPacket::find(std::string_view needle, std::size_t from) const {
    // The buffer may be shorter than the start string, and the iterator below must not pass its
    // end.
    if (from > buffer_.size()) {
        return std::string::npos;
    }
    if (!caseInsensitive_) {
        return buffer_.find(needle, from);
    }
    const auto equalIgnoringCase = [](char a, char b) { return asciiUpper(a) == asciiUpper(b); };
    const auto hit = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(),
                                 needle.begin(), needle.end(), equalIgnoringCase);
    // std::search returns the end for no match; for an empty needle that same position is a true
    // match.
    return hit == buffer_.end() && !needle.empty()
               ? std::string::npos
               : static_cast<std::size_t>(hit - buffer_.begin());
}

void TComDataPacket::clearBuffer() {
    buffer_.clear();
    inPacket_ = false;
    awaitingResync_ = false;
}

void TComDataPacket::enforceBufferLimit() {
    // Reaching the limit is enough: with 1024, a leftover of 1023 bytes stays and one of 1024 is
    // thrown away.
    if (buffer_.size() >= maxBufferSize_) {
        clearBuffer();
    }
}

}  // namespace velmora
