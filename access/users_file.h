#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/role.h"
#include "access/secrets.h"

namespace velmora {

// One user of the station: a person with a password, a program with
// tokens, or both.
struct UserRecord {
    std::string name;
    Role role = Role::Lector;
    std::optional<PasswordHash> password;
    // The SHA-256 of each of the user's tokens (raw bytes).
    std::vector<std::string> tokenDigests;
};

struct UsersFile {
    std::vector<UserRecord> users;

    UserRecord* find(std::string_view name);
    const UserRecord* find(std::string_view name) const;
};

// "usuarios.json", beside the settings file.
std::filesystem::path usersFilePath(const std::filesystem::path& settingsFile);

// The users file's text:
//   {"usuarios": [{"nombre": "ana", "rol": "operador",
//                  "clave": {"algoritmo": "pbkdf2-sha256", "iteraciones": 600000,
//                            "sal": "<hex>", "hash": "<hex>"},
//                  "tokens": ["<hex of SHA-256>"]}]}
// Anything else (a wrong type, an unknown role, a name given twice, a
// name with a ":" that Basic could never carry) is refused whole with
// Error("EUsuarios", ...): a half-read file could keep a removed user.
UsersFile parseUsersFile(std::string_view text);
std::string usersFileText(const UsersFile& file);

// A missing file is an empty one.
UsersFile readUsersFile(const std::filesystem::path& path);
// Replaces the file atomically (a temporary file beside it, synced, renamed
// over it, the folder synced), keeping an existing file's owner, group and
// mode; a new file is made 0640.
void writeUsersFile(const std::filesystem::path& path, const UsersFile& file);

// A user name may be given on a command line and in a Basic credential.
bool isValidUserName(std::string_view name);

}  // namespace velmora
