#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/child_process.h"

namespace velmora::test_support {

// Writes what the program needs beside it to serve: a certificate and key in
// `home` (unless `certificate` is false) and a settings file holding
// `values` under the program's key. Every file is readable by anyone, so the
// program may run as another user.
void prepareInstallation(const std::filesystem::path& home, const std::filesystem::path& settings,
                         const std::map<std::string, std::string>& values, bool certificate = true);

// A users file beside `settings` with one user of each role: "lee"
// (lector), "opera" (operador) and "jefa" (administrador), each with the
// password "clave-" and the name, hashed at a low cost for speed; readable
// by anyone, like the other files.
void writeTestUsers(const std::filesystem::path& settings);
// Basic credentials of those users, as header lines for RunningProgram::ask.
inline const std::string kLectorBasic = "Authorization: Basic bGVlOmNsYXZlLWxlZQ==\r\n";
inline const std::string kOperadorBasic = "Authorization: Basic b3BlcmE6Y2xhdmUtb3BlcmE=\r\n";
inline const std::string kAdministradorBasic = "Authorization: Basic amVmYTpjbGF2ZS1qZWZh\r\n";

// A socket listening on `port` of every IPv4 address, as another program
// holding the port would; the caller closes it.
int listenOn(std::uint16_t port);

// Waits until the program says that it listens on `port`; false when it
// does not within the usual limit.
bool waitUntilListening(const ChildProcess& program, std::uint16_t port);

}  // namespace velmora::test_support
