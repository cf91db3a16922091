// Feeds random bytes to the reading of a weighing queue file, as a disk or a
// hand may leave one. Beyond the sanitizers, it checks what must hold
// whatever the file holds: the reading keeps a prefix of whole records, the
// waiting weighings are numbered in increasing order below the next number,
// and a file rewritten from what was read reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fleet/weighing_queue.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

bool sameContents(const velmora::QueueContents& a, const velmora::QueueContents& b) {
    if (a.nextN != b.nextN || a.lastDelivered != b.lastDelivered || a.dropped != b.dropped ||
        a.pending.size() != b.pending.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.pending.size(); ++i) {
        if (a.pending[i].n != b.pending[i].n || a.pending[i].payload != b.pending[i].payload) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const velmora::QueueContents contents = velmora::readQueueFile(bytes);
    require(contents.validBytes <= size, "valid bytes within the file");
    require(contents.nextN >= 1, "numbers start at 1");
    std::uint64_t previous = 0;
    for (const auto& weighing : contents.pending) {
        require(weighing.n > previous, "waiting weighings in increasing order");
        require(weighing.n < contents.nextN, "waiting weighings below the next number");
        previous = weighing.n;
    }
    // Only the valid prefix counts: reading it alone gives the same.
    require(sameContents(velmora::readQueueFile(bytes.substr(0, contents.validBytes)), contents),
            "the valid prefix reads the same");
    require(contents.lastDelivered < contents.nextN, "nothing delivered that was not given");
    const std::string rewritten = velmora::compactedQueueFile(contents);
    const velmora::QueueContents again = velmora::readQueueFile(rewritten);
    require(again.validBytes == rewritten.size(), "a compacted file reads whole");
    require(sameContents(again, contents), "a compacted file reads back the same");
    return 0;
}
