/*
 * Points the process's paths at a temporary folder and splits the log written there into texts.
 * The destructor sets empty paths, not the earlier ones, so captures must not be nested.
 */
#include "tests/support/log_capture.h"

#include "common/generales.h"

namespace velmora::test_support {

LogCapture::LogCapture() {
    setProcessPaths({dir_.path(), dir_ / "registry.json"});
    RutaRegistro = kSettingsKeyPath;
}

LogCapture::~LogCapture() {
    setProcessPaths({});
}

std::vector<std::string> LogCapture::texts() const {
    const std::string log = readFile(dir_ / "BitacoraSync.txt");
    std::vector<std::string> lines;
    // Lines end in CRLF; a last line without it is left out.
    for (std::size_t from = 0, end; (end = log.find("\r\n", from)) != std::string::npos;
         from = end + 2) {
        const std::string line = log.substr(from, end - from);
        // timestamp, blank, the empty remote address, blank, text
        const std::size_t blanks = line.find("  ");
        lines.push_back(blanks == std::string::npos ? line : line.substr(blanks + 2));
    }
    return lines;
}

}  // namespace velmora::test_support
