#include "tests/e2e/installation.h"

#include "access/users_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"
#include "web/https_listener.h"

namespace velmora::test_support {

void prepareInstallation(const std::filesystem::path& home, const std::filesystem::path& settings,
                         const std::map<std::string, std::string>& values, bool certificate) {
    using std::filesystem::perms;
    std::filesystem::create_directories(home);
    if (certificate) {
        const auto certificateFile = home / kCertificateFileName;
        const auto keyFile = home / kPrivateKeyFileName;
        writeCertificateAndKey(certificateFile, keyFile);
        for (const auto& file : {certificateFile, keyFile}) {
            std::filesystem::permissions(file, perms::owner_read | perms::owner_write |
                                                   perms::group_read | perms::others_read);
        }
    }
    nlohmann::json key = nlohmann::json::object();
    for (const auto& [name, value] : values) {
        key[name] = value;
    }
    std::filesystem::create_directories(settings.parent_path());
    writeFile(settings, nlohmann::json{{"SOFTWARE\\Velmora\\VelmoraSyncBascula", key}}.dump(2));
}

int listenOn(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (socket < 0 ||
        ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, 8) != 0) {
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    return socket;
}

bool waitUntilListening(const ChildProcess& program, std::uint16_t port) {
    const std::string listening = "Listening for HTTPS on port " + std::to_string(port);
    return eventually(
        [&] { return program.standardOutput().find(listening) != std::string::npos; });
}

void writeTestUsers(const std::filesystem::path& settings) {
    UsersFile file;
    for (const auto& [name, role] :
         {std::pair{"lee", Role::Lector}, std::pair{"opera", Role::Operador},
          std::pair{"jefa", Role::Administrador}}) {
        file.users.push_back({name, role, hashPassword(std::string("clave-") + name, 1000), {}});
    }
    const auto path = usersFilePath(settings);
    writeUsersFile(path, file);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

}  // namespace velmora::test_support
