#pragma once

#include <string>
#include <string_view>

namespace velmora {

// What a request's Authorization header offers.
struct Credential {
    enum class Kind { None, Basic, Bearer, Unsupported } kind = Kind::None;
    // Basic: the user name and the password, split at the first ":".
    std::string userName;
    std::string password;
    // Bearer: the token as sent.
    std::string token;
};

// Reads an Authorization header's value (RFC 7617 Basic, RFC 6750 Bearer;
// the scheme's name in any letter case). An empty value offers nothing; a
// Basic value that is not Base64 is a Basic credential with an empty name,
// which no user has; a Bearer value without a token, or with characters a
// token68 never holds, is an empty token, which no user has either; any
// other scheme is Unsupported.
Credential parseAuthorization(std::string_view header);

}  // namespace velmora
