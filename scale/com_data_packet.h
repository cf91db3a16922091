#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

class TComPort;

// Cuts the byte stream of a serial port into packets (one char per byte) by
// size, start string and stop string, and hands each packet to OnPacket.
//
// It holds no port of its own: the link feeds it the chunks that the port it
// is attached to received. Its buffer belongs to the framer, not to the port,
// so a partial packet survives detaching, attaching and closing the port and
// is completed by the first bytes that arrive after it is attached again.
class TComDataPacket {
  public:
    using PacketHandler = std::function<void(const std::string& packet)>;

    // The port whose bytes this framer receives; nullptr when detached. The
    // framer only remembers it: the link asks it whom to feed.
    void setComPort(const TComPort* port) { comPort_ = port; }
    const TComPort* comPort() const { return comPort_; }

    // Changing one of these four to a different value throws the partial
    // packet away; setting the value it already has changes nothing.
    void setSize(int size);
    void setStartString(std::string startString);
    void setStopString(std::string stopString);
    void setCaseInsensitive(bool caseInsensitive);

    void setIncludeStrings(bool includeStrings) { includeStrings_ = includeStrings; }
    void setMaxBufferSize(std::size_t maxBufferSize) { maxBufferSize_ = maxBufferSize; }

    // For size-cut formats whose frames end in LF: a block that does not end
    // with LF was cut out of step with the frames (the port was opened in the
    // middle of a frame, or a byte was lost). Such a block is not delivered:
    // everything up to and including the next LF, in the buffer or still to
    // come, is dropped and cutting starts again there, so one bad moment does
    // not shift every later reading. Aligned streams are cut as without it.
    void setResyncOnLineFeed(bool resync) { setResyncString(resync ? "\n" : ""); }
    // The same with any end of frame; empty turns it off.
    void setResyncString(std::string resync);

    void setOnPacket(PacketHandler handler) { onPacket_ = std::move(handler); }

    int size() const { return size_; }
    const std::string& startString() const { return startString_; }
    const std::string& stopString() const { return stopString_; }
    bool caseInsensitive() const { return caseInsensitive_; }
    bool includeStrings() const { return includeStrings_; }
    std::size_t maxBufferSize() const { return maxBufferSize_; }
    bool resyncOnLineFeed() const { return resync_ == "\n"; }
    const std::string& resyncString() const { return resync_; }

    // Appends one received chunk and delivers every packet it completes, in
    // order. An exception from OnPacket leaves the framer consistent (the
    // packet is already out of the buffer) and passes to the caller.
    void feed(std::string_view chunk);

    // Bytes received and not yet delivered.
    const std::string& buffer() const { return buffer_; }
    bool inPacket() const { return inPacket_; }

  private:
    void cutPackets();
    bool findPacketStart();
    std::size_t packetLength() const;
    bool dropMisalignedBlock(std::size_t length);
    void skipThroughResync();
    std::string packetText(std::size_t length) const;
    std::size_t find(std::string_view needle, std::size_t from) const;
    void clearBuffer();
    void enforceBufferLimit();

    const TComPort* comPort_ = nullptr;
    int size_ = 0;
    std::string startString_;
    std::string stopString_;
    bool caseInsensitive_ = false;
    bool includeStrings_ = false;
    std::size_t maxBufferSize_ = 1024;
    std::string resync_;
    PacketHandler onPacket_;

    std::string buffer_;
    bool inPacket_ = false;
    bool awaitingResync_ = false;
};

}  // namespace velmora
