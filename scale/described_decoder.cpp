/*
 * Turns raw scale bytes into readings by following a FrameDescription instead of code written for
 * one scale model. A framer set up by applyFraming cuts the bytes into packets, and
 * decodeDescribedFrame takes each packet through checksum, pattern match, weight, status bits,
 * sign, unit, mode and status, in that order. The first of these checks to fail ends the work with
 * a reason in Spanish and no reading. sampleMismatch runs the same path on a description's own
 * sample frame and compares the result with what the sample expects. No state is kept between
 * frames here; whatever carries over sits in the framer.
 */
#include "scale/described_decoder.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text_encoding.h"
#include "scale/frame_decoders.h"

namespace velmora {
namespace {

// What one frame's match captured, the whole match first; sized for the most
// groups a pattern may have, so a frame allocates nothing for it.
using Groups = std::array<re2::StringPiece, kMaxPatternGroups + 1>;

// A 1-based position, negative from the end, as an offset; nothing when it
// falls outside the frame.
std::optional<std::size_t> offsetOf(int position, std::size_t size) {
    // Worked out in a signed type so that a position too far back goes below zero instead of
    // wrapping. In a frame of 10 bytes, 1 gives 0, -1 gives 9 and -10 gives 0. Position 0 gives 10
    // and -11 gives -1, and the check below turns both away.
    const long long offset = position > 0 ? position - 1 : static_cast<long long>(size) + position;
    if (offset < 0 || offset >= static_cast<long long>(size)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(offset);
}

std::string hexByte(unsigned value) {
    // Two digits and the closing NUL; the mask below keeps a larger value from needing a third
    // digit.
    std::array<char, 3> text{};
    std::snprintf(text.data(), text.size(), "%02X", value & 0xFF);
    return text.data();
}

std::optional<unsigned> hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    return std::nullopt;
}

// The text of the group at `index`; nothing when the pattern has no such
// group (-1) or the group took no part in the match.
std::optional<std::string_view> captured(const Groups& groups, int index) {
    if (index < 0) {
        return std::nullopt;
    }
    const re2::StringPiece& piece = groups[static_cast<std::size_t>(index)];
    // RE2 leaves a null pointer for a group that took no part, while a group that matched nothing
    // has a pointer and length 0. Callers rely on the difference: an empty capture is still a
    // captured field. The view returned points into the packet, so it must not outlive it.
    if (piece.data() == nullptr) {
        return std::nullopt;
    }
    return std::string_view(piece.data(), piece.size());
}

// The first of the groups at `indexes` that took part.
std::optional<std::string_view> firstCaptured(const Groups& groups,
                                              const std::vector<int>& indexes) {
    for (const int index : indexes) {
        if (auto text = captured(groups, index)) {
            return text;
        }
    }
    return std::nullopt;
}

// Compares the whole text exactly, so blanks and letter case count.
bool listed(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A weight as the scale sent it, made a plain decimal: blanks dropped, a
// sign of its own taken off, the comma read as the point where allowed, the
// implied decimals put in, leading zeros dropped.
struct Weight {
    std::string digits;  // without a sign
    bool negative = false;
};

// Gives nothing when what remains after the clean-up is not a number. The steps depend on their
// order: the sign can be at the front only after blanks are gone, and the implied decimals can be
// counted only after the sign is off.
std::optional<Weight> readWeight(std::string_view sent, const FrameDescription& description) {
    Weight weight;
    // Room for the point and a zero the implied decimals may add; filled by
    // index, as this runs for every frame.
    std::string text(sent.size() + static_cast<std::size_t>(description.impliedDecimals) + 2, '\0');
    std::size_t kept = 0;
    for (char c : sent) {
        if (description.decimalComma && c == ',') {
            c = '.';
        }
        const bool figure = (c >= '0' && c <= '9') || c == '.';
        // With digitsOnly a minus is dropped here like any other character, so the sign must then
        // come from the sign group or a status bit. Without it only blanks go, and a stray letter
        // stays to fail the check below.
        if (description.digitsOnly ? figure : c != ' ') {
            text[kept++] = c;
        }
    }
    text.resize(kept);
    // One sign is taken off, no more: "+-5" leaves "-5", which is then refused as malformed.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        weight.negative = text.front() == '-';
        text.erase(0, 1);
    }
    const std::size_t point = text.find('.');
    // At least one digit, nothing but digits and points, and at most one point. This refuses an
    // empty text, a lone "." and, with decimalComma, "1,234.5", whose comma has become a second
    // point.
    const bool wellFormed =
        std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::all_of(text.begin(), text.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
        (point == std::string::npos || text.find('.', point + 1) == std::string::npos);
    if (!wellFormed) {
        return std::nullopt;
    }
    const auto decimals = static_cast<std::size_t>(description.impliedDecimals);
    // A point that was sent wins over the implied decimals. With two implied decimals "1234"
    // becomes "12.34"; "5" is first padded to "005" and so becomes "0.05".
    if (point == std::string::npos && decimals > 0) {
        if (text.size() <= decimals) {
            text.insert(0, decimals + 1 - text.size(), '0');
        }
        text.insert(text.size() - decimals, ".");
    }
    // The trimming below steps back one place from a leading point, so there has to be a zero in
    // front of it.
    if (text.front() == '.') {
        text.insert(0, "0");
    }
    // Keeps one zero before the point and one digit of an all-zero text. "0012.3" starts at offset
    // 2 and gives "12.3"; "000.50" finds the point at 3, steps back to 2 and gives "0.50". For
    // "000" nothing is found, the offset is huge, and the min below cuts it to the last character,
    // giving "0".
    const std::size_t significant = text.find_first_not_of('0');
    const std::size_t keepFrom = significant == std::string::npos || text[significant] == '.'
                                     ? significant - 1
                                     : significant;
    text.erase(0, std::min(keepFrom, text.size() - 1));
    weight.digits = std::move(text);
    // No minus on a zero: "-0" would read as a different weight.
    if (weight.digits.find_first_not_of("0.") == std::string::npos) {
        weight.negative = false;
    }
    return weight;
}

// The byte number is 1-based and the group must be long enough, which readBits checks first. With
// whenSet false the meaning holds while the bit is clear: for byte 0x06, bit 0 then holds and bit
// 1 does not.
bool bitHolds(const StatusBit& bit, std::string_view group) {
    const auto byte = static_cast<unsigned char>(group[static_cast<std::size_t>(bit.byte - 1)]);
    const bool set = ((byte >> bit.bit) & 1U) != 0;
    return set == bit.whenSet;
}

// What the bits say; the reason when a byte they read is missing.
struct BitFindings {
    bool motion = false, overload = false, stable = false, net = false, negative = false;
    // These tell that the description has such a bit at all, whatever its value, so that "not net"
    // can be told from "net is not reported".
    bool anyStatus = false, anyStable = false, anyNet = false;
};

// Returns an empty text on success. On failure the findings may be half filled, and the caller
// drops the frame.
std::string readBits(const FrameDescription& description, const Groups& groups,
                     BitFindings& findings) {
    for (const StatusBit& bit : description.bits) {
        const auto group = captured(groups, bit.groupIndex);
        if (!group || group->size() < static_cast<std::size_t>(bit.byte)) {
            return "el grupo " + bit.group + " no tiene el byte " + std::to_string(bit.byte);
        }
        const bool holds = bitHolds(bit, *group);
        switch (bit.meaning) {
            case BitMeaning::Motion:
                findings.anyStatus = true;
                // Findings are joined with "or", so several bits may share a meaning and one that
                // holds is enough.
                findings.motion = findings.motion || holds;
                break;
            case BitMeaning::Overload:
                findings.anyStatus = true;
                findings.overload = findings.overload || holds;
                break;
            case BitMeaning::Stable:
                findings.anyStable = true;
                findings.stable = findings.stable || holds;
                break;
            case BitMeaning::Net:
                findings.anyNet = true;
                findings.net = findings.net || holds;
                break;
            case BitMeaning::Negative:
                findings.negative = findings.negative || holds;
                break;
        }
    }
    return {};
}

// A text listed under more than one status takes the first match in this order. Unlisted text
// gives Unknown, which any recognised status field outranks in graver.
WeighingStatus statusFromText(const FrameDescription& description, std::string_view text) {
    if (listed(description.overloadTexts, text)) {
        return WeighingStatus::Overload;
    }
    if (listed(description.motionTexts, text)) {
        return WeighingStatus::InMotion;
    }
    if (listed(description.belowZeroTexts, text)) {
        return WeighingStatus::BelowZero;
    }
    if (listed(description.stableTexts, text)) {
        return WeighingStatus::Stable;
    }
    return WeighingStatus::Unknown;
}

// Of what two status fields say, the one that matters more to whoever
// weighs: an overload or a negative weight over motion, motion over stable.
WeighingStatus graver(WeighingStatus a, WeighingStatus b) {
    const auto rank = [](WeighingStatus status) {
        switch (status) {
            case WeighingStatus::Overload:
                return 4;
            case WeighingStatus::BelowZero:
                return 3;
            case WeighingStatus::InMotion:
                return 2;
            case WeighingStatus::Stable:
                return 1;
            case WeighingStatus::Unknown:
                break;
        }
        return 0;
    };
    // On a tie the first stays. Unknown ranks 0, so it works as the starting value when several
    // fields are folded together.
    return rank(b) > rank(a) ? b : a;
}

// Call it only when a motion, overload or stable bit is described; with no such bit the last line
// would report a stable scale on no evidence.
WeighingStatus statusFromBits(const BitFindings& bits) {
    if (bits.overload) {
        return WeighingStatus::Overload;
    }
    if (bits.motion) {
        return WeighingStatus::InMotion;
    }
    // Where a stable bit is described, its not holding means motion. Without one, stability
    // follows from neither overload nor motion holding.
    if (bits.anyStable) {
        return bits.stable ? WeighingStatus::Stable : WeighingStatus::InMotion;
    }
    return WeighingStatus::Stable;
}

LabelChange statusLabel(WeighingStatus status) {
    switch (status) {
        case WeighingStatus::Stable:
            return {"BASCULA ESTABLE", Paint::Colour, kStableGreen};
        case WeighingStatus::InMotion:
            return {"BASCULA EN MOVIMIENTO", Paint::Colour, kYellow};
        case WeighingStatus::Overload:
            return {"BASCULA EN SOBRECARGA", Paint::Colour, kRed};
        case WeighingStatus::BelowZero:
            return {"BASCULA BAJO CERO", Paint::Colour, kRed};
        case WeighingStatus::Unknown:
            break;
    }
    return {std::string(), Paint::WindowColour, {}};
}

LabelChange grossNetLabel(WeighingMode mode) {
    switch (mode) {
        case WeighingMode::Net:
            return {"NETO", Paint::Colour, kLime};
        case WeighingMode::Gross:
            return {"BRUTO", Paint::WindowColour, {}};
        case WeighingMode::Unknown:
            break;
    }
    return {};
}

// The packet travels with the reason, so a refused frame can still be shown.
FrameOutcome noReading(std::string_view packet, std::string reason) {
    return {std::string(packet), std::nullopt, std::move(reason)};
}

std::string quoted(std::string_view bytes) {
    return "\"" + escapedFrame(bytes) + "\"";
}

const char* statusWord(WeighingStatus status) {
    switch (status) {
        case WeighingStatus::Stable:
            return "estable";
        case WeighingStatus::InMotion:
            return "movimiento";
        case WeighingStatus::Overload:
            return "sobrecarga";
        case WeighingStatus::BelowZero:
            return "bajoCero";
        case WeighingStatus::Unknown:
            break;
    }
    return "desconocido";
}

const char* modeWord(WeighingMode mode) {
    switch (mode) {
        case WeighingMode::Gross:
            return "bruto";
        case WeighingMode::Net:
            return "neto";
        case WeighingMode::Unknown:
            break;
    }
    return "desconocido";
}

std::string differs(const std::string& field, const std::string& gave, const std::string& wanted) {
    return "la trama dio " + field + " \"" + gave + "\", se esperaba \"" + wanted + "\"";
}

}  // namespace

// An empty result means the checksum agrees; otherwise the text is the reason.
std::string checksumMismatch(const ChecksumRule& rule, std::string_view frame) {
    const auto from = offsetOf(rule.from, frame.size());
    const auto to = offsetOf(rule.to, frame.size());
    const auto at = offsetOf(rule.at, frame.size());
    const std::size_t width = rule.form == ChecksumForm::Hex ? 2 : 1;
    // The width matters for the hex form: a checksum position on the last byte would otherwise
    // read its second digit past the end.
    if (!from || !to || !at || *from > *to || *at + width > frame.size()) {
        return "la trama es demasiado corta para su suma de comprobación";
    }
    unsigned sum = 0;
    for (std::size_t i = *from; i <= *to; ++i) {
        const auto byte = static_cast<unsigned char>(frame[i]);
        // The sum may grow past a byte, as its low 8 bits are all that is used later.
        sum = rule.kind == ChecksumKind::Xor ? (sum ^ byte) : (sum + byte);
    }
    // Bytes 0x02 and 0x31 add up to 0x33, whose complement is 0xCD. A sum of 0 gives 0x100 here,
    // which the masking below brings back to 0.
    if (rule.kind == ChecksumKind::TwosComplement) {
        sum = 0x100U - (sum & 0xFFU);
    }
    // The mask is laid on both sides, here and on the value sent. With mask 0x7F, a computed 0xCD
    // and a sent 0x4D both become 0x4D and agree.
    const unsigned expected = sum & 0xFFU & rule.mask;
    unsigned sent = 0;
    if (rule.form == ChecksumForm::Byte) {
        sent = static_cast<unsigned char>(frame[*at]) & rule.mask;
    } else {
        const auto high = hexDigit(frame[*at]);
        const auto low = hexDigit(frame[*at + 1]);
        if (!high || !low) {
            return "la suma de comprobación " + quoted(frame.substr(*at, 2)) +
                   " no son dos cifras hexadecimales";
        }
        sent = ((*high << 4U) | *low) & rule.mask;
    }
    if (sent != expected) {
        return "la suma de comprobación no cuadra: se calculó " + hexByte(expected) + " y llegó " +
               hexByte(sent);
    }
    return {};
}

FrameOutcome decodeDescribedFrame(const FrameDescription& description, std::string_view packet) {
    // Checked before the match, so that a damaged frame is refused even if it still fits the
    // pattern.
    if (description.checksum) {
        std::string mismatch = checksumMismatch(*description.checksum, packet);
        if (!mismatch.empty()) {
            return noReading(packet, std::move(mismatch));
        }
    }
    // The description must already hold a compiled pattern; it is dereferenced without a check.
    const re2::RE2& pattern = *description.compiled;
    const FieldGroups& fields = description.groups;
    Groups groups;
    // Unanchored, so the pattern may match a part of the packet unless it carries its own anchors.
    // The count includes the whole match and must not exceed the size of Groups, since Match
    // writes that many entries.
    if (!pattern.Match(re2::StringPiece(packet.data(), packet.size()), 0, packet.size(),
                       re2::RE2::UNANCHORED, groups.data(), fields.count)) {
        return noReading(packet, "la trama no coincide con el patrón");
    }

    // A weight group that took no part becomes an empty text, which readWeight refuses.
    const std::string_view weightText = captured(groups, fields.peso).value_or("");
    auto weight = readWeight(weightText, description);
    if (!weight) {
        return noReading(packet, "el peso " + quoted(weightText) + " no es un número");
    }
    BitFindings bits;
    if (std::string missing = readBits(description, groups, bits); !missing.empty()) {
        return noReading(packet, std::move(missing));
    }

    ScaleReading reading;
    bool signSaysNegative = false;
    const auto sign = captured(groups, fields.signo);
    if (sign) {
        std::string bare(*sign);
        std::erase(bare, ' ');
        // A sign field that is blank or empty counts as no minus. The reading keeps the field as
        // sent, blanks included.
        if (bare != "" && bare != "+" && bare != "-") {
            return noReading(packet, "el signo " + quoted(*sign) + " no es + ni -");
        }
        signSaysNegative = bare == "-";
        reading.signo = latin1ToUtf8(*sign);
    }
    // A negative bit that holds overrides the sign field; one that does not hold leaves a minus
    // sent there in force.
    if (bits.negative) {
        signSaysNegative = true;
        reading.signo = "-";
    }
    // The weight's own sign, the sign field and the bit are joined with "or", so two minus signs
    // do not cancel. The zero test is repeated because readWeight made its own before the other
    // two were known.
    weight->negative = weight->negative || signSaysNegative;
    if (weight->digits.find_first_not_of("0.") == std::string::npos) {
        weight->negative = false;
    }

    reading.datos = latin1ToUtf8(packet);
    reading.traceLines.push_back(*reading.datos);
    reading.framePanel = reading.datos;
    // Counts the bytes received, not the length of the converted text, where a byte above 0x7F
    // takes two.
    reading.bytesPanel = "Bytes = " + std::to_string(packet.size());

    reading.peso = (weight->negative ? "-" : "") + weight->digits;
    reading.display = reading.peso;

    // The unit is looked up exactly as sent, and one that is not in the table passes through
    // unchanged. The default applies only when no unit group took part; an empty capture does not
    // bring it in.
    if (const auto unit = firstCaptured(groups, fields.units)) {
        const auto mapped = description.units.find(*unit);
        reading.unidades = mapped != description.units.end() ? mapped->second : latin1ToUtf8(*unit);
    } else if (description.defaultUnit) {
        reading.unidades = description.defaultUnit;
    }
    reading.unitCaption = reading.unidades;

    WeighingMode mode = WeighingMode::Unknown;
    if (const auto modeText = captured(groups, fields.modo)) {
        reading.modo = latin1ToUtf8(*modeText);
        if (listed(description.grossTexts, *modeText)) {
            mode = WeighingMode::Gross;
        } else if (listed(description.netTexts, *modeText)) {
            mode = WeighingMode::Net;
        }
    }
    // A described net bit decides the mode over the text, and when it does not hold the weight is
    // gross. The text sent stays in modo either way.
    if (bits.anyNet) {
        mode = bits.net ? WeighingMode::Net : WeighingMode::Gross;
    }
    reading.weighingMode = mode;
    reading.grossNet = grossNetLabel(mode);

    WeighingStatus status = WeighingStatus::Unknown;
    std::optional<std::string> statusSent;
    // Status fields are joined in order for estado, while the graver one sets the status: "OL"
    // listed as overload and "ST" as stable give "OLST" and Overload.
    for (const int index : fields.statuses) {
        if (const auto text = captured(groups, index)) {
            statusSent = statusSent.value_or("").append(*text);
            status = graver(status, statusFromText(description, *text));
        }
    }
    if (statusSent) {
        reading.estado = latin1ToUtf8(*statusSent);
    }
    // Status bits, where described, replace what the texts said.
    if (bits.anyStatus || bits.anyStable) {
        status = statusFromBits(bits);
    }
    // Comes last, so it outranks both texts and bits. It needs a minus from the sign field or bit;
    // one inside the weight text alone does not count, nor does a minus on a zero weight.
    if (description.negativeIsBelowZero && signSaysNegative && weight->negative) {
        status = WeighingStatus::BelowZero;
    }
    reading.weighingStatus = status;
    reading.status = statusLabel(status);
    return {std::string(packet), std::move(reading), {}};
}

// Shared by decodeChunks and sampleMismatch so that both cut frames alike. Checksum positions and
// patterns apply to the packet as delivered, so a change here shifts what they see.
void applyFraming(const FrameFraming& framing, TComDataPacket& framer) {
    framer.setIncludeStrings(true);
    framer.setCaseInsensitive(false);
    framer.setMaxBufferSize(framing.maxBuffer);
    framer.setSize(framing.size);
    framer.setStartString(framing.start);
    framer.setStopString(framing.stop);
    framer.setResyncString(framing.resync);
}

std::vector<FrameOutcome> decodeChunks(const FrameDescription& description,
                                       const std::vector<std::string>& chunks) {
    // One framer serves all the chunks, as a frame may begin in one and end in the next. Refused
    // frames are listed too, each with its reason.
    TComDataPacket framer;
    applyFraming(description.framing, framer);
    std::vector<FrameOutcome> outcomes;
    framer.setOnPacket([&](const std::string& packet) {
        outcomes.push_back(decodeDescribedFrame(description, packet));
    });
    for (const std::string& chunk : chunks) {
        framer.feed(chunk);
    }
    return outcomes;
}

// Returns an empty text when the sample holds, otherwise the first difference found.
std::string sampleMismatch(const FrameDescription& description, const DescriptionSample& sample) {
    TComDataPacket framer;
    applyFraming(description.framing, framer);
    std::vector<std::string> packets;
    framer.setOnPacket([&packets](const std::string& packet) { packets.push_back(packet); });
    framer.feed(sample.frame);
    // The framing must give back the sample as exactly one packet, byte for byte, before its
    // decoding is worth checking.
    if (packets.size() != 1 || packets.front() != sample.frame) {
        return "la trama " + quoted(sample.frame) +
               " no se corta como una trama entera con \"trama\" (dio " +
               std::to_string(packets.size()) + " tramas)";
    }
    const FrameOutcome outcome = decodeDescribedFrame(description, sample.frame);
    // Any reason for refusal satisfies such a sample; the reason itself is not compared.
    if (sample.noReading) {
        return outcome.reading
                   ? "la trama " + quoted(sample.frame) + " dio el peso \"" +
                         outcome.reading->peso.value_or("") + "\" y no debía dar lectura"
                   : std::string();
    }
    if (!outcome.reading) {
        return "la trama " + quoted(sample.frame) + " no dio lectura: " + outcome.reason;
    }
    const ScaleReading& reading = *outcome.reading;
    // Only the fields the sample names are compared. The weight is compared as text after
    // clean-up, so "12.50" and "12.5" differ.
    if (sample.peso && reading.peso != sample.peso) {
        return differs("peso", reading.peso.value_or(""), *sample.peso);
    }
    if (sample.unidad && reading.unidades != sample.unidad) {
        return differs("unidad", reading.unidades.value_or(""), *sample.unidad);
    }
    if (sample.signo && reading.signo != sample.signo) {
        return differs("signo", reading.signo.value_or(""), *sample.signo);
    }
    // The mode and status can be dereferenced here because decodeDescribedFrame sets both on every
    // reading it returns, if only to Unknown.
    if (sample.modo && reading.weighingMode != sample.modo) {
        return differs("modo", modeWord(*reading.weighingMode), modeWord(*sample.modo));
    }
    if (sample.estado && reading.weighingStatus != sample.estado) {
        return differs("estado", statusWord(*reading.weighingStatus), statusWord(*sample.estado));
    }
    return {};
}

}  // namespace velmora
