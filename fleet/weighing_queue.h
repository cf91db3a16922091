#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The queue's file, in the installation folder.
inline constexpr char kWeighingQueueFileName[] = "ColaPesadasMQTT.dat";

struct QueuedWeighing {
    std::uint64_t n = 0;
    std::string payload;  // the message, exactly as it is published
};

// What a queue file holds, read back.
//
// The file is a sequence of records, each
//   length (4 bytes, little-endian)  CRC-32 of the body (4 bytes)  body
// whose body's first byte is its kind:
//   'H' "NEXT DELIVERED DROPPED"  first record of a file: no weighing is
//                                 numbered below NEXT
//   'P' "N PAYLOAD"                a weighing, N above every N before it
//   'E' "N"                        every weighing up to N was delivered
//   'D' "N"                        every weighing up to N was dropped (the bound)
// Records are only ever appended; the reader stops at the first record that
// is incomplete, fails its CRC or breaks these rules, which after a crash
// can only be the last one written.
struct QueueContents {
    std::uint64_t nextN = 1;
    std::uint64_t lastDelivered = 0;  // 0: none yet
    std::uint64_t dropped = 0;
    std::deque<QueuedWeighing> pending;
    // Bytes of whole, valid records from the start; what follows is cut off.
    std::size_t validBytes = 0;
};

inline constexpr std::size_t kLongestQueueRecord = 1 << 20;

QueueContents readQueueFile(std::string_view bytes);
// One record of `kind` with `body` after its kind byte.
std::string queueRecord(char kind, std::string_view body);
// The records of a compacted file holding `contents`.
std::string compactedQueueFile(const QueueContents& contents);

// Weighings waiting for the broker, kept on disk before anyone is told their
// number, so a restart or a SIGKILL at any moment loses none: each is
// written and synced before append() returns. Numbers start at 1, grow by
// one and never repeat, across restarts included. Past `bound` waiting
// weighings the oldest is dropped (recorded and counted): the only way one
// is ever lost. Any thread may call; calls are serialised.
class WeighingQueue {
  public:
    // Opens `file`, creating it when missing, and locks it so that no other
    // process uses it at once. A torn last record is cut off and `note`
    // told. Throws Error("EInOutError", ...) when the file cannot be opened,
    // read, repaired or locked.
    WeighingQueue(std::filesystem::path file, std::size_t bound,
                  const std::function<void(const std::string&)>& note);
    ~WeighingQueue();
    WeighingQueue(const WeighingQueue&) = delete;
    WeighingQueue& operator=(const WeighingQueue&) = delete;

    struct Appended {
        std::uint64_t n = 0;
        std::vector<std::uint64_t> dropped;  // oldest weighings dropped to make room
    };
    // Gives the next number to `payloadOf`, stores the payload it returns and
    // syncs it. Throws Error("EInOutError", ...) when it cannot be stored;
    // the number is then not used.
    Appended append(const std::function<std::string(std::uint64_t n)>& payloadOf);
    // Stores weighing `n`, numbered elsewhere (the journal), which must be
    // above every number given before; the same guarantees as append().
    Appended appendNumbered(std::uint64_t n, std::string payload);

    // Up to `count` waiting weighings numbered above `after`, in order.
    std::vector<QueuedWeighing> pendingAfter(std::uint64_t after, std::size_t count) const;

    // The broker took weighing `n`. Acknowledgements may come in any order
    // and twice; a weighing leaves the queue once it and every one before
    // it are acknowledged.
    void delivered(std::uint64_t n);

    struct Counts {
        std::size_t pending = 0;
        std::uint64_t lastDelivered = 0;  // 0: none yet
        std::uint64_t dropped = 0;
        std::uint64_t nextN = 1;
    };
    Counts counts() const;

  private:
    void writeRecord(const std::string& record, bool sync);
    Appended store(QueuedWeighing weighing);
    void compactIfWorthIt();

    const std::filesystem::path file_;
    const std::size_t bound_;
    mutable std::mutex lock_;
    int descriptor_ = -1;
    QueueContents contents_;
    std::set<std::uint64_t> acknowledgedAhead_;
    std::size_t fileBytes_ = 0;
    std::size_t liveBytes_ = 0;
};

}  // namespace velmora
