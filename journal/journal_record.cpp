/*
 * Turns a record's fields into the bytes kept on disk and reads those bytes back. sealedRecord()
 * fixes the text, hashes it and signs the hash, and frame() puts a length and a CRC in front of
 * the three. Reading goes the other way: scanSegment() steps from frame to frame, scanFrame()
 * checks length and CRC, and parsePayload() splits text from seal. Reading compares neither hash
 * nor signature, so a caller that needs them checked must do it itself.
 */
#include "journal/journal_record.h"

#include <boost/crc.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace velmora {
namespace {

// Starts at the highest byte and shifts it up as the lower ones come in: 2C 01 00 00 gives 0, 0,
// 1, then 0x12C = 300. The cast to unsigned char keeps bytes of 0x80 and above from being
// sign-extended.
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

}  // namespace

std::uint32_t crc32Of(std::string_view bytes) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

std::string canonicalText(const nlohmann::json& fields) {
    // nlohmann::json keeps object keys sorted. Texts are UTF-8 as the
    // program keeps them (the framer takes each byte from the scale as a
    // Latin-1 character); a text that is not is written with U+FFFD rather
    // than refused, since the weighing must be kept.
    return fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JournalRecord sealedRecord(const nlohmann::json& fields, const JournalKey& key) {
    JournalRecord record;
    // Fields without "n" or "tipo" make at() throw before anything is signed.
    record.n = fields.at("n").get<std::uint64_t>();
    record.tipo = fields.at("tipo").get<std::string>();
    record.text = canonicalText(fields);
    record.hash = sha256Of(record.text);
    // The signature covers the 32 raw bytes of the hash, not the text nor the hex form, so a
    // verifier must be given the same bytes.
    record.firma = key.sign(
        std::string_view(reinterpret_cast<const char*>(record.hash.data()), record.hash.size()));
    record.fields = fields;
    return record;
}

std::string JournalRecord::frame() const {
    std::string payload = text;
    payload.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    payload.append(reinterpret_cast<const char*>(firma.data()), firma.size());
    std::string bytes;
    bytes.reserve(kFrameHeaderBytes + payload.size());
    appendLittleEndian(bytes, static_cast<std::uint32_t>(payload.size()));
    appendLittleEndian(bytes, crc32Of(payload));
    bytes += payload;
    return bytes;
}

nlohmann::ordered_json JournalRecord::stored() const {
    nlohmann::ordered_json object;
    // The text goes in as one string, not as a nested object, so that the receiver gets the exact
    // bytes the hash covers.
    object["registro"] = text;
    object["hash"] = hexOf(hash);
    object["firma"] = hexOf(firma);
    return object;
}

std::optional<JournalRecord> parsePayload(std::string_view payload) {
    // Also keeps the subtraction below from wrapping; a payload of exactly 96 bytes would have a
    // seal but no text.
    if (payload.size() <= kSealBytes) {
        return std::nullopt;
    }
    JournalRecord record;
    record.text = std::string(payload.substr(0, payload.size() - kSealBytes));
    std::memcpy(record.hash.data(), payload.data() + record.text.size(), record.hash.size());
    std::memcpy(record.firma.data(), payload.data() + record.text.size() + record.hash.size(),
                record.firma.size());
    // With exceptions off, bad JSON gives a discarded value, which is no object and so fails the
    // next test.
    record.fields = nlohmann::json::parse(record.text, nullptr, false);
    if (!record.fields.is_object()) {
        return std::nullopt;
    }
    const auto n = record.fields.find("n");
    const auto tipo = record.fields.find("tipo");
    if (n == record.fields.end() || !n->is_number_unsigned() || tipo == record.fields.end() ||
        !tipo->is_string()) {
        return std::nullopt;
    }
    record.n = n->get<std::uint64_t>();
    record.tipo = tipo->get<std::string>();
    return record;
}

ScannedFrame scanFrame(std::string_view segment, std::size_t offset) {
    ScannedFrame frame;
    frame.offset = offset;
    // `offset` must not lie past the end, or this unsigned subtraction wraps; scanSegment()'s loop
    // condition sees to that.
    const std::size_t left = segment.size() - offset;
    if (left < kFrameHeaderBytes) {
        frame.problem = FrameProblem::Incomplete;
        return frame;
    }
    const std::uint32_t length = readLittleEndian(segment.substr(offset, 4));
    const std::uint32_t crc = readLittleEndian(segment.substr(offset + 4, 4));
    // Lengths from 97 to 65632 pass. Testing this before the bytes left keeps an out-of-range
    // length from being reported as Incomplete, which isTornTail() takes for an interrupted write.
    if (length <= kSealBytes || length > kLongestRecordText + kSealBytes) {
        frame.problem = FrameProblem::BadLength;
        return frame;
    }
    frame.bytes = kFrameHeaderBytes + length;
    if (left < frame.bytes) {
        frame.problem = FrameProblem::Incomplete;
        return frame;
    }
    const std::string_view payload = segment.substr(offset + kFrameHeaderBytes, length);
    if (crc32Of(payload) != crc) {
        frame.problem = FrameProblem::BadCrc;
        return frame;
    }
    frame.record = parsePayload(payload);
    if (!frame.record) {
        frame.problem = FrameProblem::BadRecord;
    }
    return frame;
}

std::vector<ScannedFrame> scanSegment(std::string_view segment) {
    std::vector<ScannedFrame> frames;
    std::size_t offset = 0;
    // A good frame is at least 8 + 97 = 105 bytes and ends within the segment, so `offset` moves
    // on and cannot overshoot.
    while (offset < segment.size()) {
        frames.push_back(scanFrame(segment, offset));
        if (frames.back().problem != FrameProblem::None) {
            break;
        }
        offset += frames.back().bytes;
    }
    return frames;
}

bool isTornTail(std::string_view segment, const ScannedFrame& frame) {
    if (frame.problem == FrameProblem::Incomplete) {
        return true;
    }
    // A zeroed header reads as length 0, which scanFrame() calls BadLength, so this case needs its
    // own look at the bytes.
    return frame.offset < segment.size() &&
           segment.find_first_not_of('\0', frame.offset) == std::string_view::npos;
}

std::string problemText(FrameProblem problem) {
    switch (problem) {
        case FrameProblem::None:
            return "correcto";
        case FrameProblem::Incomplete:
            return "registro incompleto";
        case FrameProblem::BadLength:
            return "longitud no válida";
        case FrameProblem::BadCrc:
            return "CRC no coincide";
        case FrameProblem::BadRecord:
            return "el texto del registro no se puede leer";
    }
    return "";
}

std::int64_t utcMilliseconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string isoUtcFromMilliseconds(std::int64_t milliseconds) {
    // 1500 gives 1 second and a remainder of 500: "1970-01-01T00:00:01.500Z".
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(milliseconds % 1000));
    return text;
}

}  // namespace velmora
