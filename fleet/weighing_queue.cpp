#include "fleet/weighing_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/error.h"
#include "common/number_text.h"

namespace velmora {
namespace {

constexpr std::size_t kFrameBytes = 8;
// A compaction rewrites the waiting weighings; it pays off only once the
// file is mostly records of weighings that left.
constexpr std::size_t kCompactAbove = 1 << 20;

std::uint32_t crcOf(std::string_view bytes) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

std::uint32_t readLittleEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return value;
}

void appendLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// Applies one record's body to `contents`; false when the body is malformed
// or breaks the rules of the file, which ends the reading there.
bool apply(std::string_view body, bool first, QueueContents& contents) {
    if (body.empty()) {
        return false;
    }
    const char kind = body.front();
    body.remove_prefix(1);
    switch (kind) {
        case 'H': {
            const auto space1 = body.find(' ');
            const auto space2 = body.find(' ', space1 == body.npos ? body.npos : space1 + 1);
            if (!first || space2 == body.npos) {
                return false;
            }
            const auto next = parseWhole<std::uint64_t>(body.substr(0, space1));
            const auto delivered =
                parseWhole<std::uint64_t>(body.substr(space1 + 1, space2 - space1 - 1));
            const auto dropped = parseWhole<std::uint64_t>(body.substr(space2 + 1));
            if (!next || !delivered || !dropped || *next == 0 || *delivered >= *next) {
                return false;
            }
            contents.nextN = *next;
            contents.lastDelivered = *delivered;
            contents.dropped = *dropped;
            return true;
        }
        case 'P': {
            const auto space = body.find(' ');
            const auto n = parseWhole<std::uint64_t>(body.substr(0, space));
            if (space == body.npos || !n || *n < contents.nextN || *n == UINT64_MAX) {
                return false;
            }
            contents.pending.push_back({*n, std::string(body.substr(space + 1))});
            contents.nextN = *n + 1;
            return true;
        }
        case 'E':
        case 'D': {
            const auto n = parseWhole<std::uint64_t>(body);
            if (!n || *n >= contents.nextN) {
                return false;
            }
            while (!contents.pending.empty() && contents.pending.front().n <= *n) {
                contents.pending.pop_front();
                if (kind == 'D') {
                    ++contents.dropped;
                }
            }
            if (kind == 'E' && *n > contents.lastDelivered) {
                contents.lastDelivered = *n;
            }
            return true;
        }
        default:
            return false;
    }
}

Error fileError(const std::string& what, const std::filesystem::path& file) {
    return Error("EInOutError", what + " " + file.string() + ": " + std::strerror(errno));
}

void writeAll(int descriptor, std::string_view bytes, const std::filesystem::path& file) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fileError("No se puede escribir", file);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string readAll(int descriptor, const std::filesystem::path& file) {
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fileError("No se puede leer", file);
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// The folder's entry for a renamed file is durable only once the folder is synced.
void syncFolderOf(const std::filesystem::path& file) {
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

int openLocked(const std::filesystem::path& file, int flags) {
    const int descriptor = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw fileError("No se puede abrir", file);
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        throw Error("EInOutError", "La cola " + file.string() + " está en uso por otro proceso");
    }
    return descriptor;
}

std::size_t recordBytes(const QueuedWeighing& weighing) {
    return kFrameBytes + 2 + std::to_string(weighing.n).size() + weighing.payload.size();
}

}  // namespace

std::string queueRecord(char kind, std::string_view body) {
    std::string whole(1, kind);
    whole.append(body);
    std::string record;
    record.reserve(kFrameBytes + whole.size());
    appendLittleEndian(record, static_cast<std::uint32_t>(whole.size()));
    appendLittleEndian(record, crcOf(whole));
    record += whole;
    return record;
}

QueueContents readQueueFile(std::string_view bytes) {
    QueueContents contents;
    std::size_t at = 0;
    while (bytes.size() - at >= kFrameBytes) {
        const std::uint32_t length = readLittleEndian(bytes.substr(at, 4));
        const std::uint32_t crc = readLittleEndian(bytes.substr(at + 4, 4));
        if (length > kLongestQueueRecord || bytes.size() - at - kFrameBytes < length) {
            break;
        }
        const std::string_view body = bytes.substr(at + kFrameBytes, length);
        if (crcOf(body) != crc || !apply(body, at == 0, contents)) {
            break;
        }
        at += kFrameBytes + length;
        contents.validBytes = at;
    }
    return contents;
}

std::string compactedQueueFile(const QueueContents& contents) {
    // The waiting weighings run up to the last number given, so they set the
    // next number again as they are read; the header gives it only when none
    // waits.
    const std::uint64_t next =
        contents.pending.empty() ? contents.nextN : contents.pending.front().n;
    std::string file =
        queueRecord('H', std::to_string(next) + " " + std::to_string(contents.lastDelivered) + " " +
                             std::to_string(contents.dropped));
    for (const auto& weighing : contents.pending) {
        file += queueRecord('P', std::to_string(weighing.n) + " " + weighing.payload);
    }
    return file;
}

WeighingQueue::WeighingQueue(std::filesystem::path file, std::size_t bound,
                             const std::function<void(const std::string&)>& note)
    : file_(std::move(file)), bound_(bound) {
    descriptor_ = openLocked(file_, O_RDWR | O_CREAT);
    try {
        const std::string bytes = readAll(descriptor_, file_);
        contents_ = readQueueFile(bytes);
        fileBytes_ = contents_.validBytes;
        if (contents_.validBytes < bytes.size()) {
            // Only the record being written when the program ended can be
            // torn; nobody was told its number, so cutting it loses nothing.
            if (::ftruncate(descriptor_, static_cast<off_t>(contents_.validBytes)) != 0 ||
                ::fsync(descriptor_) != 0) {
                throw fileError("No se puede reparar", file_);
            }
            note("Cola MQTT: se descartan " + std::to_string(bytes.size() - contents_.validBytes) +
                 " bytes incompletos al final de " + file_.string());
        }
        if (::lseek(descriptor_, 0, SEEK_END) < 0) {
            throw fileError("No se puede leer", file_);
        }
        if (fileBytes_ == 0) {
            // A new file starts with its header, so numbering is kept even
            // once every weighing has left it.
            writeRecord(compactedQueueFile(contents_), true);
        }
        liveBytes_ = 0;
        for (const auto& weighing : contents_.pending) {
            liveBytes_ += recordBytes(weighing);
        }
        compactIfWorthIt();
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
}

WeighingQueue::~WeighingQueue() {
    ::close(descriptor_);
}

void WeighingQueue::writeRecord(const std::string& record, bool sync) {
    try {
        writeAll(descriptor_, record, file_);
    } catch (...) {
        // Part of a record must never stay for the next one to follow: the
        // reader would stop there and lose everything after it.
        if (::ftruncate(descriptor_, static_cast<off_t>(fileBytes_)) == 0) {
            ::lseek(descriptor_, 0, SEEK_END);
        }
        throw;
    }
    fileBytes_ += record.size();
    if (sync && ::fdatasync(descriptor_) != 0) {
        throw fileError("No se puede sincronizar", file_);
    }
}

WeighingQueue::Appended WeighingQueue::append(
    const std::function<std::string(std::uint64_t n)>& payloadOf) {
    std::lock_guard guard(lock_);
    const std::uint64_t n = contents_.nextN;
    return store({n, payloadOf(n)});
}

WeighingQueue::Appended WeighingQueue::appendNumbered(std::uint64_t n, std::string payload) {
    std::lock_guard guard(lock_);
    if (n < contents_.nextN || n == UINT64_MAX) {
        throw Error("EInOutError", "La pesada n=" + std::to_string(n) +
                                       " no sigue a las de la cola (siguiente n=" +
                                       std::to_string(contents_.nextN) + ")");
    }
    return store({n, std::move(payload)});
}

WeighingQueue::Appended WeighingQueue::store(QueuedWeighing weighing) {
    Appended appended;
    appended.n = weighing.n;
    const std::string record =
        queueRecord('P', std::to_string(weighing.n) + " " + weighing.payload);
    if (record.size() > kLongestQueueRecord) {
        throw Error("EInOutError", "Pesada demasiado grande para la cola");
    }
    const std::size_t sizeBefore = fileBytes_;
    try {
        writeRecord(record, true);
    } catch (...) {
        // A record that is not wholly on disk must not stay in the file for
        // the next one to follow; cut it off so numbering stays as it was.
        if (::ftruncate(descriptor_, static_cast<off_t>(sizeBefore)) == 0) {
            ::lseek(descriptor_, 0, SEEK_END);
            fileBytes_ = sizeBefore;
        }
        throw;
    }
    contents_.nextN = weighing.n + 1;
    liveBytes_ += recordBytes(weighing);
    contents_.pending.push_back(std::move(weighing));
    auto& pending = contents_.pending;
    while (pending.size() > bound_) {
        const std::uint64_t oldest = pending.front().n;
        liveBytes_ -= recordBytes(pending.front());
        pending.pop_front();
        ++contents_.dropped;
        appended.dropped.push_back(oldest);
        // Those after it that a broker already took (acknowledgements come
        // out of order after a resend) leave with it as delivered, not
        // dropped: the delivered prefix moves on.
        std::uint64_t deliveredUpTo = 0;
        while (!pending.empty() && acknowledgedAhead_.erase(pending.front().n) != 0) {
            deliveredUpTo = pending.front().n;
            liveBytes_ -= recordBytes(pending.front());
            pending.pop_front();
        }
        contents_.lastDelivered = std::max(contents_.lastDelivered, deliveredUpTo);
        try {
            // Not synced, and a failure changes nothing for the weighing on
            // disk: were the marks lost, the weighings would be sent after all.
            writeRecord(queueRecord('D', std::to_string(oldest)), false);
            if (deliveredUpTo != 0) {
                writeRecord(queueRecord('E', std::to_string(deliveredUpTo)), false);
            }
        } catch (const Error&) {
        }
    }
    // Acknowledgements of weighings no longer waiting are void.
    while (!acknowledgedAhead_.empty() &&
           (pending.empty() || *acknowledgedAhead_.begin() < pending.front().n)) {
        acknowledgedAhead_.erase(acknowledgedAhead_.begin());
    }
    return appended;
}

std::vector<QueuedWeighing> WeighingQueue::pendingAfter(std::uint64_t after,
                                                        std::size_t count) const {
    std::lock_guard guard(lock_);
    std::vector<QueuedWeighing> found;
    const auto& pending = contents_.pending;
    // Numbers grow along the queue, so the first one above `after` is found
    // by bisection.
    auto it = std::lower_bound(pending.begin(), pending.end(), after + 1,
                               [](const QueuedWeighing& w, std::uint64_t n) { return w.n < n; });
    for (; it != pending.end() && found.size() < count; ++it) {
        found.push_back(*it);
    }
    return found;
}

void WeighingQueue::delivered(std::uint64_t n) {
    std::lock_guard guard(lock_);
    auto& pending = contents_.pending;
    if (pending.empty() || n < pending.front().n) {
        return;
    }
    if (n > pending.front().n) {
        acknowledgedAhead_.insert(n);
        return;
    }
    std::uint64_t upTo = 0;
    do {
        upTo = pending.front().n;
        liveBytes_ -= recordBytes(pending.front());
        pending.pop_front();
        acknowledgedAhead_.erase(upTo);
    } while (!pending.empty() && acknowledgedAhead_.count(pending.front().n) != 0);
    contents_.lastDelivered = std::max(contents_.lastDelivered, upTo);
    try {
        // Not synced: a mark lost in a crash only sends a weighing twice,
        // which QoS 1 allows anyway.
        writeRecord(queueRecord('E', std::to_string(upTo)), false);
        compactIfWorthIt();
    } catch (const Error&) {
        // The same: the weighings go again after a restart.
    }
}

WeighingQueue::Counts WeighingQueue::counts() const {
    std::lock_guard guard(lock_);
    return {contents_.pending.size(), contents_.lastDelivered, contents_.dropped, contents_.nextN};
}

void WeighingQueue::compactIfWorthIt() {
    if (fileBytes_ < kCompactAbove || fileBytes_ - liveBytes_ < liveBytes_) {
        return;
    }
    const std::filesystem::path fresh = file_.string() + ".nuevo";
    ::unlink(fresh.c_str());
    const int descriptor = openLocked(fresh, O_RDWR | O_CREAT | O_EXCL);
    try {
        const std::string bytes = compactedQueueFile(contents_);
        writeAll(descriptor, bytes, fresh);
        if (::fsync(descriptor) != 0 || ::rename(fresh.c_str(), file_.c_str()) != 0) {
            throw fileError("No se puede compactar", file_);
        }
        syncFolderOf(file_);
        ::close(descriptor_);
        descriptor_ = descriptor;
        fileBytes_ = bytes.size();
    } catch (...) {
        ::close(descriptor);
        ::unlink(fresh.c_str());
        throw;
    }
}

}  // namespace velmora
