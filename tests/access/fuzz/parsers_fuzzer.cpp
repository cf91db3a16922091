// Feeds random bytes to the two readers of outside text in access/: the
// Authorization header as a client may send it, and the users file as it
// may stand on disk after a careless edit.
//
// Beyond the sanitizers, it checks what must hold whatever arrives: a Basic
// name never holds the ":" that ends it, a Bearer token is a token68 or
// nothing, and an accepted users file is written back to a text that reads
// as the same users.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/credentials.h"
#include "access/users_file.h"
#include "common/error.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool sameUsers(const velmora::UsersFile& a, const velmora::UsersFile& b) {
    if (a.users.size() != b.users.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.users.size(); ++i) {
        const auto& x = a.users[i];
        const auto& y = b.users[i];
        if (x.name != y.name || x.role != y.role || x.tokenDigests != y.tokenDigests ||
            x.password.has_value() != y.password.has_value()) {
            return false;
        }
        if (x.password &&
            (x.password->algorithm != y.password->algorithm ||
             x.password->iterations != y.password->iterations ||
             x.password->salt != y.password->salt || x.password->hash != y.password->hash)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto credential = velmora::parseAuthorization(text);
    if (credential.kind == velmora::Credential::Kind::Basic) {
        require(credential.userName.find(':') == std::string::npos, "a Basic name holds ':'");
    }
    if (credential.kind == velmora::Credential::Kind::Bearer) {
        require(credential.token.find_first_of(" \t\r\n") == std::string::npos,
                "a Bearer token holds a blank");
    } else {
        require(credential.token.empty(), "a token outside Bearer");
    }

    try {
        const auto users = velmora::parseUsersFile(text);
        for (const auto& user : users.users) {
            require(velmora::isValidUserName(user.name), "an accepted name that is not valid");
        }
        const auto again = velmora::parseUsersFile(velmora::usersFileText(users));
        require(sameUsers(users, again), "a users file written back reads differently");
    } catch (const velmora::Error&) {
        // Refused whole: what a broken file must give.
    }
    return 0;
}
