/*
 * Hands complete packets straight to the decoder functions and checks the ScaleReading they
 * return, without a port or a framer. A reading carries the decoded fields together with the
 * changes for the window's labels and panels; storeIn then writes the fields into a WeightReading,
 * which other readers see through its snapshot. The fixed-field decoders need only the packet,
 * while the free-form ones also take the unit held before it. Most checks are tables of packets
 * and expected results, so a new case is usually a new row.
 */
#include "scale/frame_decoders.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/weight_reading.h"
#include "scale/scale_formats.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using test_support::LogCapture;

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kYellow{255, 255, 0};
constexpr Rgb kLime{0, 255, 0};
constexpr Rgb kGreen{139, 196, 152};
// Differs from kGreen only in red, 134 against 139. Colours are compared exactly, so the two
// cannot stand in for each other.
constexpr Rgb kCondecGreen{134, 196, 152};

using Decoder = ScaleReading (*)(std::string_view);
using FreeFormDecoder = ScaleReading (*)(std::string_view, const std::string&);

// A label that takes this caption and this colour.
LabelChange painted(std::string caption, Rgb colour) {
    return {std::move(caption), Paint::Colour, colour};
}
// A label that takes this caption and keeps its colour.
LabelChange captioned(std::string caption) {
    // The colour is left at its default, and the comparisons include it, so a decoder that keeps a
    // label's colour must leave that field at the default too.
    return {std::move(caption), Paint::Keep, {}};
}
// A label that takes the window's colour and an empty caption.
LabelChange cleared() {
    // An empty caption is a change that blanks the label. A missing one, std::nullopt, leaves the
    // text alone.
    return {std::string(), Paint::WindowColour, {}};
}
// A label that takes this colour and keeps its caption.
LabelChange colouredOnly(Rgb colour) {
    return {std::nullopt, Paint::Colour, colour};
}
// A label left as it is.
const LabelChange kUnchanged{};

// A sample frame and all it must produce. The values from peso to signo are checked in a
// WeightReading after storing; the label, panel and memo values are checked in the ScaleReading
// itself.
struct WorkedExample {
    const char* name;
    Decoder decoder;
    std::string_view packet;
    std::string peso, unidades, modo, estado, signo;
    std::string unitLabel;
    LabelChange status, grossNet;
    std::string bytesPanel;
    std::vector<std::string> memo;
};

// GoogleTest finds this overload by the argument's type and prints the name in its messages
// instead of the object's raw bytes.
void PrintTo(const WorkedExample& c, std::ostream* out) {
    *out << c.name;
}

// Weights stay text, with their padding: CONDEC keeps the three leading blanks and AND the leading
// zeros. The byte counts include control characters and the line end; CONDEC's 14 are the start
// byte, 8 for the weight, one each for unit, mode and status, and CR LF. OHAUS words its count
// differently and traces an extra line.
const WorkedExample kWorkedExamples[] = {
    {"CONDEC",
     ComDataCondecPacket,
     kSampleCondec,
     "   10345",
     "K",
     "G",
     " ",
     "",
     "Kg",
     painted("BASCULA ESTABLE", kCondecGreen),
     captioned("BRUTO"),
     "Bytes = 14",
     {std::string(kSampleCondec)}},
    {"AND",
     ComDataANDPacket,
     kSampleAND,
     "0025022",
     "lb",
     "GS",
     "ST",
     "+",
     "lb",
     painted("BASCULA ESTABLE", kGreen),
     kUnchanged,
     "Bytes = 18",
     {std::string(kSampleAND)}},
    {"WEIGH_TRONIX",
     ComDataWTPacket,
     kSampleWeighTronix,
     "045892",
     "lb",
     "G",
     "",
     "+",
     "lb",
     cleared(),
     captioned("Bruto"),
     "Bytes = 14",
     {std::string(kSampleWeighTronix)}},
    {"OHAUS",
     ComDataOhausPacket,
     kSampleOhaus,
     "   10523",
     "lb",
     "G",
     " ",
     "",
     "lb",
     painted("BASCULA ESTABLE", kGreen),
     painted("Bruto", kLime),
     "Bytes = :17",
     {"ComDataOhausPacket", std::string(kSampleOhaus)}},
};

class WorkedExamples : public ::testing::TestWithParam<WorkedExample> {};

TEST_P(WorkedExamples, SampleFrameGivesTheExampleReadingAndDisplay) {
    const WorkedExample& e = GetParam();
    const ScaleReading shown = e.decoder(e.packet);

    // What a fresh window's reading holds after it.
    WeightReading reading;
    shown.storeIn(reading);
    // Here strDatos holds the whole packet, unlike the free-form formats, which put only the
    // number's text there.
    EXPECT_EQ(reading.strDatos, e.packet);
    EXPECT_EQ(reading.peso(), e.peso);
    EXPECT_EQ(reading.unidades(), e.unidades);
    EXPECT_EQ(reading.strModo, e.modo);
    EXPECT_EQ(reading.strEstado, e.estado);
    EXPECT_EQ(reading.strSigno, e.signo);
    EXPECT_EQ(shown.display, e.peso);
    EXPECT_EQ(shown.unitCaption, e.unitLabel);
    EXPECT_EQ(shown.status, e.status);
    EXPECT_EQ(shown.grossNet, e.grossNet);
    EXPECT_EQ(shown.framePanel, e.packet);
    EXPECT_EQ(shown.bytesPanel, e.bytesPanel);
    EXPECT_EQ(shown.traceLines, e.memo);
}

// The row's name becomes part of the test's name, where GoogleTest accepts only letters, digits
// and underscores. Hence WEIGH_TRONIX here, while names used just in messages may have spaces.
INSTANTIATE_TEST_SUITE_P(Decoders, WorkedExamples, ::testing::ValuesIn(kWorkedExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// The labels a field of the frame selects.
enum class Field { Unit, GrossNet, Status };

// What the reading does to the field's label; the unit label's colour never
// changes.
LabelChange onLabel(const ScaleReading& shown, Field field) {
    // The unit has only an optional caption in the reading, so it is wrapped in a LabelChange to
    // be compared like the other two labels.
    switch (field) {
        case Field::Unit:
            return {shown.unitCaption, Paint::Keep, {}};
        case Field::GrossNet:
            return shown.grossNet;
        case Field::Status:
            return shown.status;
    }
    return {};
}

struct FieldCase {
    const char* name;
    Decoder decoder;
    std::string packet;
    Field field;
    LabelChange shown;
};

// The rows vary the bytes that select a label, and the positions must stay put. Counted from 0,
// CONDEC has its unit at 9, mode at 10 and status at 11; OHAUS has its mode at 13 and status at
// 14. In AND the minus sign outranks the status: OL with a negative weight shows below zero, not
// overload.
const FieldCase kFieldCases[] = {
    {"CONDEC unit L", ComDataCondecPacket, "\x02   10345LG \r\n", Field::Unit, captioned("Lb")},
    {"CONDEC unit T", ComDataCondecPacket, "\x02   10345TG \r\n", Field::Unit, captioned("Ton")},
    {"CONDEC unit G", ComDataCondecPacket, "\x02   10345GG \r\n", Field::Unit, captioned("gr")},
    {"CONDEC unit O", ComDataCondecPacket, "\x02   10345OG \r\n", Field::Unit, captioned("oz")},
    {"CONDEC other unit leaves the label", ComDataCondecPacket, "\x02   10345XG \r\n", Field::Unit,
     kUnchanged},
    {"CONDEC net", ComDataCondecPacket, "\x02   10345KN \r\n", Field::GrossNet,
     painted("NETO", kLime)},
    {"CONDEC gross keeps the colour", ComDataCondecPacket, "\x02   10345KG \r\n", Field::GrossNet,
     captioned("BRUTO")},
    {"CONDEC other mode leaves the label", ComDataCondecPacket, "\x02   10345KX \r\n",
     Field::GrossNet, kUnchanged},
    {"CONDEC motion", ComDataCondecPacket, "\x02   10345KGM\r\n", Field::Status,
     painted("BASCULA EN MOVIMIENTO", kYellow)},
    {"CONDEC overload", ComDataCondecPacket, "\x02   10345KGO\r\n", Field::Status,
     painted("BASCULA SOBRECARGADA", kRed)},
    {"CONDEC under zero", ComDataCondecPacket, "\x02   10345KGU\r\n", Field::Status,
     painted("BASCULA BAJO CERO", kRed)},
    {"CONDEC invalid", ComDataCondecPacket, "\x02   10345KGI\r\n", Field::Status,
     painted("PESO NO VALIDO", kRed)},
    {"AND overload", ComDataANDPacket, "OL,GS,+0025022lb\r\n", Field::Status,
     painted("BASCULA EN SOBRECARGA", kRed)},
    {"AND motion", ComDataANDPacket, "US,GS,+0025022lb\r\n", Field::Status,
     painted("BASCULA EN MOVIMIENTO", kYellow)},
    {"AND overload below zero ends below zero", ComDataANDPacket, "OL,GS,-0025022lb\r\n",
     Field::Status, painted("BASCULA BAJO CERO", kRed)},
    {"AND other status leaves the label", ComDataANDPacket, "QT,GS,+0025022lb\r\n", Field::Status,
     kUnchanged},
    {"WEIGH TRONIX net", ComDataWTPacket, " N+045892 lb\r\n", Field::GrossNet,
     painted("Neto", kLime)},
    {"WEIGH TRONIX blank sign clears the status", ComDataWTPacket, " G 045892 lb\r\n",
     Field::Status, cleared()},
    {"WEIGH TRONIX below zero", ComDataWTPacket, " G-045892 lb\r\n", Field::Status,
     painted("BASCULA BAJO CERO", kRed)},
    {"OHAUS net", ComDataOhausPacket, "   10523 lb  N \r\n", Field::GrossNet,
     painted("Neto", kLime)},
    {"OHAUS any mode turns lime", ComDataOhausPacket, "   10523 lb  X \r\n", Field::GrossNet,
     colouredOnly(kLime)},
    {"OHAUS overload", ComDataOhausPacket, "   10523 lb  GO\r\n", Field::Status,
     painted("BASCULA EN SOBRECARGA", kRed)},
    {"OHAUS motion", ComDataOhausPacket, "   10523 lb  GM\r\n", Field::Status,
     painted("BASCULA EN MOVIMIENTO", kYellow)},
    {"OHAUS invalid", ComDataOhausPacket, "   10523 lb  GI\r\n", Field::Status,
     painted("PESO INVALIDO", kRed)},
};

TEST(FixedFieldDecoders, FieldValuesSelectCaptionAndColour) {
    for (const FieldCase& c : kFieldCases) {
        const LabelChange shown = onLabel(c.decoder(c.packet), c.field);
        // Caption, paint and colour are compared one by one, so a failure shows which of them is
        // wrong.
        EXPECT_EQ(shown.caption, c.shown.caption) << c.name;
        EXPECT_EQ(shown.paint, c.shown.paint) << c.name;
        EXPECT_EQ(shown.colour, c.shown.colour) << c.name;
    }
}

TEST(FixedFieldDecoders, CondecKeepsTheUnitLetterWhateverTheLabelShows) {
    const ScaleReading shown = ComDataCondecPacket("\x02   10345XG \r\n");
    // The reading stores the letter as received, while the missing caption leaves the label
    // showing its previous unit.
    EXPECT_EQ(shown.unidades, "X");
    EXPECT_EQ(shown.unitCaption, std::nullopt);
}

TEST(FixedFieldDecoders, GrossAfterNetReadsGrossButStaysLime) {
    for (const auto& [decoder, net, gross, caption] :
         {std::tuple{Decoder{ComDataCondecPacket}, "\x02   10345KN \r\n", "\x02   10345KG \r\n",
                     "BRUTO"},
          std::tuple{Decoder{ComDataWTPacket}, " N+045892 lb\r\n", " G+045892 lb\r\n", "Bruto"}}) {
        // Net paints the label lime; gross changes its caption and leaves
        // the colour net gave it.
        EXPECT_EQ(decoder(net).grossNet.paint, Paint::Colour);
        EXPECT_EQ(decoder(net).grossNet.colour, kLime);
        // The gross reading has Paint::Keep and no colour of its own; the lime remains in the
        // label, not in the reading.
        EXPECT_EQ(decoder(gross).grossNet, captioned(caption));
    }
}

TEST(FixedFieldDecoders, NegativeWeightsKeepTheirSign) {
    // A minus becomes part of peso, but a plus does not: the sample with +0025022 gives 0025022.
    EXPECT_EQ(ComDataANDPacket("OL,GS,-0025022lb\r\n").peso, "-0025022");
    const ScaleReading weighTronix = ComDataWTPacket(" G-045892 lb\r\n");
    EXPECT_EQ(weighTronix.peso, "-045892");
    EXPECT_EQ(weighTronix.display, "-045892");
}

TEST(FixedFieldDecoders, ShortANDPacketGivesPartialFieldsWithoutError) {
    LogCapture log;
    const ScaleReading shown = ComDataANDPacket("ST,GS,+0\r\n");
    // The weight field begins at byte 7 of these 10, so it takes the three bytes left, the line
    // end among them. The unit would begin at byte 14, past the end, and comes out empty; its
    // caption is then an empty text, which blanks the label.
    EXPECT_EQ(shown.peso, "0\r\n");
    EXPECT_EQ(shown.unidades, "");
    EXPECT_EQ(shown.unitCaption, "");
    EXPECT_EQ(shown.bytesPanel, "Bytes = 10");
    EXPECT_TRUE(log.texts().empty());
}

TEST(FixedFieldDecoders, BytesAboveAsciiReachTheWindowAsUtf8) {
    const ScaleReading shown = ComDataCondecPacket("\x02   10345\xb5G \r\n");
    EXPECT_EQ(shown.unidades, "\xc2\xb5");
    EXPECT_EQ(shown.framePanel, "\x02   10345\xc2\xb5G \r\n");
    // The count is of bytes received. B5 becomes the two bytes C2 B5, so the panel text is 15
    // bytes long for a packet of 14.
    EXPECT_EQ(shown.bytesPanel, "Bytes = 14");
}

struct FreeFormCase {
    const char* name;
    std::string packet;
    std::string unitBefore;
    std::string peso, unidades, bytesPanel;
};

// The unit is searched for without regard to case, and the weight is what remains of the digits
// and points. In GROSS 12 KG both KG and the GR of GROSS match, and Gr wins. ID7 W 1.5 joins 7 and
// 1.5 into 71.5. With 23 as the unit held before, 1234 23 loses both occurrences of it and leaves
// 14.
const FreeFormCase kFreeFormCases[] = {
    {"worked example", "\r12.345 kg\r", "", "12.345", "Kg", "Bytes = 11"},
    {"pounds", "\r  7.5 LB\r", "Kg", "7.5", "Lb", "Bytes = 10"},
    {"ounces", "\r3 oz\r", "", "3", "Oz", "Bytes = 6"},
    {"GROSS after KG ends as Gr", "\rGROSS 12 KG\r", "", "12", "Gr", "Bytes = 13"},
    {"no unit keeps the previous one", "\r15.0\r", "K", "15.0", "K", "Bytes = 6"},
    {"minus sign is dropped", "\r-4.20 kg\r", "", "4.20", "Kg", "Bytes = 10"},
    {"all digits of the packet are joined", "\rID7 W 1.5 kg\r", "", "71.5", "Kg", "Bytes = 14"},
    {"several points stay", "\r1.2.3\r", "Kg", "1.2.3", "Kg", "Bytes = 7"},
    {"no digit gives 0.0", "\rERR kg\r", "", "0.0", "Kg", "Bytes = 8"},
    {"a digit at the very end counts", "\r0123456789ABCDEF1", "Kg", "01234567891", "Kg",
     "Bytes = 18"},
    {"a unit made of digits is removed everywhere", "\r1234 23\r", "23", "14", "23", "Bytes = 9"},
};

TEST(FreeFormDecoders, UnitAnywhereWeightFromEveryDigitAndPoint) {
    for (const FreeFormCase& c : kFreeFormCases) {
        for (const FreeFormDecoder decoder : {ComDataToledoPacket, ComDataTorreyPacket}) {
            WeightReading reading;
            reading.setUnidades(c.unitBefore);
            // The unit already stored is passed in because a packet that names none must keep it:
            // K stays K and is not rewritten as Kg.
            const ScaleReading shown = decoder(c.packet, reading.unidades());
            shown.storeIn(reading);
            EXPECT_EQ(reading.peso(), c.peso) << c.name;
            EXPECT_EQ(shown.display, c.peso) << c.name;
            EXPECT_EQ(reading.unidades(), c.unidades) << c.name;
            EXPECT_EQ(shown.unitCaption, c.unidades) << c.name;
            EXPECT_EQ(shown.bytesPanel, c.bytesPanel) << c.name;
            // The 0.0 for a packet without digits is a substitute for the weight only; strDatos
            // shows that no number was found by staying empty.
            EXPECT_EQ(reading.strDatos, c.peso == "0.0" ? "" : c.peso) << c.name;
        }
    }
}

TEST(FreeFormDecoders, ToledoTracesTheUpperCasedPacketTorreyDoesNot) {
    const ScaleReading toledo = ComDataToledoPacket("\r12.345 kg\r", "");
    // The decoder's name and the packet form one trace line with nothing between them, where OHAUS
    // gives two lines. The frame panel gets the upper-cased text as well.
    EXPECT_EQ(toledo.traceLines, (std::vector<std::string>{"ComDataToledoPacket\r12.345 KG\r"}));
    EXPECT_EQ(toledo.framePanel, "\r12.345 KG\r");
    EXPECT_TRUE(ComDataTorreyPacket("\r12.345 kg\r", "").traceLines.empty());
}

TEST(FreeFormDecoders, TouchNothingOfTheStatusFields) {
    for (const FreeFormDecoder decoder : {ComDataToledoPacket, ComDataTorreyPacket}) {
        const ScaleReading shown = decoder("\r2 kg\r", "");
        EXPECT_EQ(shown.estado, std::nullopt);
        // Comparing with kUnchanged also rules out a blanked caption or a reset colour, so the
        // labels keep what an earlier frame gave them.
        EXPECT_EQ(shown.status, kUnchanged);
        EXPECT_EQ(shown.grossNet, kUnchanged);
    }
}

// What the service reports beside the weight: the mode and status the frame
// said, and unknown where the format says nothing, so that a reading is never
// taken for stable on a guess.
TEST(Decoders, ModeAndStatusForReadersOtherThanTheWindow) {
    struct Case {
        const char* name;
        ScaleReading reading;
        WeighingMode mode;
        WeighingStatus status;
    };
    // Mode and status are judged separately: KXM has an unknown mode yet is in motion. A frame
    // marked invalid has its own caption in the window but counts as Unknown here, with its mode
    // still reported.
    const Case cases[] = {
        {"CONDEC invalid", ComDataCondecPacket("\x02   10345KGI\r\n"), WeighingMode::Gross,
         WeighingStatus::Unknown},
        {"CONDEC other mode", ComDataCondecPacket("\x02   10345KXM\r\n"), WeighingMode::Unknown,
         WeighingStatus::InMotion},
        {"AND unknown status", ComDataANDPacket("QT,NT,+0025022lb\r\n"), WeighingMode::Net,
         WeighingStatus::Unknown},
        {"AND overload below zero", ComDataANDPacket("OL,GS,-0025022lb\r\n"), WeighingMode::Gross,
         WeighingStatus::BelowZero},
        {"WEIGH TRONIX blank sign", ComDataWTPacket(" G 045892 lb\r\n"), WeighingMode::Gross,
         WeighingStatus::Unknown},
        {"OHAUS invalid", ComDataOhausPacket("   10523 lb  NI\r\n"), WeighingMode::Net,
         WeighingStatus::Unknown},
        {"TOLEDO", ComDataToledoPacket("\r2 kg\r", ""), WeighingMode::Unknown,
         WeighingStatus::Unknown},
        {"TORREY", ComDataTorreyPacket("\r2 kg\r", ""), WeighingMode::Unknown,
         WeighingStatus::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reading.weighingMode, c.mode) << c.name;
        EXPECT_EQ(c.reading.weighingStatus, c.status) << c.name;
    }
}

TEST(Decoders, AStoredFrameIsCountedWithItsArrivalAndReplacesTheStatus) {
    WeightReading reading;
    // This frame sets gross and stable first, so the checks below can tell whether the second
    // frame, which says nothing of either, replaces them.
    ComDataCondecPacket("\x02   10345KG \r\n").storeIn(reading);
    ComDataToledoPacket("\r7 kg\r", "").storeIn(reading);
    const ReadingSnapshot snapshot = reading.snapshot();
    EXPECT_EQ(snapshot.frames, 2u);
    EXPECT_TRUE(snapshot.arrivedAt);
    EXPECT_EQ(snapshot.peso, "7");
    // A format without a status does not inherit the last one's "stable".
    EXPECT_EQ(snapshot.estado, WeighingStatus::Unknown);
    EXPECT_EQ(snapshot.modo, WeighingMode::Unknown);
    // An empty packet is no reading.
    ComDataToledoPacket("", "").storeIn(reading);
    // The count stays at 2, so a reader can use it to see that a new frame has come.
    EXPECT_EQ(reading.snapshot().frames, 2u);
}

TEST(FreeFormDecoders, EmptyPacketOnlyEmptiesStrDatos) {
    WeightReading reading;
    // Old values are planted to show what an empty packet touches: strDatos is cleared, but the
    // weight 5 remains. A packet that has bytes but no digit is different and gives 0.0.
    reading.strDatos = "old";
    reading.setPeso("5");
    const ScaleReading shown = ComDataToledoPacket("", "");
    shown.storeIn(reading);
    EXPECT_EQ(reading.strDatos, "");
    EXPECT_EQ(reading.peso(), "5");
    EXPECT_TRUE(shown.traceLines.empty());
    EXPECT_EQ(shown.framePanel, std::nullopt);
    EXPECT_EQ(shown.bytesPanel, std::nullopt);
}

TEST(SoloNumeros, KeepsDigitsAndPointsOnly) {
    // SoloNumeros filters characters and does not check that a number results: the comma of
    // 1,234.5 goes, and three points stay three points. The explicit length 4 carries the NUL and
    // the bytes after it into the string; without it the input would end after the 9.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"\r-12.5 KG\r", "12.5"},           {"1,234.5", "1234.5"},
        {"A1B2C3", "123"}, {std::string("9\0\xff.", 4), "9."}, {"...", "..."},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(SoloNumeros(in), out) << in;
    }
}

}  // namespace
}  // namespace velmora
