/*
 * Checks frame descriptions, JSON texts that say how a scale's frames are cut, matched and turned
 * into a weight. One part loads the shipped files, another compares the refusals of bad texts word
 * for word, and a third hands single frames straight to decodeDescribedFrame, with no framing
 * involved. The last part drives PacketFramers with raw bytes and looks at what reaches the frame
 * watcher and the recording window. describe() supplies a small valid description that a case
 * extends or spoils.
 */
#include "scale/frame_description.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "scale/described_decoder.h"
#include "scale/packet_framers.h"
#include "scale/scale_formats.h"
#include "tests/scale/recording_window.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RecordingWindow;

// A description cut by LF around `pattern`, with `extra` fields added.
std::string describe(const std::string& pattern, json extra = json::object()) {
    // These four fields are enough for the reader, so when a case built on them is refused, the
    // cause is what that case changed.
    json description{{"nombre", "prueba"},
                     {"paridad", "ninguna"},
                     {"trama", {{"fin", "\n"}}},
                     {"patron", pattern}};
    // update() merges at the top level: a field in `extra` replaces the whole field of that name.
    // With a "trama" that holds just "inicio", the default "fin" is gone, which is how NoFraming
    // gets a description without an end of frame, and why UnknownNestedField has to repeat "fin".
    description.update(extra);
    return description.dump();
}

// The message a description is refused with; empty when it is taken.
std::string refusal(const std::string& text) {
    try {
        readFrameDescription(text);
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), kFormatErrorType);
        return error.message();
    }
    return {};
}

// --- Every shipped description reads its own samples -----------------------

TEST(ShippedDescriptions, EachPassesItsOwnSamplesAndSaysWhereTheyComeFrom) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(VELMORA_FORMATOS_DIR)) {
        files.push_back(entry.path());
    }
    // Without this, a wrong or empty directory would pass, as the loop below would have nothing to
    // check.
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(file.extension(), ".json");
        std::shared_ptr<const FrameDescription> description;
        try {
            // No sample is decoded again below: reading a description already refuses one whose
            // samples do not decode as stated, as the SampleWithTheWrongWeight row shows.
            description = loadFrameDescription(file.string());
        } catch (const Error& error) {
            ADD_FAILURE() << error.message();
            // After a throw `description` is still null, so the checks below must be skipped.
            // Going on to the next file lets one run report more than one broken description.
            continue;
        }
        EXPECT_FALSE(description->source.empty()) << "no \"fuente\"";
        EXPECT_FALSE(description->samples.empty()) << "no samples";
        // Samples that are all marked noReading would satisfy the loader without showing that the
        // pattern can yield a weight, so at least one has to give a reading.
        const bool anyReading =
            std::any_of(description->samples.begin(), description->samples.end(),
                        [](const DescriptionSample& sample) { return !sample.noReading; });
        EXPECT_TRUE(anyReading) << "no sample gives a reading";
    }
}

// --- Bad descriptions, each refused with the field and the reason ---------

struct BadDescription {
    const char* name;
    std::string text;
    std::string message;
};

// googletest finds PrintTo by argument-dependent lookup and uses it to show the parameter; without
// it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const BadDescription& c, std::ostream* out) {
    *out << c.name;
}

class BadDescriptions : public testing::TestWithParam<BadDescription> {};

TEST_P(BadDescriptions, AreRefusedNamingFieldAndReason) {
    EXPECT_EQ(refusal(GetParam().text), GetParam().message);
}

// Seventeen bytes long and not anchored: it finds a number anywhere in the frame. "12 kg" would
// therefore match, which is why SampleThatGivesNoReading puts \A and \n around it.
const std::string kWeight = "(?P<peso>[0-9.]+)";

// Several figures in the messages follow from the rows. A maximo of 1024 leaves 1023 as the
// longest longitud. PatternTooLong is 17 + 2100 = 2117 bytes, and DescriptionTooLong is 70000
// bytes of x plus 101 of other JSON. PatternTooBigCompiled is short as text but asks for 50 * 50 *
// 50 = 125000 repetitions, so the compile step refuses it and not the length bound.
// SampleNotOneFrame holds two LFs and is cut in two, while a sample must be exactly one frame.
INSTANTIATE_TEST_SUITE_P(
    Table, BadDescriptions,
    testing::Values(
        BadDescription{"NotJson", "{\"nombre\": ",
                       "no es JSON válido: [json.exception.parse_error.101] parse error at line 1, "
                       "column 12: syntax error while parsing value - unexpected end of input; "
                       "expected '[', '{', or a literal"},
        BadDescription{"NotAnObject", "[1]", "campo \"(raíz)\": debe ser un objeto"},
        BadDescription{"UnknownField", describe(kWeight, {{"decimal", 2}}),
                       "campo \"decimal\": campo desconocido"},
        BadDescription{"UnknownNestedField",
                       describe(kWeight, {{"trama", {{"fin", "\n"}, {"final", "\r"}}}}),
                       "campo \"trama.final\": campo desconocido"},
        BadDescription{"NoName", R"({"paridad": "ninguna"})", "campo \"nombre\": falta"},
        BadDescription{"WrongType", describe(kWeight, {{"decimales", "2"}}),
                       "campo \"decimales\": debe ser un número entero"},
        BadDescription{"OddParity", describe(kWeight, {{"paridad", "impar"}}),
                       "campo \"paridad\": \"impar\" no es \"ninguna\" ni \"par\""},
        BadDescription{"PatternDoesNotCompile", describe("(?P<peso>[0-9]+"),
                       "campo \"patron\": no compila: missing ): (?P<peso>[0-9]+"},
        BadDescription{"BackReference", describe("(?P<peso>[0-9])\\1"),
                       "campo \"patron\": no compila: invalid escape sequence: \\1"},
        BadDescription{"NoWeightGroup", describe("(?P<pesos>[0-9]+)"),
                       "campo \"patron\": falta el grupo del peso, (?P<peso>...)"},
        BadDescription{"NoFraming", describe(kWeight, {{"trama", {{"inicio", "\x02"}}}}),
                       "campo \"trama\": no dice dónde acaba una trama: falta \"fin\" o "
                       "\"longitud\""},
        BadDescription{"NoFramingAtAll",
                       R"j({"nombre": "x", "paridad": "ninguna", "patron": "(?P<peso>1)"})j",
                       "campo \"trama\": falta: sin ella no hay cómo cortar las tramas"},
        BadDescription{"LengthBeyondBuffer",
                       describe(kWeight, {{"trama", {{"longitud", 2000}, {"maximo", 1024}}}}),
                       "campo \"trama.longitud\": debe estar entre 1 y 1023"},
        BadDescription{"NotAByte", describe(kWeight, {{"trama", {{"fin", "\u20ac"}}}}),
                       "campo \"trama.fin\": tiene un carácter que no es un byte (por encima de "
                       "U+00FF)"},
        BadDescription{"PatternTooLong", describe(kWeight + std::string(2100, 'a')),
                       "campo \"patron\": ocupa 2117 bytes, más que el máximo de 2048"},
        BadDescription{"PatternTooBigCompiled",
                       describe("(?P<peso>(?:(?:(?:[0-9a-z]{50}){50}){50}))"),
                       "campo \"patron\": no compila: invalid repetition size: {50}"},
        BadDescription{"DescriptionTooLong",
                       describe(kWeight, {{"fuente", std::string(70000, 'x')}}),
                       "la descripción ocupa 70101 bytes, más que el máximo de 65536"},
        BadDescription{
            "BitOfAMissingGroup",
            describe(kWeight,
                     {{"bits", {{{"grupo", "sw"}, {"bit", 3}, {"significa", "movimiento"}}}}}),
            "campo \"bits[0].grupo\": el patrón no tiene el grupo (?P<sw>...)"},
        BadDescription{"UnknownChecksum", describe(kWeight, {{"suma", {{"tipo", "crc"}}}}),
                       "campo \"suma.tipo\": \"crc\" no es xor, suma ni complemento"},
        BadDescription{
            "SampleWithTheWrongWeight",
            describe(kWeight, {{"muestras", {{{"trama", "12.5\n"}, {"peso", "12.50"}}}}}),
            "campo \"muestras[0]\": la trama dio peso \"12.5\", se esperaba \"12.50\""},
        BadDescription{"SampleThatGivesNoReading",
                       describe("\\A" + kWeight + "\\n",
                                {{"muestras", {{{"trama", "12 kg\n"}, {"peso", "12"}}}}}),
                       "campo \"muestras[0]\": la trama \"12 kg<LF>\" no dio lectura: la trama "
                       "no coincide con el patrón"},
        BadDescription{
            "SampleThatMustGiveNone",
            describe(kWeight, {{"muestras", {{{"trama", "7\n"}, {"sinLectura", true}}}}}),
            "campo \"muestras[0]\": la trama \"7<LF>\" dio el peso \"7\" y no debía "
            "dar lectura"},
        BadDescription{"SampleNotOneFrame",
                       describe(kWeight, {{"muestras", {{{"trama", "1\n2\n"}, {"peso", "1"}}}}}),
                       "campo \"muestras[0]\": la trama \"1<LF>2<LF>\" no se corta como una "
                       "trama entera con \"trama\" (dio 2 tramas)"}));

TEST(DescriptionFile, AMissingFileIsNamedWithTheReason) {
    try {
        loadFrameDescription("/nonexistent/velmora/x.json");
        FAIL() << "a missing file was taken";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  "Formato Personalizado \"/nonexistent/velmora/x.json\": no se puede leer (No "
                  "such file or directory)");
    }
}

// A bare file name is placed under formatos in the base directory, while an absolute path is
// returned as it is and ignores the base. Relative names with a separator, the parent directory
// and an empty name make customFormatPath throw instead of returning a path.
TEST(DescriptionFile, ANameIsLookedUpInFormatosAndMayNotClimbOut) {
    EXPECT_EQ(customFormatPath("/opt/vb", "and.json"), "/opt/vb/formatos/and.json");
    EXPECT_EQ(customFormatPath("/opt/vb", "/etc/x.json"), "/etc/x.json");
    for (const char* name : {"../registry.json", "sub/and.json", "..", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(customFormatPath("/opt/vb", name), Error);
    }
}

// --- Decoding by a description -------------------------------------------

struct Decoded {
    const char* name;
    std::string description;
    std::string frame;
    // The weight it gives, or nothing with the reason it gives none.
    std::optional<std::string> peso;
    // Has two meanings, chosen by `peso`: with a weight it is the expected unit, where an empty
    // text stands for no unit; without one it is the expected reason.
    std::string reasonOrUnit;
    // Unknown is what a reading carries when its description says nothing of mode or status, so
    // rows without such fields leave these two out.
    WeighingMode modo = WeighingMode::Unknown;
    WeighingStatus estado = WeighingStatus::Unknown;
};

void PrintTo(const Decoded& c, std::ostream* out) {
    *out << c.name;
}

class Decoding : public testing::TestWithParam<Decoded> {};

TEST_P(Decoding, GivesTheReadingOrTheReason) {
    const Decoded& c = GetParam();
    const auto description = readFrameDescription(c.description);
    // The frame goes in whole, with its end characters, as a framer hands it over; patterns may
    // match those characters and checksum positions count them.
    const FrameOutcome outcome = decodeDescribedFrame(*description, c.frame);
    EXPECT_EQ(outcome.frame, c.frame);
    if (!c.peso) {
        // The text on the right is evaluated when the expectation fails, that is, when there is a
        // reading, so the dereference does not touch an empty optional.
        EXPECT_FALSE(outcome.reading) << outcome.reading->peso.value_or("");
        EXPECT_EQ(outcome.reason, c.reasonOrUnit);
        return;
    }
    ASSERT_TRUE(outcome.reading) << outcome.reason;
    EXPECT_EQ(outcome.reason, "");
    EXPECT_EQ(outcome.reading->peso, c.peso);
    EXPECT_EQ(outcome.reading->unidades.value_or(""), c.reasonOrUnit);
    EXPECT_EQ(outcome.reading->weighingMode, c.modo);
    EXPECT_EQ(outcome.reading->weighingStatus, c.estado);
}

// An industrial indicator's continuous output: STX, three status bytes, six
// digits of weight, six of tare, CR and a checksum that makes the 7-bit sum
// of the whole frame zero.
std::string continuousFrame(char swa, char swb, char swc, const std::string& weight) {
    // Gives 1 + 3 + 6 + 6 + 1 = 17 bytes, provided `weight` has six characters; the checksum makes
    // 18, the fixed length by which kContinuous cuts.
    std::string frame = std::string("\x02") + swa + swb + swc + weight + "000000\r";
    unsigned sum = 0;
    for (const char c : frame) {
        sum += static_cast<unsigned char>(c);
    }
    // With status bytes '"', ' ', ' ' and weight 001234 the sum is 699; its low eight bits are
    // 187, and 256 - 187 = 69 = 0x45 is appended. The total is then 768, a multiple of 128. The
    // mask keeps the byte within seven bits and turns the 256 of a zero sum into 0.
    frame.push_back(static_cast<char>((0x100U - (sum & 0xFFU)) & 0x7FU));
    return frame;
}

// Positions count from 1 at the front and from -1 at the back: desde 1 is the STX, hasta -2 the CR
// and posicion -1 the checksum byte. mascara 127 keeps seven bits, matching continuousFrame().
// Bits count from 0 at the low end. The pattern stops at the CR and leaves the checksum byte to
// "suma".
const std::string kContinuous = describe(
    "\\A\\x02(?P<swa>.)(?P<swb>.)(?P<swc>.)(?P<peso>[0-9 ]{6})[0-9 ]{6}\\r",
    {{"trama", {{"inicio", "\x02"}, {"longitud", 18}}},
     {"suma",
      {{"tipo", "complemento"}, {"desde", 1}, {"hasta", -2}, {"posicion", -1}, {"mascara", 127}}},
     {"bits",
      {{{"grupo", "swb"}, {"bit", 0}, {"significa", "neto"}},
       {{"grupo", "swb"}, {"bit", 1}, {"significa", "negativo"}},
       {{"grupo", "swb"}, {"bit", 2}, {"significa", "sobrecarga"}},
       {{"grupo", "swb"}, {"bit", 3}, {"significa", "movimiento"}}}},
     {"decimales", 2},
     {"unidadPorDefecto", "kg"}});

// Spoils a finished frame through its last byte. `frame` is a copy and must not be empty, since
// back() on an empty string is undefined. With 'x', 0x78, against a computed 0x45, the refusal
// speaks of 78 and 45.
std::string withChecksumByte(std::string frame, char checksum) {
    frame.back() = checksum;
    return frame;
}

// Two groups carry a status, and both are looked up in the same "estados" table; when they
// disagree the graver one wins. O with M gives overload, and a blank, which means stable, with M
// gives in motion. The unit group is three characters wide, so the keys of "unidades" keep their
// trailing blank. Frames end at CR, and the pattern wants the LF at the front.
const std::string kStatusWords = describe(
    "\\A\\n(?P<estado>[ OU])1(?P<modo>[GN])(?P<estado2>[M ]) (?P<peso>.{10})(?P<unidad>...)\\r",
    {{"estados",
      {{"estable", {" "}}, {"movimiento", {"M"}}, {"sobrecarga", {"O"}}, {"bajoCero", {"U"}}}},
     {"modos", {{"bruto", {"G"}}, {"neto", {"N"}}}},
     {"unidades", {{"kg ", "kg"}, {"lb ", "lb"}}},
     {"trama", {{"fin", "\r"}}}});

// In the status bits '+' is 0x2B, bits 0, 1 and 3, hence net, negative and in motion; '$' is 0x24,
// bit 2, hence overload; a blank, 0x20, sets none of the four, which reads as gross and stable. In
// the XOR rows, 1 to -4 covers "1234", whose XOR is 0x04, and -3 is the first of two hex digits.
// In SumModulo256, 57 + 57 = 114 is the letter r. "\x20" stands apart from "12\n" because a hex
// escape would swallow those digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    testing::Values(
        Decoded{"BlanksAndLeadingZerosGo", describe("(?P<peso>[ 0-9.]+) g"), "  0012.50 g\n",
                "12.50", ""},
        Decoded{"ASignInTheWeight", describe("(?P<peso>[ +0-9.-]+) g"), "   -29.186 g\n", "-29.186",
                ""},
        Decoded{"ZeroHasNoMinus", describe("(?P<peso>[ +0-9.-]+) g"), "  -0.000 g\n", "0.000", ""},
        Decoded{"SignGroup", describe("(?P<signo>[-+ ])(?P<peso>[0-9.]+)"), "-12\n", "-12", ""},
        Decoded{"SignGroupThatIsNoSign", describe("(?P<signo>.)(?P<peso>[0-9.]+)"), "x12\n",
                std::nullopt, "el signo \"x\" no es + ni -"},
        Decoded{"ImpliedDecimals", describe("(?P<peso>[0-9]+)", {{"decimales", 2}}), "12345\n",
                "123.45", ""},
        Decoded{"ImpliedDecimalsOnAShortNumber", describe("(?P<peso>[0-9]+)", {{"decimales", 3}}),
                "5\n", "0.005", ""},
        Decoded{"ASentPointWinsOverImpliedDecimals",
                describe("(?P<peso>[0-9.]+)", {{"decimales", 2}}), "1.5\n", "1.5", ""},
        Decoded{"DecimalComma", describe("(?P<peso>[0-9,]+)", {{"comaDecimal", true}}), "12,5\n",
                "12.5", ""},
        Decoded{"CommaWithoutLeave", describe("(?P<peso>[0-9,]+)"), "12,5\n", std::nullopt,
                "el peso \"12,5\" no es un número"},
        Decoded{"TwoPoints", describe("(?P<peso>[0-9.]+)"), "1.2.3\n", std::nullopt,
                "el peso \"1.2.3\" no es un número"},
        Decoded{"DashesForAWeight", describe("(?P<peso>[- ]+)"), " ------\n", std::nullopt,
                "el peso \" ------\" no es un número"},
        Decoded{"NoMatch", describe("\\AST,(?P<peso>[0-9]+)"), "US,12\n", std::nullopt,
                "la trama no coincide con el patrón"},
        Decoded{"StatusAndModeFields", kStatusWords, "\n 1N  -    5.025kg \r", "-5.025", "kg",
                WeighingMode::Net, WeighingStatus::Stable},
        Decoded{"TheGraverOfTwoStatusFields", kStatusWords, "\nO1GM     10.000lb \r", "10.000",
                "lb", WeighingMode::Gross, WeighingStatus::Overload},
        Decoded{"MotionField", kStatusWords, "\n 1GM      7.650kg \r", "7.650", "kg",
                WeighingMode::Gross, WeighingStatus::InMotion},
        Decoded{"StatusBitsStable", kContinuous, continuousFrame('"', ' ', ' ', "001234"), "12.34",
                "kg", WeighingMode::Gross, WeighingStatus::Stable},
        Decoded{"StatusBitsNetNegativeMotion", kContinuous,
                continuousFrame('"', '+', ' ', "001234"), "-12.34", "kg", WeighingMode::Net,
                WeighingStatus::InMotion},
        Decoded{"StatusBitsOverload", kContinuous, continuousFrame('"', '$', ' ', "999999"),
                "9999.99", "kg", WeighingMode::Gross, WeighingStatus::Overload},
        Decoded{"ChecksumThatDoesNotHold", kContinuous,
                withChecksumByte(continuousFrame('"', ' ', ' ', "001234"), 'x'), std::nullopt,
                "la suma de comprobación no cuadra: se calculó 45 y llegó 78"},
        Decoded{"XorOverARange",
                describe("\\A(?P<peso>[0-9]+)..\\n", {{"suma",
                                                       {{"tipo", "xor"},
                                                        {"forma", "hex"},
                                                        {"desde", 1},
                                                        {"hasta", -4},
                                                        {"posicion", -3}}}}),
                "1234"
                "04\n",
                "1234", ""},
        Decoded{"XorHexWrong",
                describe("\\A(?P<peso>[0-9]+)..\\n", {{"suma",
                                                       {{"tipo", "xor"},
                                                        {"forma", "hex"},
                                                        {"desde", 1},
                                                        {"hasta", -4},
                                                        {"posicion", -3}}}}),
                "1234"
                "05\n",
                std::nullopt, "la suma de comprobación no cuadra: se calculó 04 y llegó 05"},
        Decoded{"XorHexNotHex",
                describe("\\A(?P<peso>[0-9]+)..\\n", {{"suma",
                                                       {{"tipo", "xor"},
                                                        {"forma", "hex"},
                                                        {"desde", 1},
                                                        {"hasta", -4},
                                                        {"posicion", -3}}}}),
                "1234"
                "0G\n",
                std::nullopt, "la suma de comprobación \"0G\" no son dos cifras hexadecimales"},
        Decoded{"SumModulo256",
                describe("\\A(?P<peso>[0-9]+).\\n",
                         {{"suma", {{"tipo", "suma"}, {"hasta", -3}, {"posicion", -2}}}}),
                "99"
                "r\n",
                "99", ""},
        Decoded{
            "FrameTooShortForItsChecksum",
            describe("(?P<peso>[0-9]+)",
                     {{"suma", {{"tipo", "suma"}, {"desde", 1}, {"hasta", 8}, {"posicion", 9}}}}),
            "12\n", std::nullopt, "la trama es demasiado corta para su suma de comprobación"},
        Decoded{"BitOfAByteTheGroupDoesNotHave",
                describe("(?P<sw>.?)(?P<peso>[0-9]+)",
                         {{"bits",
                           {{{"grupo", "sw"}, {"byte", 2}, {"bit", 0}, {"significa", "neto"}}}}}),
                "A12\n", std::nullopt, "el grupo sw no tiene el byte 2"},
        Decoded{
            "ClearBitMeansStable",
            describe(
                "(?P<sw>.)(?P<peso>[0-9]+)",
                {{"bits",
                  {{{"grupo", "sw"}, {"bit", 6}, {"significa", "estable"}, {"activo", false}}}}}),
            "\x20"
            "12\n",
            "12", "", WeighingMode::Unknown, WeighingStatus::Stable}));

// --- The described format in the framers and the window ---------------

TEST(DescribedFormat, AFrameThatGivesNoReadingIsCountedAndShownButNeverAsAWeight) {
    RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    // The weight group takes .+? and not just digits, so that 12.x gets past the pattern and is
    // refused as a number, while hola fails the pattern itself. The two refusals thus come from
    // different steps.
    framers.useDescription(readFrameDescription(
        describe("\\A(?P<estado>ST|US),(?P<peso>.+?) (?P<unidad>kg)\\r\\n",
                 {{"estados", {{"estable", {"ST"}}, {"movimiento", {"US"}}}}})));
    std::vector<FrameOutcome> outcomes;
    framers.setFrameWatcher([&](const FrameOutcome& outcome) { outcomes.push_back(outcome); });
    ASSERT_EQ(framers.forFormat(kFormatDescribed), &framers.ComDataPersonalizado);

    framers.ComDataPersonalizado.feed("ST,  12.5 kg\r\nST,12.x kg\r\nhola\n");

    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].gaveReading());
    EXPECT_EQ(outcomes[1].reason, "el peso \"12.x\" no es un número");
    EXPECT_EQ(outcomes[2].frame, "hola\n");
    EXPECT_EQ(outcomes[2].reason, "la trama no coincide con el patrón");
    EXPECT_EQ(framers.framesWithoutReading(), 2u);
    // The reading, and what the window shows of it, are the good frame's.
    EXPECT_EQ(window.reading().peso(), "12.5");
    EXPECT_EQ(window.reading().unidades(), "kg");
    // Counts the frames that gave a reading, so the two refused ones leave it at 1.
    EXPECT_EQ(window.reading().snapshot().frames, 1u);
    EXPECT_EQ(window.caption(LabelId::lblDisplay), "12.5");
    EXPECT_EQ(window.caption(LabelId::Label1), "BASCULA ESTABLE");
    EXPECT_EQ(window.caption(LabelId::Label4), "kg");
    // Unlike the captions, the panels follow the last frame even when it gave no reading: hola and
    // its LF make 5 bytes.
    EXPECT_EQ(window.panels[1], "hola<LF>");
    EXPECT_EQ(window.panels[2], "Bytes = 5");
    // Three frames, three lines; the text of the first is not compared. In the other two the
    // number in brackets is the running count of frames without a reading, and control characters
    // are spelled out by name.
    ASSERT_EQ(window.memo.size(), 3u);
    EXPECT_EQ(window.memo[1],
              "Trama sin lectura (1): ST,12.x kg<CR><LF>: el peso \"12.x\" no es un número");
    EXPECT_EQ(window.memo[2],
              "Trama sin lectura (2): hola<LF>: la trama no coincide con el patrón");
}

TEST(DescribedFormat, WithoutADescriptionNoFramerIsAttachedForIt) {
    RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    // The format has no framer until a description is set, and loses it again when the description
    // is set to null, so a caller of forFormat() must be ready for a null pointer.
    EXPECT_EQ(framers.forFormat(kFormatDescribed), nullptr);
    framers.useDescription(readFrameDescription(describe("(?P<peso>1)")));
    EXPECT_NE(framers.forFormat(kFormatDescribed), nullptr);
    framers.useDescription(nullptr);
    EXPECT_EQ(framers.forFormat(kFormatDescribed), nullptr);
}

TEST(DescribedFormat, CodedFormatsTellTheWatcherToo) {
    RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    std::vector<FrameOutcome> outcomes;
    framers.setFrameWatcher([&](const FrameOutcome& outcome) { outcomes.push_back(outcome); });
    framers.ComDataOhaus.feed(kSampleOhaus);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].frame, kSampleOhaus);
    ASSERT_TRUE(outcomes[0].reading);
    // This decoder keeps the leading blanks of the weight, unlike the described one, which turns "
    // 0012.50" into "12.50".
    EXPECT_EQ(outcomes[0].reading->peso, "   10523");
}

TEST(DescribedFormat, AFixedLengthFrameOutOfStepIsDroppedThroughItsEnd) {
    RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    // A frame is six bytes: four digits, CR and LF. realinear gives the text through which an
    // out-of-step frame is thrown away. Cutting blindly every six bytes would give abcdef, then g,
    // CR, LF, 1, 2, 3, and the framer would stay out of step for good.
    framers.useDescription(readFrameDescription(describe(
        "\\A(?P<peso>[0-9]{4})\\r\\n", {{"trama", {{"longitud", 6}, {"realinear", "\r\n"}}}})));
    std::vector<std::string> frames;
    framers.setFrameWatcher([&](const FrameOutcome& outcome) { frames.push_back(outcome.frame); });
    // Opened mid-frame, and the end of the broken frame arrives split across
    // two chunks: the CR before the break must be kept to be found.
    framers.ComDataPersonalizado.feed("abcdefg\r");
    framers.ComDataPersonalizado.feed("\n1234\r\n5678\r\n");
    EXPECT_EQ(frames, (std::vector<std::string>{"1234\r\n", "5678\r\n"}));
}

}  // namespace
}  // namespace velmora
