/*
 * Turns the value of an Authorization header into a `Credential`. `parseAuthorization` trims the
 * value, splits it at the first space and picks a decoder by scheme. A malformed Basic or Bearer
 * value keeps its kind with empty fields, so the caller can tell a bad credential from none at
 * all.
 */
#include "access/credentials.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "common/ascii_case.h"

namespace velmora {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Base64 through OpenSSL's streaming decoder, which, unlike its block
// decoder, knows where the padding ends. A text that is not Base64 gives
// nothing.
std::optional<std::string> base64Decoded(std::string_view text) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(),
                                                                            EVP_ENCODE_CTX_free);
    if (!context) {
        return std::nullopt;
    }
    EVP_DecodeInit(context.get());
    // Four characters give at most three bytes, with three more for an incomplete group: 8
    // characters reserve 9 bytes. The final resize cuts this to what was really decoded.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int written = 0;
    auto* output = reinterpret_cast<unsigned char*>(out.data());
    // Only a negative result is an error; 0 means that the end of the data, such as its padding,
    // was reached.
    if (EVP_DecodeUpdate(context.get(), output, &written,
                         reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0) {
        return std::nullopt;
    }
    int tail = 0;
    // Fails when characters are left over that do not fill a group of four, as with 6 characters
    // and no padding.
    if (EVP_DecodeFinal(context.get(), output + written, &tail) < 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

bool isAsciiAlphaNumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 6750's b64token: letters, digits and "-._~+/", then any "=".
bool isToken68(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() &&
           (isAsciiAlphaNumeric(text[i]) ||
            std::string_view("-._~+/").find(text[i]) != std::string_view::npos)) {
        ++i;
    }
    // At least one character must come before any "=", so "=" alone is no token.
    if (i == 0) {
        return false;
    }
    while (i < text.size() && text[i] == '=') {
        ++i;
    }
    // Anything after the padding stops the scan early: "ab=c" ends at 3 of 4 and is refused.
    return i == text.size();
}

}  // namespace

Credential parseAuthorization(std::string_view header) {
    const std::string_view value = trimmed(header);
    if (value.empty()) {
        return {};
    }
    // Only a space ends the scheme. Without one, the whole value is the scheme and the rest is
    // empty.
    const auto blank = value.find(' ');
    const std::string_view scheme = value.substr(0, blank);
    const std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : trimmed(value.substr(blank));
    Credential credential;
    if (equalsIgnoringCase(scheme, "Basic")) {
        credential.kind = Credential::Kind::Basic;
        const std::string decoded = base64Decoded(rest).value_or(std::string());
        // With no colon, the whole text becomes the name and the password stays empty. A password
        // may hold colons itself: "ana:a:b" gives "ana" and "a:b".
        const auto colon = decoded.find(':');
        credential.userName = decoded.substr(0, colon);
        if (colon != std::string::npos) {
            credential.password = decoded.substr(colon + 1);
        }
        return credential;
    }
    if (equalsIgnoringCase(scheme, "Bearer")) {
        credential.kind = Credential::Kind::Bearer;
        if (isToken68(rest)) {
            credential.token = std::string(rest);
        }
        return credential;
    }
    credential.kind = Credential::Kind::Unsupported;
    return credential;
}

}  // namespace velmora
