#include "scale/frame_decoders.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/generales.h"
#include "scale/packet_framers.h"
#include "scale/scale_formats.h"
#include "tests/scale/log_capture.h"
#include "tests/scale/recording_window.h"

namespace velmora {
namespace {

using test_support::LogCapture;
using test_support::RecordingWindow;

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kYellow{255, 255, 0};
constexpr Rgb kLime{0, 255, 0};
constexpr Rgb kGreen{139, 196, 152};
constexpr Rgb kCondecGreen{134, 196, 152};

using Decoder = void (FrameDecoders::*)(std::string_view);

struct Shown {
    std::string caption;
    std::optional<Rgb> colour;
};

struct WorkedExample {
    const char* name;
    Decoder decoder;
    std::string_view packet;
    std::string peso, unidades, modo, estado, signo;
    std::string unitLabel;
    Shown status, grossNet;
    std::string bytesPanel;
    std::vector<std::string> memo;
};

void PrintTo(const WorkedExample& c, std::ostream* out) {
    *out << c.name;
}

const WorkedExample kWorkedExamples[] = {
    {"CONDEC",
     &FrameDecoders::ComDataCondecPacket,
     kSampleCondec,
     "   10345",
     "K",
     "G",
     " ",
     "",
     "Kg",
     {"BASCULA ESTABLE", kCondecGreen},
     {"BRUTO", std::nullopt},
     "Bytes = 14",
     {std::string(kSampleCondec)}},
    {"AND",
     &FrameDecoders::ComDataANDPacket,
     kSampleAND,
     "0025022",
     "lb",
     "GS",
     "ST",
     "+",
     "lb",
     {"BASCULA ESTABLE", kGreen},
     {"", std::nullopt},
     "Bytes = 18",
     {std::string(kSampleAND)}},
    {"WEIGH_TRONIX",
     &FrameDecoders::ComDataWTPacket,
     kSampleWeighTronix,
     "045892",
     "lb",
     "G",
     "",
     "+",
     "lb",
     {"", Rgb{240, 240, 240}},
     {"Bruto", std::nullopt},
     "Bytes = 14",
     {std::string(kSampleWeighTronix)}},
    {"OHAUS",
     &FrameDecoders::ComDataOhausPacket,
     kSampleOhaus,
     "   10523",
     "lb",
     "G",
     " ",
     "",
     "lb",
     {"BASCULA ESTABLE", kGreen},
     {"Bruto", kLime},
     "Bytes = :17",
     {"ComDataOhausPacket", std::string(kSampleOhaus)}},
};

class WorkedExamples : public ::testing::TestWithParam<WorkedExample> {};

TEST_P(WorkedExamples, SampleFrameGivesTheExampleReadingAndDisplay) {
    const WorkedExample& e = GetParam();
    RecordingWindow window;
    FrameDecoders decoders(window);
    (decoders.*e.decoder)(e.packet);

    WeightReading& reading = window.reading();
    EXPECT_EQ(reading.strDatos, e.packet);
    EXPECT_EQ(reading.peso(), e.peso);
    EXPECT_EQ(reading.unidades(), e.unidades);
    EXPECT_EQ(reading.strModo, e.modo);
    EXPECT_EQ(reading.strEstado, e.estado);
    EXPECT_EQ(reading.strSigno, e.signo);
    EXPECT_EQ(window.caption(LabelId::lblDisplay), e.peso);
    EXPECT_EQ(window.caption(LabelId::Label4), e.unitLabel);
    EXPECT_EQ(window.caption(LabelId::Label1), e.status.caption);
    EXPECT_EQ(window.colour(LabelId::Label1), e.status.colour);
    EXPECT_EQ(window.caption(LabelId::Label3), e.grossNet.caption);
    EXPECT_EQ(window.colour(LabelId::Label3), e.grossNet.colour);
    EXPECT_EQ(window.panels[1], e.packet);
    EXPECT_EQ(window.panels[2], e.bytesPanel);
    EXPECT_EQ(window.memo, e.memo);
}

INSTANTIATE_TEST_SUITE_P(Decoders, WorkedExamples, ::testing::ValuesIn(kWorkedExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// Decodes `packet` into a window whose labels start as "before" in blue.
void decodeOverBlueLabels(RecordingWindow& window, Decoder decoder, std::string_view packet) {
    for (const LabelId label : {LabelId::Label1, LabelId::Label3, LabelId::Label4}) {
        window.captions[label] = "before";
        window.colours[label] = Rgb{0, 0, 255};
    }
    window.reading().setUnidades("before");
    FrameDecoders decoders(window);
    (decoders.*decoder)(packet);
}

struct FieldCase {
    const char* name;
    Decoder decoder;
    std::string packet;
    LabelId label;
    Shown shown;
};

const FieldCase kFieldCases[] = {
    {"CONDEC unit L",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345LG \r\n",
     LabelId::Label4,
     {"Lb", Rgb{0, 0, 255}}},
    {"CONDEC unit T",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345TG \r\n",
     LabelId::Label4,
     {"Ton", Rgb{0, 0, 255}}},
    {"CONDEC unit G",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345GG \r\n",
     LabelId::Label4,
     {"gr", Rgb{0, 0, 255}}},
    {"CONDEC unit O",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345OG \r\n",
     LabelId::Label4,
     {"oz", Rgb{0, 0, 255}}},
    {"CONDEC other unit leaves the label",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345XG \r\n",
     LabelId::Label4,
     {"before", Rgb{0, 0, 255}}},
    {"CONDEC net",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345KN \r\n",
     LabelId::Label3,
     {"NETO", kLime}},
    {"CONDEC gross keeps the colour",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345KG \r\n",
     LabelId::Label3,
     {"BRUTO", Rgb{0, 0, 255}}},
    {"CONDEC other mode leaves the label",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345KX \r\n",
     LabelId::Label3,
     {"before", Rgb{0, 0, 255}}},
    {"CONDEC motion",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345KGM\r\n",
     LabelId::Label1,
     {"BASCULA EN MOVIMIENTO", kYellow}},
    {"CONDEC overload",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345KGO\r\n",
     LabelId::Label1,
     {"BASCULA SOBRECARGADA", kRed}},
    {"CONDEC under zero",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345KGU\r\n",
     LabelId::Label1,
     {"BASCULA BAJO CERO", kRed}},
    {"CONDEC invalid",
     &FrameDecoders::ComDataCondecPacket,
     "\x02   10345KGI\r\n",
     LabelId::Label1,
     {"PESO NO VALIDO", kRed}},
    {"AND overload",
     &FrameDecoders::ComDataANDPacket,
     "OL,GS,+0025022lb\r\n",
     LabelId::Label1,
     {"BASCULA EN SOBRECARGA", kRed}},
    {"AND motion",
     &FrameDecoders::ComDataANDPacket,
     "US,GS,+0025022lb\r\n",
     LabelId::Label1,
     {"BASCULA EN MOVIMIENTO", kYellow}},
    {"AND overload below zero ends below zero",
     &FrameDecoders::ComDataANDPacket,
     "OL,GS,-0025022lb\r\n",
     LabelId::Label1,
     {"BASCULA BAJO CERO", kRed}},
    {"AND other status leaves the label",
     &FrameDecoders::ComDataANDPacket,
     "QT,GS,+0025022lb\r\n",
     LabelId::Label1,
     {"before", Rgb{0, 0, 255}}},
    {"WEIGH TRONIX net",
     &FrameDecoders::ComDataWTPacket,
     " N+045892 lb\r\n",
     LabelId::Label3,
     {"Neto", kLime}},
    {"WEIGH TRONIX blank sign clears the status",
     &FrameDecoders::ComDataWTPacket,
     " G 045892 lb\r\n",
     LabelId::Label1,
     {"", Rgb{240, 240, 240}}},
    {"WEIGH TRONIX below zero",
     &FrameDecoders::ComDataWTPacket,
     " G-045892 lb\r\n",
     LabelId::Label1,
     {"BASCULA BAJO CERO", kRed}},
    {"OHAUS net",
     &FrameDecoders::ComDataOhausPacket,
     "   10523 lb  N \r\n",
     LabelId::Label3,
     {"Neto", kLime}},
    {"OHAUS any mode turns lime",
     &FrameDecoders::ComDataOhausPacket,
     "   10523 lb  X \r\n",
     LabelId::Label3,
     {"before", kLime}},
    {"OHAUS overload",
     &FrameDecoders::ComDataOhausPacket,
     "   10523 lb  GO\r\n",
     LabelId::Label1,
     {"BASCULA EN SOBRECARGA", kRed}},
    {"OHAUS motion",
     &FrameDecoders::ComDataOhausPacket,
     "   10523 lb  GM\r\n",
     LabelId::Label1,
     {"BASCULA EN MOVIMIENTO", kYellow}},
    {"OHAUS invalid",
     &FrameDecoders::ComDataOhausPacket,
     "   10523 lb  GI\r\n",
     LabelId::Label1,
     {"PESO INVALIDO", kRed}},
};

TEST(FixedFieldDecoders, FieldValuesSelectCaptionAndColour) {
    for (const FieldCase& c : kFieldCases) {
        RecordingWindow window;
        decodeOverBlueLabels(window, c.decoder, c.packet);
        EXPECT_EQ(window.caption(c.label), c.shown.caption) << c.name;
        EXPECT_EQ(window.colour(c.label), c.shown.colour) << c.name;
    }
}

TEST(FixedFieldDecoders, CondecKeepsTheUnitLetterWhateverTheLabelShows) {
    RecordingWindow window;
    decodeOverBlueLabels(window, &FrameDecoders::ComDataCondecPacket, "\x02   10345XG \r\n");
    EXPECT_EQ(window.reading().unidades(), "X");
    EXPECT_EQ(window.caption(LabelId::Label4), "before");
}

TEST(FixedFieldDecoders, GrossAfterNetReadsGrossButStaysLime) {
    for (const auto& [decoder, net, gross, caption] :
         {std::tuple{&FrameDecoders::ComDataCondecPacket, "\x02   10345KN \r\n",
                     "\x02   10345KG \r\n", "BRUTO"},
          std::tuple{&FrameDecoders::ComDataWTPacket, " N+045892 lb\r\n", " G+045892 lb\r\n",
                     "Bruto"}}) {
        RecordingWindow window;
        FrameDecoders decoders(window);
        (decoders.*decoder)(net);
        (decoders.*decoder)(gross);
        EXPECT_EQ(window.caption(LabelId::Label3), caption);
        EXPECT_EQ(window.colour(LabelId::Label3), kLime);
    }
}

TEST(FixedFieldDecoders, NegativeWeightsKeepTheirSign) {
    RecordingWindow window;
    FrameDecoders decoders(window);
    decoders.ComDataANDPacket("OL,GS,-0025022lb\r\n");
    EXPECT_EQ(window.reading().peso(), "-0025022");
    decoders.ComDataWTPacket(" G-045892 lb\r\n");
    EXPECT_EQ(window.reading().peso(), "-045892");
    EXPECT_EQ(window.caption(LabelId::lblDisplay), "-045892");
}

TEST(FixedFieldDecoders, ShortANDPacketGivesPartialFieldsWithoutError) {
    LogCapture log;
    RecordingWindow window;
    window.captions[LabelId::Label4] = "Kg";
    FrameDecoders decoders(window);
    decoders.ComDataANDPacket("ST,GS,+0\r\n");
    EXPECT_EQ(window.reading().peso(), "0\r\n");
    EXPECT_EQ(window.reading().unidades(), "");
    EXPECT_EQ(window.caption(LabelId::Label4), "");
    EXPECT_EQ(window.panels[2], "Bytes = 10");
    EXPECT_TRUE(log.texts().empty());
}

TEST(FixedFieldDecoders, BytesAboveAsciiReachTheWindowAsUtf8) {
    RecordingWindow window;
    FrameDecoders decoders(window);
    decoders.ComDataCondecPacket("\x02   10345\xb5G \r\n");
    EXPECT_EQ(window.reading().unidades(), "\xc2\xb5");
    EXPECT_EQ(window.panels[1], "\x02   10345\xc2\xb5G \r\n");
    EXPECT_EQ(window.panels[2], "Bytes = 14");
}

struct FreeFormCase {
    const char* name;
    std::string packet;
    std::string unitBefore;
    std::string peso, unidades, bytesPanel;
};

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
        for (const Decoder decoder :
             {&FrameDecoders::ComDataToledoPacket, &FrameDecoders::ComDataTorreyPacket}) {
            RecordingWindow window;
            window.reading().setUnidades(c.unitBefore);
            FrameDecoders decoders(window);
            (decoders.*decoder)(c.packet);
            EXPECT_EQ(window.reading().peso(), c.peso) << c.name;
            EXPECT_EQ(window.caption(LabelId::lblDisplay), c.peso) << c.name;
            EXPECT_EQ(window.reading().unidades(), c.unidades) << c.name;
            EXPECT_EQ(window.caption(LabelId::Label4), c.unidades) << c.name;
            EXPECT_EQ(window.panels[2], c.bytesPanel) << c.name;
            EXPECT_EQ(window.reading().strDatos, c.peso == "0.0" ? "" : c.peso) << c.name;
        }
    }
}

TEST(FreeFormDecoders, ToledoTracesTheUpperCasedPacketTorreyDoesNot) {
    RecordingWindow window;
    FrameDecoders decoders(window);
    decoders.ComDataToledoPacket("\r12.345 kg\r");
    EXPECT_EQ(window.memo, (std::vector<std::string>{"ComDataToledoPacket\r12.345 KG\r"}));
    EXPECT_EQ(window.panels[1], "\r12.345 KG\r");
    decoders.ComDataTorreyPacket("\r12.345 kg\r");
    EXPECT_EQ(window.memo.size(), 1u);
}

TEST(FreeFormDecoders, TouchNothingOfTheStatusFields) {
    RecordingWindow window;
    decodeOverBlueLabels(window, &FrameDecoders::ComDataTorreyPacket, "\r1 kg\r");
    window.reading().strEstado = "E";
    FrameDecoders(window).ComDataToledoPacket("\r2 kg\r");
    EXPECT_EQ(window.reading().strEstado, "E");
    EXPECT_EQ(window.caption(LabelId::Label1), "before");
    EXPECT_EQ(window.caption(LabelId::Label3), "before");
}

TEST(FreeFormDecoders, EmptyPacketOnlyEmptiesStrDatos) {
    RecordingWindow window;
    window.reading().strDatos = "old";
    window.reading().setPeso("5");
    FrameDecoders(window).ComDataToledoPacket("");
    EXPECT_EQ(window.reading().strDatos, "");
    EXPECT_EQ(window.reading().peso(), "5");
    EXPECT_TRUE(window.memo.empty());
    EXPECT_TRUE(window.panels.empty());
}

TEST(SoloNumeros, KeepsDigitsAndPointsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"\r-12.5 KG\r", "12.5"},           {"1,234.5", "1234.5"},
        {"A1B2C3", "123"}, {std::string("9\0\xff.", 4), "9."}, {"...", "..."},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(FrameDecoders::SoloNumeros(in), out) << in;
    }
}

TEST(DecoderCatchAll, ErrorIsLoggedAndWhatWasSetStays) {
    LogCapture log;
    RecordingWindow window;
    window.failOnCaption.emplace(LabelId::Label4,
                                 Error("EInvalidOperation", "Canvas does not allow drawing"));
    FrameDecoders decoders(window);
    decoders.ComDataANDPacket(kSampleAND);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "Ocurrió un error: Canvas does not allow drawing (EInvalidOperation)"}));
    EXPECT_EQ(window.reading().peso(), "0025022");
    EXPECT_EQ(window.reading().unidades(), "lb");
    EXPECT_EQ(window.caption(LabelId::Label4), "");
}

TEST(DecoderCatchAll, ALogFailureInTheReportGoesToStandardErrorAndFramesKeepFlowing) {
    setProcessPaths({"/nonexistent/velmora-log-folder", "/nonexistent/velmora-log-folder/r.json"});
    RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    window.failOnCaption.emplace(LabelId::lblDisplay,
                                 Error("EOutOfResources", "Out of system resources"));
    ::testing::internal::CaptureStderr();
    framers.ComDataWT.feed(std::string(kSampleWeighTronix) + " G+000123 kg\r\n");
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    setProcessPaths({});
    EXPECT_NE(stderrText.find("Ocurrió un error: I/O error 2 (EInOutError)"), std::string::npos)
        << stderrText;
    EXPECT_EQ(window.reading().peso(), "000123");
    EXPECT_EQ(window.caption(LabelId::lblDisplay), "000123");
}

}  // namespace
}  // namespace velmora
