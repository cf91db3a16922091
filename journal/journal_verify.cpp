/*
 * Checks a journal folder from its first segment to its last and reports the first record that
 * breaks the chain, or the totals and the head when none does. For each segment the frames are cut
 * in sequence, parsed and hashed in parallel, linked one by one in order, and their signatures
 * then verified in parallel. The expected number, the current key and the last hash carry over
 * from one segment to the next, so segments must be taken in order. A separate walk hands the
 * records of a number range to a callback without checking hashes, links or signatures.
 */
#include "journal/journal_verify.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/error.h"
#include "journal/journal.h"
#include "journal/journal_record.h"

namespace velmora {
namespace {

// What the chain check needs of one record; parsed in parallel, so the
// parsed text itself is not kept.
struct Checked {
    FrameProblem problem = FrameProblem::None;
    std::size_t offset = 0;
    // Stays 0, like the fields below, when the frame held no readable record; link() therefore
    // looks at `problem` first.
    std::uint64_t n = 0;
    std::string tipo;
    bool hashMatches = false;
    // The hash of the record before, in hex.
    std::string previo;
    std::string clave;  // inicio: the chain's key; clave: the new key
    // Filled in when a sello holds both as whole numbers. Otherwise they stay 0, and a count of 0
    // cannot match in link(), so such a seal is refused.
    std::uint64_t segmento = 0, registros = 0;
    Sha256Digest hash{};
    Ed25519Signature firma{};
};

// A signature left to verify once its record has been linked. The key is settled at linking time,
// because the current key may have moved on by the time the job runs.
struct SignatureJob {
    std::uint64_t n = 0;
    std::size_t key = 0;  // into the keys seen
    Sha256Digest hash{};
    Ed25519Signature firma{};
};

// The frames' boundaries, read sequentially: lengths only.
std::vector<std::pair<std::size_t, std::size_t>> frameSpans(const std::string& bytes) {
    // Where a frame starts depends on the length of the one before, so this part cannot be split
    // among threads; it reads headers alone to stay cheap.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t offset = 0;
    while (bytes.size() - offset >= kFrameHeaderBytes) {
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = (length << 8) | static_cast<unsigned char>(bytes[offset + i]);
        }
        const std::size_t whole = kFrameHeaderBytes + length;
        // The same limits as scanFrame(), so both agree on where a frame ends. Past a length that
        // cannot be believed there is no way to find the next frame, and the rest becomes one
        // span.
        if (length <= kSealBytes || length > kLongestRecordText + kSealBytes ||
            bytes.size() - offset < whole) {
            break;
        }
        spans.emplace_back(offset, whole);
        offset += whole;
    }
    if (offset < bytes.size()) {
        spans.emplace_back(offset, bytes.size() - offset);  // checked as a bad frame
    }
    return spans;
}

// Depends on nothing but its arguments, so many frames of one segment can be checked at once. The
// hash is compared here, in parallel, and link() merely reads the outcome.
Checked checkFrame(const std::string& bytes, std::size_t offset) {
    const ScannedFrame frame = scanFrame(bytes, offset);
    Checked checked;
    checked.problem = frame.problem;
    checked.offset = offset;
    if (!frame.record) {
        return checked;
    }
    const JournalRecord& record = *frame.record;
    checked.n = record.n;
    checked.tipo = record.tipo;
    checked.hashMatches = sha256Of(record.text) == record.hash;
    checked.previo = record.fields.value("previo", "");
    if (record.tipo == kTipoInicio) {
        checked.clave = record.fields.value("clave", "");
    } else if (record.tipo == kTipoClave) {
        checked.clave = record.fields.value("claveNueva", "");
    } else if (record.tipo == kTipoSello) {
        const auto segmento = record.fields.find("segmento");
        const auto registros = record.fields.find("registros");
        if (segmento != record.fields.end() && segmento->is_number_unsigned() &&
            registros != record.fields.end() && registros->is_number_unsigned()) {
            checked.segmento = segmento->get<std::uint64_t>();
            checked.registros = registros->get<std::uint64_t>();
        }
    }
    checked.hash = record.hash;
    checked.firma = record.firma;
    return checked;
}

// Calls work(i) once for each i below `count` and returns when all calls are done, so the caller
// may read the results without locks. With several threads the order is not fixed, and `work` must
// not write to anything shared unless it is atomic.
template <class Work>
void inParallel(std::size_t count, unsigned threads, const Work& work) {
    // No more threads than items, and at least one: a count of 0 takes the plain loop and does
    // nothing.
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            constexpr std::size_t kBatch = 256;
            for (;;) {
                // Threads claim 256 indices at a time to touch the shared counter less often. With
                // 600 items the batches start at 0, 256 and 512, the last cut off at 600; a thread
                // that draws 768 stops.
                const std::size_t from = next.fetch_add(kBatch);
                if (from >= count) {
                    return;
                }
                for (std::size_t i = from; i < std::min(count, from + kBatch); ++i) {
                    work(i);
                }
            }
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
}

// Good for a single run(), since totals and keys pile up in the members. It keeps a reference to
// the options, which must outlive it.
class Verification {
  public:
    Verification(const std::filesystem::path& folder, const VerifyOptions& options)
        : folder_(folder), options_(options) {
        // hardware_concurrency() may return 0 when it cannot tell, hence the floor of 1.
        threads_ = options.threads != 0 ? options.threads
                                        : std::max(1u, std::thread::hardware_concurrency());
    }

    VerifyReport run() {
        const auto segments = listSegments(folder_);
        if (segments.empty()) {
            return fail(std::nullopt, "no hay segmentos del diario en " + folder_.string());
        }
        // The journal may begin at a number other than 1; what follows must then run on from there
        // without a gap.
        expected_ = segments.front().first;
        report_.firstN = expected_;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // The last segment alone may lack a seal or end in a torn tail.
            if (!segment(segments[i].first, segments[i].second, i + 1 == segments.size())) {
                return report_;
            }
        }
        // Reached, for instance, when the sole segment is empty or holds nothing but a torn tail.
        if (report_.records == 0) {
            return fail(expected_, "el diario no tiene registros");
        }
        if (options_.head) {
            // With a known head of n=50 and a journal ending at n=47, the first bad record is 48.
            // A journal that has grown past the known head is fine, as long as the record at that
            // number has the known hash.
            if (report_.lastN < options_.head->n) {
                return fail(
                    report_.lastN + 1,
                    "cola cortada: el diario termina en n=" + std::to_string(report_.lastN) +
                        " y la cabeza conocida es n=" + std::to_string(options_.head->n));
            }
            // Still unset when the known head's number lies before the journal's first record.
            if (!headSeen_ || *headSeen_ != options_.head->hash) {
                return fail(options_.head->n, "el hash no es el de la cabeza conocida");
            }
        }
        report_.ok = true;
        return report_;
    }

  private:
    // Leaves the totals gathered so far in the report. run() returns the result directly, while
    // segment() drops it and signals the failure with false.
    VerifyReport fail(std::optional<std::uint64_t> n, std::string reason) {
        report_.ok = false;
        report_.badN = n;
        report_.reason = std::move(reason);
        return report_;
    }

    // False once a bad record is found (the report says which).
    bool segment(std::uint64_t firstN, const std::filesystem::path& file, bool last) {
        const std::string bytes = readJournalFile(file);
        ++report_.segments;
        // After n=200 the next segment must begin at 201. One that begins at 251 means a gap,
        // reported at n=201; one that begins lower is repeated or out of place.
        if (firstN != expected_) {
            fail(expected_, firstN > expected_ ? "falta un segmento: " + file.filename().string() +
                                                     " empieza en n=" + std::to_string(firstN)
                                               : "segmento " + file.filename().string() +
                                                     " fuera de orden o repetido");
            return false;
        }
        const auto spans = frameSpans(bytes);
        // Settled before linking, because link() sees parsed frames and not the bytes that
        // isTornTail() needs.
        tornAtEnd_ = !spans.empty() && isTornTail(bytes, scanFrame(bytes, spans.back().first));
        // Sized beforehand so that each worker fills its own slot and the vector does not move
        // under them.
        std::vector<Checked> checked(spans.size());
        inParallel(spans.size(), threads_,
                   [&](std::size_t i) { checked[i] = checkFrame(bytes, spans[i].first); });

        std::vector<SignatureJob> jobs;
        jobs.reserve(checked.size());
        std::optional<std::pair<std::uint64_t, std::string>> failure;
        // Stops at the first broken link, so `jobs` holds just the records accepted before it.
        for (std::size_t i = 0; i < checked.size() && !failure; ++i) {
            failure = link(checked, i, last, firstN, file, jobs);
        }
        // Without this, whole records cut off the end of an inner segment would be noticed only at
        // the next file. The number given is the one after the last record linked.
        if (!failure && !last && (checked.empty() || checked.back().tipo != kTipoSello)) {
            failure.emplace(expected_,
                            "el segmento " + file.filename().string() + " no termina con su sello");
        }
        // A bad signature before the first broken link is the first bad record.
        std::atomic<std::uint64_t> firstBadSignature{UINT64_MAX};
        // Workers read `verifiers_` without a lock; that holds because link() has added this
        // segment's keys already and nothing adds one while they run.
        inParallel(jobs.size(), threads_, [&](std::size_t i) {
            const SignatureJob& job = jobs[i];
            const std::string_view message(reinterpret_cast<const char*>(job.hash.data()),
                                           job.hash.size());
            if (!verifiers_[job.key]->verify(message, job.firma)) {
                std::uint64_t seen = firstBadSignature.load();
                // Keeps the lowest number whatever order the threads finish in. If one stores 12
                // while another tries 40, the failed exchange reloads `seen` as 12 and the loop
                // ends; a spurious failure just tries again.
                while (job.n < seen && !firstBadSignature.compare_exchange_weak(seen, job.n)) {
                }
            }
        });
        if (firstBadSignature.load() != UINT64_MAX) {
            fail(firstBadSignature.load(), "firma no válida con la clave del diario");
            return false;
        }
        if (failure) {
            fail(failure->first, failure->second);
            return false;
        }
        return true;
    }

    // Checks record `i` against the chain so far and, if it fits, queues its signature and moves
    // the chain on by one. Returns the bad number and the reason, or nothing when the record is
    // accepted or is a torn tail. Members that describe the chain change after the last test that
    // can fail, so on failure the report still ends at the last record accepted.
    std::optional<std::pair<std::uint64_t, std::string>> link(const std::vector<Checked>& all,
                                                              std::size_t i, bool lastSegment,
                                                              std::uint64_t firstN,
                                                              const std::filesystem::path& file,
                                                              std::vector<SignatureJob>& jobs) {
        const Checked& c = all[i];
        const std::uint64_t n = expected_;
        if (c.problem != FrameProblem::None) {
            // Only an incomplete frame at the very end is a torn tail: the
            // write a crash interrupted, whose number nobody was told.
            if (lastSegment && i + 1 == all.size() && tornAtEnd_) {
                report_.tornTail = "registro incompleto al final de " + file.filename().string() +
                                   " (nadie supo su número)";
                return std::nullopt;
            }
            return std::make_pair(n, problemText(c.problem) + " (" + file.filename().string() +
                                         ", byte " + std::to_string(c.offset) + ")");
        }
        if (c.n != n) {
            // When 7 is expected, finding 8 and then 7 is a swap, finding 8 and then 9 means 7 is
            // missing, and finding 5 is a repeat.
            const bool swapped = i + 1 < all.size() && all[i + 1].n == n;
            if (swapped) {
                return std::make_pair(
                    n, "registro fuera de orden (en su lugar está n=" + std::to_string(c.n) + ")");
            }
            if (c.n > n) {
                return std::make_pair(
                    n, "falta el registro (el siguiente es n=" + std::to_string(c.n) + ")");
            }
            return std::make_pair(n, "registro repetido o fuera de orden (se encontró n=" +
                                         std::to_string(c.n) + ")");
        }
        if (!c.hashMatches) {
            return std::make_pair(n, "el hash no coincide con el contenido");
        }
        // The journal's first record has no predecessor and must carry 64 zeros. An inicio further
        // on gets no such exception: it must name the hash of the record before it, so a new chain
        // is still tied to the old one.
        if (c.previo != (report_.records == 0 ? std::string(64, '0') : hexOf(report_.headHash))) {
            return std::make_pair(
                n, "la cadena se rompe: \"previo\" no es el hash de n=" + std::to_string(n - 1));
        }
        // Taken before a clave record changes the current key, so that record is checked with the
        // key it replaces. An inicio is instead checked with the key it brings.
        std::size_t signer = currentKey_;
        if (c.tipo == kTipoInicio) {
            Ed25519PublicKey key{};
            if (!parseHex(c.clave, key)) {
                return std::make_pair(n, "registro de inicio sin clave válida");
            }
            // An empty list skips this test. It applies to each inicio, not to keys brought in by
            // a clave record, which the previous key must have signed.
            if (!options_.trusted.empty() &&
                std::find(options_.trusted.begin(), options_.trusted.end(), key) ==
                    options_.trusted.end()) {
                return std::make_pair(
                    n, "la cadena empieza con una clave que no es la indicada (" + c.clave + ")");
            }
            signer = addKey(key);
            currentKey_ = signer;
            ++report_.chains;
        } else if (report_.records == 0) {
            return std::make_pair(n, "el diario no empieza con un registro de inicio");
        } else if (c.tipo == kTipoClave) {
            Ed25519PublicKey key{};
            if (!parseHex(c.clave, key)) {
                return std::make_pair(n, "cambio de clave sin clave nueva válida");
            }
            currentKey_ = addKey(key);
            ++report_.keyChanges;
        } else if (c.tipo == kTipoSello) {
            if (i + 1 != all.size()) {
                return std::make_pair(n, "sello en medio de un segmento");
            }
            // The seal counts itself. In a segment that begins at n=201 and holds 50 records, the
            // seal has i=49 and must say segmento 201 and registros 50.
            if (c.segmento != firstN || c.registros != i + 1) {
                return std::make_pair(n, "el sello no corresponde a su segmento");
            }
            ++report_.seals;
        } else if (c.tipo == kTipoPesada) {
            ++report_.weighings;
        } else {
            return std::make_pair(n, "tipo de registro desconocido: " + c.tipo);
        }
        jobs.push_back({n, signer, c.hash, c.firma});
        // Noted in passing, since earlier hashes are not kept; run() compares it at the end.
        if (options_.head && options_.head->n == n) {
            headSeen_ = c.hash;
        }
        // The next record's "previo" is compared with this hash, in the next segment too.
        report_.headHash = c.hash;
        report_.currentKey = keys_[currentKey_];
        report_.lastN = n;
        ++report_.records;
        ++expected_;
        return std::nullopt;
    }

    // `keys_` and `verifiers_` grow together, so one index serves both and stays valid. A key that
    // comes back keeps its index and its verifier.
    std::size_t addKey(const Ed25519PublicKey& key) {
        const auto found = std::find(keys_.begin(), keys_.end(), key);
        if (found != keys_.end()) {
            return static_cast<std::size_t>(found - keys_.begin());
        }
        keys_.push_back(key);
        verifiers_.push_back(std::make_unique<Ed25519Verifier>(key));
        return keys_.size() - 1;
    }

    const std::filesystem::path folder_;
    const VerifyOptions& options_;
    unsigned threads_ = 1;
    VerifyReport report_;
    std::uint64_t expected_ = 0;
    std::size_t currentKey_ = 0;
    std::vector<Ed25519PublicKey> keys_;
    std::vector<std::unique_ptr<Ed25519Verifier>> verifiers_;
    std::optional<Sha256Digest> headSeen_;
    bool tornAtEnd_ = false;
};

}  // namespace

VerifyReport verifyJournal(const std::filesystem::path& folder, const VerifyOptions& options) {
    return Verification(folder, options).run();
}

std::string reportText(const VerifyReport& report) {
    // The number is left out when no record can be blamed, as when the folder has no segments. A
    // torn tail leaves the report OK and adds a warning line.
    if (!report.ok) {
        return "ERROR: " +
               (report.badN ? "n=" + std::to_string(*report.badN) + ": " : std::string()) +
               report.reason;
    }
    std::string text =
        "OK: " + std::to_string(report.records) + " registros (n=" + std::to_string(report.firstN) +
        " a " + std::to_string(report.lastN) + "): " + std::to_string(report.weighings) +
        " pesadas, " + std::to_string(report.seals) + " sellos, " +
        std::to_string(report.keyChanges) + " cambios de clave, " + std::to_string(report.chains) +
        " cadenas, " + std::to_string(report.segments) +
        " segmentos; cabeza n=" + std::to_string(report.lastN) + " " + hexOf(report.headHash);
    if (!report.tornTail.empty()) {
        text += "\nAviso: " + report.tornTail;
    }
    return text;
}

}  // namespace velmora

namespace velmora {

// Passes on the records from `desde` to `hasta`, both included, until `each` returns false. Relies
// on numbers rising along the journal, since the first one past `hasta` ends the walk.
void forEachRecord(const std::filesystem::path& folder, std::uint64_t desde, std::uint64_t hasta,
                   const std::function<bool(const JournalRecord&)>& each) {
    const auto segments = listSegments(folder);
    // The segment holding `desde` is the last one that begins at or before it.
    auto from =
        std::upper_bound(segments.begin(), segments.end(), desde,
                         [](std::uint64_t n, const auto& segment) { return n < segment.first; });
    // With segments at 1, 101 and 201 and `desde` 150, the search lands on 201 and one step back
    // gives 101. When `desde` lies before the first segment, the walk starts there.
    if (from != segments.begin()) {
        --from;
    }
    for (auto segment = from; segment != segments.end() && segment->first <= hasta; ++segment) {
        // The frames own copies of their texts, so they do not depend on the file's bytes once
        // scanned.
        for (const auto& frame : scanSegment(readJournalFile(segment->second))) {
            // Ends this segment only; the walk goes on with the next file.
            if (!frame.record) {
                break;
            }
            if (frame.record->n > hasta) {
                return;
            }
            if (frame.record->n >= desde && !each(*frame.record)) {
                return;
            }
        }
    }
}

}  // namespace velmora
