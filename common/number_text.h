#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The decimal separator of the process's LC_NUMERIC locale at this moment.
// Operators change their regional settings without restarting us, so it is
// read anew on every call. A separator longer than one byte is not one we can
// write in place of a character; "." is used then.
char decimalSeparator();

// Reads a weight or tare text as a number, the way the program always has:
// leading blanks, an optional sign, integer digits, the decimal separator and
// fraction digits, an optional exponent ("E" or "e", optional sign, digits
// taken only while the exponent is below 500), trailing blanks, nothing else.
// Only the space counts as a blank. At least one digit is needed before the
// exponent. The value is held as an 80-bit long double; a value beyond its
// range is not a number.
//
// Scales always send "." as the decimal point, so "." is accepted as well as
// `separator`: without that, under a "," locale every weight read as 0 and a
// loaded scale was served as empty.
std::optional<long double> parseNumber(std::string_view text, char separator);

// The whole text as a decimal whole number that fits `Integer`: digits, with
// a '-' before them for a signed type, and nothing else before or after.
template <class Integer>
std::optional<Integer> parseWhole(std::string_view text) {
    Integer value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// As parseWhole, and also with one '+' before the digits, as a number typed
// into a setting or a field may have; "+-5" is no number.
template <class Integer>
std::optional<Integer> parseWholeWithPlus(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    return parseWhole<Integer>(text);
}

// Rounds once to the nearest double. A value beyond the double range throws
// Error("EOverflow", "Floating point overflow").
double roundToDouble(long double value);

// The general number format: rounded to 15 significant digits, trailing
// fraction zeros dropped, "0" before the separator below 1, no thousands
// separators. Fixed notation when the rounded magnitude is in [0.0001, 1e15),
// exponent notation otherwise ("5E-5", "1.5E15"). Negative values get "-";
// zero of either sign is "0"; non-finite values are "NAN", "INF", "-INF".
std::string formatGeneral(double value, char separator);

}  // namespace velmora
