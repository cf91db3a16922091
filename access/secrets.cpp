/*
 * Makes and checks the secrets that users sign in with: slow salted hashes for passwords, plain
 * SHA-256 digests for tokens, and the hexadecimal text both are stored as. `hashPassword` and
 * `verifyPassword` share one derivation, the second repeating it with the stored salt, iterations
 * and length. A failure in OpenSSL's random source or derivation throws while a secret is being
 * made, but counts as a mismatch while a password is being checked.
 */
#include "access/secrets.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "common/error.h"

namespace velmora {
namespace {

constexpr const char* kPbkdf2Sha256 = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
// The size of one SHA-256 output, so PBKDF2 computes a single block; a longer hash would need a
// second one at the full iteration cost.
constexpr std::size_t kHashBytes = 32;

std::optional<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                        std::uint32_t iterations, std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr),
                                                          EVP_KDF_free);
    if (!kdf) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                      EVP_KDF_CTX_free);
    if (!context) {
        return std::nullopt;
    }
    // The parameters below keep pointers to `digest` and `rounds` and not copies, so both must
    // outlive the derive call. The array is writable because the constructor takes a char*, and
    // its length of 0 means "measure the string".
    char digest[] = "SHA256";
    unsigned int rounds = iterations;
    // The SP 800-132 lower limits (salt, length) stay on: what we make meets
    // them, and what we read was made by us.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    std::string out(length, '\0');
    if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       params) != 1) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::string randomBytes(std::size_t bytes) {
    std::string out(bytes, '\0');
    // RAND_bytes reports success with 1 alone. Going on after any other result could hand out the
    // zero-filled buffer as a secret.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) !=
        1) {
        throw Error("EUsuarios", "No se pudo obtener azar del sistema");
    }
    return out;
}

// `iterations` must lie between 1 and `kMaxPasswordIterations`; `verifyPassword` refuses a hash
// made outside that range, whatever the password.
PasswordHash hashPassword(std::string_view password, std::uint32_t iterations) {
    PasswordHash made{kPbkdf2Sha256, iterations, randomBytes(kSaltBytes), {}};
    auto hash = pbkdf2Sha256(password, made.salt, iterations, kHashBytes);
    if (!hash) {
        throw Error("EUsuarios", "No se pudo calcular el hash de la contraseña");
    }
    made.hash = std::move(*hash);
    return made;
}

bool verifyPassword(const PasswordHash& stored, std::string_view password) {
    // Checked before the derivation, since these values set its cost. An empty stored hash must be
    // refused here: `sameSecret` would find two empty texts equal.
    if (stored.algorithm != kPbkdf2Sha256 || stored.iterations == 0 ||
        stored.iterations > kMaxPasswordIterations || stored.hash.empty() ||
        stored.hash.size() > 64) {
        return false;
    }
    // Derived to the stored hash's own length, so the comparison is always between equal sizes.
    const auto hash = pbkdf2Sha256(password, stored.salt, stored.iterations, stored.hash.size());
    return hash && sameSecret(*hash, stored.hash);
}

std::string newToken() {
    return hexText(randomBytes(32));
}

std::string tokenDigest(std::string_view token) {
    // The digest covers the token as text, the 64 digits that `newToken` gives, and not the 32
    // bytes behind them. The same digits in capitals would give another digest.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool sameSecret(std::string_view a, std::string_view b) {
    // The sizes come first because CRYPTO_memcmp reads the same number of bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexText(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // A negative char would give a negative index into the digits. The byte 0xab splits into
        // 10 and 11 and becomes "ab".
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(kDigits[value >> 4]);
        text.push_back(kDigits[value & 0x0f]);
    }
    return text;
}

// Takes digits in either letter case, so "4f" and "4F" both give the byte 79. An empty text gives
// empty bytes and not nothing, so callers that need a length must check it.
std::optional<std::string> bytesOfHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace velmora
