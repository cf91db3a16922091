/*
 * Picks the command named by the first argument and runs it with the rest, returning its exit
 * status. A single table serves both the lookup and the usage text, so a new command needs only an
 * entry there.
 */
#include "app/formato_commands.h"

#include <functional>
#include <map>

#include "app/format_tool_capture.h"
#include "app/formato_probar.h"

namespace velmora {
namespace {

using Command = std::function<int(const std::vector<std::string>&, std::ostream&, std::ostream&)>;

struct CommandEntry {
    Command run;
    const char* usage;
};

// Built on the first call and shared afterwards. The map sorts by name, which is also the order of
// the usage lines.
const std::map<std::string, CommandEntry>& commands() {
    static const std::map<std::string, CommandEntry> kCommands{
        {"capturar", {capturarPuerto, "capturar PUERTO --segundos N ARCHIVO"}},
        {"probar", {probarFormato, "probar DESCRIPCION [CAPTURA]"}},
    };
    return kCommands;
}

void printUsage(std::ostream& err) {
    err << "Uso: velmora-bascula-formato ORDEN ARGUMENTOS\n";
    for (const auto& [name, entry] : commands()) {
        err << "  velmora-bascula-formato " << entry.usage << "\n";
    }
}

}  // namespace

int runFormatoCommand(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err) {
    if (arguments.empty() || arguments.front() == "--help") {
        // Help that was asked for goes to the normal output with status 0; a call without
        // arguments is a mistake and gets the same text on the error stream with status 2.
        printUsage(arguments.empty() ? err : out);
        return arguments.empty() ? 2 : 0;
    }
    const auto found = commands().find(arguments.front());
    if (found == commands().end()) {
        err << "velmora-bascula-formato: orden desconocida \"" << arguments.front() << "\"\n";
        printUsage(err);
        return 2;
    }
    return found->second.run({arguments.begin() + 1, arguments.end()}, out, err);
}

}  // namespace velmora
