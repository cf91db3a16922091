#pragma once

#include <filesystem>
#include <string>

namespace velmora {

// Named text values under one key path, kept in a JSON file that maps key
// paths to objects of values:
//   {"SOFTWARE\\Velmora\\VelmoraSyncBascula": {"Puerto": "58080"}}
// A JSON string is a string value, {"expand": "..."} an expandable string
// (read unexpanded); anything else is a value of another type.
//
// Nothing is cached: every read opens the file anew, and every write locks,
// re-reads, changes one value and atomically replaces the file, so a crash or
// a second process never leaves it torn and never loses another value.
class SettingsStore {
  public:
    explicit SettingsStore(std::filesystem::path file);

    // The value's text up to its first NUL; empty when the value is missing,
    // the key cannot be opened (no rights to replace the file) or the file is
    // not valid JSON. Throws ERegistryException "Invalid data type for '%s'"
    // for a value that is not a string.
    std::string read(const std::string& keyPath, const std::string& name) const;

    // Stores `value` as a string value. Throws ERegistryException
    // "Failed to set data for '%s'" when the file cannot be replaced or holds
    // something that is not valid JSON (a hand edit gone wrong is never
    // overwritten).
    void write(const std::string& keyPath, const std::string& name, const std::string& value) const;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
};

// "\SOFTWARE\X\" -> "SOFTWARE\X": the separators around a key path carry no meaning.
std::string normalizeKeyPath(const std::string& keyPath);

}  // namespace velmora
