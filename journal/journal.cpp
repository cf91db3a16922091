/*
 * Keeps an append-only journal in numbered segment files, each record holding the hash of the one
 * before and signed with the journal's key. Opening scans the last segment, checks the key against
 * its last record, and rebuilds the offset index if it does not match. Writes share one locked
 * path that seals a full segment, writes the frame and its index entry, then waits for a sync that
 * concurrent callers share. Two heads guide it, the last record written and the last durable one:
 * a failed sync returns the first to the second, and readers see only the second.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/error.h"

namespace velmora {
namespace {

// These two parts and the 20 digits between them make up a segment's name; segmentFileName builds
// it and listSegments accepts only that exact shape.
constexpr char kSegmentPrefix[] = "segmento-";
constexpr char kSegmentSuffix[] = ".dat";
// Added to the key file's name for a new key that is not yet in force. A file with this suffix
// found on opening means a key change was interrupted, and openKey settles it.
constexpr char kKeyReplacementSuffix[] = ".reemplazo";
constexpr std::size_t kIndexEntryBytes = 8;

Error journalError(const std::string& what) {
    return Error("EInOutError", "Diario de pesadas: " + what);
}

// Takes the error number as an argument so that callers can save errno before a close or another
// call overwrites it. A full disk and an exhausted quota get the same message.
Error systemError(const std::string& what, int error) {
    if (error == ENOSPC || error == EDQUOT) {
        return journalError("disco lleno: " + what);
    }
    return journalError(what + ": " + std::strerror(error));
}

// Makes a created or renamed entry of the folder durable; syncing the file alone does not cover
// its name.
void syncFolder(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

// Writes the offset low byte first, whatever the machine's byte order: 300 gives the bytes 2c 01
// and six zeros. indexOffset reads it back.
std::string indexEntry(std::uint64_t offset) {
    std::string bytes(kIndexEntryBytes, '\0');
    for (std::size_t i = 0; i < kIndexEntryBytes; ++i) {
        bytes[i] = static_cast<char>((offset >> (8 * i)) & 0xff);
    }
    return bytes;
}

std::uint64_t indexOffset(const char* bytes) {
    std::uint64_t offset = 0;
    for (int i = 7; i >= 0; --i) {
        // The cast keeps a byte above 7f from being sign-extended and setting the higher bits of
        // the offset.
        offset = (offset << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return offset;
}

// Reads at a given position without moving the descriptor's own offset, so several readers can
// share the index descriptor. Returns false on an error and also when the file ends before size
// bytes were read.
bool readExactly(int descriptor, char* into, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t got = ::pread(descriptor, into, size, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        size -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Stands in the previo field of the very first record, which has no predecessor; it is as long as
// a 32-byte hash in hexadecimal.
std::string zeroHash() {
    return std::string(64, '0');
}

}  // namespace

// Pads to 20 digits, the length of the largest 64-bit number, so names sort in numeric order.
// Number 150 gives segmento-00000000000000000150.dat.
std::string segmentFileName(std::uint64_t firstN) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%020llu%s", kSegmentPrefix,
                  static_cast<unsigned long long>(firstN), kSegmentSuffix);
    return name;
}

std::vector<std::pair<std::uint64_t, std::filesystem::path>> listSegments(
    const std::filesystem::path& folder) {
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> segments;
    std::error_code error;
    // With an error code given, a folder that cannot be opened yields an empty range, so the loop
    // does nothing and the error is reported after it.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const std::size_t prefix = sizeof kSegmentPrefix - 1;
        const std::size_t suffix = sizeof kSegmentSuffix - 1;
        // The length is tested first: 9 characters of prefix, 20 digits and 4 of suffix. Other
        // files in the folder, such as the index, are passed over without complaint.
        if (name.size() != prefix + 20 + suffix || name.rfind(kSegmentPrefix, 0) != 0 ||
            name.compare(prefix + 20, suffix, kSegmentSuffix) != 0) {
            continue;
        }
        std::uint64_t firstN = 0;
        const char* digits = name.data() + prefix;
        const auto parsed = std::from_chars(digits, digits + 20, firstN);
        // All 20 characters must be digits and the value must fit in 64 bits, or the file is not
        // taken for a segment.
        if (parsed.ec == std::errc() && parsed.ptr == digits + 20) {
            segments.emplace_back(firstN, entry.path());
        }
    }
    if (error) {
        throw journalError("no se puede leer la carpeta " + folder.string() + ": " +
                           error.message());
    }
    std::sort(segments.begin(), segments.end());
    return segments;
}

std::string readJournalFile(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw systemError("no se puede leer " + file.string(), errno);
    }
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // close may change errno, so it is saved first.
            const int error = errno;
            ::close(descriptor);
            throw systemError("no se puede leer " + file.string(), error);
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return bytes;
}

Journal::Journal(JournalOptions options) : options_(std::move(options)) {
    // Without a function given in the options, frames go straight to write(2). A replacement must
    // keep its contract, since writeFrame relies on short counts, negative results and errno.
    if (!options_.write) {
        options_.write = [](int descriptor, const char* bytes, std::size_t size) {
            return static_cast<long>(::write(descriptor, bytes, size));
        };
    }
    try {
        std::unique_lock lock(lock_);
        openFolder(lock);
    } catch (...) {
        // The destructor does not run when a constructor throws, so whatever openFolder had opened
        // is closed here.
        if (segmentDescriptor_ >= 0) {
            ::close(segmentDescriptor_);
        }
        if (indexDescriptor_ >= 0) {
            ::close(indexDescriptor_);
        }
        throw;
    }
}

Journal::~Journal() {
    if (segmentDescriptor_ >= 0) {
        ::close(segmentDescriptor_);
    }
    if (indexDescriptor_ >= 0) {
        ::close(indexDescriptor_);
    }
}

void Journal::note(const std::string& line) const {
    if (options_.note) {
        options_.note(line);
    }
}

void Journal::openFolder(std::unique_lock<std::mutex>& lock) {
    std::error_code error;
    if (!std::filesystem::is_directory(options_.folder)) {
        std::filesystem::create_directories(options_.folder, error);
        if (error) {
            throw journalError("no se puede crear la carpeta " + options_.folder.string() + ": " +
                               error.message());
        }
        syncFolder(std::filesystem::absolute(options_.folder).parent_path());
    }
    const auto segments = listSegments(options_.folder);
    std::optional<JournalRecord> head;
    if (segments.empty()) {
        // A new journal: its opening record takes the number before the
        // first weighing's, so a queue carried over keeps its numbers.
        firstN_ = options_.firstWeighingN == 0 ? 0 : options_.firstWeighingN - 1;
    } else {
        firstN_ = segments.front().first;
        // The last segment is left out of the sum because head_.segmentBytes counts it while it is
        // open; startSegment adds it once it is closed.
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            segmentFirsts_.push_back(segments[i].first);
            bytesOfSealedSegments_ += std::filesystem::file_size(segments[i].second, error);
        }
        segmentFirsts_.push_back(segments.back().first);
        head = openLastSegment();
    }
    // Must follow openLastSegment, since the key is checked against the head that it returns.
    const bool keyWasLost = openKey(head);
    const nlohmann::json opening = {
        {"tipo", kTipoInicio}, {"clave", publicKeyHex()}, {"estacion", options_.estacion}};
    if (!head) {
        // A segment file may already exist with no whole record in it, left by a first start that
        // was cut short. The opening record then goes into that file.
        if (segmentFirsts_.empty()) {
            startSegment(firstN_);
        }
        openIndex(0, std::nullopt);
        nlohmann::json first = opening;
        first["motivo"] = "primer inicio";
        writeLocked(lock, first, false);
        return;
    }
    // Numbers are consecutive, so the index must have one entry for each from firstN_ to the head:
    // 100 to 149 makes 50. When the last segment is empty the head lies in the previous one and
    // its offset is not known here, so only the size is checked.
    openIndex(head_.n - firstN_ + 1,
              head_.segmentBytes > 0 ? std::optional<std::uint64_t>(head_.start) : std::nullopt);
    if (keyWasLost) {
        // The old key is gone: what follows cannot be tied to it, so a new
        // chain begins, saying so, and numbering goes on.
        note("Diario de pesadas: no está la clave " + options_.keyFile.string() +
             "; se crea una nueva y empieza una nueva cadena en n=" + std::to_string(head_.n + 1));
        nlohmann::json restart = opening;
        restart["motivo"] = "clave perdida: nueva cadena";
        writeLocked(lock, restart, true);
    }
}

// Finds the journal's last record, leaves the segment open for appending and sets both heads.
// Returns nothing only when the sole segment holds no whole record.
std::optional<JournalRecord> Journal::openLastSegment() {
    const std::filesystem::path file = options_.folder / segmentFileName(segmentFirsts_.back());
    const std::string bytes = readJournalFile(file);
    std::optional<JournalRecord> last;
    std::size_t validBytes = 0;
    std::uint64_t lastStart = 0;
    for (const auto& frame : scanSegment(bytes)) {
        if (frame.problem != FrameProblem::None) {
            // Only an incomplete record at the very end is cut off. Damage anywhere else stops the
            // opening, because truncating there would also remove the records that follow.
            if (!isTornTail(bytes, frame)) {
                throw journalError("el segmento " + file.string() + " está dañado en el byte " +
                                   std::to_string(frame.offset) + " (" +
                                   problemText(frame.problem) +
                                   "); revíselo con velmora-bascula-diario verificar");
            }
            break;
        }
        // The first record must bear the number in the file's name, and each later one the next
        // number.
        const std::uint64_t expected = last ? last->n + 1 : segmentFirsts_.back();
        if (frame.record->n != expected) {
            throw journalError("el segmento " + file.string() +
                               " no sigue la numeración en n=" + std::to_string(expected));
        }
        lastStart = frame.offset;
        last = frame.record;
        validBytes = frame.offset + frame.bytes;
    }
    // O_APPEND makes every write land at the current end of the file, so the truncations here, in
    // writeFrame and in rollBackToDurable need no seek afterwards.
    segmentDescriptor_ = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (segmentDescriptor_ < 0) {
        throw systemError("no se puede abrir " + file.string(), errno);
    }
    if (validBytes < bytes.size()) {
        // Only the record being written when the program ended can be torn;
        // nobody was told its number, so cutting it loses nothing.
        if (::ftruncate(segmentDescriptor_, static_cast<off_t>(validBytes)) != 0 ||
            ::fdatasync(segmentDescriptor_) != 0) {
            throw systemError("no se puede reparar " + file.string(), errno);
        }
        note("Diario de pesadas: se descartan " + std::to_string(bytes.size() - validBytes) +
             " bytes de un registro incompleto al final de " + file.string());
    }
    head_.segmentBytes = validBytes;
    head_.start = lastStart;
    // Set before the fallback below replaces last with the previous segment's seal; otherwise an
    // empty new segment would itself count as sealed.
    sealed_ = last && last->tipo == kTipoSello;
    if (!last && segmentFirsts_.size() > 1) {
        // A segment begun and left empty: the head is the previous one's seal.
        const std::filesystem::path previous =
            options_.folder / segmentFileName(segmentFirsts_[segmentFirsts_.size() - 2]);
        const auto frames = scanSegment(readJournalFile(previous));
        if (frames.empty() || frames.back().problem != FrameProblem::None) {
            throw journalError("el segmento " + previous.string() + " no termina bien");
        }
        last = frames.back().record;
        head_.start = 0;
    }
    if (last) {
        head_.n = last->n;
        head_.hash = last->hash;
        head_.tipo = last->tipo;
    }
    durable_ = head_;
    return last;
}

// Loads the key, or creates one if its file is missing, and returns true only when it was missing
// although the journal already had a record. openFolder then starts a new chain.
bool Journal::openKey(const std::optional<JournalRecord>& head) {
    const std::filesystem::path replacement = options_.keyFile.string() + kKeyReplacementSuffix;
    std::error_code error;
    if (std::filesystem::exists(replacement, error)) {
        // A key change whose record reached the disk before its key file was
        // put in place; without the record, the change never happened.
        try {
            JournalKey fresh = JournalKey::load(replacement);
            if (head && head->tipo == kTipoClave &&
                head->fields.value("claveNueva", "") == hexOf(fresh.publicKey())) {
                // This rename throws a filesystem_error, which the handler for Error does not
                // catch, so on failure the replacement file is not removed below and the new key
                // is kept.
                std::filesystem::rename(replacement, options_.keyFile);
                syncFolder(std::filesystem::absolute(options_.keyFile).parent_path());
            }
        } catch (const Error&) {
        }
        // After a successful rename there is nothing left to remove. In the other cases the file
        // is unreadable or belongs to a change that the head does not record.
        std::filesystem::remove(replacement, error);
    }
    if (!std::filesystem::exists(options_.keyFile, error)) {
        key_.emplace(JournalKey::generate());
        key_->save(options_.keyFile);
        return head.has_value();
    }
    key_.emplace(JournalKey::load(options_.keyFile));
    if (!head) {
        return false;
    }
    // The key must be the one that signed the head, or the one a key change
    // at the head names; another key would sign records nobody can tie to
    // the chain, so the journal is not opened.
    const bool named =
        head->tipo == kTipoClave && head->fields.value("claveNueva", "") == publicKeyHex();
    // A key change at the head is signed with the old key, so a valid signature there would prove
    // the wrong key; such a head is accepted only through the key it names.
    const bool signedHead =
        head->tipo != kTipoClave &&
        verifyEd25519(
            key_->publicKey(),
            std::string_view(reinterpret_cast<const char*>(head->hash.data()), head->hash.size()),
            head->firma);
    if (!named && !signedHead) {
        throw journalError("la clave " + options_.keyFile.string() +
                           " no es la que firmó el último registro del diario");
    }
    return false;
}

void Journal::openIndex(std::uint64_t entries, std::optional<std::uint64_t> headStart) {
    const std::filesystem::path file = options_.folder / kJournalIndexFileName;
    indexDescriptor_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (indexDescriptor_ < 0) {
        throw systemError("no se puede abrir " + file.string(), errno);
    }
    struct stat status {};
    // The size must match exactly. A crash may leave the index longer or shorter than the
    // segments, since syncNowLocked syncs only the segment.
    bool matches = ::fstat(indexDescriptor_, &status) == 0 &&
                   static_cast<std::uint64_t>(status.st_size) == entries * kIndexEntryBytes;
    // Comparing the last entry also catches an index of the right size whose final entry was never
    // properly written.
    if (matches && entries > 0 && headStart) {
        char bytes[kIndexEntryBytes];
        matches =
            readExactly(indexDescriptor_, bytes, sizeof bytes, (entries - 1) * kIndexEntryBytes) &&
            indexOffset(bytes) == *headStart;
    }
    if (!matches) {
        if (entries > 0) {
            note("Diario de pesadas: se rehace el índice " + file.string());
        }
        rebuildIndex(entries);
    }
}

void Journal::rebuildIndex(std::uint64_t entries) {
    std::string offsets;
    offsets.reserve(entries * kIndexEntryBytes);
    // The count runs on across segments, so a missing segment shows up as a gap just as a missing
    // record does.
    std::uint64_t expected = firstN_;
    for (const std::uint64_t firstN : segmentFirsts_) {
        const std::filesystem::path file = options_.folder / segmentFileName(firstN);
        const std::string bytes = readJournalFile(file);
        for (const auto& frame : scanSegment(bytes)) {
            if (frame.problem != FrameProblem::None) {
                break;
            }
            if (frame.record->n != expected) {
                throw journalError("el segmento " + file.string() +
                                   " no sigue la numeración en n=" + std::to_string(expected));
            }
            offsets += indexEntry(frame.offset);
            ++expected;
        }
    }
    // A scan that stopped early at a bad frame ends with too few offsets and is refused here,
    // before the existing index is touched.
    if (offsets.size() != entries * kIndexEntryBytes) {
        throw journalError("los segmentos no tienen los registros de " + std::to_string(firstN_) +
                           " a " + std::to_string(head_.n));
    }
    if (::ftruncate(indexDescriptor_, 0) != 0 ||
        ::pwrite(indexDescriptor_, offsets.data(), offsets.size(), 0) !=
            static_cast<ssize_t>(offsets.size())) {
        throw systemError("no se puede escribir el índice", errno);
    }
}

void Journal::startSegment(std::uint64_t firstN) {
    const std::filesystem::path file = options_.folder / segmentFileName(firstN);
    // O_EXCL makes sure that an existing segment is never opened as if it were new.
    int descriptor = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0 && errno == EEXIST) {
        // Left empty by an earlier attempt that could go no further; a file
        // of that name with anything in it is not ours to reuse.
        descriptor = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        struct stat status {};
        if (descriptor >= 0 && (::fstat(descriptor, &status) != 0 || status.st_size != 0)) {
            ::close(descriptor);
            throw journalError("ya existe " + file.string());
        }
    }
    if (descriptor < 0) {
        throw systemError("no se puede crear " + file.string(), errno);
    }
    syncFolder(options_.folder);
    if (segmentDescriptor_ >= 0) {
        // Has to come before segmentBytes is reset below, or the closed segment would vanish from
        // the bytes in use.
        bytesOfSealedSegments_ += head_.segmentBytes;
        ::close(segmentDescriptor_);
    }
    segmentDescriptor_ = descriptor;
    if (segmentFirsts_.empty() || segmentFirsts_.back() != firstN) {
        segmentFirsts_.push_back(firstN);
    }
    // Only the position is reset. Number, hash and type stay those of the seal, so the next record
    // continues the numbering and the chain across files.
    head_.segmentBytes = 0;
    head_.start = 0;
    // Callers come here only when no sync is running. Moving the durable head along keeps it in
    // the current segment, so a later rollback cuts the new file back to 0 bytes and not to an
    // offset of the old one.
    durable_ = head_;
    sealed_ = false;
}

// Builds the fields of a weighing; n, previo and software are added in writeLocked. The time is
// the weighing's own, not the moment of writing.
JournalRecord Journal::append(const WeighingEntry& entry) {
    nlohmann::json fields = {
        {"tipo", kTipoPesada},        {"horaMs", utcMilliseconds(entry.hora)},
        {"estacion", entry.estacion}, {"bruto", entry.bruto},
        {"tara", entry.tara},         {"neto", entry.neto},
        {"unidad", entry.unidad},     {"modo", entry.modo},
        {"estado", entry.estado},     {"origen", entry.origen},
        {"cliente", entry.cliente},   {"trama", entry.trama},
    };
    return appendFields(std::move(fields));
}

JournalRecord Journal::appendFields(nlohmann::json fields) {
    std::unique_lock lock(lock_);
    return writeLocked(lock, std::move(fields), true);
}

// Closes a full segment with a seal record and opens the next one. If the new file cannot be
// created, sealed_ stays true and the next append tries again.
void Journal::sealIfFull(std::unique_lock<std::mutex>& lock, std::size_t) {
    if (!sealed_ && head_.segmentBytes >= options_.segmentBytes) {
        // No sync may be under way on the segment we are about to close.
        synced_.wait(lock, [this] { return !syncing_; });
        // The wait releases the lock, so another thread may have sealed the segment or moved on to
        // a new one, and the condition is tested again.
        if (!sealed_ && head_.segmentBytes >= options_.segmentBytes) {
            // Counts the seal itself, which will take number head_.n + 1. With a first record 100
            // and the head at 149, the seal is 150 and the segment holds 51 records.
            const std::uint64_t records = head_.n + 2 - segmentFirsts_.back();
            // mayRoll is false because the seal belongs in the full segment; with true this call
            // would come back here without end.
            writeLocked(
                lock,
                {{"tipo", kTipoSello}, {"segmento", segmentFirsts_.back()}, {"registros", records}},
                false);
        }
    }
    // This also serves a thread that finds a seal written by another. It waits for that seal's
    // sync, and if the sync failed, the rollback has cleared sealed_ and no segment is started.
    if (sealed_) {
        synced_.wait(lock, [this] { return !syncing_; });
        if (sealed_) {
            startSegment(head_.n + 1);
        }
    }
}

// The one way a record gets into the journal. The caller holds the lock, but it is released while
// a sync runs, so state read before the call may be stale after it.
JournalRecord Journal::writeLocked(std::unique_lock<std::mutex>& lock, nlohmann::json fields,
                                   bool mayRoll) {
    // Rolling comes before numbering, because a seal takes a number of its own and becomes the
    // predecessor of this record.
    if (mayRoll) {
        sealIfFull(lock, 0);
    }
    // The journal's very first record takes firstN_; every other one follows the head.
    fields["n"] = head_.tipo.empty() ? firstN_ : head_.n + 1;
    fields["previo"] = head_.tipo.empty() ? zeroHash() : hexOf(head_.hash);
    fields["software"] = options_.software;
    if (!fields.contains("horaMs")) {
        fields["horaMs"] = utcMilliseconds(std::chrono::system_clock::now());
    }
    if (!fields.contains("estacion")) {
        fields["estacion"] = options_.estacion;
    }
    JournalRecord record = sealedRecord(fields, *key_);
    // Checked before anything is written, so a refused record uses no number and leaves both files
    // as they were.
    if (record.text.size() > kLongestRecordText) {
        throw journalError("registro demasiado grande");
    }
    const std::string frame = record.frame();
    writeFrame(frame);
    // With firstN_ at 500, record 503 has its entry at byte 24. The entry holds the offset within
    // the record's own segment, which is the segment's size before this frame.
    const std::uint64_t position = (record.n - firstN_) * kIndexEntryBytes;
    const std::string entry = indexEntry(head_.segmentBytes);
    if (::pwrite(indexDescriptor_, entry.data(), entry.size(), static_cast<off_t>(position)) !=
        static_cast<ssize_t>(entry.size())) {
        // A record the index cannot find is taken back, as a failed write is.
        const int error = errno;
        ::ftruncate(segmentDescriptor_, static_cast<off_t>(head_.segmentBytes));
        throw systemError("no se puede escribir el índice", error == 0 ? ENOSPC : error);
    }
    head_.start = head_.segmentBytes;
    head_.segmentBytes += frame.size();
    head_.n = record.n;
    head_.hash = record.hash;
    head_.tipo = record.tipo;
    // Unlike record numbers, write ids are not reused after a rollback, because writes_ is not
    // turned back. waitDurable needs this to tell a lost record from a later one with the same
    // number.
    head_.writeId = ++writes_;
    if (record.tipo == kTipoSello) {
        sealed_ = true;
    }
    // Without a sync for each append, a record counts as durable as soon as it is written, and
    // readers see it at once.
    if (!options_.syncEachAppend) {
        durable_ = head_;
    } else {
        waitDurable(lock, head_.writeId);
    }
    checkSpace();
    return record;
}

void Journal::writeFrame(const std::string& frame) {
    std::size_t written = 0;
    while (written < frame.size()) {
        const long result =
            options_.write(segmentDescriptor_, frame.data() + written, frame.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 would repeat for ever if retried, so it is treated as a full disk.
        if (result <= 0) {
            const int error = result == 0 ? ENOSPC : errno;
            // Nothing of a record that is not whole may stay for the next
            // one to follow: the file goes back to its last whole record.
            if (::ftruncate(segmentDescriptor_, static_cast<off_t>(head_.segmentBytes)) != 0) {
                note("Diario de pesadas: no se puede quitar un registro incompleto: " +
                     std::string(std::strerror(errno)));
            }
            lastFailure_ = systemError("no se puede escribir la pesada", error).message();
            note(lastFailure_);
            throw systemError("no se puede escribir la pesada", error);
        }
        written += static_cast<std::size_t>(result);
    }
}

// Returns once the given write is on disk and throws if a failed sync took it back. The first
// caller to find no sync running does the sync itself.
void Journal::waitDurable(std::unique_lock<std::mutex>& lock, std::uint64_t writeId) {
    ++waiters_;
    // The destructor runs on return and on throw alike, with the lock held. Lost ranges are kept
    // until the last waiter has left, since each one still has to find its own write in them.
    struct Leave {
        Journal& journal;
        ~Leave() {
            if (--journal.waiters_ == 0) {
                journal.lostWrites_.clear();
            }
        }
    } leave{*this};
    for (;;) {
        // Must come before the durable test. If writes 8 to 10 were lost and write 11 then became
        // durable, 11 >= 8 would wrongly report write 8 as stored.
        for (const auto& [first, lastLost] : lostWrites_) {
            if (writeId >= first && writeId <= lastLost) {
                throw journalError(lastFailure_);
            }
        }
        if (durable_.writeId >= writeId) {
            return;
        }
        if (syncing_) {
            synced_.wait(lock);
            continue;
        }
        syncNowLocked(lock);
    }
}

// One sync covers every record written before it began: callers that wrote
// meanwhile wait for it, and the next of them syncs what came after.
void Journal::syncNowLocked(std::unique_lock<std::mutex>& lock) {
    syncing_ = true;
    // Copied before the lock is released: records written during the sync move head_ on, but this
    // sync need not cover them.
    const Head target = head_;
    // The descriptor stays open during the sync because sealIfFull waits for syncing_ to clear
    // before it starts another segment.
    const int descriptor = segmentDescriptor_;
    lock.unlock();
    const int result = ::fdatasync(descriptor);
    const int error = errno;
    lock.lock();
    syncing_ = false;
    if (result == 0) {
        if (target.writeId > durable_.writeId) {
            durable_ = target;
        }
    } else {
        lastFailure_ = systemError("no se puede sincronizar", error).message();
        note(lastFailure_);
        rollBackToDurable();
    }
    // Threads wait on this condition for different reasons, in waitDurable and in sealIfFull, so
    // all are woken and each tests its own.
    synced_.notify_all();
}

// Takes back every record after the durable head, including those written while the failed sync
// was running. With durable write 7 and head write 10, writes 8 to 10 are noted as lost and their
// callers throw.
void Journal::rollBackToDurable() {
    if (head_.writeId > durable_.writeId) {
        lostWrites_.emplace_back(durable_.writeId + 1, head_.writeId);
    }
    ::ftruncate(segmentDescriptor_, static_cast<off_t>(durable_.segmentBytes));
    if (durable_.n >= firstN_) {
        ::ftruncate(indexDescriptor_,
                    static_cast<off_t>((durable_.n - firstN_ + 1) * kIndexEntryBytes));
    }
    head_ = durable_;
    // A seal at the head closes this segment only if it lies in it. Just after startSegment the
    // head is the previous file's seal and segmentBytes is 0.
    sealed_ = head_.tipo == kTipoSello && head_.segmentBytes > 0;
}

void Journal::checkSpace() {
    struct statvfs space {};
    if (::statvfs(options_.folder.c_str(), &space) != 0 || space.f_blocks == 0) {
        return;
    }
    const double share = static_cast<double>(space.f_bavail) / static_cast<double>(space.f_blocks);
    // The warning is given once when free space falls below the limit, and again only after it has
    // recovered in between, not on each append.
    if (share < kLowSpaceShare && !lowSpaceNoted_) {
        lowSpaceNoted_ = true;
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.1f", share * 100);
        note("Diario de pesadas: queda poco espacio libre en " + options_.folder.string() + " (" +
             percent + " %)");
    } else if (share >= kLowSpaceShare) {
        lowSpaceNoted_ = false;
    }
}

void Journal::replaceKey() {
    std::unique_lock lock(lock_);
    JournalKey fresh = JournalKey::generate();
    const std::filesystem::path replacement = options_.keyFile.string() + kKeyReplacementSuffix;
    // Saved before the record is written: a crash after the record then still finds the new key on
    // disk, and openKey puts it in place.
    fresh.save(replacement);
    try {
        // key_ still holds the old key here, so the old key signs the record that names the new
        // one, which ties the two together in the chain.
        writeLocked(lock,
                    {{"tipo", kTipoClave},
                     {"claveNueva", hexOf(fresh.publicKey())},
                     {"motivo", "reemplazo de la clave"}},
                    true);
    } catch (...) {
        // Without its record the change did not take place, so the saved key must not stay behind.
        std::error_code error;
        std::filesystem::remove(replacement, error);
        throw;
    }
    std::error_code error;
    std::filesystem::rename(replacement, options_.keyFile, error);
    if (error) {
        throw journalError("no se puede poner la clave nueva en " + options_.keyFile.string());
    }
    syncFolder(std::filesystem::absolute(options_.keyFile).parent_path());
    key_.emplace(std::move(fresh));
}

// Works without the lock on copies taken under it. Records up to durableN are not cut by a
// rollback, so their entries and frames stay in place while they are read.
std::optional<JournalRecord> Journal::readAt(std::uint64_t n, std::uint64_t durableN,
                                             const std::vector<std::uint64_t>& segments) const {
    if (n < firstN_ || n > durableN || segments.empty()) {
        return std::nullopt;
    }
    char entry[kIndexEntryBytes];
    if (!readExactly(indexDescriptor_, entry, sizeof entry, (n - firstN_) * kIndexEntryBytes)) {
        throw journalError("no se puede leer el índice");
    }
    const std::uint64_t offset = indexOffset(entry);
    // The segment wanted is the last one that begins at or before n. With segments at 100 and 151,
    // record 150 gives the one at 100. The check against firstN_ ensures that there is one.
    const auto segment = std::upper_bound(segments.begin(), segments.end(), n) - 1;
    const std::filesystem::path file = options_.folder / segmentFileName(*segment);
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw systemError("no se puede leer " + file.string(), errno);
    }
    std::string bytes(kFrameHeaderBytes, '\0');
    bool read = readExactly(descriptor, bytes.data(), kFrameHeaderBytes, offset);
    std::uint32_t length = 0;
    for (int i = 3; read && i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    // The length comes from the file, so it is limited before memory is reserved for it.
    if (read && length <= kLongestRecordText + kSealBytes) {
        bytes.resize(kFrameHeaderBytes + length);
        read = readExactly(descriptor, bytes.data() + kFrameHeaderBytes, length,
                           offset + kFrameHeaderBytes);
    }
    ::close(descriptor);
    const ScannedFrame frame = scanFrame(bytes, 0);
    // The number is compared too, because a wrong index entry could point at another whole and
    // valid record.
    if (!read || frame.problem != FrameProblem::None || frame.record->n != n) {
        throw journalError("el índice no lleva al registro n=" + std::to_string(n));
    }
    return frame.record;
}

std::optional<JournalRecord> Journal::record(std::uint64_t n) const {
    // The lock is held only to copy the limits, so reading from disk does not hold up appends.
    std::unique_lock lock(lock_);
    const std::uint64_t durableN = durable_.n;
    const std::vector<std::uint64_t> segments = segmentFirsts_;
    lock.unlock();
    return readAt(n, durableN, segments);
}

std::vector<JournalRecord> Journal::records(std::uint64_t desde, std::uint64_t hasta) const {
    std::unique_lock lock(lock_);
    const std::uint64_t durableN = durable_.n;
    const std::vector<std::uint64_t> segments = segmentFirsts_;
    lock.unlock();
    std::vector<JournalRecord> found;
    desde = std::max(desde, firstN_);
    // Limiting hasta to the last durable record also keeps n from wrapping round when a caller
    // passes the largest 64-bit value. A range that ends up reversed returns nothing.
    hasta = std::min(hasta, durableN);
    // At most kMostRecordsPerCall records come back, so a caller wanting more must ask again from
    // the number after the last one received.
    for (std::uint64_t n = desde; n <= hasta && found.size() < kMostRecordsPerCall; ++n) {
        if (auto record = readAt(n, durableN, segments)) {
            found.push_back(std::move(*record));
        }
    }
    return found;
}

JournalState Journal::state() const {
    std::unique_lock lock(lock_);
    JournalState state;
    // Describes the durable head only, so a record still waiting for its sync is not counted. From
    // 100 to 149 there are 50 records.
    state.registros = durable_.n - firstN_ + 1;
    state.primero = firstN_;
    state.ultimo = durable_.n;
    state.hashCabeza = hexOf(durable_.hash);
    state.bytesUsados = bytesOfSealedSegments_ + durable_.segmentBytes;
    lock.unlock();
    struct statvfs space {};
    if (::statvfs(options_.folder.c_str(), &space) == 0) {
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize. If statvfs
        // fails, both space fields keep their initial values.
        state.bytesLibres = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
        state.espacioBajo =
            space.f_blocks > 0 && static_cast<double>(space.f_bavail) <
                                      kLowSpaceShare * static_cast<double>(space.f_blocks);
    }
    return state;
}

std::string Journal::publicKeyHex() const {
    return hexOf(key_->publicKey());
}

}  // namespace velmora
