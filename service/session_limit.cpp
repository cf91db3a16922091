#include "service/session_limit.h"

#include "common/startup_number.h"
#include "service/session_registry.h"

namespace velmora {

namespace {

constexpr StartupNumber kSesionesMaximas{"Sesiones Maximas",  kFewestMaxSessions, kMostMaxSessions,
                                         kDefaultMaxSessions, "no válidas",       ""};

}  // namespace

std::size_t leeSesionesMaximas() {
    return static_cast<std::size_t>(leeNumeroDeInicio(kSesionesMaximas));
}

}  // namespace velmora
