#pragma once

#include <cstring>
#include <string>

#include "common/error.h"

namespace velmora {

// What the listener reports when a socket call fails: the error's number,
// then the system's text on a line of its own.
inline Error socketError(int err) {
    return Error("ESocketError",
                 "Socket Error # " + std::to_string(err) + "\r\n" + std::strerror(err));
}

}  // namespace velmora
