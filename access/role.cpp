/*
 * Translates roles to and from their names and picks the role each kind of call needs.
 */
#include "access/role.h"

namespace velmora {

std::string_view roleName(Role role) {
    switch (role) {
        case Role::Lector:
            return "lector";
        case Role::Operador:
            return "operador";
        case Role::Administrador:
            return "administrador";
    }
    return "lector";
}

std::optional<Role> roleNamed(std::string_view name) {
    // Searches through `roleName`, so both directions agree; a new role has to be added to this
    // list as well as to that switch.
    for (const Role role : {Role::Lector, Role::Operador, Role::Administrador}) {
        if (roleName(role) == name) {
            return role;
        }
    }
    return std::nullopt;
}

std::optional<Role> requiredRole(MethodAccess access, bool anonymousReads) {
    switch (access) {
        case MethodAccess::Read:
            return anonymousReads ? std::nullopt : std::optional<Role>(Role::Lector);
        case MethodAccess::Administration:
            return anonymousReads ? std::nullopt : std::optional<Role>(Role::Administrador);
        case MethodAccess::Change:
            return Role::Operador;
    }
    // A value outside the enum gets the strictest requirement, not an open door.
    return Role::Administrador;
}

}  // namespace velmora
