#pragma once

#include <filesystem>
#include <string>

namespace velmora {

// The whole content of a file, opened for shared reading. Throws
// Error("EFOpenError", "Cannot open file \"<file>\". <system reason>") when it
// cannot be opened or read.
std::string readWholeFile(const std::filesystem::path& file);

// Whether `file`, with every symbolic link of the part of it that exists
// resolved, lies inside the folder `root` (itself resolved). A request path
// is checked with this before anything is read or written for it, so that a
// link inside the installation folder cannot lead a client out of it.
bool liesInside(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace velmora
