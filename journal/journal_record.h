#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_crypto.h"

namespace velmora {

// Record kinds, as the record's "tipo" says.
inline constexpr char kTipoPesada[] = "pesada";  // a weighing
inline constexpr char kTipoInicio[] = "inicio";  // a chain begins: first start, or a lost key
inline constexpr char kTipoClave[] = "clave";    // the key is replaced (signed by the old one)
inline constexpr char kTipoSello[] = "sello";    // the last record of a full segment

// Every frame on disk:
//   length (4 bytes, little-endian)  CRC-32 of the payload (4 bytes)  payload
// and every payload:
//   canonical text (length - 96 bytes)  SHA-256 of the text (32)  Ed25519 signature of the SHA-256
//   (64)
inline constexpr std::size_t kFrameHeaderBytes = 8;
inline constexpr std::size_t kSealBytes = 32 + 64;
inline constexpr std::size_t kLongestRecordText = 64 * 1024;

// One record, as stored.
struct JournalRecord {
    std::uint64_t n = 0;
    std::string tipo;
    std::string text;  // the canonical text the hash covers
    Sha256Digest hash{};
    Ed25519Signature firma{};
    nlohmann::json fields;  // the text, parsed

    // The frame as it lies on disk.
    std::string frame() const;
    // {"registro": text, "hash": hex, "firma": hex}: how the record travels.
    nlohmann::ordered_json stored() const;
};

// The canonical text of `fields`: keys sorted, no blanks, UTF-8.
std::string canonicalText(const nlohmann::json& fields);

// Hashes `fields`' canonical text and signs the hash.
JournalRecord sealedRecord(const nlohmann::json& fields, const JournalKey& key);

// What a frame holds, or why it is no frame.
enum class FrameProblem { None, Incomplete, BadLength, BadCrc, BadRecord };
struct ScannedFrame {
    FrameProblem problem = FrameProblem::None;
    std::size_t offset = 0;
    std::size_t bytes = 0;  // of the whole frame, when its length could be read
    std::optional<JournalRecord> record;
};

// Reads the frame at `offset` of `segment`.
ScannedFrame scanFrame(std::string_view segment, std::size_t offset);
// The record in `payload` (a frame's payload whose CRC held); nothing when
// its text is not a record: not JSON, no whole "n", no "tipo".
std::optional<JournalRecord> parsePayload(std::string_view payload);

// Every frame of a segment, in order, up to and including the first that is
// not whole and sound.
std::vector<ScannedFrame> scanSegment(std::string_view segment);

// Whether a bad `frame` is a torn tail: the write that a crash interrupted,
// which nothing whole can follow (an incomplete frame, or only zeros from
// it on, as a file grown before its data reached the disk leaves). Anything
// else is damage, and damage is never cut away.
bool isTornTail(std::string_view segment, const ScannedFrame& frame);

std::uint32_t crc32Of(std::string_view bytes);
std::string problemText(FrameProblem problem);

// Milliseconds since the epoch, and "2026-12-17T09:30:00.123Z".
std::int64_t utcMilliseconds(std::chrono::system_clock::time_point when);
std::string isoUtcFromMilliseconds(std::int64_t milliseconds);

}  // namespace velmora
