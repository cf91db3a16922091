/*
 * Connects the settings store and the log file to plain functions that the rest of the program
 * calls. Settings are looked up under the global key path in the file named by the process paths,
 * so both must be set before the first read, write or log line. Logging also writes a setting, so
 * each log line needs the settings file as well as the installation folder.
 */
#include "common/generales.h"

#include <chrono>

#include "common/event_log.h"
#include "common/settings_store.h"

std::string RutaRegistro;
std::string gRemoteAddr;

namespace velmora {
namespace {

ProcessPaths& paths() {
    static ProcessPaths instance;
    return instance;
}

std::string logLine(const std::string& text) {
    return logTimestamp(std::chrono::system_clock::now()) + " " + gRemoteAddr + " " + text;
}

}  // namespace

void setProcessPaths(ProcessPaths newPaths) {
    paths() = std::move(newPaths);
}

const ProcessPaths& processPaths() {
    return paths();
}

std::string errorReport(const Error& error) {
    return "Ocurrió un error: " + error.message() + " (" + error.typeName() + ")";
}

}  // namespace velmora

std::string LeeDatoRegestry(const std::string& pLlave) {
    return velmora::SettingsStore(velmora::processPaths().settingsFile).read(RutaRegistro, pLlave);
}

void GuardaDatoRegestry(const std::string& pLlave, const std::string& pValor) {
    velmora::SettingsStore(velmora::processPaths().settingsFile)
        .write(RutaRegistro, pLlave, pValor);
}

void Bitacora(const std::string& pDato) {
    velmora::appendLogLine(velmora::processPaths().installDir / "BitacoraSync.txt",
                           velmora::logLine(pDato));
    // The file comes first, so the line is already in BitacoraSync.txt if storing this copy
    // throws. The line is built anew, so its timestamp can be slightly later.
    GuardaDatoRegestry("Ultimo error ", velmora::logLine(pDato));
}

std::string Sustituye(const std::string& pbuscar, const std::string& pRemplazar,
                      std::string pCadena) {
    // An empty search text matches at every position, so the loop below would never end.
    if (pbuscar.empty()) {
        return pCadena;
    }
    // One pass can create new matches: "aaaa" with "aa" replaced by "a" becomes "aa", and the
    // second pass makes it "a".
    while (pCadena.find(pbuscar) != std::string::npos) {
        std::string next;
        next.reserve(pCadena.size());
        size_t from = 0;
        for (size_t at = pCadena.find(pbuscar); at != std::string::npos;
             at = pCadena.find(pbuscar, from)) {
            next.append(pCadena, from, at - from);
            next += pRemplazar;
            from = at + pbuscar.size();
        }
        next.append(pCadena, from, std::string::npos);
        pCadena = std::move(next);
    }
    return pCadena;
}
