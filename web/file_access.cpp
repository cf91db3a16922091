#include "web/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace velmora {
namespace {

Error cannotOpen(const std::filesystem::path& file, int err) {
    return Error("EFOpenError",
                 "Cannot open file \"" + file.string() + "\". " + std::strerror(err));
}

// Closes the descriptor however reading ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::string readWholeFile(const std::filesystem::path& file) {
    const Descriptor input{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (input.fd < 0) {
        throw cannotOpen(file, errno);
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(input.fd, buffer, sizeof buffer);
        if (n == 0) {
            return content;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw cannotOpen(file, errno);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool liesInside(const std::filesystem::path& file, const std::filesystem::path& root) {
    std::error_code error;
    const auto realRoot = std::filesystem::canonical(root, error);
    if (error) {
        return false;
    }
    const auto realFile = std::filesystem::weakly_canonical(file, error);
    if (error) {
        return false;
    }
    // Compare whole components, so that "/srv/app2" is not inside "/srv/app".
    auto fileParts = realFile.begin();
    for (const auto& rootPart : realRoot) {
        if (fileParts == realFile.end() || *fileParts != rootPart) {
            return false;
        }
        ++fileParts;
    }
    return true;
}

}  // namespace velmora
