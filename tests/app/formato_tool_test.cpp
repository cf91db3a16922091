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
    const ToolRun result = run({"probar", std::string(VELMORA_FORMATOS_DIR) + "/sma.json"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("muestra 1: <LF> 1G       5.025lb <CR>\n"
                              "    peso 5.025, unidad lb, modo bruto, estado estable\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("muestra 5: <LF>E1G  ----------   <CR>\n"
                              "    sin lectura: la trama no coincide con el patrón\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("5 de 5 muestras dan lo que deben\n"), std::string::npos);
}

TEST(FormatoProbar, AFailingSampleIsMarkedAndTheStatusIsOne) {
    TempDir dir;
    writeFile(dir / "d.json", R"j({"nombre": "d", "paridad": "ninguna", "trama": {"fin": "\n"},
        "patron": "(?P<peso>[0-9.]+) (?P<unidad>kg)",
        "muestras": [{"trama": "12.5 kg\n", "peso": "12.5"},
                     {"trama": "7 lb\n", "peso": "7"}]})j");
    const ToolRun result = run({"probar", (dir / "d.json").string()});
    EXPECT_EQ(result.status, 1);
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
    writeFile(dir / "d.json", R"({"nombre": "d", "paridad": "ninguna", "patron": "x"})");
    const ToolRun result = run({"probar", (dir / "d.json").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Formato Personalizado \"" + (dir / "d.json").string() +
                              "\": campo \"trama\": falta: sin ella no hay cómo cortar las "
                              "tramas\n");
}

TEST(FormatoCommands, WrongArgumentsGiveTwoAndTheUsage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::string usage =
        "Uso: velmora-bascula-formato ORDEN ARGUMENTOS\n"
        "  velmora-bascula-formato probar DESCRIPCION\n";
    const Case cases[] = {
        {{}, usage},
        {{"medir"}, "velmora-bascula-formato: orden desconocida \"medir\"\n" + usage},
        {{"probar"}, "Uso: velmora-bascula-formato probar DESCRIPCION\n"},
        {{"probar", "d.json", "captura.bin"},
         "velmora-bascula-formato probar: esta versión aún no lee capturas\n"},
    };
    for (const Case& c : cases) {
        const ToolRun result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(run({"--help"}).status, 0);
    EXPECT_EQ(run({"--help"}).out, usage);
}

}  // namespace
}  // namespace velmora
