/*
 * Builds sample weighings and opens a Journal on fixed paths under a base folder, so a test can
 * close it, alter its files and open the same one again. The options carry a callback that stores
 * log lines in notes and holds this, so a JournalFolder must outlive the journals opened from it.
 */
#pragma once

// A journal in a test's own folder, with the notes it logs kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "tests/support/temp_dir.h"

namespace velmora::test_support {

// The gross weight is derived so that the three agree: neto 1250 gives bruto 1350 with tara 100.
// The trama text is fixed and does not follow neto.
inline WeighingEntry weighingOf(int neto, std::string origen = "detector") {
    WeighingEntry entry;
    entry.hora = std::chrono::system_clock::now();
    entry.estacion = "linea-1";
    entry.bruto = neto + 100;
    entry.tara = 100;
    entry.neto = neto;
    entry.unidad = "kg";
    entry.modo = "neto";
    entry.estado = "estable";
    entry.origen = std::move(origen);
    entry.trama = "ST,GS,+0001250 kg\r\n";
    return entry;
}

class JournalFolder {
  public:
    explicit JournalFolder(const std::filesystem::path& base)
        : folder(base / kJournalFolderName), keyFile(base / kJournalKeyFileName) {}

    JournalOptions options(std::uint64_t segmentBytes = kDefaultSegmentBytes) {
        JournalOptions options;
        options.folder = folder;
        options.keyFile = keyFile;
        options.software = "velmora-bascula 0.1.0 sha256:prueba";
        options.estacion = "linea-1";
        options.segmentBytes = segmentBytes;
        options.note = [this](const std::string& line) { notes.push_back(line); };
        return options;
    }
    std::unique_ptr<Journal> open(std::uint64_t segmentBytes = kDefaultSegmentBytes) {
        return std::make_unique<Journal>(options(segmentBytes));
    }
    // Searches the lines kept since notes was last cleared, so clear it before a reopening that is
    // to be judged alone.
    bool noted(const std::string& part) const {
        for (const auto& line : notes) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::filesystem::path folder;
    std::filesystem::path keyFile;
    std::vector<std::string> notes;
};

}  // namespace velmora::test_support
