#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora {

// The timestamp of a log line: the locale's date format, a blank and its time
// format; at exactly midnight the date alone.
std::string logTimestamp(std::chrono::system_clock::time_point when);

// The local time as the locale writes its short date, a blank and its long
// time (what pages show as the server's time).
std::string localDateAndTime(std::chrono::system_clock::time_point when);

// Appends `line` and CR LF to the file, creating it when missing. Throws
// EInOutError "File access denied" when the open is refused, "I/O error %d"
// for other failures.
void appendLogLine(const std::filesystem::path& file, const std::string& line);

}  // namespace velmora
