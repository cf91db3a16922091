/*
 * Runs the format tool's commands inside the test process and compares the status and both
 * outputs. The helper hands the command two string streams, so no child process is needed and the
 * texts can be compared whole. Descriptions and captures are either shipped ones or written to a
 * temporary folder. Status 1 stands for a description, sample or capture that fails, and 2 for
 * wrong arguments.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/formato_commands.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using test_support::TempDir;
using test_support::writeFile;

// What one command left behind: its status, and its two outputs kept apart so a test can tell
// which one a message went to.
struct ToolRun {
    int status;
    std::string out, err;
};

ToolRun run(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    const int status = runFormatoCommand(arguments, out, err);
    return {status, out.str(), err.str()};
}

TEST(FormatoProbar, AShippedDescriptionPrintsEveryFrameWithWhatItGave) {
    // The samples inside sma.json are the test data, so a change to the shipped file can fail this
    // test.
    const ToolRun result = run({"probar", std::string(VELMORA_FORMATOS_DIR) + "/sma.json"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("muestra 1: <LF> 1G       5.025lb <CR>\n"
                              "    peso 5.025, unidad lb, modo bruto, estado estable\n"),
              std::string::npos)
        << result.out;
    // This sample is meant to give no reading: it prints "sin lectura" and still counts among the
    // 5 of 5 that are right.
    EXPECT_NE(result.out.find("muestra 5: <LF>E1G  ----------   <CR>\n"
                              "    sin lectura: la trama no coincide con el patrón\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("5 de 5 muestras dan lo que deben\n"), std::string::npos);
}

TEST(FormatoProbar, AFailingSampleIsMarkedAndTheStatusIsOne) {
    TempDir dir;
    // The second sample claims a weight of 7, but its unit is lb and the pattern takes only kg, so
    // it gives no reading.
    writeFile(dir / "d.json", R"j({"nombre": "d", "paridad": "ninguna", "trama": {"fin": "\n"},
        "patron": "(?P<peso>[0-9.]+) (?P<unidad>kg)",
        "muestras": [{"trama": "12.5 kg\n", "peso": "12.5"},
                     {"trama": "7 lb\n", "peso": "7"}]})j");
    const ToolRun result = run({"probar", (dir / "d.json").string()});
    EXPECT_EQ(result.status, 1);
    // A failing sample does not end the run: the count still follows, 1 of 2. Mode and state are
    // "desconocido" because the pattern has no group for them.
    EXPECT_EQ(result.out,
              "Formato: d\n"
              "muestra 1: 12.5 kg<LF>\n"
              "    peso 12.5, unidad kg, modo desconocido, estado desconocido\n"
              "muestra 2: 7 lb<LF>\n"
              "    sin lectura: la trama no coincide con el patrón\n"
              "    FALLA: la trama \"7 lb<LF>\" no dio lectura: la trama no coincide con el "
              "patrón\n"
              "1 de 2 muestras dan lo que deben\n");
}

TEST(FormatoProbar, AnUnusableDescriptionIsNamedWithItsFieldAndReason) {
    TempDir dir;
    // There is no trama field, so nothing says where a frame ends.
    writeFile(dir / "d.json", R"({"nombre": "d", "paridad": "ninguna", "patron": "x"})");
    const ToolRun result = run({"probar", (dir / "d.json").string()});
    EXPECT_EQ(result.status, 1);
    // The description is refused before anything is printed, even its name.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Formato Personalizado \"" + (dir / "d.json").string() +
                              "\": campo \"trama\": falta: sin ella no hay cómo cortar las "
                              "tramas\n");
}

// A capture's chunks are cut by the description's framing, not by how the
// port happened to hand them over: a frame split over two chunks is one
// frame, two frames in one chunk are two, and the unfinished tail is none.
TEST(FormatoProbar, ACaptureIsCutByTheFramingAndEveryFrameIsPrinted) {
    TempDir dir;
    writeFile(dir / "d.json", R"j({"nombre": "d", "paridad": "ninguna", "trama": {"fin": "\r\n"},
        "patron": "(?P<estado>ST|US),(?P<peso>[0-9.]+) (?P<unidad>kg)\r\n",
        "estados": {"estable": ["ST"], "movimiento": ["US"]},
        "muestras": [{"trama": "ST,1.5 kg\r\n", "peso": "1.5"}]})j");
    // The first frame is "ST,12.5 k" from one chunk and "g" with CR LF from the next. That second
    // chunk also holds "US,3 kg" and "ST,\x7f" whole, and "ST,4.0 " never gets its ending. The
    // backslashes are doubled for C++, so the file holds the escapes as text and the capture
    // reader turns them into bytes.
    writeFile(dir / "c.txt",
              "velmora-captura 1\n"
              "origen \"tcp://10.0.0.5:4001\"\n"
              "0.000000 \"ST,12.5 k\"\n"
              "0.010000 \"g\\r\\nUS,3 kg\\r\\nST,\\x7f\\r\\n\"\n"
              "0.020000 \"ST,4.0 \"\n"
              "fin 0.030000\n");
    const ToolRun result = run({"probar", (dir / "d.json").string(), (dir / "c.txt").string()});
    // The third frame gives no reading and the status is still 0: a capture says nothing of what
    // its frames should give, so only the samples can fail.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // ST and US become estable and movimiento through the description's estados table. The
    // numbering of tramas starts again at 1, apart from the samples.
    EXPECT_EQ(result.out,
              "Formato: d\n"
              "muestra 1: ST,1.5 kg<CR><LF>\n"
              "    peso 1.5, unidad kg, modo desconocido, estado estable\n"
              "1 de 1 muestras dan lo que deben\n"
              "Captura: 3 trozos de tcp://10.0.0.5:4001\n"
              "trama 1: ST,12.5 kg<CR><LF>\n"
              "    peso 12.5, unidad kg, modo desconocido, estado estable\n"
              "trama 2: US,3 kg<CR><LF>\n"
              "    peso 3, unidad kg, modo desconocido, estado movimiento\n"
              "trama 3: ST,<x7F><CR><LF>\n"
              "    sin lectura: la trama no coincide con el patrón\n"
              "3 tramas: 2 con lectura, 1 sin lectura\n");
}

TEST(FormatoProbar, AnUnreadableCaptureIsNamedAndTheStatusIsOne) {
    TempDir dir;
    writeFile(dir / "c.txt", "no es una captura\n");
    const ToolRun result =
        run({"probar", std::string(VELMORA_FORMATOS_DIR) + "/sma.json", (dir / "c.txt").string()});
    EXPECT_EQ(result.status, 1);
    // The description is good, yet none of its samples is printed: the capture has to be readable
    // before any output begins.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("línea 1"), std::string::npos) << result.err;
}

TEST(FormatoCommands, WrongArgumentsGiveTwoAndTheUsage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::string usage =
        "Uso: velmora-bascula-formato ORDEN ARGUMENTOS\n"
        "  velmora-bascula-formato capturar PUERTO --segundos N ARCHIVO\n"
        "  velmora-bascula-formato probar DESCRIPCION [CAPTURA]\n";
    // No order at all gives the usage alone, and an unknown one is named before it. With one
    // argument too few or too many, probar gives its own shorter usage.
    const Case cases[] = {
        {{}, usage},
        {{"medir"}, "velmora-bascula-formato: orden desconocida \"medir\"\n" + usage},
        {{"probar"}, "Uso: velmora-bascula-formato probar DESCRIPCION [CAPTURA]\n"},
        {{"probar", "d.json", "c.txt", "otra"},
         "Uso: velmora-bascula-formato probar DESCRIPCION [CAPTURA]\n"},
    };
    for (const Case& c : cases) {
        const ToolRun result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.err);
    }
    // Help that was asked for goes to standard output with status 0; the same text after a wrong
    // call goes to the error output with status 2.
    EXPECT_EQ(run({"--help"}).status, 0);
    EXPECT_EQ(run({"--help"}).out, usage);
}

}  // namespace
}  // namespace velmora
