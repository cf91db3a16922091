/*
 * Reads, checks and writes the JSON file that lists the users. Reading runs from `readUsersFile`
 * through `parseUsersFile` to `userOf` and `passwordOf`, and the first thing that does not fit
 * throws, so a caller gets the whole list or none of it. Writing goes the other way:
 * `writeUsersFile` puts the text in a temporary file beside the target and renames it into place,
 * so a reader finds either the old file or the new one, never a half-written one.
 */
#include "access/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/error.h"

namespace velmora {
namespace {

constexpr std::size_t kMaxUserNameLength = 64;

// Marked noreturn because callers go on to use the value they have just checked, with no return of
// their own.
[[noreturn]] void refuse(const std::string& why) {
    throw Error("EUsuarios", "El archivo de usuarios no es válido: " + why);
}

std::string textField(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        refuse(std::string("falta el texto \"") + name + "\"");
    }
    return found->get<std::string>();
}

std::string hexField(const nlohmann::json& object, const char* name) {
    auto bytes = bytesOfHex(textField(object, name));
    if (!bytes) {
        refuse(std::string("\"") + name + "\" no es hexadecimal");
    }
    return std::move(*bytes);
}

PasswordHash passwordOf(const nlohmann::json& clave) {
    if (!clave.is_object()) {
        refuse("\"clave\" no es un objeto");
    }
    PasswordHash hash;
    hash.algorithm = textField(clave, "algoritmo");
    const auto iterations = clave.find("iteraciones");
    // Negative and fractional numbers are not unsigned and stop here. The range is checked at 64
    // bits, before the narrowing below: 4294967297 would otherwise wrap to 1.
    if (iterations == clave.end() || !iterations->is_number_unsigned() ||
        iterations->get<std::uint64_t>() == 0 ||
        iterations->get<std::uint64_t>() > kMaxPasswordIterations) {
        refuse("\"iteraciones\" fuera de rango");
    }
    hash.iterations = iterations->get<std::uint32_t>();
    hash.salt = hexField(clave, "sal");
    hash.hash = hexField(clave, "hash");
    return hash;
}

UserRecord userOf(const nlohmann::json& entry) {
    if (!entry.is_object()) {
        refuse("un usuario no es un objeto");
    }
    UserRecord user;
    user.name = textField(entry, "nombre");
    if (!isValidUserName(user.name)) {
        refuse("nombre de usuario no válido");
    }
    const auto role = roleNamed(textField(entry, "rol"));
    if (!role) {
        refuse("rol desconocido para " + user.name);
    }
    user.role = *role;
    // The password is optional: a missing or null "clave" leaves a user who can sign in only with
    // tokens.
    if (const auto clave = entry.find("clave"); clave != entry.end() && !clave->is_null()) {
        user.password = passwordOf(*clave);
    }
    if (const auto tokens = entry.find("tokens"); tokens != entry.end()) {
        if (!tokens->is_array()) {
            refuse("\"tokens\" no es una lista");
        }
        for (const auto& token : *tokens) {
            if (!token.is_string()) {
                refuse("un token no es un texto");
            }
            auto digest = bytesOfHex(token.get<std::string>());
            // 32 bytes, or 64 digits, is what `tokenDigest` produces; a digest of any other size
            // could never match.
            if (!digest || digest->size() != 32) {
                refuse("un token no es un SHA-256");
            }
            user.tokenDigests.push_back(std::move(*digest));
        }
    }
    return user;
}

void syncFolder(const std::filesystem::path& folder) {
    // Syncing a file does not make its name in the folder durable, so the folder is synced after
    // the rename. Failure is ignored, as the new file is already in place by then.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// Names are compared byte for byte, so "Ana" and "ana" are two users. The pointer leads into
// `users`; do not keep it across a change to that list.
UserRecord* UsersFile::find(std::string_view name) {
    for (auto& user : users) {
        if (user.name == name) {
            return &user;
        }
    }
    return nullptr;
}

const UserRecord* UsersFile::find(std::string_view name) const {
    // Shares the one search. It modifies nothing, so casting const away here leads to no write.
    return const_cast<UsersFile*>(this)->find(name);
}

std::filesystem::path usersFilePath(const std::filesystem::path& settingsFile) {
    return settingsFile.parent_path() / "usuarios.json";
}

bool isValidUserName(std::string_view name) {
    // An empty name must stay invalid, because `parseAuthorization` gives one to a malformed Basic
    // credential. The length counts bytes, so an accented UTF-8 letter takes more than one.
    if (name.empty() || name.size() > kMaxUserNameLength) {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // A ":" would end the name inside a Basic credential; control
        // characters would forge lines in the log.
        if (c == ':' || byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

UsersFile parseUsersFile(std::string_view text) {
    // With exceptions turned off, bad JSON comes back as a discarded value and is refused with the
    // same kind of error as the rest.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        refuse("no es un objeto JSON");
    }
    const auto list = document.find("usuarios");
    if (list == document.end() || !list->is_array()) {
        refuse("falta la lista \"usuarios\"");
    }
    UsersFile file;
    for (const auto& entry : *list) {
        UserRecord user = userOf(entry);
        // `find` stops at the first match, so the password and role of a second entry with the
        // same name would be silently ignored.
        if (file.find(user.name) != nullptr) {
            refuse("el usuario " + user.name + " está dos veces");
        }
        file.users.push_back(std::move(user));
    }
    return file;
}

// Writes what `parseUsersFile` accepts: "clave" is left out for a user without a password, and
// "tokens" is written even when empty. Any other field in a file that was read is not carried
// over.
std::string usersFileText(const UsersFile& file) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& user : file.users) {
        nlohmann::json entry = {{"nombre", user.name}, {"rol", std::string(roleName(user.role))}};
        if (user.password) {
            entry["clave"] = {{"algoritmo", user.password->algorithm},
                              {"iteraciones", user.password->iterations},
                              {"sal", hexText(user.password->salt)},
                              {"hash", hexText(user.password->hash)}};
        }
        nlohmann::json tokens = nlohmann::json::array();
        for (const auto& digest : user.tokenDigests) {
            tokens.push_back(hexText(digest));
        }
        entry["tokens"] = std::move(tokens);
        list.push_back(std::move(entry));
    }
    return nlohmann::json{{"usuarios", std::move(list)}}.dump(2) + "\n";
}

UsersFile readUsersFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only a missing file means "no users yet". One that exists but cannot be opened is an
        // error, and an empty one is refused by the parser.
        if (!std::filesystem::exists(path)) {
            return {};
        }
        throw Error("EUsuarios", "No se puede leer " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseUsersFile(text.str());
}

void writeUsersFile(const std::filesystem::path& path, const UsersFile& file) {
    // Built before the temporary file exists, so an exception here leaves nothing behind on disk.
    const std::string text = usersFileText(file);
    // mkstemp replaces the X's in place with a unique ending. The file sits in the target's folder
    // because rename cannot move across file systems.
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throw Error("EUsuarios", "No se puede escribir junto a " + path.string());
    }
    struct stat existing {};
    bool ok = true;
    if (::stat(path.c_str(), &existing) == 0) {
        // Root running the tool must not take the file away from the
        // service's group.
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
        // Changing the owner is tried only when it differs, as an ordinary user may not give files
        // away. If it fails, the save is abandoned and the old file stays.
        if (ok && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
            ok = ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
        }
    } else {
        // The service reads the file through its folder's group (root
        // makes it, the service's user owns the folder).
        ok = ::fchmod(fd, 0640) == 0;
        struct stat folder {};
        const auto parent =
            path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
        if (ok && ::stat(parent.c_str(), &folder) == 0 && folder.st_gid != ::getegid()) {
            // Not ours to give (a user outside that group): the file keeps
            // our own group.
            (void)::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
        }
    }
    for (std::size_t written = 0; ok && written < text.size();) {
        // A write may take fewer bytes than asked: if 600 of 1000 go through, the next round asks
        // for the remaining 400.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The contents must reach the disk before the rename, or a crash could leave the real name on
    // an empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // The close comes first in the expression so that it runs even after an earlier failure; the
    // other order would leak the descriptor.
    ok = (::close(fd) == 0) && ok;
    // The rename is tried only if every step before it worked, and until it succeeds the old file
    // is untouched.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw Error("EUsuarios", "No se pudo guardar " + path.string());
    }
    // A bare file name has an empty parent path, which stands for the current folder.
    syncFolder(path.parent_path().empty() ? "." : path.parent_path());
}

}  // namespace velmora
