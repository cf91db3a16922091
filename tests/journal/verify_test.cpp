// verificar against a journal tampered with in each way the table lists: the
// first bad record must be named by its n, with the right reason. Then the
// tool itself, as an inspector runs it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <functional>

#include "journal/journal_verify.h"
#include "tests/journal/journal_fixture.h"

namespace velmora {
namespace {

using test_support::JournalFolder;
using test_support::readFile;
using test_support::TempDir;
using test_support::weighingOf;
using test_support::writeFile;

// Where each record lies.
struct Placed {
    // The path points into the folder that was scanned, so placements taken from one copy of the
    // journal cannot be used to alter another.
    std::filesystem::path segment;
    std::size_t offset = 0;
    std::size_t bytes = 0;
    JournalRecord record;
};

// Walks the segments in the order listSegments gives them and keeps the frames that decoded to a
// record; a frame without one is skipped. Offsets count from the start of the segment file and
// hold only until that file is changed, which is why callers scan first and tamper afterwards.
std::vector<Placed> placedRecords(const std::filesystem::path& folder) {
    std::vector<Placed> all;
    for (const auto& [firstN, file] : listSegments(folder)) {
        for (const auto& frame : scanSegment(readFile(file))) {
            if (frame.record) {
                all.push_back({file, frame.offset, frame.bytes, *frame.record});
            }
        }
    }
    return all;
}

// Returns a reference into the vector passed in, so that vector has to outlive the result. An
// absent n throws, which ends the test instead of letting it go on with a made-up placement.
const Placed& placedAt(const std::vector<Placed>& all, std::uint64_t n) {
    for (const auto& placed : all) {
        if (placed.record.n == n) {
            return placed;
        }
    }
    throw std::runtime_error("no record " + std::to_string(n));
}

// Swaps the whole frame for another of any length, and an empty string cuts the record out. When
// the length differs, later frames in the segment move, so their recorded offsets no longer hold.
void replaceFrame(const Placed& placed, const std::string& frame) {
    std::string bytes = readFile(placed.segment);
    bytes.replace(placed.offset, placed.bytes, frame);
    writeFile(placed.segment, bytes);
}

// The record's text with its net weight changed: what someone who wants a
// different weight on file would do.
std::string changedText(const JournalRecord& record) {
    nlohmann::json fields = nlohmann::json::parse(record.text);
    // Only the text is returned and the record stays as it was. The caller decides which of the
    // CRC, hash and signature are made to agree with the new weight, and so which check is the one
    // to fail.
    fields["neto"] = fields["neto"].get<int>() + 1;
    return canonicalText(fields);
}

// One way of tampering and what verifyJournal must say about it. Both functions receive the
// placements scanned before the damage, so badN can still look up a record or segment that tamper
// has removed.
struct TamperCase {
    const char* name;
    std::function<void(const std::vector<Placed>&, std::uint64_t target)> tamper;
    std::function<std::uint64_t(const std::vector<Placed>&, std::uint64_t target)> badN;
    // Looked for as a substring of the report's reason, so the report may say more around it.
    const char* reason;
    // A journal that loses only its last record has no gap left inside it, so that case has to
    // hand over the known head for the loss to show.
    bool givenHead = false;
};

std::uint64_t theTarget(const std::vector<Placed>&, std::uint64_t target) {
    return target;
}

// Gives each test a fresh journal of 24 weighings, together with the head and public key an
// inspector would hold from outside it.
class TamperedJournal : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = journal_.open(1800);
        for (int i = 0; i < 24; ++i) {
            opened->append(weighingOf(1000 + i));
        }
        // Read after the last append, so the head names the final record. The state carries the
        // hash as hex text, while KnownHead needs it parsed.
        const JournalState state = opened->state();
        head_.n = state.ultimo;
        ASSERT_TRUE(parseHex(state.hashCabeza, head_.hash));
        key_ = opened->publicKeyHex();
    }

    TempDir dir_;
    // Built from dir_.path(), so dir_ must stay declared above it; members are constructed in
    // declaration order and destroyed in reverse.
    JournalFolder journal_{dir_.path()};
    KnownHead head_;
    std::string key_;
};

TEST_F(TamperedJournal, EachTamperingIsFoundAtItsRecordWithItsReason) {
    const std::vector<TamperCase> cases = {
        {"a byte flipped",
         [](const auto& all, std::uint64_t n) {
             const Placed& p = placedAt(all, n);
             std::string bytes = readFile(p.segment);
             // XOR with 1 alters the byte whatever it held, and the file keeps its length, so the
             // neighbouring frames stay where they were.
             bytes[p.offset + 20] ^= 0x01;
             writeFile(p.segment, bytes);
         },
         theTarget, "CRC no coincide"},
        {"the CRC recomputed",
         [](const auto& all, std::uint64_t n) {
             const Placed& p = placedAt(all, n);
             JournalRecord forged = p.record;
             forged.text = changedText(p.record);
             // frame() writes a CRC that fits the new text, but the hash is still the one of the
             // old text, so the hash check is the next to object.
             replaceFrame(p, forged.frame());
         },
         theTarget, "el hash no coincide con el contenido"},
        {"the hash recomputed",
         [](const auto& all, std::uint64_t n) {
             const Placed& p = placedAt(all, n);
             JournalRecord forged = p.record;
             forged.text = changedText(p.record);
             // Text and hash now agree. The signature copied from the original record is all that
             // still belongs to the old weight.
             forged.hash = sha256Of(forged.text);
             replaceFrame(p, forged.frame());
         },
         theTarget, "firma no válida"},
        {"a record removed",
         [](const auto& all, std::uint64_t n) { replaceFrame(placedAt(all, n), ""); }, theTarget,
         "falta el registro"},
        {"two swapped",
         [](const auto& all, std::uint64_t n) {
             const Placed& a = placedAt(all, n);
             const Placed& b = placedAt(all, n + 1);
             // The search for the target looks at the type of the next record but not at its
             // segment, so this checks it. Inside a lambda, ASSERT_EQ leaves only the lambda, not
             // the test.
             ASSERT_EQ(a.segment, b.segment);
             std::string bytes = readFile(a.segment);
             const std::string first = bytes.substr(a.offset, a.bytes);
             const std::string second = bytes.substr(b.offset, b.bytes);
             // The two frames lie side by side, so one replace covers both even if their lengths
             // differ. With a at 0 taking 300 bytes and b taking 310, b would then fill 0 to 309
             // and a 310 to 609.
             bytes.replace(a.offset, a.bytes + b.bytes, second + first);
             writeFile(a.segment, bytes);
         },
         theTarget, "fuera de orden"},
        {"a segment removed",
         [](const auto& all, std::uint64_t n) {
             std::filesystem::remove(placedAt(all, n).segment);
         },
         [](const auto& all, std::uint64_t n) {
             // The first record of the segment that went.
             const auto segment = placedAt(all, n).segment;
             // The placements are in file order, so the first match is the segment's first record,
             // the earliest one missing once the file is gone.
             for (const auto& placed : all) {
                 if (placed.segment == segment) {
                     return placed.record.n;
                 }
             }
             return std::uint64_t{0};
         },
         "falta un segmento"},
        {"the tail cut (given the head)",
         [](const auto& all, std::uint64_t) {
             const Placed& last = all.back();
             // Cutting at the last frame's offset removes exactly that frame and leaves the file
             // ending on a whole one. A cut anywhere inside it would leave a damaged frame, which
             // is a different fault.
             std::filesystem::resize_file(last.segment, last.offset);
         },
         [](const auto& all, std::uint64_t) { return all.back().record.n; }, "cola cortada", true},
        {"a record re-signed with another key",
         [](const auto& all, std::uint64_t n) {
             const Placed& p = placedAt(all, n);
             JournalRecord forged =
                 sealedRecord(nlohmann::json::parse(changedText(p.record)), JournalKey::generate());
             replaceFrame(p, forged.frame());
         },
         theTarget, "firma no válida"},
    };
    // The control: if the untouched journal did not verify, the failures below would prove nothing
    // about the tampering.
    const VerifyReport untouched = verifyJournal(journal_.folder, {});
    ASSERT_TRUE(untouched.ok) << reportText(untouched);
    // Having four segments leaves others after the second one, so removing the second opens a gap
    // and does not merely shorten the journal.
    ASSERT_GE(untouched.segments, 4u);
    const std::vector<Placed> all = placedRecords(journal_.folder);
    // A weighing inside the second segment, not its first record.
    std::uint64_t target = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        // Sharing a segment with the record before it rules out a segment's first record, and
        // differing from the front rules out the first segment. Both the target and its successor
        // must be weighings, since changedText reads neto and the swap case moves the pair.
        if (all[i].segment == all[i - 1].segment && all[i].segment != all.front().segment &&
            all[i].record.tipo == "pesada" && all[i + 1].record.tipo == "pesada") {
            target = all[i].record.n;
            break;
        }
    }
    // Zero is the starting value, so it means that no record met the conditions.
    ASSERT_NE(target, 0u);

    for (const auto& tamper : cases) {
        SCOPED_TRACE(tamper.name);
        TempDir copy;
        const auto folder = copy.path() / kJournalFolderName;
        // Each case damages its own copy. Without options, std::filesystem::copy creates the
        // folder and takes the files directly in it, but not the contents of subfolders.
        std::filesystem::copy(journal_.folder, folder);
        // Scanned again because the paths in the first list lead to the original journal, and
        // before tampering because the offsets must match intact files.
        const auto copied = placedRecords(folder);
        tamper.tamper(copied, target);
        VerifyOptions options;
        if (tamper.givenHead) {
            options.head = head_;
        }
        const VerifyReport report = verifyJournal(folder, options);
        EXPECT_FALSE(report.ok);
        // Must be an ASSERT, since the next line dereferences badN.
        ASSERT_TRUE(report.badN) << reportText(report);
        EXPECT_EQ(*report.badN, tamper.badN(copied, target)) << reportText(report);
        EXPECT_NE(report.reason.find(tamper.reason), std::string::npos) << reportText(report);
    }
}

TEST_F(TamperedJournal, AHeadThatDoesNotMatchIsFound) {
    KnownHead other = head_;
    // One flipped bit with the same n: the journal itself is intact, so the disagreement is
    // reported at the head's record.
    other.hash[0] ^= 1;
    VerifyOptions options;
    options.head = other;
    const VerifyReport report = verifyJournal(journal_.folder, options);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.badN, head_.n);
}

// Thousands of records in one segment are checked by several threads at
// once, as a million are.
TEST(ParallelVerification, ManyRecordsCheckedByManyThreadsVerifyAndABadOneIsStillFound) {
    TempDir dir;
    JournalFolder journal(dir.path());
    JournalOptions options = journal.options();
    // Durability is not under test here, so 3000 appends go without a sync after each.
    options.syncEachAppend = false;
    std::uint64_t last = 0;
    {
        // The inner scope destroys the Journal before verifyJournal reads its folder.
        Journal opened(options);
        for (int i = 0; i < 3000; ++i) {
            last = opened.append(weighingOf(i)).n;
        }
    }
    VerifyOptions parallel;
    parallel.threads = 4;
    const VerifyReport report = verifyJournal(journal.folder, parallel);
    EXPECT_TRUE(report.ok) << reportText(report);
    // Only weighings are counted here. The bad record below is found from the last n that append
    // returned, so nothing assumes that n equals the number of weighings.
    EXPECT_EQ(report.weighings, 3000u);

    const auto all = placedRecords(journal.folder);
    // Ten before the end, so nearly the whole journal ahead of it is good. With the hash
    // recomputed, only the signature can give the record away.
    const Placed& late = placedAt(all, last - 10);
    JournalRecord forged = late.record;
    forged.text = changedText(late.record);
    forged.hash = sha256Of(forged.text);
    replaceFrame(late, forged.frame());
    const VerifyReport bad = verifyJournal(journal.folder, parallel);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.badN, last - 10) << reportText(bad);
}

struct ToolRun {
    // Stays -1 for a tool that did not exit by itself, a value no real exit status can have.
    int status = -1;
    std::string output;
};

// The arguments go through the shell as they stand, so they must be words that need no quoting.
// Error output is merged into the same text, which lets the tests see messages from either stream.
ToolRun runTool(const std::string& arguments) {
    ToolRun run;
    FILE* pipe =
        ::popen((std::string(VELMORA_DIARIO_TOOL) + " " + arguments + " 2>&1").c_str(), "r");
    char buffer[4096];
    std::size_t got = 0;
    // Reads to the end before closing, so the tool can finish writing. Appending by count keeps
    // NUL bytes as well.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512 and
    // WEXITSTATUS turns it back into 2.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(TamperedJournal, TheToolSaysOkOrNamesTheBadRecordWithItsExitStatus) {
    const std::string folder = journal_.folder.string();
    const ToolRun good = runTool("verificar --clave " + key_ + " --cabeza " +
                                 std::to_string(head_.n) + ":" + hexOf(head_.hash) + " " + folder);
    EXPECT_EQ(good.status, 0) << good.output;
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the text.
    EXPECT_EQ(good.output.rfind("OK: ", 0), 0u) << good.output;
    EXPECT_NE(good.output.find("24 pesadas"), std::string::npos) << good.output;

    // A freshly generated key cannot be the journal's. The refusal is reported at n=0 with status
    // 1, while misuse of the command line gives 2 further down.
    const ToolRun wrongKey =
        runTool("verificar --clave " + hexOf(JournalKey::generate().publicKey()) + " " + folder);
    EXPECT_EQ(wrongKey.status, 1) << wrongKey.output;
    EXPECT_EQ(wrongKey.output.rfind("ERROR: n=0: ", 0), 0u) << wrongKey.output;

    const ToolRun key = runTool("clave " + folder);
    EXPECT_EQ(key.status, 0);
    // An exact match, so the key and one line end are the whole output, with nothing on the error
    // stream either.
    EXPECT_EQ(key.output, key_ + "\n");

    const ToolRun shown = runTool("mostrar " + folder + " 5");
    ASSERT_EQ(shown.status, 0) << shown.output;
    const auto record = nlohmann::json::parse(shown.output);
    EXPECT_EQ(record["n"], 5);
    // registro holds the record's text as a JSON string, so it takes a second parse. Its n must
    // agree with the one outside.
    EXPECT_EQ(nlohmann::json::parse(record["registro"].get<std::string>())["n"], 5);
    EXPECT_EQ(record["hash"].get<std::string>().size(), 64u);
    EXPECT_EQ(record["firma"].get<std::string>().size(), 128u);

    // Both limits are inclusive: 3 to 6 gives four records. Searching for a line end followed by
    // the number finds the start of a row, not a digit inside a cell.
    const ToolRun csv = runTool("exportar " + folder + " --desde 3 --hasta 6 --formato csv");
    EXPECT_EQ(csv.status, 0);
    // A header and four records; the frame's line end is quoted inside its cell.
    EXPECT_EQ(csv.output.rfind("n,tipo,horaMs,", 0), 0u) << csv.output;
    EXPECT_NE(csv.output.find("\r\n3,"), std::string::npos) << csv.output;
    EXPECT_NE(csv.output.find("\r\n6,"), std::string::npos) << csv.output;
    EXPECT_EQ(csv.output.find("\r\n7,"), std::string::npos) << csv.output;
    EXPECT_NE(csv.output.find("\"ST,GS,+0001250 kg\r\n\""), std::string::npos) << csv.output;

    const ToolRun json = runTool("exportar " + folder + " --desde 3 --hasta 6 --formato json");
    ASSERT_EQ(json.status, 0);
    const auto exported = nlohmann::json::parse(json.output);
    ASSERT_EQ(exported.size(), 4u);
    EXPECT_EQ(exported[0]["n"], 3);
    EXPECT_EQ(exported[3]["n"], 6);

    // An unknown format and an unknown order both end with 2, so a script can tell a wrong call
    // from a journal that failed.
    EXPECT_EQ(runTool("exportar " + folder + " --desde 3 --formato xml").status, 2);
    EXPECT_EQ(runTool("orden-rara").status, 2);
}

}  // namespace
}  // namespace velmora
