#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

// The shared helpers that every part of the program uses: the settings key,
// the event log and the text helper. They run on the window thread only.

namespace velmora {

// Where this process keeps its files: the installation folder (log,
// certificate, key, templates, js) and the settings file that holds the
// values under the settings key path. Set once at start-up, before anything
// is logged.
struct ProcessPaths {
    std::filesystem::path installDir;
    std::filesystem::path settingsFile;
};

void setProcessPaths(ProcessPaths paths);
const ProcessPaths& processPaths();

}  // namespace velmora

namespace velmora {

// The program's settings key path: the entry sequence sets RutaRegistro to it.
inline constexpr char kSettingsKeyPath[] = "\\SOFTWARE\\Velmora\\VelmoraSyncBascula\\";

}  // namespace velmora

// The settings key path, set once by the entry sequence.
extern std::string RutaRegistro;

// The text between the timestamp and the message of every log line; nothing
// assigns it, so every line shows two blanks there.
extern std::string gRemoteAddr;

// Reads one settings value (see SettingsStore::read).
std::string LeeDatoRegestry(const std::string& pLlave);

// Stores one settings value (see SettingsStore::write).
void GuardaDatoRegestry(const std::string& pLlave, const std::string& pValor);

// Appends one line to BitacoraSync.txt, then copies it into "Ultimo error ".
void Bitacora(const std::string& pDato);

// Replaces every occurrence of pbuscar in pCadena, again and again until none
// is left.
std::string Sustituye(const std::string& pbuscar, const std::string& pRemplazar,
                      std::string pCadena);

namespace velmora {

// Runs `body`; an error of the program's type is logged as an error report and
// swallowed. An error raised by that log call itself leaves to the caller.
template <class Body>
void reportingErrors(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        Bitacora(errorReport(error));
    }
}

}  // namespace velmora
