// The journal itself: numbering across restarts and segments, lookups and
// the index, a torn tail, the keys, group commit, and failed writes.
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "common/error.h"
#include "journal/journal_verify.h"
#include "tests/journal/journal_fixture.h"

namespace velmora {
namespace {

using test_support::JournalFolder;
using test_support::TempDir;
using test_support::weighingOf;

std::uint64_t fileSize(const std::filesystem::path& file) {
    return std::filesystem::file_size(file);
}

// back() needs at least one segment, so a journal must have been opened in the folder first.
std::filesystem::path lastSegment(const std::filesystem::path& folder) {
    return listSegments(folder).back().second;
}

TEST(JournalNumbers, WeighingsAreNumberedFromOneAndNeverGoBackAcrossRestartsAndSegments) {
    TempDir dir;
    JournalFolder journal(dir.path());
    std::vector<std::uint64_t> numbers;
    {
        // Segments of 2048 bytes make the weighings spill over several files, so the numbering and
        // the chain have to cross segment ends as well as the restart.
        auto opened = journal.open(2048);
        for (int i = 0; i < 20; ++i) {
            numbers.push_back(opened->append(weighingOf(1000 + i)).n);
        }
    }
    auto reopened = journal.open(2048);
    for (int i = 0; i < 20; ++i) {
        numbers.push_back(reopened->append(weighingOf(2000 + i)).n);
    }
    EXPECT_EQ(numbers.front(), 1u);
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        // A seal between two weighings takes a number of its own.
        EXPECT_GT(numbers[i], numbers[i - 1]);
        EXPECT_LE(numbers[i], numbers[i - 1] + 2);
    }
    EXPECT_GT(listSegments(journal.folder).size(), 3u);
    const VerifyReport report = verifyJournal(journal.folder, {});
    EXPECT_TRUE(report.ok) << reportText(report);
    EXPECT_EQ(report.weighings, 40u);
    // A closed segment ends in a seal and the one in use has none yet, hence one seal fewer than
    // segments. Reopening in between adds neither a seal nor a chain.
    EXPECT_EQ(report.seals + 1, report.segments);
    EXPECT_EQ(report.chains, 1u);
    EXPECT_EQ(report.lastN, reopened->state().ultimo);
    EXPECT_EQ(hexOf(report.headHash), reopened->state().hashCabeza);
}

TEST(JournalNumbers, EveryRecordHoldsTheWeighingTheSoftwareAndTheChain) {
    TempDir dir;
    JournalFolder journal(dir.path());
    auto opened = journal.open();
    WeighingEntry entry = weighingOf(1250, "RegistraPesada");
    entry.cliente = "192.0.2.7";
    entry.trama = "ST,GS,\xc2\xb1 1250kg\r\n";
    const JournalRecord first = opened->append(entry);
    const JournalRecord second = opened->append(weighingOf(800));
    const auto& f = first.fields;
    EXPECT_EQ(f["tipo"], "pesada");
    EXPECT_EQ(f["neto"], 1250);
    EXPECT_EQ(f["bruto"], 1350);
    EXPECT_EQ(f["tara"], 100);
    EXPECT_EQ(f["unidad"], "kg");
    EXPECT_EQ(f["modo"], "neto");
    EXPECT_EQ(f["estado"], "estable");
    EXPECT_EQ(f["origen"], "RegistraPesada");
    EXPECT_EQ(f["cliente"], "192.0.2.7");
    // The frame as the program keeps it: UTF-8, a byte above 127 from the
    // scale being the Latin-1 character it is.
    EXPECT_EQ(f["trama"], "ST,GS,\xc2\xb1 1250kg\r\n");
    EXPECT_EQ(f["software"], "velmora-bascula 0.1.0 sha256:prueba");
    EXPECT_EQ(f["estacion"], "linea-1");
    EXPECT_TRUE(f["horaMs"].is_number_integer());
    // previo holds the hash of the record before it, so altering the first record's text would
    // change its hash and break this link.
    EXPECT_EQ(second.fields["previo"], hexOf(first.hash));
    EXPECT_EQ(sha256Of(first.text), first.hash);
    Ed25519PublicKey key{};
    // The signature covers the 32 raw bytes of the hash, not its hexadecimal form. As the hash is
    // taken over the text, the signature still vouches for the whole text.
    ASSERT_TRUE(parseHex(opened->publicKeyHex(), key));
    EXPECT_TRUE(verifyEd25519(
        key, std::string_view(reinterpret_cast<const char*>(first.hash.data()), 32), first.firma));
    // The text is the canonical one: keys sorted, no blanks.
    EXPECT_EQ(first.text, canonicalText(nlohmann::json::parse(first.text)));
}

TEST(JournalNumbers, ANewJournalCanBeginAtTheNumberAQueueCarriedOverReached) {
    TempDir dir;
    JournalFolder journal(dir.path());
    JournalOptions options = journal.options();
    options.firstWeighingN = 57;
    Journal opened(options);
    EXPECT_EQ(opened.append(weighingOf(1)).n, 57u);
    // primero comes out as 57 - 1 = 56, so the number asked for is that of the first weighing and
    // not the one where the journal itself starts.
    EXPECT_EQ(opened.state().primero, 56u);
}

TEST(JournalKeyFile, IsMadeAtFirstStartReadableByItsOwnerOnly) {
    TempDir dir;
    JournalFolder journal(dir.path());
    auto opened = journal.open();
    struct stat status {};
    ASSERT_EQ(::stat(journal.keyFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The key lies outside the folder an inspector is given.
    EXPECT_FALSE(std::filesystem::exists(journal.folder / kJournalKeyFileName));
    // The notes are log lines, so none may carry the key's text; PRIVATE is the word that PEM
    // headers use for a private key.
    for (const auto& line : journal.notes) {
        EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;
    }
}

TEST(JournalLookup, FindsEveryRecordByNumberAcrossSegmentsAndAfterTheIndexIsRebuilt) {
    TempDir dir;
    JournalFolder journal(dir.path());
    std::vector<JournalRecord> written;
    {
        auto opened = journal.open(1500);
        for (int i = 0; i < 30; ++i) {
            written.push_back(opened->append(weighingOf(i)));
        }
        for (const auto& record : written) {
            const auto found = opened->record(record.n);
            ASSERT_TRUE(found) << record.n;
            EXPECT_EQ(found->text, record.text);
            EXPECT_EQ(found->firma, record.firma);
        }
        EXPECT_FALSE(opened->record(written.back().n + 1));
    }
    ASSERT_GT(listSegments(journal.folder).size(), 3u);
    // A missing index, and one that lost its last entries, are rebuilt.
    for (const bool remove : {true, false}) {
        journal.notes.clear();
        const auto index = journal.folder / kJournalIndexFileName;
        if (remove) {
            std::filesystem::remove(index);
        } else {
            std::filesystem::resize_file(index, fileSize(index) - 16);
        }
        auto reopened = journal.open(1500);
        EXPECT_TRUE(journal.noted("se rehace el índice"));
        for (const auto& record : written) {
            const auto found = reopened->record(record.n);
            ASSERT_TRUE(found) << record.n;
            EXPECT_EQ(found->hash, record.hash);
        }
        const auto range = reopened->records(written[3].n, written[10].n);
        ASSERT_FALSE(range.empty());
        EXPECT_EQ(range.front().n, written[3].n);
        EXPECT_EQ(range.back().n, written[10].n);
        // Both ends are included and a seal in between counts too, so the expected size comes from
        // the numbers and not from the eight weighings at positions 3 to 10.
        EXPECT_EQ(range.size(), written[10].n - written[3].n + 1);
    }
}

TEST(JournalLookup, ARangeGivesAtMostAThousandRecords) {
    TempDir dir;
    JournalFolder journal(dir.path());
    JournalOptions options = journal.options(64 * 1024);
    options.syncEachAppend = false;
    Journal opened(options);
    for (int i = 0; i < 1100; ++i) {
        opened.append(weighingOf(i));
    }
    // Asks for more than was written. The answer is cut at kMostRecordsPerCall counting from the
    // low end, so a caller who wants the rest has to ask again from the number after back().
    const auto range = opened.records(1, 5000);
    ASSERT_EQ(range.size(), kMostRecordsPerCall);
    EXPECT_EQ(range.front().n, 1u);
    EXPECT_EQ(range.back().n, kMostRecordsPerCall);
}

TEST(JournalTail, ATornLastRecordIsCutAndLoggedAndTheChainGoesOn) {
    TempDir dir;
    JournalFolder journal(dir.path());
    std::string frame;
    {
        auto opened = journal.open();
        opened->append(weighingOf(1));
        opened->append(weighingOf(2));
        frame = opened->append(weighingOf(3)).frame();
    }
    const auto segment = lastSegment(journal.folder);
    const auto whole = fileSize(segment);
    {
        // What a kill in the middle of a write leaves: part of a record.
        std::ofstream out(segment, std::ios::binary | std::ios::app);
        out << frame.substr(0, frame.size() / 2);
    }
    auto reopened = journal.open();
    EXPECT_TRUE(journal.noted("se descartan " + std::to_string(frame.size() / 2) + " bytes"));
    // Just the fragment goes: the file returns to the size it had after record 3, and the next
    // weighing gets 4 because the fragment used up no number.
    EXPECT_EQ(fileSize(segment), whole);
    EXPECT_EQ(reopened->append(weighingOf(4)).n, 4u);
    const VerifyReport report = verifyJournal(journal.folder, {});
    EXPECT_TRUE(report.ok) << reportText(report);
}

TEST(JournalTail, DamageBeforeTheEndIsNeverCutAway) {
    TempDir dir;
    JournalFolder journal(dir.path());
    {
        auto opened = journal.open();
        for (int i = 0; i < 4; ++i) {
            opened->append(weighingOf(i));
        }
    }
    const auto segment = lastSegment(journal.folder);
    const auto size = fileSize(segment);
    std::string bytes = test_support::readFile(segment);
    // The flipped byte lies in the middle with more records after it, so this cannot be what an
    // interrupted write leaves. Cutting there would lose answered weighings; opening throws
    // instead and the file keeps its size.
    bytes[bytes.size() / 2] ^= 0x20;
    test_support::writeFile(segment, bytes);
    EXPECT_THROW(journal.open(), Error);
    EXPECT_EQ(fileSize(segment), size);
}

TEST(JournalKeys, ALostKeyStartsANewChainThatSaysSoAndNumberingGoesOn) {
    TempDir dir;
    JournalFolder journal(dir.path());
    std::string firstKey;
    {
        auto opened = journal.open();
        opened->append(weighingOf(1));
        opened->append(weighingOf(2));
        firstKey = opened->publicKeyHex();
    }
    // Records 1 and 2 exist, so the record that opens the new chain takes 3 and the next weighing
    // 4. That record also carries the new public key.
    std::filesystem::remove(journal.keyFile);
    auto reopened = journal.open();
    EXPECT_TRUE(journal.noted("empieza una nueva cadena en n=3"));
    EXPECT_NE(reopened->publicKeyHex(), firstKey);
    const auto restart = reopened->record(3);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->tipo, "inicio");
    EXPECT_EQ(restart->fields["motivo"], "clave perdida: nueva cadena");
    EXPECT_EQ(restart->fields["clave"], reopened->publicKeyHex());
    EXPECT_EQ(reopened->append(weighingOf(3)).n, 4u);

    const VerifyReport report = verifyJournal(journal.folder, {});
    EXPECT_TRUE(report.ok) << reportText(report);
    EXPECT_EQ(report.chains, 2u);
    // An inspector who trusts only the first key is told where the new chain begins.
    VerifyOptions trustingFirst;
    trustingFirst.trusted.emplace_back();
    ASSERT_TRUE(parseHex(firstKey, trustingFirst.trusted.back()));
    // With no trusted keys given, the report above accepts both chains; trusting just the first
    // key makes it stop at 3, the first record under the other key.
    const VerifyReport strict = verifyJournal(journal.folder, trustingFirst);
    EXPECT_FALSE(strict.ok);
    EXPECT_EQ(strict.badN, 3u);
}

TEST(JournalKeys, AKeyThatDidNotSignTheJournalIsRefused) {
    TempDir dir;
    JournalFolder journal(dir.path());
    // The temporary journal is destroyed at the end of this statement, so it is closed before its
    // key file is overwritten.
    journal.open()->append(weighingOf(1));
    // A wrong key is handled differently from a missing one: the file is there but does not match
    // the records, so opening throws instead of starting a new chain.
    JournalKey::generate().save(journal.keyFile);
    EXPECT_THROW(journal.open(), Error);
}

TEST(JournalKeys, AReplacementIsSignedByTheOldKeyAndNamesTheNewOne) {
    TempDir dir;
    JournalFolder journal(dir.path());
    std::string oldKey, newKey;
    {
        auto opened = journal.open();
        opened->append(weighingOf(1));
        oldKey = opened->publicKeyHex();
        // The change takes a number of its own, 2, between weighings 1 and 3. It is signed with
        // the old key, since a signature by the new one would prove nothing to someone who knows
        // just the old.
        opened->replaceKey();
        newKey = opened->publicKeyHex();
        opened->append(weighingOf(2));
        const auto change = opened->record(2);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->tipo, "clave");
        EXPECT_EQ(change->fields["claveNueva"], newKey);
        Ed25519PublicKey old{};
        ASSERT_TRUE(parseHex(oldKey, old));
        EXPECT_TRUE(verifyEd25519(
            old, std::string_view(reinterpret_cast<const char*>(change->hash.data()), 32),
            change->firma));
    }
    EXPECT_NE(oldKey, newKey);
    auto reopened = journal.open();
    // The replacement has to reach the key file as well; otherwise this restart would load the old
    // key.
    EXPECT_EQ(reopened->publicKeyHex(), newKey);
    VerifyOptions trustingOld;
    trustingOld.trusted.emplace_back();
    ASSERT_TRUE(parseHex(oldKey, trustingOld.trusted.back()));
    // Trusting the old key is enough here, because the record it signed passes that trust on to
    // claveNueva.
    const VerifyReport report = verifyJournal(journal.folder, trustingOld);
    EXPECT_TRUE(report.ok) << reportText(report);
    EXPECT_EQ(report.keyChanges, 1u);
    EXPECT_EQ(hexOf(report.currentKey), newKey);
}

TEST(JournalGroupCommit, ConcurrentCallersGetDistinctNumbersAndEveryRecordIsThere) {
    TempDir dir;
    JournalFolder journal(dir.path());
    // Small segments make the threads meet segment changes while they append.
    auto opened = journal.open(8192);
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    // Sized up front, so the outer vector does not reallocate and a thread touches just its own
    // inner vector; no lock is needed.
    std::vector<std::vector<std::uint64_t>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                numbers[t].push_back(opened->append(weighingOf(t * 1000 + i)).n);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::uint64_t> all;
    for (const auto& each : numbers) {
        // The set merges equal numbers, so reaching 8 * 40 = 320 entries proves that no two calls
        // got the same one.
        all.insert(each.begin(), each.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    opened.reset();
    const VerifyReport report = verifyJournal(journal.folder, {});
    EXPECT_TRUE(report.ok) << reportText(report);
    EXPECT_EQ(report.weighings, static_cast<std::uint64_t>(kThreads * kEach));
}

// A write that stops part-way, then a full disk, then room again: the record
// that failed leaves nothing, and every weighing answered is there after a
// restart.
TEST(JournalFailedWrites, AShortWriteThenAFullDiskLeaveNothingHalfWritten) {
    TempDir dir;
    JournalFolder journal(dir.path());
    std::atomic<int> failing{0};  // 2: the next write stops half-way; 1: then ENOSPC
    JournalOptions options = journal.options();
    // A short count is no error for write, so the journal goes on with the rest and that second
    // call meets ENOSPC. By then failing is back at 0 and later writes go through. The hook refers
    // to failing, which must therefore outlive the journal.
    options.write = [&failing](int descriptor, const char* bytes, std::size_t size) -> long {
        if (failing == 2) {
            failing = 1;
            return ::write(descriptor, bytes, size / 2);
        }
        if (failing == 1) {
            failing = 0;
            errno = ENOSPC;
            return -1;
        }
        return ::write(descriptor, bytes, size);
    };
    std::vector<JournalRecord> answered;
    {
        Journal opened(options);
        answered.push_back(opened.append(weighingOf(1)));
        answered.push_back(opened.append(weighingOf(2)));
        const auto segment = lastSegment(journal.folder);
        const auto before = fileSize(segment);
        failing = 2;
        try {
            opened.append(weighingOf(3));
            ADD_FAILURE() << "a weighing that could not be written was answered";
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find("disco lleno"), std::string::npos)
                << error.what();
        }
        // Checked while the journal is still open: the half that did reach the file has already
        // been taken out, not left for the next start.
        EXPECT_EQ(fileSize(segment), before);
        answered.push_back(opened.append(weighingOf(4)));
        answered.push_back(opened.append(weighingOf(5)));
        // answered[2] is weighingOf(4), as the failed one was not stored. It takes number 3, right
        // after 2, so a failed write leaves no gap.
        EXPECT_EQ(answered[2].n, answered[1].n + 1);
    }
    journal.notes.clear();
    auto reopened = journal.open();
    EXPECT_FALSE(journal.noted("se descartan"));
    for (const auto& record : answered) {
        const auto found = reopened->record(record.n);
        ASSERT_TRUE(found) << record.n;
        EXPECT_EQ(found->hash, record.hash);
    }
    const VerifyReport report = verifyJournal(journal.folder, {});
    EXPECT_TRUE(report.ok) << reportText(report);
}

// A real full disk: a small tmpfs mounted for the test.
class SmallFilesystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::mount("velmora-diario", dir_.path().c_str(), "tmpfs", 0, "size=512k") != 0) {
            // Skipping returns from SetUp with mounted_ still false. GoogleTest calls TearDown
            // even so, and the flag keeps it from unmounting something that was not mounted.
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "): the full-disk test needs root and mount rights";
        }
        mounted_ = true;
    }
    void TearDown() override {
        // A detaching unmount works even while something inside is still open. TearDown runs
        // before dir_ is destroyed, so the mount is gone from the path by the time the folder is
        // removed.
        if (mounted_) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    TempDir dir_;
    bool mounted_ = false;
};

TEST_F(SmallFilesystem, AFullDiskRefusesTheWeighingClearlyAndLeavesEveryAnsweredOneWhole) {
    JournalFolder journal(dir_.path());
    std::vector<JournalRecord> answered;
    std::string refusal;
    {
        auto opened = journal.open();
        // Most of the room goes to a file of someone else's.
        {
            // The filler takes 400 of the 512 KiB, so at most 112 KiB remain for the journal and
            // the disk fills well within the 2000 passes.
            std::ofstream filler(dir_.path() / "relleno", std::ios::binary);
            filler << std::string(400 * 1024, 'x');
        }
        for (int i = 0; i < 2000 && refusal.empty(); ++i) {
            try {
                answered.push_back(opened->append(weighingOf(i)));
            } catch (const Error& error) {
                refusal = error.what();
            }
        }
        ASSERT_FALSE(refusal.empty()) << "the disk never filled";
        EXPECT_NE(refusal.find("disco lleno"), std::string::npos) << refusal;
        EXPECT_TRUE(journal.noted("queda poco espacio libre"));
        EXPECT_TRUE(opened->state().espacioBajo);
        // Room again: weighings are taken again, numbered on from the last answered.
        std::filesystem::remove(dir_.path() / "relleno");
        const JournalRecord after = opened->append(weighingOf(9999));
        // The refused weighing used up no number, so the one taken after room was made follows the
        // last answered without a gap.
        EXPECT_EQ(after.n, answered.back().n + 1);
        answered.push_back(after);
    }
    journal.notes.clear();
    auto reopened = journal.open();
    EXPECT_FALSE(journal.noted("se descartan"));
    EXPECT_EQ(reopened->state().ultimo, answered.back().n);
    const VerifyReport report = verifyJournal(journal.folder, {});
    EXPECT_TRUE(report.ok) << reportText(report);
    // answered includes the weighing taken after room was made; equal counts show that the refused
    // one left no record behind.
    EXPECT_EQ(report.weighings, answered.size());
}

}  // namespace
}  // namespace velmora
