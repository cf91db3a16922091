/*
 * Reads a JSON description of a frame format into a FrameDescription and refuses the whole of it
 * at the first thing wrong. Sections with fixed keys are read through Fields, which remembers the
 * keys asked for so that leftovers can be rejected. Order counts: the pattern is compiled before
 * the status bits, which look up their groups in it, and the group indices are worked out after
 * the bits. The samples are run last, on the finished description. Loading from disk wraps the
 * same reader and puts the path in front of its messages.
 */
#include "scale/frame_description.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/error.h"
#include "scale/described_decoder.h"

namespace velmora {
namespace {

using nlohmann::json;

// Marked noreturn because readParity, sampleMode and others end on a call to this, with no value
// returned after it.
[[noreturn]] void refuse(const std::string& field, const std::string& reason) {
    throw Error(kFormatErrorType, "campo \"" + field + "\": " + reason);
}

// A JSON text holds code points; a line holds bytes. Every code point up to
// U+00FF is the byte of the same value, which is how \u0002 writes STX.
std::string toBytes(const std::string& field, const std::string& utf8) {
    std::string bytes;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        if (lead < 0x80) {
            bytes.push_back(static_cast<char>(lead));
            ++at;
            continue;
        }
        // The JSON parser has checked the UTF-8 already: a two-byte sequence
        // led by C2 or C3 is U+0080 to U+00FF, anything longer is beyond.
        if ((lead == 0xC2 || lead == 0xC3) && at + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[at + 1]);
            // C3 B1, the UTF-8 for U+00F1, becomes 0x03 << 6 | 0x31 = 0xF1. A lead of C2 gives
            // 0x80 to 0xBF and C3 gives 0xC0 to 0xFF, so the result fits one byte.
            bytes.push_back(static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F)));
            at += 2;
            continue;
        }
        refuse(field, "tiene un carácter que no es un byte (por encima de U+00FF)");
    }
    return bytes;
}

// Walks one JSON object, refusing fields it does not know and values of the
// wrong type, naming each by its path.
class Fields {
  public:
    Fields(const json& object, std::string path) : object_(object), path_(std::move(path)) {
        if (!object_.is_object()) {
            refuse(path_.empty() ? "(raíz)" : path_, "debe ser un objeto");
        }
    }

    std::string name(const std::string& key) const {
        // The root has an empty path, so its fields are named bare, as "paridad". Nested ones
        // carry the path in front, as "suma.tipo" or "bits[2].grupo".
        return path_.empty() ? key : path_ + "." + key;
    }

    // Records the key even when it is absent. Some callers want just that effect, for a section
    // that its reader takes straight from the root; without the call refuseUnknown would reject
    // that section.
    bool has(const std::string& key) {
        known_.insert(key);
        return object_.contains(key);
    }

    const json& raw(const std::string& key) {
        known_.insert(key);
        return object_.at(key);
    }

    // An absent key gives nullopt, while a null or any other type is refused. whole and flag treat
    // their values the same way.
    std::optional<std::string> text(const std::string& key) {
        if (!has(key)) {
            return std::nullopt;
        }
        const json& value = object_.at(key);
        if (!value.is_string()) {
            refuse(name(key), "debe ser un texto");
        }
        return value.get<std::string>();
    }

    // Asks for presence, not for content: an empty text passes.
    std::string requiredText(const std::string& key) {
        auto value = text(key);
        if (!value) {
            refuse(name(key), "falta");
        }
        return *value;
    }

    std::optional<std::string> bytes(const std::string& key) {
        auto value = text(key);
        if (!value) {
            return std::nullopt;
        }
        return toBytes(name(key), *value);
    }

    std::optional<long long> whole(const std::string& key, long long least, long long most) {
        if (!has(key)) {
            return std::nullopt;
        }
        const json& value = object_.at(key);
        // The JSON library holds 5.0 as a float, so it is refused here even though its value is
        // whole.
        if (!value.is_number_integer()) {
            refuse(name(key), "debe ser un número entero");
        }
        const auto number = value.get<long long>();
        if (number < least || number > most) {
            refuse(name(key),
                   "debe estar entre " + std::to_string(least) + " y " + std::to_string(most));
        }
        return number;
    }

    std::optional<bool> flag(const std::string& key) {
        if (!has(key)) {
            return std::nullopt;
        }
        const json& value = object_.at(key);
        if (!value.is_boolean()) {
            refuse(name(key), "debe ser true o false");
        }
        return value.get<bool>();
    }

    // An absent key gives an empty list, the same as an empty array. A bad item is named with its
    // index from 0, as "estados.estable[1]".
    std::vector<std::string> byteList(const std::string& key) {
        std::vector<std::string> list;
        if (!has(key)) {
            return list;
        }
        const json& value = object_.at(key);
        if (!value.is_array()) {
            refuse(name(key), "debe ser una lista de textos");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string item = name(key) + "[" + std::to_string(i) + "]";
            if (!value[i].is_string()) {
                refuse(item, "debe ser un texto");
            }
            list.push_back(toBytes(item, value[i].get<std::string>()));
        }
        return list;
    }

    // Call last: anything not asked for is a field this program does not
    // know, most likely a misspelt one that would otherwise be ignored.
    void refuseUnknown() const {
        for (const auto& [key, value] : object_.items()) {
            if (!known_.contains(key)) {
                refuse(name(key), "campo desconocido");
            }
        }
    }

  private:
    // A reference, not a copy, so the parsed JSON must outlive this object. The readers pass the
    // root or parts of it, and the root lives until readFrameDescription returns.
    const json& object_;
    std::string path_;
    // Keys asked for so far, whether the object has them or not.
    std::set<std::string> known_;
};

Parity readParity(Fields& fields) {
    // There is no default: a description without a parity is refused.
    const std::string parity = fields.requiredText("paridad");
    if (parity == "ninguna") {
        return Parity::None;
    }
    if (parity == "par") {
        return Parity::Even;
    }
    refuse("paridad", "\"" + parity + "\" no es \"ninguna\" ni \"par\"");
}

std::string framingString(Fields& fields, const std::string& key) {
    std::string value = fields.bytes(key).value_or("");
    // The limit counts bytes after conversion, so U+00F1 takes one and not the two of its UTF-8
    // form.
    if (value.size() > kMaxFramingStringBytes) {
        refuse(fields.name(key),
               "ocupa más de " + std::to_string(kMaxFramingStringBytes) + " bytes");
    }
    return value;
}

FrameFraming readFraming(const json& root) {
    // Tested before at() is called, which would throw the library's own exception instead of a
    // refusal that names the field.
    if (!root.contains("trama")) {
        refuse("trama", "falta: sin ella no hay cómo cortar las tramas");
    }
    Fields fields(root.at("trama"), "trama");
    FrameFraming framing;
    framing.start = framingString(fields, "inicio");
    framing.stop = framingString(fields, "fin");
    framing.resync = framingString(fields, "realinear");
    // Read before the length because it bounds it: with the default of 1024, "longitud" can be
    // 1023 at most.
    framing.maxBuffer = static_cast<std::size_t>(
        fields.whole("maximo", kMinBufferBytes, kMaxBufferBytes).value_or(1024));
    // 0 means no fixed length. The accepted range starts at 1, so a description cannot write that
    // 0 itself and has to leave the field out.
    framing.size = static_cast<int>(
        fields.whole("longitud", 1, static_cast<long long>(framing.maxBuffer) - 1).value_or(0));
    fields.refuseUnknown();
    // A stop string or a length is enough, and both may be given together.
    if (framing.stop.empty() && framing.size == 0) {
        refuse("trama", "no dice dónde acaba una trama: falta \"fin\" o \"longitud\"");
    }
    if (!framing.resync.empty() && framing.size == 0) {
        refuse("trama.realinear", "solo vale con \"longitud\"");
    }
    return framing;
}

std::shared_ptr<const re2::RE2> compilePattern(const std::string& pattern) {
    // Checked before compiling, so an oversized pattern never reaches RE2.
    if (pattern.size() > kMaxPatternBytes) {
        refuse("patron", "ocupa " + std::to_string(pattern.size()) +
                             " bytes, más que el máximo de " + std::to_string(kMaxPatternBytes));
    }
    re2::RE2::Options options;
    // One char per byte, whatever the byte: frames are not UTF-8.
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    // Lets a dot match a line feed as well, since a frame may hold any byte.
    options.set_dot_nl(true);
    // The refusal below carries RE2's message, so it need not go to the log too.
    options.set_log_errors(false);
    // A pattern too large for this memory limit comes back as not ok, just as one with a syntax
    // error does.
    options.set_max_mem(kMaxPatternMemory);
    // Held through a shared pointer because an RE2 object cannot be copied.
    auto compiled = std::make_shared<const re2::RE2>(pattern, options);
    if (!compiled->ok()) {
        refuse("patron", "no compila: " + compiled->error());
    }
    // The count takes in unnamed groups as well as named ones.
    if (compiled->NumberOfCapturingGroups() > kMaxPatternGroups) {
        refuse("patron", "tiene " + std::to_string(compiled->NumberOfCapturingGroups()) +
                             " grupos, más que el máximo de " + std::to_string(kMaxPatternGroups));
    }
    if (!compiled->NamedCapturingGroups().contains("peso")) {
        refuse("patron", "falta el grupo del peso, (?P<peso>...)");
    }
    return compiled;
}

// The fields' groups in the pattern's order; the submatches a frame needs
// end at the last of them.
FieldGroups fieldGroups(const re2::RE2& pattern, const std::vector<StatusBit>& bits) {
    FieldGroups groups;
    // RE2 gives this map keyed by group index, so units and statuses are collected from left to
    // right as the pattern opens them.
    for (const auto& [index, name] : pattern.CapturingGroupNames()) {
        if (name == "peso") {
            groups.peso = index;
        } else if (name == "signo") {
            groups.signo = index;
        } else if (name == "modo") {
            // Matched by prefix because RE2 refuses two groups with the same name. Alternatives
            // can then be called "unidad1" and "unidad2", and the same goes for the "estado"
            // groups.
            groups.modo = index;
        } else if (name.starts_with("unidad")) {
            groups.units.push_back(index);
        } else if (name.starts_with("estado")) {
            groups.statuses.push_back(index);
        } else {
            continue;
        }
        // Index 0 is the whole match, so the count is the highest index in use plus one. With the
        // weight in group 2 and a status in group 4 it is 5, and later groups are left out.
        groups.count = std::max(groups.count, index + 1);
    }
    // A status bit may read a group of any name, including one the loop above skipped, so the bits
    // can raise the count further.
    for (const StatusBit& bit : bits) {
        groups.count = std::max(groups.count, bit.groupIndex + 1);
    }
    return groups;
}

// Each of the three sections may be missing, which leaves its part of the description untouched.
void readTextMeanings(const json& root, FrameDescription& description) {
    if (root.contains("estados")) {
        Fields fields(root.at("estados"), "estados");
        description.stableTexts = fields.byteList("estable");
        description.motionTexts = fields.byteList("movimiento");
        description.overloadTexts = fields.byteList("sobrecarga");
        description.belowZeroTexts = fields.byteList("bajoCero");
        fields.refuseUnknown();
    }
    if (root.contains("modos")) {
        Fields fields(root.at("modos"), "modos");
        description.grossTexts = fields.byteList("bruto");
        description.netTexts = fields.byteList("neto");
        fields.refuseUnknown();
    }
    if (root.contains("unidades")) {
        // The keys here are texts a scale sends, not fixed field names, so Fields and its check
        // for unknown keys do not apply.
        const json& units = root.at("unidades");
        if (!units.is_object()) {
            refuse("unidades", "debe ser un objeto: texto enviado -> unidad");
        }
        for (const auto& [sent, unit] : units.items()) {
            const std::string field = "unidades." + sent;
            if (!unit.is_string()) {
                refuse(field, "debe ser un texto");
            }
            // The unit is checked to be bytes too, so it can go anywhere the
            // frame's own unit text goes.
            toBytes(field, unit.get<std::string>());
            // The key is stored as bytes, the form a frame has, and the unit as the UTF-8 it was
            // written in.
            description.units[toBytes(field, sent)] = unit.get<std::string>();
        }
    }
}

BitMeaning bitMeaning(const std::string& field, const std::string& meaning) {
    static const std::map<std::string, BitMeaning> kMeanings{
        {"movimiento", BitMeaning::Motion}, {"sobrecarga", BitMeaning::Overload},
        {"estable", BitMeaning::Stable},    {"neto", BitMeaning::Net},
        {"negativo", BitMeaning::Negative},
    };
    // The words are not quite those of the text sections: a bit can mean "negativo", but "bruto"
    // and "bajoCero" are not accepted here.
    const auto found = kMeanings.find(meaning);
    if (found == kMeanings.end()) {
        refuse(field,
               "\"" + meaning + "\" no es movimiento, sobrecarga, estable, neto ni negativo");
    }
    return found->second;
}

std::vector<StatusBit> readBits(const json& root, const re2::RE2& pattern) {
    std::vector<StatusBit> bits;
    if (!root.contains("bits")) {
        return bits;
    }
    const json& list = root.at("bits");
    if (!list.is_array()) {
        refuse("bits", "debe ser una lista");
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string path = "bits[" + std::to_string(i) + "]";
        Fields fields(list[i], path);
        StatusBit bit;
        bit.group = fields.requiredText("grupo");
        // Looked up in the compiled pattern, so a misspelt group is refused on reading and does
        // not wait for a frame to show it.
        const auto found = pattern.NamedCapturingGroups().find(bit.group);
        if (found == pattern.NamedCapturingGroups().end()) {
            refuse(fields.name("grupo"), "el patrón no tiene el grupo (?P<" + bit.group + ">...)");
        }
        bit.groupIndex = found->second;
        // Bytes of the group count from 1 and default to the first, while bits count from 0 to 7
        // and have no default. The -1 below lies outside that range, so it can mark a missing
        // "bit".
        bit.byte = static_cast<int>(fields.whole("byte", 1, 64).value_or(1));
        bit.bit = static_cast<int>(fields.whole("bit", 0, 7).value_or(-1));
        if (bit.bit < 0) {
            refuse(fields.name("bit"), "falta");
        }
        bit.meaning = bitMeaning(fields.name("significa"), fields.requiredText("significa"));
        bit.whenSet = fields.flag("activo").value_or(true);
        fields.refuseUnknown();
        bits.push_back(std::move(bit));
    }
    return bits;
}

int checksumPosition(Fields& fields, const std::string& key, int otherwise) {
    const auto at = fields
                        .whole(key, -static_cast<long long>(kMaxBufferBytes),
                               static_cast<long long>(kMaxBufferBytes))
                        .value_or(otherwise);
    // Negative positions count from the end, so the range passed to whole() runs across 0 and this
    // value needs a refusal of its own.
    if (at == 0) {
        refuse(fields.name(key), "0 no es una posición: la primera es 1, la última -1");
    }
    return static_cast<int>(at);
}

std::optional<ChecksumRule> readChecksum(const json& root) {
    if (!root.contains("suma")) {
        return std::nullopt;
    }
    Fields fields(root.at("suma"), "suma");
    ChecksumRule rule;
    const std::string kind = fields.requiredText("tipo");
    if (kind == "xor") {
        rule.kind = ChecksumKind::Xor;
    } else if (kind == "suma") {
        rule.kind = ChecksumKind::Sum;
    } else if (kind == "complemento") {
        rule.kind = ChecksumKind::TwosComplement;
    } else {
        refuse("suma.tipo", "\"" + kind + "\" no es xor, suma ni complemento");
    }
    const std::string form = fields.text("forma").value_or("byte");
    if (form == "byte") {
        rule.form = ChecksumForm::Byte;
    } else if (form == "hex") {
        rule.form = ChecksumForm::Hex;
    } else {
        refuse("suma.forma", "\"" + form + "\" no es byte ni hex");
    }
    // The form must be known by now because the defaults depend on it. They place the checksum at
    // the end of the frame: in a 10-byte frame, a byte checksum is byte 10 and covers 1 to 9,
    // while a hex one starts at byte 9 and covers 1 to 8.
    rule.from = checksumPosition(fields, "desde", 1);
    rule.to = checksumPosition(fields, "hasta", rule.form == ChecksumForm::Hex ? -3 : -2);
    rule.at = checksumPosition(fields, "posicion", rule.form == ChecksumForm::Hex ? -2 : -1);
    rule.mask = static_cast<unsigned>(fields.whole("mascara", 1, 255).value_or(255));
    fields.refuseUnknown();
    return rule;
}

std::optional<PollCommand> readPoll(const json& root) {
    if (!root.contains("sondeo")) {
        return std::nullopt;
    }
    Fields fields(root.at("sondeo"), "sondeo");
    PollCommand poll;
    // A missing command becomes an empty one, so both meet the same refusal.
    poll.command = fields.bytes("comando").value_or("");
    if (poll.command.empty() || poll.command.size() > kMaxFramingStringBytes) {
        refuse("sondeo.comando",
               "debe tener de 1 a " + std::to_string(kMaxFramingStringBytes) + " bytes");
    }
    // In milliseconds, from a tenth of a second to one hour, and 1500 when not given.
    poll.interval =
        std::chrono::milliseconds(fields.whole("intervalo", 100, 3600000).value_or(1500));
    fields.refuseUnknown();
    return poll;
}

std::optional<WeighingMode> sampleMode(Fields& fields) {
    const auto mode = fields.text("modo");
    // No "modo" and "desconocido" are different things: the first expects nothing of the mode, the
    // second expects it to be Unknown. sampleStatus keeps the same distinction.
    if (!mode) {
        return std::nullopt;
    }
    if (*mode == "bruto") {
        return WeighingMode::Gross;
    }
    if (*mode == "neto") {
        return WeighingMode::Net;
    }
    if (*mode == "desconocido") {
        return WeighingMode::Unknown;
    }
    refuse(fields.name("modo"), "\"" + *mode + "\" no es bruto, neto ni desconocido");
}

std::optional<WeighingStatus> sampleStatus(Fields& fields) {
    const auto status = fields.text("estado");
    if (!status) {
        return std::nullopt;
    }
    static const std::map<std::string, WeighingStatus> kStatuses{
        {"estable", WeighingStatus::Stable},      {"movimiento", WeighingStatus::InMotion},
        {"sobrecarga", WeighingStatus::Overload}, {"bajoCero", WeighingStatus::BelowZero},
        {"desconocido", WeighingStatus::Unknown},
    };
    const auto found = kStatuses.find(*status);
    if (found == kStatuses.end()) {
        refuse(
            fields.name("estado"),
            "\"" + *status + "\" no es estable, movimiento, sobrecarga, bajoCero ni desconocido");
    }
    return found->second;
}

std::vector<DescriptionSample> readSamples(const json& root) {
    std::vector<DescriptionSample> samples;
    if (!root.contains("muestras")) {
        return samples;
    }
    const json& list = root.at("muestras");
    if (!list.is_array()) {
        refuse("muestras", "debe ser una lista");
    }
    if (list.size() > kMaxSamples) {
        refuse("muestras", "tiene más de " + std::to_string(kMaxSamples));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        Fields fields(list[i], "muestras[" + std::to_string(i) + "]");
        DescriptionSample sample;
        // A missing frame and an empty one get the same refusal, so a stored sample has at least
        // one byte.
        sample.frame = fields.bytes("trama").value_or("");
        if (sample.frame.empty()) {
            refuse(fields.name("trama"), "falta");
        }
        sample.noReading = fields.flag("sinLectura").value_or(false);
        // These expected values stay as UTF-8 text; the frame alone is turned into bytes.
        sample.peso = fields.text("peso");
        sample.unidad = fields.text("unidad");
        sample.signo = fields.text("signo");
        sample.modo = sampleMode(fields);
        sample.estado = sampleStatus(fields);
        // The value is dropped, but the call is needed: it makes "nota" a known key for
        // refuseUnknown, and it still refuses a note that is not a text.
        fields.text("nota");  // a word on where the frame comes from
        fields.refuseUnknown();
        // A sample has to expect something, either a weight or the lack of a reading.
        if (!sample.noReading && !sample.peso) {
            refuse(fields.name("peso"), "falta (o \"sinLectura\": true)");
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

// Stops at the first sample that disagrees and names it by its index from 0.
void checkSamples(const FrameDescription& description) {
    for (std::size_t i = 0; i < description.samples.size(); ++i) {
        const std::string mismatch = sampleMismatch(description, description.samples[i]);
        if (!mismatch.empty()) {
            refuse("muestras[" + std::to_string(i) + "]", mismatch);
        }
    }
}

json parseJson(std::string_view text) {
    if (text.size() > kMaxDescriptionBytes) {
        throw Error(kFormatErrorType, "la descripción ocupa " + std::to_string(text.size()) +
                                          " bytes, más que el máximo de " +
                                          std::to_string(kMaxDescriptionBytes));
    }
    try {
        // The parser also rejects malformed UTF-8, which toBytes relies on when it looks at lead
        // bytes alone. Its exceptions are turned into Error, so callers see one type for bad JSON
        // and bad fields.
        return json::parse(text);
    } catch (const json::exception& error) {
        throw Error(kFormatErrorType, std::string("no es JSON válido: ") + error.what());
    }
}

}  // namespace

std::shared_ptr<const FrameDescription> readFrameDescription(std::string_view text,
                                                             SampleCheck samples) {
    const json root = parseJson(text);
    Fields fields(root, "");
    // Filled in here and handed out as const once complete. A refusal on the way throws, so no
    // caller gets a half-read description.
    auto description = std::make_shared<FrameDescription>();
    description->name = fields.requiredText("nombre");
    description->source = fields.text("fuente").value_or("");
    description->parity = readParity(fields);
    // Marks the key as known and ignores the answer, because readFraming takes the section from
    // the root itself. The other bare has() calls below do the same for their sections.
    fields.has("trama");
    description->framing = readFraming(root);
    description->pattern = toBytes("patron", fields.requiredText("patron"));
    description->compiled = compilePattern(description->pattern);
    fields.has("estados");
    fields.has("modos");
    fields.has("unidades");
    readTextMeanings(root, *description);
    fields.has("bits");
    description->bits = readBits(root, *description->compiled);
    description->groups = fieldGroups(*description->compiled, description->bits);
    if (const auto unit = fields.text("unidadPorDefecto")) {
        // Called for its check alone: it refuses a unit with a character above U+00FF, and the
        // text is then kept as it was written.
        toBytes("unidadPorDefecto", *unit);
        description->defaultUnit = *unit;
    }
    description->negativeIsBelowZero = fields.flag("bajoCeroSiNegativo").value_or(false);
    fields.has("suma");
    description->checksum = readChecksum(root);
    description->impliedDecimals =
        static_cast<int>(fields.whole("decimales", 0, kMaxImpliedDecimals).value_or(0));
    description->decimalComma = fields.flag("comaDecimal").value_or(false);
    description->digitsOnly = fields.flag("soloCifras").value_or(false);
    fields.has("sondeo");
    description->poll = readPoll(root);
    fields.has("muestras");
    description->samples = readSamples(root);
    fields.refuseUnknown();
    // Without this check the samples must still be well formed, as readSamples has already refused
    // those that are not; they just need not agree with what the decoder gives.
    if (samples == SampleCheck::Check) {
        checkSamples(*description);
    }
    return description;
}

std::shared_ptr<const FrameDescription> loadFrameDescription(const std::string& path,
                                                             SampleCheck samples) {
    const std::string prefix = "Formato Personalizado \"" + path + "\": ";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw Error(kFormatErrorType, prefix + "no se puede leer (" + std::strerror(errno) + ")");
    }
    // One byte past the bound is enough to know it is too long.
    std::string text(kMaxDescriptionBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends with the eof and fail bits set, which is the normal
    // case. The bad bit is the one that tells of a failed read.
    if (file.bad()) {
        throw Error(kFormatErrorType, prefix + "no se puede leer");
    }
    // Cuts the text to the bytes really read, since the rest of the buffer is still zeros and
    // would not parse as JSON.
    text.resize(static_cast<std::size_t>(file.gcount()));
    try {
        return readFrameDescription(text, samples);
    } catch (const Error& error) {
        // Keeps the error's type and adds the path to its message, as the reader knows nothing of
        // files.
        throw Error(error.typeName(), prefix + error.message());
    }
}

std::string customFormatPath(const std::string& installDir, const std::string& setting) {
    if (setting.empty()) {
        throw Error(kFormatErrorType, "Formato Personalizado: no hay ningún archivo elegido");
    }
    if (setting.front() == '/') {
        return setting;
    }
    // A name without a slash stays inside formatos/, except that "." is that folder itself and
    // ".." the one above it, hence the two extra tests.
    if (setting.find('/') != std::string::npos || setting == "." || setting == "..") {
        throw Error(kFormatErrorType, "Formato Personalizado \"" + setting +
                                          "\": un nombre de formatos/ no lleva carpetas; "
                                          "otra ubicación se da con su ruta absoluta");
    }
    // With "/opt/app" as the install directory, "a.json" gives "/opt/app/formatos/a.json". Whether
    // the file exists is not looked at here; loadFrameDescription finds out on opening it.
    return installDir + "/formatos/" + setting;
}

}  // namespace velmora
