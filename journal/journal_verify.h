#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_crypto.h"

namespace velmora {

// The head as P/diario and DameEstadoDiario give it: with it, a cut tail is found.
struct KnownHead {
    std::uint64_t n = 0;
    Sha256Digest hash{};
};

struct VerifyOptions {
    // Keys an inspector trusts; empty: whatever key the journal's first
    // record names (which proves integrity, not origin).
    std::vector<Ed25519PublicKey> trusted;
    std::optional<KnownHead> head;
    unsigned threads = 0;  // 0: one per core
};

struct VerifyReport {
    bool ok = false;
    std::optional<std::uint64_t> badN;  // the first bad record
    std::string reason;
    std::uint64_t records = 0, weighings = 0, seals = 0, keyChanges = 0, chains = 0, segments = 0;
    std::uint64_t firstN = 0, lastN = 0;
    Sha256Digest headHash{};
    Ed25519PublicKey currentKey{};
    std::string tornTail;  // a torn last record nobody was told of, when there is one
};

// Checks every record of the journal in `folder`: its length and CRC, its
// number, its hash, the chain, its signature by the key in force, the seals
// and the key changes; with a known head, that nothing after it was cut.
// Stops at the first bad record.
VerifyReport verifyJournal(const std::filesystem::path& folder, const VerifyOptions& options);

// "OK: ..." with the counts, or "ERROR: n=...: reason".
std::string reportText(const VerifyReport& report);

}  // namespace velmora

#include <functional>

#include "journal/journal_record.h"

namespace velmora {

// Calls `each` with every whole record numbered from `desde` to `hasta`, in
// order, reading the segments themselves (no index, nothing written): what
// the trusted tool does with a copied folder. Stops early when `each`
// returns false.
void forEachRecord(const std::filesystem::path& folder, std::uint64_t desde, std::uint64_t hasta,
                   const std::function<bool(const JournalRecord&)>& each);

}  // namespace velmora
