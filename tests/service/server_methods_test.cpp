/*
 * Checks how a weight and a tare, held as text in a shared reading, become a net weight given both
 * as a number and as text. The methods object is built on a WeightReading and looks at it again on
 * each call, so a test may change the reading afterwards and expect new answers. The cases cover
 * number formats under two locales, overflow, a second thread writing during the calls, and the
 * same methods reached through their class description.
 */
#include "service/ServerMethodsUnit1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <string>
#include <thread>

#include "common/error.h"
#include "tests/support/numeric_locale.h"

namespace velmora {
namespace {

using test_support::NumericLocale;

constexpr const char* kPoint = "C";
// This locale has "," as its decimal separator and must be installed on the machine that runs the
// tests.
constexpr const char* kComma = "es_ES.UTF-8";

struct NetWeightCase {
    const char* peso;
    const char* tara;
    const char* locale;
    double damePeso;
    const char* damePesoS;
};

// Text that is not a number counts as zero: "25" less "A" is 25, and "12.5 K" gives 0. A negative
// weight with no tare also gives 0, while a negative tare is still subtracted, so 0 less -12.5 is
// 12.5. Zero is written "0.00" under both locales, unlike other whole results such as "25".
TEST(TServerMethods1, NetWeightAsNumberAndText) {
    const NetWeightCase cases[] = {
        {"   10345", "0.00", kPoint, 10345.0, "10345"},
        {"0025022", "22", kPoint, 25000.0, "25000"},
        {"12.345", "0.345", kPoint, 12.0, "12"},
        {"12,5", "0", kComma, 12.5, "12,5"},
        // Scales send ".", so their weights read under a "," locale too; the
        // answer still uses the locale's separator.
        {"12.5", "0.00", kComma, 12.5, "12,5"},
        {"10.3", "0,1", kComma, 10.2, "10,2"},
        {"12.5", "12.5", kPoint, 0.0, "0.00"},
        {"-0001234", "0.00", kPoint, 0.0, "0.00"},
        {"0.0", "0.00", kPoint, 0.0, "0.00"},
        {"-0", "0", kComma, 0.0, "0.00"},
        {"25", "A", kPoint, 25.0, "25"},
        {"0", "-12.5", kPoint, 12.5, "12.5"},
        {"12.5 K", "0", kPoint, 0.0, "0.00"},
        {"12,500.5", "0", kPoint, 0.0, "0.00"},
        {"12,500.5", "0", kComma, 0.0, "0.00"},
        {"", "", kPoint, 0.0, "0.00"},
        {"  12.5  ", "0", kPoint, 12.5, "12.5"},
        {"1E3", "0", kPoint, 1000.0, "1000"},
        {"0.00005", "0", kPoint, 0.00005, "5E-5"},
        {"0,00005", "0", kComma, 0.00005, "5E-5"},
        {"1.5E15", "0", kPoint, 1.5e15, "1.5E15"},
        {"1,5E15", "0", kComma, 1.5e15, "1,5E15"},
        {"10.3", "0.1", kPoint, 10.2, "10.2"},
        {"1E400", "1E400", kPoint, 0.0, "0.00"},
    };
    for (const auto& c : cases) {
        NumericLocale locale(c.locale);
        // Without this stop, the comma rows would run under another locale and fail for a
        // misleading reason.
        ASSERT_TRUE(locale.applied()) << c.locale << " missing: run scripts/install-deps";
        WeightReading reading;
        reading.setPeso(c.peso);
        reading.setTara(c.tara);
        const TServerMethods1 methods(reading);
        // The comparison is exact on purpose. For 10.3 less 0.1, subtracting two doubles gives
        // 10.200000000000001, not the double nearest 10.2, so the difference has to be formed with
        // more precision and rounded afterwards. The "1E400" less "1E400" row likewise needs
        // operands beyond the range of double.
        EXPECT_EQ(methods.DamePeso(), c.damePeso)
            << '"' << c.peso << "\" - \"" << c.tara << "\" under " << c.locale;
        EXPECT_EQ(methods.DamePesoS(), c.damePesoS)
            << '"' << c.peso << "\" - \"" << c.tara << "\" under " << c.locale;
    }
}

TEST(TServerMethods1, DifferenceBeyondDoubleFailsWithOverflow) {
    // The limit applies to the difference: 1E308 less -1E308 is 2E308, above the largest double of
    // about 1.8E308, though both operands fit. In the last row the difference is negative, and it
    // must still overflow rather than turn into 0.
    const std::pair<const char*, const char*> cases[] = {
        {"1E400", "0"}, {"1E308", "-1E308"}, {"0", "1E400"}};
    for (const auto& [peso, tara] : cases) {
        WeightReading reading;
        reading.setPeso(peso);
        reading.setTara(tara);
        const TServerMethods1 methods(reading);
        // The unary plus turns each lambda into a plain function pointer. Without it the two would
        // have different types and could not share one braced list.
        for (const auto& call : {+[](const TServerMethods1& m) { m.DamePeso(); },
                                 +[](const TServerMethods1& m) { m.DamePesoS(); }}) {
            try {
                call(methods);
                ADD_FAILURE() << "no overflow for " << peso << " - " << tara;
            } catch (const Error& error) {
                EXPECT_EQ(error.typeName(), "EOverflow");
                EXPECT_EQ(error.message(), "Floating point overflow");
            }
        }
    }
}

// Blanks, an empty unit and non-ASCII bytes must all come back as they were set, with no trimming.
TEST(TServerMethods1, DameUnidadReturnsTheUnitTextUnchanged) {
    for (const char* unit : {"", "lb", "K", " kg ", "kg/m", "\xC3\xB1"}) {
        WeightReading reading;
        reading.setUnidades(unit);
        EXPECT_EQ(TServerMethods1(reading).DameUnidad(), unit);
    }
}

// The window sets the weight, then the tare, always 1000 apart. One snapshot
// sees the pair of one moment (net 1000) or the new weight with the tare
// still one step behind (net 1001); reading the two texts at different
// moments would give other values.
TEST(TServerMethods1, NetWeightNeverMixesTwoMoments) {
    WeightReading reading;
    // The starting pair already nets 1000, so a call made before the thread's first write passes
    // too. With i = 1 the weight becomes 1001 against tare 0, net 1001, and then tare 1 brings it
    // back to 1000.
    reading.setPeso("1000");
    reading.setTara("0");
    // Atomic because one thread writes it while the other polls it; a plain bool would be a data
    // race.
    std::atomic<bool> done{false};
    std::thread window([&] {
        for (int i = 1; i < 1000000; ++i) {
            reading.setPeso(std::to_string(1000 + i));
            reading.setTara(std::to_string(i));
        }
        done = true;
    });
    const TServerMethods1 methods(reading);
    long calls = 0;
    while (!done) {
        const double net = methods.DamePeso();
        ASSERT_TRUE(net == 1000.0 || net == 1001.0) << net;
        const std::string text = methods.DamePesoS();
        ASSERT_TRUE(text == "1000" || text == "1001") << text;
        ++calls;
    }
    window.join();
    // If the writer had finished before the first pass, the loop would have checked nothing.
    EXPECT_GT(calls, 0);
}

TEST(TServerMethods1, DescriptionRunsEachMethodOnTheReading) {
    WeightReading reading;
    reading.setPeso("   10345");
    reading.setTara("0.00");
    reading.setUnidades("K");
    const ClassDescription description = describeTServerMethods1(reading);
    ASSERT_EQ(description.name, "TServerMethods1");
    // Must stop here on a wrong count, because the loop below indexes three methods. Their order
    // is part of the check, as expectations are matched by position.
    ASSERT_EQ(description.methods.size(), 3u);

    const struct {
        const char* name;
        ValueType type;
        Value expected;
    } expectations[] = {
        {"DamePeso", ValueType::Double, Value::number(10345.0)},
        {"DamePesoS", ValueType::Text, Value::text("10345")},
        {"DameUnidad", ValueType::Text, Value::text("K")},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& method = description.methods[i];
        EXPECT_EQ(method.name, expectations[i].name);
        EXPECT_TRUE(method.parameters.empty());
        EXPECT_EQ(method.resultType, expectations[i].type);
        EXPECT_EQ(callMethod(method, {}).result, expectations[i].expected) << method.name;
    }
    // Each call reads the reading as it is now.
    reading.setPeso("20");
    // The tare is still "0.00", so the same description, not rebuilt, now gives 20.
    EXPECT_EQ(callMethod(description.methods[0], {}).result, Value::number(20.0));
}

}  // namespace
}  // namespace velmora
