/*
 * Reads files whole or in pieces by offset, and tests whether a path resolves to somewhere inside
 * a folder. Both ways of reading repeat calls that a signal interrupted and turn other failures
 * into the same Error, built from errno. The path test is separate: neither reader calls it, so
 * callers must do so first.
 */
#include "web/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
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
            // A signal arrived before any data was read; nothing is lost by asking again.
            if (errno == EINTR) {
                continue;
            }
            throw cannotOpen(file, errno);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

OpenFile::OpenFile(const std::filesystem::path& file)
    : name_(file), descriptor_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat status {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0) {
        // close() may change errno, so the reason is saved first. The destructor does not run when
        // a constructor throws, hence the close by hand here.
        const int err = errno;
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        throw cannotOpen(file, err);
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
}

OpenFile::~OpenFile() {
    ::close(descriptor_);
}

// pread() leaves the descriptor's own position alone, so calls do not depend on each other's
// order. It may return less than asked, so the loop goes on from offset + done until the buffer is
// full or the file ends.
std::size_t OpenFile::readAt(std::uint64_t offset, char* data, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(descriptor_, data + done, size - done, static_cast<off_t>(offset + done));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw cannotOpen(name_, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool liesInside(const std::filesystem::path& file, const std::filesystem::path& root) {
    std::error_code error;
    const auto realRoot = std::filesystem::canonical(root, error);
    if (error) {
        return false;
    }
    // Unlike the root, which must exist, the file may be missing in its last parts, so a path
    // about to be created can be tested too.
    const auto realFile = std::filesystem::weakly_canonical(file, error);
    if (error) {
        return false;
    }
    // Compare whole components, so that "/srv/app2" is not inside "/srv/app".
    auto fileParts = realFile.begin();
    for (const auto& rootPart : realRoot) {
        // A path shorter than the root, such as "/srv" against "/srv/app", runs out of parts here.
        // The root itself passes.
        if (fileParts == realFile.end() || *fileParts != rootPart) {
            return false;
        }
        ++fileParts;
    }
    return true;
}

}  // namespace velmora
