#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora {

// The whole content of a file, opened for shared reading. Throws
// Error("EFOpenError", "Cannot open file \"<file>\". <system reason>") when it
// cannot be opened or read.
std::string readWholeFile(const std::filesystem::path& file);

// A file open for reading, closed with the object, so that a large one is
// sent in pieces and never held whole.
class OpenFile {
  public:
    // Fails as readWholeFile() does.
    explicit OpenFile(const std::filesystem::path& file);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Its size when it was opened.
    std::uint64_t size() const { return size_; }
    // Reads up to `size` bytes from `offset`: fewer only at the end of the
    // file. Fails as readWholeFile() does.
    std::size_t readAt(std::uint64_t offset, char* data, std::size_t size) const;

  private:
    std::filesystem::path name_;
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
};

// Whether `file`, with every symbolic link of the part of it that exists
// resolved, lies inside the folder `root` (itself resolved). A request path
// is checked with this before anything is read or written for it, so that a
// link inside the installation folder cannot lead a client out of it.
bool liesInside(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace velmora
