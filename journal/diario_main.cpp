// velmora-bascula-diario: the trusted tool an inspector runs on a copy of a
// station's weighing journal, with the program not running: it verifies the
// whole journal, shows one record and exports a range. It only reads.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "journal/journal_crypto.h"
#include "journal/journal_record.h"
#include "journal/journal_verify.h"

namespace {

using namespace velmora;

// The exit codes promised here are kept by main and the command functions: UsageError ends as 2,
// velmora::Error as 1. mostrar also returns 1 when the number asked for is not in the journal.
constexpr char kUsage[] =
    "Uso: velmora-bascula-diario ORDEN ...\n"
    "  verificar [--clave PUB]... [--cabeza N:HASH] CARPETA\n"
    "      revisa cada registro (longitud, CRC, numeración, hash, cadena, firma,\n"
    "      sellos y cambios de clave); con --cabeza, también que no falte la cola.\n"
    "      PUB: la clave pública en hexadecimal, o un archivo que la contiene.\n"
    "  mostrar CARPETA N\n"
    "      el registro N tal como está guardado, con su hash y su firma.\n"
    "  exportar CARPETA --desde N --hasta M --formato csv|json\n"
    "  clave CARPETA\n"
    "      la clave pública en vigor según el propio diario.\n"
    "Sale con 0 si todo está bien, 1 si el diario tiene un registro malo, 2 si la orden no es "
    "válida.\n";

// Thrown for a command line that cannot be carried out. It is unrelated to velmora::Error, so main
// can tell the two apart and print the usage text only for this one.
struct UsageError {
    std::string text;
};

// Accepts the text only if from_chars consumes all of it. "12" gives 12; "12a" stops early, "-1"
// has no digits an unsigned parse accepts, and a value above 64 bits is out of range, so these
// three throw, as does an empty text.
std::uint64_t wholeNumber(const std::string& text, const char* what) {
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        throw UsageError{std::string(what) + " no es un número entero: " + text};
    }
    return value;
}

// Tries the argument as hexadecimal first and only then as the name of a file, of which just the
// first line is read. A file whose name is itself a valid key in hexadecimal is therefore never
// opened.
Ed25519PublicKey publicKeyFrom(const std::string& given) {
    Ed25519PublicKey key{};
    if (parseHex(given, key)) {
        return key;
    }
    std::ifstream file(given);
    std::string text;
    if (file && std::getline(file, text)) {
        // getline removes the newline but leaves the carriage return of a file with CRLF line
        // ends, which would make the parse fail.
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        if (parseHex(text, key)) {
            return key;
        }
    }
    throw UsageError{"--clave: no es una clave pública Ed25519 en hexadecimal: " + given};
}

KnownHead headFrom(const std::string& given) {
    const auto colon = given.find(':');
    KnownHead head;
    // The npos test must come first: npos + 1 wraps round to 0, and the whole text would then be
    // parsed as the hash.
    if (colon == std::string::npos || !parseHex(given.substr(colon + 1), head.hash)) {
        throw UsageError{"--cabeza: se espera N:HASH, como lo dan P/diario y DameEstadoDiario"};
    }
    head.n = wholeNumber(given.substr(0, colon), "--cabeza");
    return head;
}

int verificar(const std::vector<std::string>& args) {
    VerifyOptions options;
    std::optional<std::filesystem::path> folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option given last, with no value after it, fails this test and also the folder test
        // below because of its dashes, so it ends as a UsageError. A second folder ends the same
        // way. --clave may be repeated and adds up; a repeated --cabeza replaces the one before.
        if ((args[i] == "--clave" || args[i] == "--cabeza") && i + 1 < args.size()) {
            if (args[i] == "--clave") {
                options.trusted.push_back(publicKeyFrom(args[++i]));
            } else {
                options.head = headFrom(args[++i]);
            }
        } else if (!folder && args[i].rfind("--", 0) != 0) {
            folder = args[i];
        } else {
            throw UsageError{"verificar: argumento no válido: " + args[i]};
        }
    }
    if (!folder) {
        throw UsageError{"verificar: falta la carpeta del diario"};
    }
    const VerifyReport report = verifyJournal(*folder, options);
    std::cout << reportText(report) << "\n";
    return report.ok ? 0 : 1;
}

int mostrar(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        throw UsageError{"mostrar: se espera CARPETA N"};
    }
    const std::uint64_t n = wholeNumber(args[1], "N");
    bool found = false;
    // The range runs from n to n, so at most the one record is wanted. The callback sets found,
    // which is how a missing number is told from a shown one.
    forEachRecord(args[0], n, n, [&](const JournalRecord& record) {
        // ordered_json keeps the order of insertion, so n is printed first and the stored fields
        // follow in their own order.
        nlohmann::ordered_json shown;
        shown["n"] = record.n;
        // The value needs a name of its own: items() only refers to it, and a temporary would be
        // gone before the loop body ran.
        const nlohmann::ordered_json stored = record.stored();
        for (const auto& [key, value] : stored.items()) {
            shown[key] = value;
        }
        // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
        // character. The default handler would throw a json exception, which main does not catch.
        std::cout << shown.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        found = true;
        return false;
    });
    if (!found) {
        std::cerr << "No hay registro n=" << n << " en " << args[0] << "\n";
        return 1;
    }
    return 0;
}

// A cell a spreadsheet would take for a formula is given as text.
std::string csvCell(std::string text, bool isText) {
    // Only cells that were strings in the record get the apostrophe. The number -5 stays -5 and
    // can be added up, while the text "-5" becomes '-5.
    if (isText && !text.empty() &&
        std::string_view("=+-@\t\r").find(text[0]) != std::string::npos) {
        text = '\'' + text;
    }
    // A cell with a comma, quote or line break is put in quotes and its own quotes are doubled:
    // a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// A missing field and a null one both give an empty cell. Strings come without JSON quotes;
// anything else comes as its JSON text.
std::string fieldText(const nlohmann::json& fields, const char* key) {
    const auto found = fields.find(key);
    if (found == fields.end() || found->is_null()) {
        return "";
    }
    return found->is_string() ? found->get<std::string>() : found->dump();
}

int exportar(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw UsageError{"exportar: falta la carpeta del diario"};
    }
    std::optional<std::uint64_t> desde, hasta;
    std::string formato;
    // Options are read in pairs after the folder in args[0]. A leftover argument without a partner
    // is not reached here; the odd-size test below refuses it. A full command has 7 arguments: the
    // folder and three pairs.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--desde") {
            desde = wholeNumber(args[i + 1], "--desde");
        } else if (args[i] == "--hasta") {
            hasta = wholeNumber(args[i + 1], "--hasta");
        } else if (args[i] == "--formato") {
            formato = args[i + 1];
        } else {
            throw UsageError{"exportar: argumento no válido: " + args[i]};
        }
    }
    if (args.size() % 2 != 1 || !desde || !hasta || (formato != "csv" && formato != "json")) {
        throw UsageError{"exportar: se espera CARPETA --desde N --hasta M --formato csv|json"};
    }
    // Header and rows both loop over this table, so a column added here appears in both. The three
    // computed cells, hora, hash and firma, follow it and are written separately in each place.
    static const char* const kColumns[] = {"n",      "tipo",    "horaMs", "estacion", "bruto",
                                           "tara",   "neto",    "unidad", "modo",     "estado",
                                           "origen", "cliente", "trama",  "software", "previo"};
    if (formato == "csv") {
        for (const char* column : kColumns) {
            std::cout << column << ",";
        }
        std::cout << "hora,hash,firma\r\n";
    } else {
        std::cout << "[";
    }
    bool first = true;
    forEachRecord(args[0], *desde, *hasta, [&](const JournalRecord& record) {
        if (formato == "csv") {
            for (const char* column : kColumns) {
                // The type has to be looked up here because fieldText returns plain text, from
                // which csvCell could no longer tell a number from a string.
                const auto found = record.fields.find(column);
                const bool isText = found != record.fields.end() && found->is_string();
                std::cout << csvCell(fieldText(record.fields, column), isText) << ",";
            }
            std::cout << isoUtcFromMilliseconds(record.fields.value("horaMs", std::int64_t{0}))
                      << "," << hexOf(record.hash) << "," << hexOf(record.firma) << "\r\n";
        } else {
            nlohmann::ordered_json shown;
            shown["n"] = record.n;
            const nlohmann::ordered_json stored = record.stored();
            for (const auto& [key, value] : stored.items()) {
                shown[key] = value;
            }
            // The comma goes before every record but the first, so the array has no trailing comma
            // and an empty range still prints a valid empty array.
            std::cout << (first ? "\n" : ",\n")
                      << shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        first = false;
        return true;
    });
    if (formato == "json") {
        std::cout << "\n]\n";
    }
    return 0;
}

int clave(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        throw UsageError{"clave: se espera CARPETA"};
    }
    VerifyOptions options;
    // The journal is verified with no trusted keys given, so the key printed is the one the
    // journal itself leads to. It is printed only if the verification succeeds; otherwise the
    // report goes to the error output and standard output stays empty.
    const VerifyReport report = verifyJournal(args[0], options);
    if (!report.ok) {
        std::cerr << reportText(report) << "\n";
        return 1;
    }
    std::cout << hexOf(report.currentKey) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    // Asking for help is a success; giving no command prints the same text but returns 2, as other
    // usage errors do.
    if (all.empty() || all[0] == "--help" || all[0] == "-h") {
        std::cout << kUsage;
        return all.empty() ? 2 : 0;
    }
    const std::string command = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());
    try {
        if (command == "verificar") {
            return verificar(args);
        }
        if (command == "mostrar") {
            return mostrar(args);
        }
        if (command == "exportar") {
            return exportar(args);
        }
        if (command == "clave") {
            return clave(args);
        }
        throw UsageError{"orden desconocida: " + command};
    } catch (const UsageError& error) {
        std::cerr << "velmora-bascula-diario: " << error.text << "\n" << kUsage;
        return 2;
    } catch (const velmora::Error& error) {
        std::cerr << "velmora-bascula-diario: " << error.message() << "\n";
        return 1;
    }
}
