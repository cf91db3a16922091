#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_crypto.h"
#include "journal/journal_record.h"

namespace velmora {

// The journal's folder and key file in the installation (state) folder. The
// key lies outside the folder, so the folder can be copied for an
// inspector without it.
inline constexpr char kJournalFolderName[] = "DiarioPesadas";
inline constexpr char kJournalKeyFileName[] = "ClaveDiario.pem";
inline constexpr char kJournalIndexFileName[] = "indice.dat";
// The setting that turns the journal off ("0"); on by default.
inline constexpr char kDiarioPesadasKey[] = "Diario Pesadas";
inline constexpr std::uint64_t kDefaultSegmentBytes = 64ull << 20;
// DamePesadas answers at most this many records a call.
inline constexpr std::size_t kMostRecordsPerCall = 1000;
// Below this share of free space a warning is logged and shown.
inline constexpr double kLowSpaceShare = 0.10;

// "segmento-00000000000000000001.dat": named by its first record's n, so a
// folder listing orders them and finds the one holding any n.
std::string segmentFileName(std::uint64_t firstN);
// The segments of `folder`, by first n; files of other names are ignored.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> listSegments(
    const std::filesystem::path& folder);
std::string readJournalFile(const std::filesystem::path& file);

// One weighing, as the caller knows it.
struct WeighingEntry {
    std::chrono::system_clock::time_point hora;
    std::string estacion;
    nlohmann::json bruto;  // numbers, or null when the scale's text is no number
    nlohmann::json tara;
    nlohmann::json neto;
    std::string unidad;
    std::string modo;
    std::string estado;
    std::string origen;   // "detector" or "RegistraPesada"
    std::string cliente;  // the caller's address; empty for the detector
    std::string trama;    // the frame that gave the reading, as received
};

// What DameEstadoDiario answers.
struct JournalState {
    std::uint64_t registros = 0;  // records of every kind
    std::uint64_t primero = 0;    // the first n
    std::uint64_t ultimo = 0;     // the head's n
    std::string hashCabeza;       // the head's hash, hex
    std::uint64_t bytesUsados = 0;
    std::uint64_t bytesLibres = 0;
    bool espacioBajo = false;  // below kLowSpaceShare free
};

struct JournalOptions {
    std::filesystem::path folder;   // the segments and the index
    std::filesystem::path keyFile;  // the private key, mode 0600
    std::string software;           // the identification written in every record
    std::string estacion;           // written in the records the journal makes itself
    std::uint64_t segmentBytes = kDefaultSegmentBytes;
    // A new journal's first weighing number (a queue carried over keeps its numbers).
    std::uint64_t firstWeighingN = 1;
    // Off only to fill a journal for a benchmark: every append then returns
    // before its record is on disk.
    bool syncEachAppend = true;
    // Where the journal reports what it repaired or found (the log).
    std::function<void(const std::string&)> note;
    // The write of the frames; ::write unless a test injects failures.
    std::function<long(int descriptor, const char* bytes, std::size_t size)> write;
};

// The append-only journal of weighings: every record chained to the one
// before by its hash and signed with the station's key, in segment files of
// a bounded size, each sealed by a last record when the next begins. A
// record is on disk (fdatasync) before append() returns; concurrent callers
// share one sync (group commit). Any thread may call.
class Journal {
  public:
    // Opens the folder (making it, the key and the first record when
    // missing), cuts a torn last record and says so through `note`, rebuilds
    // the index when it does not match. A missing key file starts a new
    // chain whose first record says so; numbering goes on. Throws
    // Error("EInOutError", ...) when the journal cannot be opened or is
    // damaged anywhere but at its very end (nothing is ever cut but a torn
    // tail).
    explicit Journal(JournalOptions options);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Writes and syncs a weighing; its n is given only once it is on disk.
    // Throws Error("EInOutError", ...) (a full disk, an unwritable folder)
    // with nothing of the record left in the file.
    JournalRecord append(const WeighingEntry& entry);
    // Writes `fields` (with "n", "previo", "software" and "horaMs" set here)
    // as a record of kind "tipo"; the same guarantees as append().
    JournalRecord appendFields(nlohmann::json fields);

    // A new key: a record signed by the old key names the new one, then the
    // key file is replaced.
    void replaceKey();

    std::optional<JournalRecord> record(std::uint64_t n) const;
    // The records from `desde` to `hasta`, at most kMostRecordsPerCall.
    std::vector<JournalRecord> records(std::uint64_t desde, std::uint64_t hasta) const;
    JournalState state() const;
    std::string publicKeyHex() const;

  private:
    struct Head {
        std::uint64_t n = 0;
        Sha256Digest hash{};
        std::string tipo;
        std::uint64_t start = 0;         // where the record begins in the current segment
        std::uint64_t segmentBytes = 0;  // of the current segment, after this record
        std::uint64_t writeId = 0;
    };

    void openFolder(std::unique_lock<std::mutex>& lock);
    std::optional<JournalRecord> openLastSegment();
    bool openKey(const std::optional<JournalRecord>& head);
    void openIndex(std::uint64_t entries, std::optional<std::uint64_t> headStart);
    void rebuildIndex(std::uint64_t entries);
    void startSegment(std::uint64_t firstN);
    JournalRecord writeLocked(std::unique_lock<std::mutex>& lock, nlohmann::json fields,
                              bool mayRoll);
    void sealIfFull(std::unique_lock<std::mutex>& lock, std::size_t nextFrameBytes);
    void writeFrame(const std::string& frame);
    void waitDurable(std::unique_lock<std::mutex>& lock, std::uint64_t n);
    void syncNowLocked(std::unique_lock<std::mutex>& lock);
    void rollBackToDurable();
    void checkSpace();
    void note(const std::string& line) const;
    std::optional<JournalRecord> readAt(std::uint64_t n, std::uint64_t durableN,
                                        const std::vector<std::uint64_t>& segments) const;

    JournalOptions options_;
    mutable std::mutex lock_;
    std::condition_variable synced_;
    std::optional<JournalKey> key_;
    std::uint64_t firstN_ = 0;
    std::vector<std::uint64_t> segmentFirsts_;
    int segmentDescriptor_ = -1;
    int indexDescriptor_ = -1;
    bool sealed_ = false;  // the last segment ends with its seal: the next record opens a new one
    Head head_;
    Head durable_;
    std::uint64_t writes_ = 0;
    // Writes a failed sync took back: [first, last] write ids.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lostWrites_;
    std::size_t waiters_ = 0;
    bool syncing_ = false;
    std::string lastFailure_;
    std::uint64_t bytesOfSealedSegments_ = 0;
    bool lowSpaceNoted_ = false;
};

}  // namespace velmora
