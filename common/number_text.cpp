/*
 * Turns number texts into floating-point values and back, with the decimal separator passed in by
 * the caller. Reading goes in two stages: a cursor cuts the text into sign, digits and exponent,
 * and these pieces are rebuilt in one fixed syntax for the library conversion. Writing rounds to a
 * digit string and a power of ten first, and only then picks fixed or exponent notation. Apart
 * from the separator query, nothing here depends on the locale.
 */
#include "common/number_text.h"

#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "common/error.h"

namespace velmora {

namespace {

// This limits when another digit is taken, not the exponent itself: 499 is still below it, so
// "4999" is taken whole, while "5000" stops at 500 and leaves a "0" behind.
constexpr int kExponentCutOff = 500;
constexpr int kSignificantDigits = 15;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Walks a text left to right; every step either takes something or leaves the
// position where it was.
class TextCursor {
  public:
    explicit TextCursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }

    bool takeIf(char wanted) {
        if (atEnd() || text_[pos_] != wanted) {
            return false;
        }
        ++pos_;
        return true;
    }

    void skipBlanks() {
        while (takeIf(' ')) {
        }
    }

    std::string_view takeDigits() {
        const std::size_t start = pos_;
        while (!atEnd() && isDigit(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // The exponent's digits are taken only while the value so far is below
    // the cut-off, so an over-long exponent leaves digits behind.
    int takeExponentDigits() {
        // With no digits at all the result is 0, so parseNumber reads "5E" and "5E-" as 5.
        int exponent = 0;
        while (!atEnd() && isDigit(text_[pos_]) && exponent < kExponentCutOff) {
            exponent = exponent * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        return exponent;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The digit views point into the text given to parseNumber, so they are valid only while that text
// lives. The separator is not kept, and the exponent already carries its sign.
struct DecimalParts {
    bool negative = false;
    std::string_view integerDigits;
    std::string_view fractionDigits;
    int exponent = 0;
};

void appendInt(std::string& out, int value) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Power of ten of the first significant digit, or nullopt when all digits are 0.
std::optional<long> leadingMagnitude(const DecimalParts& parts) {
    // Leading zeros do not count. "0012.5" has its first significant digit at index 2 of 4, which
    // gives 4 - 2 - 1 = 1; "0.05" finds it at index 1 of the fraction, which gives -2. The written
    // exponent is added to either.
    const auto firstInInteger = parts.integerDigits.find_first_not_of('0');
    if (firstInInteger != std::string_view::npos) {
        return static_cast<long>(parts.integerDigits.size() - firstInInteger - 1) + parts.exponent;
    }
    const auto firstInFraction = parts.fractionDigits.find_first_not_of('0');
    if (firstInFraction != std::string_view::npos) {
        return -static_cast<long>(firstInFraction + 1) + parts.exponent;
    }
    return std::nullopt;
}

// Converts the pieces that the scan took, rebuilt in the C syntax that
// from_chars reads whatever the locale.
std::optional<long double> toLongDouble(const DecimalParts& parts) {
    std::string canonical;
    canonical.reserve(parts.integerDigits.size() + parts.fractionDigits.size() + 10);
    if (parts.negative) {
        canonical += '-';
    }
    // A text such as ".5" has no integer digits, so a "0" stands in for them: ".5" becomes
    // "0.5e0".
    canonical += parts.integerDigits.empty() ? std::string_view("0") : parts.integerDigits;
    canonical += '.';
    canonical += parts.fractionDigits;
    canonical += 'e';
    appendInt(canonical, parts.exponent);

    long double value = 0;
    const auto result = std::from_chars(canonical.data(), canonical.data() + canonical.size(),
                                        value, std::chars_format::general);
    // On this error from_chars leaves value untouched, so the size has to be worked out from the
    // digits. "1E4999" has magnitude 4999 and is refused; "1E-4999" has -4999 and becomes zero
    // with its sign kept.
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars reports underflow the same way; a value too small to hold
        // is simply zero, only one too large is not a number.
        const auto magnitude = leadingMagnitude(parts);
        if (magnitude && *magnitude > 0) {
            return std::nullopt;
        }
        return parts.negative ? -0.0L : 0.0L;
    }
    if (result.ec != std::errc() || result.ptr != canonical.data() + canonical.size()) {
        return std::nullopt;
    }
    return value;
}

struct RoundedDecimal {
    std::string digits;  // significant digits, no trailing zeros, at least one
    int exponent = 0;    // value = d.ddd x 10^exponent
};

// Expects a finite magnitude without sign. 1234.5 is printed as "1.23450000000000e+03", which
// gives digits "12345" and exponent 3. Rounding happens here once, so a carry such as 9.99... to
// 10 is already in the exponent.
RoundedDecimal roundToSignificantDigits(double magnitude) {
    char buffer[64];
    // The precision counts the digits after the point, hence one less than the significant digits.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                      std::chars_format::scientific, kSignificantDigits - 1);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // "d.dddddddddddddde+XX"
    const auto ePos = text.find('e');
    RoundedDecimal rounded;
    rounded.digits += text[0];
    if (ePos > 2) {
        rounded.digits += text.substr(2, ePos - 2);
    }
    const auto lastSignificant = rounded.digits.find_last_not_of('0');
    rounded.digits.resize(lastSignificant == std::string::npos ? 1 : lastSignificant + 1);

    std::string_view exponentText = text.substr(ePos + 1);
    // from_chars accepts a '-' but not a '+', so the plus sign has to go first.
    if (!exponentText.empty() && exponentText.front() == '+') {
        exponentText.remove_prefix(1);
    }
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(),
                    rounded.exponent);
    return rounded;
}

std::string fixedNotation(const RoundedDecimal& rounded, char separator) {
    const auto& digits = rounded.digits;
    // Below 1 the digits follow "0", the separator and the missing zeros: digits "5" with exponent
    // -4 need 4 - 1 = 3 zeros, giving "0.0005".
    if (rounded.exponent < 0) {
        return "0" + std::string(1, separator) +
               std::string(static_cast<std::size_t>(-rounded.exponent - 1), '0') + digits;
    }
    const auto integerLength = static_cast<std::size_t>(rounded.exponent) + 1;
    // With too few digits to reach the units, zeros fill up: "12" with exponent 3 needs 4 integer
    // digits and becomes "1200". With more digits the separator goes after the integer part:
    // "12345" becomes "1234", separator, "5".
    if (digits.size() <= integerLength) {
        return digits + std::string(integerLength - digits.size(), '0');
    }
    return digits.substr(0, integerLength) + separator + digits.substr(integerLength);
}

std::string exponentNotation(const RoundedDecimal& rounded, char separator) {
    std::string out(1, rounded.digits[0]);
    if (rounded.digits.size() > 1) {
        out += separator;
        out.append(rounded.digits, 1);
    }
    out += 'E';
    // A negative exponent brings its own '-', and a positive one gets no '+', as in "1.5E15".
    appendInt(out, rounded.exponent);
    return out;
}

}  // namespace

char decimalSeparator() {
    const char* radix = nl_langinfo(RADIXCHAR);
    if (radix == nullptr || std::strlen(radix) != 1) {
        return '.';
    }
    return radix[0];
}

std::optional<long double> parseNumber(std::string_view text, char separator) {
    TextCursor cursor(text);
    DecimalParts parts;
    cursor.skipBlanks();
    // Only one sign is taken. After a '+' a '-' stays in the text, so "+-5" finds no digits and is
    // refused.
    if (!cursor.takeIf('+')) {
        parts.negative = cursor.takeIf('-');
    }
    parts.integerDigits = cursor.takeDigits();
    // At most one of the two is taken, and there are no thousands separators: with ',' as
    // separator "1.234,5" reads 1.234, and the ",5" left over makes the whole text invalid.
    if (cursor.takeIf(separator) || cursor.takeIf('.')) {
        parts.fractionDigits = cursor.takeDigits();
    }
    // Digits on one side are enough, so "5." and ".5" pass, while "." or a sign alone does not.
    if (parts.integerDigits.empty() && parts.fractionDigits.empty()) {
        return std::nullopt;
    }
    if (cursor.takeIf('E') || cursor.takeIf('e')) {
        bool negativeExponent = false;
        if (!cursor.takeIf('+')) {
            negativeExponent = cursor.takeIf('-');
        }
        const int exponent = cursor.takeExponentDigits();
        parts.exponent = negativeExponent ? -exponent : exponent;
    }
    cursor.skipBlanks();
    // Whatever the steps above left behind, such as a unit, a second separator or surplus exponent
    // digits, refuses the whole text instead of giving a partial value.
    if (!cursor.atEnd()) {
        return std::nullopt;
    }
    return toLongDouble(parts);
}

double roundToDouble(long double value) {
    // Halfway between the largest double and the next power of two: from here
    // on, rounding to nearest would give infinity.
    static const long double kFirstOverflowing = std::ldexp(2.0L - std::ldexp(1.0L, -53), 1023);
    // The halfway value itself must throw too, because a tie rounds to the even neighbour, which
    // is the power of two out of range. Infinity also throws; NaN compares false and passes
    // through.
    if (std::fabs(value) >= kFirstOverflowing) {
        throw Error("EOverflow", "Floating point overflow");
    }
    return static_cast<double>(value);
}

std::string formatGeneral(double value, char separator) {
    if (std::isnan(value)) {
        return "NAN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-INF" : "INF";
    }
    // Negative zero compares equal to zero, so it prints without a sign.
    if (value == 0) {
        return "0";
    }
    // The sign is taken off here and put back in front, so the digit helpers deal with positive
    // values only.
    const RoundedDecimal rounded = roundToSignificantDigits(std::fabs(value));
    std::string out = value < 0 ? "-" : "";
    // The choice follows the rounded value: 999999999999999.9 rounds to 1E15.
    const bool fixed = rounded.exponent >= -4 && rounded.exponent < kSignificantDigits;
    out += fixed ? fixedNotation(rounded, separator) : exponentNotation(rounded, separator);
    return out;
}

}  // namespace velmora
