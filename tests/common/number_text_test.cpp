/*
 * Checks the conversions between text and numbers: reading decimals in extended precision, reading
 * whole numbers, narrowing to double and writing a double with fifteen digits. Most checks are
 * tables of input and exact result, where an empty optional stands for text that must be refused.
 * The decimal separator is an argument of both reading and writing, so only the last test depends
 * on the process locale. It asks for the separator under two locales and hands the answer on.
 */
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "common/error.h"
#include "tests/support/numeric_locale.h"

namespace velmora {
namespace {

struct ParseCase {
    const char* text;
    char separator;
    std::optional<long double> expected;
};

// Serves the failure message only; the comparison itself uses the full value.
std::string describe(const std::optional<long double>& value) {
    return value ? std::to_string(static_cast<double>(*value)) : std::string("not a number");
}

TEST(NumberText, ParseNumberFollowsTheProgramsRule) {
    // Blanks around the number are skipped, but a tab or line feed is refused. An exponent mark
    // without digits counts as exponent 0, so "1E" is 1. The exponent has a limit of its own,
    // whatever the digits are: "1E-4999" is merely too small and gives 0, while "1E-5000" and even
    // "0E5000" are refused. "9E4932" keeps within that limit but exceeds the largest extended
    // value, about 1.19E4932.
    const ParseCase cases[] = {
        // Blanks, sign, digits, separator.
        {"   10345", '.', 10345.0L},
        {"0025022", '.', 25022.0L},
        {"12.345", '.', 12.345L},
        {"0.345", '.', 0.345L},
        {"  12.5  ", '.', 12.5L},
        {"-0001234", '.', -1234.0L},
        {"+5", '.', 5.0L},
        {"0.0", '.', 0.0L},
        {".5", '.', 0.5L},
        {"5.", '.', 5.0L},
        // Extended precision: 0.1 is held closer than a double holds it.
        {"0.1", '.', 0.1L},
        // Exponents, the 500 cut-off and the extended range.
        {"1E3", '.', 1000.0L},
        {"1e3", '.', 1000.0L},
        {"1E+3", '.', 1000.0L},
        {"2.5E-3", '.', 2.5e-3L},
        {"1E400", '.', 1e400L},
        {"1E500", '.', 1e500L},
        {"1E00000000003", '.', 1000.0L},
        {"1E4932", '.', 1e4932L},
        {"1E-4999", '.', 0.0L},
        {"1E", '.', 1.0L},
        {"1E-", '.', 1.0L},
        {"1E5000", '.', std::nullopt},
        {"1E-5000", '.', std::nullopt},
        {"0E5000", '.', std::nullopt},
        {"9E4932", '.', std::nullopt},
        // Anything left over, or no digits at all.
        {"", '.', std::nullopt},
        {"   ", '.', std::nullopt},
        {".", '.', std::nullopt},
        {"-", '.', std::nullopt},
        {"E5", '.', std::nullopt},
        {"12.5 kg", '.', std::nullopt},
        {"12,500.5", '.', std::nullopt},
        {"1 2", '.', std::nullopt},
        {"--5", '.', std::nullopt},
        {"+-5", '.', std::nullopt},
        {"\t5", '.', std::nullopt},
        {"5\n", '.', std::nullopt},
        {"0x10", '.', std::nullopt},
        {"inf", '.', std::nullopt},
        {"nan", '.', std::nullopt},
        {"A", '.', std::nullopt},
        // A "," locale reads its own separator, and "." as scales send it.
        {"12,5", ',', 12.5L},
        {"12.5", ',', 12.5L},
        {"1,5E2", ',', 150.0L},
        {"12,500.5", ',', std::nullopt},
        {"12,5", '.', std::nullopt},
    };
    for (const auto& c : cases) {
        const auto actual = parseNumber(c.text, c.separator);
        // Compared without tolerance, so a value that had passed through a double on its way, such
        // as 0.1, would differ from the expected long double.
        EXPECT_EQ(actual, c.expected)
            << '"' << c.text << "\" with '" << c.separator << "': got " << describe(actual);
    }
}

TEST(NumberText, ParseNumberKeepsTheSignOfZero) {
    const auto value = parseNumber("-0", '.');
    ASSERT_TRUE(value);
    // -0.0 equals 0.0 in a comparison, so only the sign bit can tell them apart.
    EXPECT_TRUE(std::signbit(*value));
}

// The whole text or nothing, in the type's range; a '+' only where asked for.
TEST(NumberText, ParseWholeTakesTheWholeTextInTheTypesRange) {
    // Each row reads one text in three ways. 65536 is the first value past the 16-bit type and
    // 2147483648 the first past the 32-bit one; both are refused there, not wrapped. A leading
    // plus passes only in the second column, and only once, with no other sign after it.
    const struct {
        const char* text;
        std::optional<std::int32_t> whole;
        std::optional<std::int32_t> withPlus;
        std::optional<std::uint16_t> unsignedWhole;
    } cases[] = {
        {"0", 0, 0, 0},
        {"65535", 65535, 65535, 65535},
        {"65536", 65536, 65536, std::nullopt},
        {"-5", -5, -5, std::nullopt},
        {"+5", std::nullopt, 5, std::nullopt},
        {"+-5", std::nullopt, std::nullopt, std::nullopt},
        {"++5", std::nullopt, std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt, std::nullopt},
        {"5x", std::nullopt, std::nullopt, std::nullopt},
        {"2147483647", 2147483647, 2147483647, std::nullopt},
        {"2147483648", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseWhole<std::int32_t>(c.text), c.whole);
        EXPECT_EQ(parseWholeWithPlus<std::int32_t>(c.text), c.withPlus);
        EXPECT_EQ(parseWhole<std::uint16_t>(c.text), c.unsignedWhole);
    }
}

TEST(NumberText, RoundToDoubleRoundsOnceOrOverflows) {
    EXPECT_EQ(roundToDouble(1.5L), 1.5);
    // Subtracting in double would give the neighbour just above 10.2. The extended difference,
    // rounded once at the end, gives 10.2 itself.
    EXPECT_EQ(roundToDouble(10.3L - 0.1L), 10.2);
    EXPECT_EQ(roundToDouble(static_cast<long double>(DBL_MAX)), DBL_MAX);
    // Just below the point where rounding would give infinity.
    const long double halfwayAboveMax = std::ldexp(2.0L - std::ldexp(1.0L, -53), 1023);
    EXPECT_EQ(roundToDouble(std::nextafter(halfwayAboveMax, 0.0L)), DBL_MAX);
    EXPECT_EQ(roundToDouble(-std::nextafter(halfwayAboveMax, 0.0L)), -DBL_MAX);

    // Both signs are tried, and an infinity passed in is reported as overflow too, not handed
    // through.
    const long double overflowing[] = {halfwayAboveMax, -halfwayAboveMax, 1e400L, -1e400L,
                                       std::numeric_limits<long double>::infinity()};
    for (const long double value : overflowing) {
        try {
            roundToDouble(value);
            ADD_FAILURE() << "no overflow for " << static_cast<double>(value);
        } catch (const Error& error) {
            EXPECT_EQ(error.typeName(), "EOverflow");
            EXPECT_EQ(error.message(), "Floating point overflow");
        }
    }
}

struct FormatCase {
    double value;
    char separator;
    const char* expected;
};

TEST(NumberText, FormatGeneralWritesFifteenSignificantDigits) {
    // Rounding to fifteen digits comes before the choice of form: 999999999999999.9 rounds up to
    // 1000000000000000 and is written "1E15", while 999999999999999 stays fixed. It also hides
    // binary noise, so 0.1 + 0.2 gives "0.3". Zeros at the end are dropped, the exponent has
    // neither plus sign nor padding, and negative zero loses the sign that parseNumber keeps.
    const FormatCase cases[] = {
        {0.0, '.', "0"},
        {-0.0, '.', "0"},
        {10345.0, '.', "10345"},
        {25000.0, '.', "25000"},
        {100.0, '.', "100"},
        {12.5, '.', "12.5"},
        {0.5, '.', "0.5"},
        {10.2, '.', "10.2"},
        {0.1 + 0.2, '.', "0.3"},
        {1.0 / 3.0, '.', "0.333333333333333"},
        {2.0 / 3.0, '.', "0.666666666666667"},
        // Fixed from 0.0001 up to below 1E15, exponent outside.
        {0.0001, '.', "0.0001"},
        {0.000123, '.', "0.000123"},
        {0.00005, '.', "5E-5"},
        {0.0000123, '.', "1.23E-5"},
        {999999999999999.0, '.', "999999999999999"},
        {999999999999999.9, '.', "1E15"},
        {1e15, '.', "1E15"},
        {1.5e15, '.', "1.5E15"},
        {123456789012345678.0, '.', "1.23456789012346E17"},
        {1e-300, '.', "1E-300"},
        {DBL_MAX, '.', "1.79769313486232E308"},
        {-12.5, '.', "-12.5"},
        {-0.00005, '.', "-5E-5"},
        {std::nan(""), '.', "NAN"},
        {std::numeric_limits<double>::infinity(), '.', "INF"},
        {-std::numeric_limits<double>::infinity(), '.', "-INF"},
        // The separator is the caller's.
        {12.5, ',', "12,5"},
        {0.5, ',', "0,5"},
        {1.5e15, ',', "1,5E15"},
        {10345.0, ',', "10345"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatGeneral(c.value, c.separator), c.expected)
            << "value " << c.value << " with '" << c.separator << "'";
    }
}

using test_support::NumericLocale;

TEST(NumberText, DecimalSeparatorFollowsTheLocaleNow) {
    {
        NumericLocale spanish("es_ES.UTF-8");
        // A missing locale fails the test here, because every later check in the block rests on
        // the comma.
        ASSERT_TRUE(spanish.applied()) << "es_ES.UTF-8 missing: run scripts/install-deps";
        EXPECT_EQ(decimalSeparator(), ',');
        // Read once and passed on, as a caller would do it. Text with "." is still understood
        // under the comma locale, but writing uses the comma.
        const char separator = decimalSeparator();
        EXPECT_EQ(parseNumber("12,5", separator), 12.5L);
        EXPECT_EQ(parseNumber("12.345", separator), 12.345L);
        EXPECT_EQ(formatGeneral(12.5, separator), "12,5");
        // Our own conversions ignore the locale where the format is fixed.
        EXPECT_EQ(formatGeneral(12.5, '.'), "12.5");
        EXPECT_EQ(parseNumber("1E3", '.'), 1000.0L);
    }
    // The separator is asked for a second time under another locale; an answer remembered from the
    // block above would still be a comma.
    NumericLocale c("C");
    ASSERT_TRUE(c.applied());
    EXPECT_EQ(decimalSeparator(), '.');
}

}  // namespace
}  // namespace velmora
