#pragma once

#include <filesystem>
#include <string>

namespace velmora::test_support {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& content);

// Runs `body` in a child process that has no write rights on `folder` (the
// folder is made read-only, and a root child gives up root first, since root
// ignores permission bits). Returns the child's exit status; the child exits
// with the value `body` returns.
int runWithoutWriteRights(const std::filesystem::path& folder, int (*body)(void*), void* context);

}  // namespace velmora::test_support
