/*
 * Keeps named texts in a JSON file, and goes back to that file on every call. A read loads the
 * document and looks up key path, then name. A write takes a lock, loads the document again,
 * changes one value and swaps in a complete new file by renaming. Readers take no lock: thanks to
 * the rename they open either the old file or the new one. System errors during a write are turned
 * into the store's own error type.
 */
#include "common/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/error.h"

namespace velmora {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

Error invalidDataType(const std::string& name) {
    return Error("ERegistryException", "Invalid data type for '" + name + "'");
}

Error failedToSetData(const std::string& name) {
    return Error("ERegistryException", "Failed to set data for '" + name + "'");
}

// A bare file name has an empty parent path, which could not be opened or checked, so "." takes
// its place.
fs::path folderOf(const fs::path& file) {
    const fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A key opens only for a process that may change it, and opening creates what
// is missing. Changing it means replacing the file: create its folder if need
// be, then check that it may be written to.
bool openKey(const fs::path& file) {
    const fs::path folder = folderOf(file);
    std::error_code ignored;
    // The error is dropped because the access check below fails anyway when the folder could not
    // be made. Write permission on the folder is what counts, since a new file is created there
    // and renamed.
    fs::create_directories(folder, ignored);
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

struct Loaded {
    bool valid = false;  // false: unreadable or not valid JSON
    json document;
};

// Three outcomes matter to the callers: a document, an empty object for a missing file, and
// invalid for one that exists but cannot be opened or parsed. An empty file is not valid JSON and
// falls into the last group, as does a document whose top level is not an object.
Loaded loadDocument(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file is an empty store; an unreadable one is not.
        std::error_code ec;
        const bool exists = fs::exists(file, ec);
        return exists ? Loaded{} : Loaded{true, json::object()};
    }
    std::ostringstream content;
    content << in.rdbuf();
    json document = json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) {
        return {};
    }
    return {true, std::move(document)};
}

std::string cutAtNul(const std::string& text) {
    const auto nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data, so the loop goes on from the count done so far,
        // and a call interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category());
        }
        done += static_cast<size_t>(n);
    }
}

// A rename changes the folder, not the file, so the folder has to be flushed as well for the new
// name to survive a power loss.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) {
        throw std::system_error(errno, std::generic_category());
    }
}

// Writes the document beside the file and renames it into place; the old
// file's permissions carry over so an administrator's choice survives.
void replaceFile(const fs::path& file, const json& document) {
    // Bytes that are not valid UTF-8 become the replacement character; with the default handler
    // dump would throw on them.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // The temporary file sits in the same folder because a rename is atomic only within one file
    // system. For "a.json" the template is ".a.json.XXXXXX", and mkostemp overwrites the X's in
    // place.
    std::string tmpName = (folderOf(file) / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmpName.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    try {
        // mkostemp creates the file for its owner only, so the permission bits are set explicitly:
        // those of the present file, or 0644 when there is none yet.
        struct stat old {};
        ::fchmod(fd, ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
        writeAll(fd, text);
        // The contents must reach the disk before the rename; otherwise a crash could leave the
        // final name on an incomplete file.
        if (::fsync(fd) != 0) {
            throw std::system_error(errno, std::generic_category());
        }
        if (::close(fd) != 0) {
            ::unlink(tmpName.c_str());
            throw std::system_error(errno, std::generic_category());
        }
    } catch (...) {
        ::close(fd);
        ::unlink(tmpName.c_str());
        throw;
    }
    if (::rename(tmpName.c_str(), file.c_str()) != 0) {
        // unlink can change errno, so the cause of the failed rename is saved first.
        const int err = errno;
        ::unlink(tmpName.c_str());
        throw std::system_error(err, std::generic_category());
    }
    syncFolder(folderOf(file));
}

// Serialises writers of this file across threads and processes. The lock is
// on a companion file because the settings file itself is replaced.
class WriteLock {
  public:
    // Blocks until the lock is free. Each instance opens the lock file itself, and flock belongs
    // to that opening, so two threads of one process exclude each other too. The lock file stays
    // in the folder afterwards.
    explicit WriteLock(const fs::path& file) {
        const fs::path lockFile = folderOf(file) / ("." + file.filename().string() + ".lock");
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category());
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int err = errno;
                ::close(fd_);
                throw std::system_error(err, std::generic_category());
            }
        }
    }
    // Closing the descriptor releases the lock. A copy would close the same descriptor twice, so
    // copying is ruled out.
    ~WriteLock() { ::close(fd_); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace

std::string normalizeKeyPath(const std::string& keyPath) {
    const auto first = keyPath.find_first_not_of('\\');
    // A path made only of separators, or an empty one, gives the empty key. Separators inside the
    // path stay.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = keyPath.find_last_not_of('\\');
    return keyPath.substr(first, last - first + 1);
}

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {}

std::string SettingsStore::read(const std::string& keyPath, const std::string& name) const {
    if (!openKey(file_)) {
        return {};
    }
    const Loaded loaded = loadDocument(file_);
    if (!loaded.valid) {
        return {};
    }
    // The whole normalized path is a single member name of the top-level object; it is not split
    // into nested objects.
    const auto key = loaded.document.find(normalizeKeyPath(keyPath));
    if (key == loaded.document.end() || !key->is_object()) {
        return {};
    }
    const auto value = key->find(name);
    if (value == key->end()) {
        return {};
    }
    if (value->is_string()) {
        return cutAtNul(value->get<std::string>());
    }
    // Only an object with "expand" as its sole member counts as an expandable string. With a
    // second member, or a value in it that is not a string, it ends in the error below, as a bare
    // number like 58080 does.
    if (value->is_object() && value->size() == 1) {
        const auto expand = value->find("expand");
        if (expand != value->end() && expand->is_string()) {
            return cutAtNul(expand->get<std::string>());
        }
    }
    throw invalidDataType(name);
}

void SettingsStore::write(const std::string& keyPath, const std::string& name,
                          const std::string& value) const {
    if (!openKey(file_)) {
        throw failedToSetData(name);
    }
    try {
        WriteLock lock(file_);
        // Loading has to happen under the lock. A document read earlier could lack a value that
        // another writer has just stored, and replacing the file would then lose it.
        Loaded loaded = loadDocument(file_);
        if (!loaded.valid) {
            throw failedToSetData(name);
        }
        // operator[] adds a missing key as null, which the next step turns into an object. A key
        // holding any other type is refused and the file stays as it was.
        json& key = loaded.document[normalizeKeyPath(keyPath)];
        if (key.is_null()) {
            key = json::object();
        }
        if (!key.is_object()) {
            throw failedToSetData(name);
        }
        // The old value is replaced whatever its type, so an expandable string becomes a plain
        // one.
        key[name] = value;
        replaceFile(file_, loaded.document);
    } catch (const std::system_error&) {
        throw failedToSetData(name);
    }
}

}  // namespace velmora
