/*
 * Reads query parameters into trimming rules and cuts a finished call's values with them. read()
 * takes one parameter at a time, splits its name into key, positions and field, and stores what it
 * accepts as a Converter; the query order matters, since the first parameter of a key creates the
 * converter and later ones change it. conflicting() makes sense only once the whole query has been
 * read, because it compares the stored converters pairwise. apply() then runs them, in the order
 * they were created, over the output parameters and the return value.
 */
#include "service/converters.h"

#include <algorithm>

#include "common/number_text.h"

namespace velmora {

namespace {

constexpr std::string_view kKnownConverters[] = {"ss", "t"};
constexpr std::string_view kFields[] = {"o", "c", "r"};

bool isKnownConverter(std::string_view letters) {
    return std::find(std::begin(kKnownConverters), std::end(kKnownConverters), letters) !=
           std::end(kKnownConverters);
}

bool isField(std::string_view text) {
    return std::find(std::begin(kFields), std::end(kFields), text) != std::end(kFields);
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Checks for digits before parsing, so a sign or a space is turned away here whatever parseWhole
// accepts. The highest position let through is 71, the last bit of the set.
std::optional<std::size_t> readPosition(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto number = parseWhole<std::int64_t>(text);
    if (!number || *number >= static_cast<std::int64_t>(Converter::kPositionCount)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*number);
}

// "1,3-5" -> {1, 3, 4, 5}; nothing for an empty item, a number outside 0 to
// 71, anything but digits, "," and "-", or a range that runs backwards.
std::optional<std::bitset<Converter::kPositionCount>> readPositions(std::string_view text) {
    std::bitset<Converter::kPositionCount> positions;
    while (true) {
        const auto comma = std::min(text.find(','), text.size());
        const std::string_view item = text.substr(0, comma);
        const auto dash = item.find('-');
        // Without a dash the substr takes the whole item, and the item is then a range of one: "4"
        // gives 4 to 4. In "1-2-3" the first dash splits, and "2-3" fails the digits check.
        const auto first = readPosition(item.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : readPosition(item.substr(dash + 1));
        if (!first || !last || *first > *last) {
            return std::nullopt;
        }
        for (std::size_t p = *first; p <= *last; ++p) {
            positions.set(p);
        }
        // No comma was left, so this was the last item. A text ending in a comma, such as "1,",
        // goes round once more with an empty item and is refused there.
        if (comma == text.size()) {
            return positions;
        }
        text.remove_prefix(comma + 1);
    }
}

// Reason phrases go on the status line: a decoded query parameter could hold
// line breaks or bytes that do not belong there, so those become "?".
std::string statusLineSafe(std::string_view text) {
    std::string safe(text);
    std::replace_if(
        safe.begin(), safe.end(),
        [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F;
        },
        '?');
    return safe;
}

// The byte offsets of a UTF-8 text's characters, and its length at the end.
// A byte that continues a sequence belongs to the character before it.
std::vector<std::size_t> characterStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx, hence the mask. A text that opens with one
        // still gets a start at 0, so no byte falls outside the characters. "añb" gives {0, 1, 3,
        // 4}: three characters and the length.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 || starts.empty()) {
            starts.push_back(i);
        }
    }
    starts.push_back(text.size());
    return starts;
}

// [offset, offset + count) within [0, size).
std::pair<std::size_t, std::size_t> keptRange(const Converter& converter, std::size_t size) {
    // Both ends are clamped, so a window past the end is empty, not an error: size 5 with offset 3
    // and count 4 gives [3, 5), with offset 9 it gives [5, 5). Limiting the count to what is
    // available before adding also keeps the sum from overflowing. The casts rely on setField()
    // having refused negative numbers.
    const auto begin = std::min(static_cast<std::size_t>(converter.offset), size);
    const auto available = size - begin;
    const auto count = converter.count
                           ? std::min(static_cast<std::size_t>(*converter.count), available)
                           : available;
    return {begin, begin + count};
}

}  // namespace

ConversionFailure::ConversionFailure(std::size_t position, std::string_view converter)
    : message_("The output parameter (" + std::to_string(position) +
               ") cannot be converted by the selected converter (" + std::string(converter) + ")") {
}

// The pointer goes into converters_, so the next push_back may leave it dangling; use it before
// adding another converter.
Converter* ConverterSet::find(std::string_view key) {
    for (auto& converter : converters_) {
        if (converter.key == key) {
            return &converter;
        }
    }
    return nullptr;
}

// Keeps the reason for refusalReason() and answers Refused, so that a caller can return its result
// directly.
ConverterSet::Reading ConverterSet::refuse(std::string_view name, std::string_view value) {
    refusal_ = "Query parameter " + statusLineSafe(name) + " (" + statusLineSafe(value) +
               ") is not accepted as a valid converter. The converter type might not be "
               "registered yet hence the request is rejected";
    return Reading::Refused;
}

// Changes the converter only when it answers Accepted: all numbers are parsed and checked before
// the first is stored. A text that is no integer is Malformed, while a negative number is Refused.
ConverterSet::Reading ConverterSet::setField(Converter& converter, std::string_view field,
                                             std::string_view name, std::string_view value) {
    if (field == "r") {
        const auto comma = value.find(',');
        // "r" needs something on both sides of the comma: "5", ",5" and "5," are refused before
        // any number is parsed.
        if (comma == std::string_view::npos || comma == 0 || comma + 1 == value.size()) {
            return refuse(name, value);
        }
        const auto offset = parseWhole<std::int64_t>(value.substr(0, comma));
        const auto count = parseWhole<std::int64_t>(value.substr(comma + 1));
        if (!offset || !count) {
            return Reading::Malformed;
        }
        if (*offset < 0 || *count < 0) {
            return refuse(name, value);
        }
        converter.offset = *offset;
        converter.count = *count;
        return Reading::Accepted;
    }
    const auto number = parseWhole<std::int64_t>(value);
    if (!number) {
        return Reading::Malformed;
    }
    if (*number < 0) {
        return refuse(name, value);
    }
    if (field == "o") {
        converter.offset = *number;
    } else {
        converter.count = *number;
    }
    return Reading::Accepted;
}

ConverterSet::Reading ConverterSet::read(std::string_view name, std::string_view value) {
    if (isField(name)) {
        // A field alone reaches every converter that has it, each on the
        // return value.
        for (const auto converterName : kKnownConverters) {
            // The bare letters are the key, so this finds the converter made by "ss.c" but not the
            // one made by "ss0.c".
            Converter* converter = find(converterName);
            if (converter == nullptr) {
                Converter made;
                made.key = converterName;
                made.name = converterName;
                converters_.push_back(std::move(made));
                // Taken after the push_back, which may have moved the elements.
                converter = &converters_.back();
            }
            const Reading reading = setField(*converter, name, name, value);
            if (reading != Reading::Accepted) {
                return reading;
            }
        }
        return Reading::Accepted;
    }
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) {
        return Reading::Ignored;
    }
    const std::string_view key = name.substr(0, dot);
    const std::string_view field = name.substr(dot + 1);
    // The leading letters pick the converter and the rest is the position list: "ss0-1,3" gives
    // "ss" and "0-1,3". The letters must match as a whole, so "sst" is unknown and ignored.
    const auto lettersEnd =
        std::find_if(key.begin(), key.end(), [](char c) { return !isAsciiLetter(c); }) -
        key.begin();
    const std::string_view letters = key.substr(0, lettersEnd);
    if (!isKnownConverter(letters)) {
        return Reading::Ignored;
    }
    std::bitset<Converter::kPositionCount> positions;
    // Positions are judged before the field, so "ss99.x" is Malformed although its field alone
    // would only have been ignored.
    if (static_cast<std::size_t>(lettersEnd) < key.size()) {
        const auto read = readPositions(key.substr(lettersEnd));
        if (!read) {
            return Reading::Malformed;
        }
        positions = *read;
    }
    // Looks up the whole key, as written: "ss1" and "ss01" make two converters for the same
    // position, which conflicting() then reports.
    Converter* converter = find(key);
    if (converter == nullptr) {
        if (!isField(field)) {
            // A first parameter with a field the converter lacks creates nothing.
            return Reading::Ignored;
        }
        Converter made;
        made.key = key;
        made.name = letters;
        made.positions = positions;
        // Filled in as a local first, so a refused or malformed value leaves no half-made
        // converter behind.
        const Reading reading = setField(made, field, name, value);
        if (reading == Reading::Accepted) {
            converters_.push_back(std::move(made));
        }
        return reading;
    }
    // Once the key has a converter, an unknown field is refused instead of ignored: "ss.c=5"
    // followed by "ss.x=1" ends in a refusal, while "ss.x=1" on its own passes unnoticed.
    if (!isField(field)) {
        return refuse(name, value);
    }
    return setField(*converter, field, name, value);
}

bool ConverterSet::conflicting() const {
    for (std::size_t a = 0; a < converters_.size(); ++a) {
        for (std::size_t b = a + 1; b < converters_.size(); ++b) {
            const auto& first = converters_[a].positions;
            const auto& second = converters_[b].positions;
            // Two empty sets share no bit, yet both aim at the return value, so that case needs
            // its own test.
            if ((first & second).any() || (first.none() && second.none())) {
                return true;
            }
        }
    }
    return false;
}

Value convertValue(const Converter& converter, std::size_t position, Value value) {
    const auto type = value.type();
    if (!type) {
        return value;
    }
    if (converter.name == "ss" && *type == ValueType::Text) {
        const std::string& text = value.asText();
        const auto starts = characterStarts(text);
        // The last entry of starts is the text's length, not a character, hence the - 1. For "añb"
        // with offset 1 and count 1 the range is [1, 2), which is bytes 1 to 3: "ñ" whole, never
        // half of it.
        const auto [begin, end] = keptRange(converter, starts.size() - 1);
        return Value::text(text.substr(starts[begin], starts[end] - starts[begin]));
    }
    if (converter.name == "ss" && *type == ValueType::Stream) {
        const std::string& bytes = value.asStream();
        const auto [begin, end] = keptRange(converter, bytes.size());
        return Value::stream(bytes.substr(begin, end - begin));
    }
    if (converter.name == "t" && *type == ValueType::Table) {
        const Table& table = value.asTable();
        const auto [begin, end] = keptRange(converter, table.rows.size());
        // The columns stay even when no row is kept, so the client still sees the table's shape.
        Table kept{table.columns,
                   {table.rows.begin() + static_cast<std::ptrdiff_t>(begin),
                    table.rows.begin() + static_cast<std::ptrdiff_t>(end)}};
        return Value::table(std::move(kept));
    }
    // Reached when the type does not suit the converter, such as "t" on a text or "ss" on a table
    // or an integer.
    throw ConversionFailure(position, converter.name);
}

// Expects a slot in values.parameters for each of the method's parameters. The return value's
// position is the parameter count: with two parameters it is 2. If a converter throws, earlier
// values are already trimmed and the current one has been moved from, so the values should not be
// used after a failure.
void ConverterSet::apply(const MethodDescription& method, CallValues& values) const {
    const std::size_t resultPosition = method.parameters.size();
    for (const auto& converter : converters_) {
        if (converter.positions.none()) {
            if (method.resultType) {
                values.result = convertValue(converter, resultPosition, std::move(values.result));
            }
            continue;
        }
        for (std::size_t p = 0; p < Converter::kPositionCount; ++p) {
            if (!converter.positions.test(p)) {
                continue;
            }
            if (p < resultPosition && method.parameters[p].givesOutput()) {
                values.parameters[p] = convertValue(converter, p, std::move(values.parameters[p]));
            } else if (p == resultPosition && method.resultType) {
                values.result = convertValue(converter, p, std::move(values.result));
            }
        }
    }
}

}  // namespace velmora
