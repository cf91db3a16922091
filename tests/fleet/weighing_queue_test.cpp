// The durable weighing queue: numbering across restarts, a torn last record,
// the bound, acknowledgements in any order, and one process at a time.
#include "fleet/weighing_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// The payload depends on nothing but the number, so pendingNumbers can rebuild it and catch a
// weighing that came back under the wrong number.
std::string payloadFor(std::uint64_t n) {
    return "{\"n\":" + std::to_string(n) + ",\"neto\":1250}";
}

// Works on one file in a folder of the test's own. Letting a queue go out of scope and calling
// open again plays a restart, while notes_ keeps growing across openings until a test clears it.
class QueueFile : public ::testing::Test {
  protected:
    // The callback holds this, so a queue must not outlive the fixture.
    std::unique_ptr<WeighingQueue> open(std::size_t bound = 1000) {
        return std::make_unique<WeighingQueue>(
            file_, bound, [this](const std::string& line) { notes_.push_back(line); });
    }
    // Hands over the function, not a finished text, because the number is known only once the
    // queue assigns it.
    std::uint64_t append(WeighingQueue& queue) { return queue.append(payloadFor).n; }
    // Compares payloads with payloadFor on the way, so it suits only weighings appended with
    // exactly that payload.
    std::vector<std::uint64_t> pendingNumbers(const WeighingQueue& queue) {
        std::vector<std::uint64_t> numbers;
        for (const auto& weighing : queue.pendingAfter(0, 1000000)) {
            EXPECT_EQ(weighing.payload, payloadFor(weighing.n));
            numbers.push_back(weighing.n);
        }
        return numbers;
    }

    TempDir dir_;
    // dir_ must stay declared above file_: members are initialised in declaration order, and this
    // path is built from dir_.
    std::filesystem::path file_ = dir_ / kWeighingQueueFileName;
    std::vector<std::string> notes_;
};

TEST_F(QueueFile, NumbersGrowByOneAndGoOnAfterARestartEvenWhenEverythingWasDelivered) {
    {
        auto queue = open();
        EXPECT_EQ(append(*queue), 1u);
        EXPECT_EQ(append(*queue), 2u);
        EXPECT_EQ(append(*queue), 3u);
        queue->delivered(1);
        queue->delivered(2);
        queue->delivered(3);
        EXPECT_EQ(queue->counts().pending, 0u);
    }
    auto queue = open();
    // No weighing is waiting by now, so the next number cannot be worked out from the waiting
    // ones; starting again at 1 would reuse delivered numbers.
    EXPECT_EQ(queue->counts().lastDelivered, 3u);
    EXPECT_EQ(append(*queue), 4u);
    EXPECT_EQ(pendingNumbers(*queue), std::vector<std::uint64_t>{4});
}

TEST_F(QueueFile, WhatWasNotDeliveredComesBackInOrderAfterARestart) {
    {
        auto queue = open();
        for (int i = 0; i < 5; ++i) {
            append(*queue);
        }
        queue->delivered(1);
        queue->delivered(2);
    }
    auto queue = open();
    EXPECT_EQ(pendingNumbers(*queue), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(queue->counts().lastDelivered, 2u);
    EXPECT_TRUE(notes_.empty());
}

// A crash can cut the file anywhere inside the record being written. Every
// cut leaves the weighings written before it and no number used twice.
TEST_F(QueueFile, EveryCutOfTheLastRecordLosesOnlyThatRecord) {
    // sizes[0] is taken before the first append and sizes[i] after append i, so sizes[2] is where
    // the third record starts.
    std::vector<std::size_t> sizes;
    {
        auto queue = open();
        sizes.push_back(std::filesystem::file_size(file_));
        for (int i = 0; i < 3; ++i) {
            append(*queue);
            sizes.push_back(std::filesystem::file_size(file_));
        }
    }
    const std::string whole = readFile(file_);
    const std::size_t lastStart = sizes[2];
    for (std::size_t cut = lastStart; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        writeFile(file_, whole.substr(0, cut));
        notes_.clear();
        {
            auto queue = open();
            EXPECT_EQ(pendingNumbers(*queue), (std::vector<std::uint64_t>{1, 2}));
            EXPECT_EQ(queue->counts().nextN, 3u);
            // A cut exactly at lastStart ends on a record boundary and looks like a normal close,
            // so it gives no note. A later cut leaves part of a record and gives one.
            EXPECT_EQ(notes_.size(), cut == lastStart ? 0u : 1u);
            // The next weighing takes the number nobody was told.
            EXPECT_EQ(append(*queue), 3u);
        }
        // This second reading shows that the torn bytes were gone before record 3 was appended;
        // left in front of it, they would end the reading at 2.
        auto reopened = open();
        EXPECT_EQ(pendingNumbers(*reopened), (std::vector<std::uint64_t>{1, 2, 3}));
    }
}

TEST_F(QueueFile, ALastRecordWithAFlippedByteIsCutOff) {
    {
        auto queue = open();
        append(*queue);
        append(*queue);
    }
    std::string bytes = readFile(file_);
    // Flipping one bit keeps the file's length, so the last record is not short and just its
    // content gives the damage away.
    bytes[bytes.size() - 3] ^= 0x20;
    writeFile(file_, bytes);
    auto queue = open();
    EXPECT_EQ(pendingNumbers(*queue), std::vector<std::uint64_t>{1});
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find("bytes incompletos"), std::string::npos) << notes_[0];
}

TEST_F(QueueFile, PastTheBoundTheOldestAreDroppedCountedAndNotSentAgain) {
    {
        auto queue = open(3);
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(queue->append(payloadFor).dropped.empty());
        }
        // With a bound of 3, the fourth append pushes out 1 and the fifth pushes out 2, which
        // leaves 3, 4 and 5 waiting.
        const auto fourth = queue->append(payloadFor);
        EXPECT_EQ(fourth.n, 4u);
        EXPECT_EQ(fourth.dropped, std::vector<std::uint64_t>{1});
        EXPECT_EQ(queue->append(payloadFor).dropped, std::vector<std::uint64_t>{2});
        EXPECT_EQ(pendingNumbers(*queue), (std::vector<std::uint64_t>{3, 4, 5}));
        EXPECT_EQ(queue->counts().dropped, 2u);
        // A late acknowledgement of a dropped weighing changes nothing.
        queue->delivered(1);
        EXPECT_EQ(queue->counts().pending, 3u);
        EXPECT_EQ(queue->counts().lastDelivered, 0u);
    }
    auto queue = open(3);
    EXPECT_EQ(pendingNumbers(*queue), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(queue->counts().dropped, 2u);
}

TEST_F(QueueFile, AWeighingLeavesOnlyOnceEveryOneBeforeItWasAcknowledged) {
    auto queue = open();
    for (int i = 0; i < 4; ++i) {
        append(*queue);
    }
    // 3 and 2 are acknowledged while 1 is still open, so nothing can leave yet. Acknowledging 1
    // closes the gap, and 1 to 3 leave together.
    queue->delivered(3);
    queue->delivered(2);
    EXPECT_EQ(pendingNumbers(*queue), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    queue->delivered(1);
    EXPECT_EQ(pendingNumbers(*queue), std::vector<std::uint64_t>{4});
    EXPECT_EQ(queue->counts().lastDelivered, 3u);
    queue->delivered(3);  // twice, as QoS 1 allows
    EXPECT_EQ(pendingNumbers(*queue), std::vector<std::uint64_t>{4});
    // The first argument is exclusive: after 3 there is still 4, after 4 nothing.
    EXPECT_EQ(queue->pendingAfter(3, 10).size(), 1u);
    EXPECT_TRUE(queue->pendingAfter(4, 10).empty());
}

TEST_F(QueueFile, CompactionKeepsTheWaitingWeighingsAndTheNumbering) {
    std::uint64_t last = 0;
    {
        auto queue = open();
        // Enough delivered records to pass the size at which the file is
        // rewritten, with the broker five weighings behind, so that some
        // are waiting whenever it is.
        const std::string big(2000, 'x');
        for (int i = 1; i <= 800; ++i) {
            last = queue->append([&](std::uint64_t n) { return payloadFor(n) + big; }).n;
            // Acknowledges i - 5 for i from 6 to 789, that is 1 to 784 without gaps. The last
            // eleven appends acknowledge nothing, so 785 to 800 stay: 16 weighings.
            if (i > 5 && i < 790) {
                queue->delivered(last - 5);
            }
        }
        // The payloads alone come to more than 1,600,000 bytes, so a file under 800,000 shows that
        // delivered records were taken out.
        EXPECT_LT(std::filesystem::file_size(file_), 800u * 2000u / 2);
    }
    auto queue = open();
    const auto waiting = queue->pendingAfter(0, 100);
    ASSERT_EQ(waiting.size(), 16u);
    EXPECT_EQ(waiting.front().n, 785u);
    EXPECT_EQ(waiting.back().n, 800u);
    EXPECT_EQ(queue->counts().lastDelivered, 784u);
    EXPECT_EQ(append(*queue), last + 1);
    EXPECT_FALSE(std::filesystem::exists(file_.string() + ".nuevo"));
}

TEST_F(QueueFile, ASecondProcessCannotUseTheSameQueue) {
    auto queue = open();
    append(*queue);
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs neither the destructor of its copy of the
    // parent's queue nor the rest of the test program. Its exit code is the result: 0 for the
    // expected refusal, 1 if the queue opened, 2 for a different Error.
    if (child == 0) {
        try {
            WeighingQueue second(file_, 10, [](const std::string&) {});
            ::_exit(1);
        } catch (const Error& error) {
            ::_exit(std::string(error.message()).find("en uso") != std::string::npos ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct BadFileCase {
    const char* name;
    std::string bytes;  // after a valid header
    std::size_t waiting;
};

// Records that break the file's rules end the reading as a torn one does.
TEST(QueueFileReading, RecordsThatBreakTheRulesEndTheReading) {
    // The header sets the next number to 5, the last delivered to 2 and the dropped count to 1, so
    // 5 is the lowest number a row can add.
    const std::string header = queueRecord('H', "5 2 1");
    // Two rows hold NUL bytes and pass an explicit length of 8, because a string built from the
    // bare literal would stop at the first NUL.
    const std::vector<BadFileCase> table = {
        {"a number that goes back", queueRecord('P', "7 a") + queueRecord('P', "6 b"), 1},
        {"a number below the header's next", queueRecord('P', "4 a"), 0},
        {"a delivery of a number never given", queueRecord('P', "5 a") + queueRecord('E', "6"), 1},
        {"a second header", queueRecord('P', "5 a") + queueRecord('H', "9 0 0"), 1},
        {"an unknown kind", queueRecord('P', "5 a") + queueRecord('X', "5"), 1},
        {"a number with a sign", queueRecord('P', "+5 a"), 0},
        {"an empty body", queueRecord('P', "5 a") + std::string("\0\0\0\0\0\0\0\0", 8), 1},
        {"a length past the longest record",
         queueRecord('P', "5 a") + std::string("\xff\xff\xff\x7f\0\0\0\0", 8), 1},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto contents = readQueueFile(header + row.bytes);
        EXPECT_EQ(contents.pending.size(), row.waiting);
        // Strictly less, so the offending record stays outside the valid bytes even when it is
        // well formed by itself, as 6 after 7 is.
        EXPECT_LT(contents.validBytes, header.size() + row.bytes.size());
        EXPECT_EQ(contents.lastDelivered, 2u);
        EXPECT_EQ(contents.dropped, 1u);
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A resend after a reconnection acknowledges out of order; the bound then
// must move the delivered prefix on, count as dropped only what never left,
// and leave nothing delivered to be sent again after a restart.
TEST_F(QueueFile, AcknowledgementsOutOfOrderAtTheBoundAdvanceTheDeliveredPrefix) {
    {
        auto queue = open(3);
        for (int i = 0; i < 3; ++i) {
            append(*queue);
        }
        queue->delivered(2);
        queue->delivered(3);
        // This append exceeds the bound while 1 is open and 2 and 3 are acknowledged. Dropping 1
        // frees the two behind it, so three leave but just one counts as dropped, and
        // lastDelivered becomes 3.
        const auto appended = queue->append(payloadFor);
        EXPECT_EQ(appended.n, 4u);
        EXPECT_EQ(appended.dropped, std::vector<std::uint64_t>{1});
        EXPECT_EQ(pendingNumbers(*queue), std::vector<std::uint64_t>{4});
        const auto counts = queue->counts();
        EXPECT_EQ(counts.dropped, 1u);
        EXPECT_EQ(counts.lastDelivered, 3u);
        // Later weighings are not pushed out by ones already delivered.
        EXPECT_TRUE(queue->append(payloadFor).dropped.empty());
    }
    auto queue = open(3);
    EXPECT_EQ(pendingNumbers(*queue), (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(queue->counts().dropped, 1u);
    EXPECT_EQ(queue->counts().lastDelivered, 3u);
}

TEST_F(QueueFile, WeighingsNumberedByTheJournalKeepTheirNumbers) {
    auto queue = open();
    // Gaps are allowed, as 6 is skipped, but a repeated number is not: the second 7 throws and
    // leaves the queue as it was.
    EXPECT_EQ(queue->appendNumbered(5, payloadFor(5)).n, 5u);
    EXPECT_EQ(queue->appendNumbered(7, payloadFor(7)).n, 7u);
    EXPECT_THROW(queue->appendNumbered(7, payloadFor(7)), Error);
    EXPECT_EQ(pendingNumbers(*queue), (std::vector<std::uint64_t>{5, 7}));
}

}  // namespace
}  // namespace velmora
