#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// What a user may do. Each role holds every right of the ones below it: an
// administrador may do what an operador may, and an operador what a lector
// may.
enum class Role { Lector = 1, Operador = 2, Administrador = 3 };

std::string_view roleName(Role role);
// The role of that name as the users file writes it, or nothing.
std::optional<Role> roleNamed(std::string_view name);

// True when a user of role `held` may call what needs `needed`.
inline bool grants(Role held, Role needed) {
    return static_cast<int>(held) >= static_cast<int>(needed);
}

// What a remotely callable thing is, for deciding who may call it:
// - Read: the reading and everything that only looks (anonymous unless the
//   station is told to ask reads for a credential);
// - Administration: the built-in administration class (likewise anonymous
//   unless told otherwise, then administrador);
// - Change: whatever changes the station's state or makes a record; always
//   operador.
enum class MethodAccess { Read, Administration, Change };

// The role a call of that kind needs; nothing when anyone may make it.
std::optional<Role> requiredRole(MethodAccess access, bool anonymousReads);

}  // namespace velmora
