#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A password as the users file keeps it: never the password, only a slow
// salted hash with the parameters it was made with, so that raising the
// parameters later still verifies the passwords stored before.
struct PasswordHash {
    std::string algorithm;  // "pbkdf2-sha256", the only one we make
    std::uint32_t iterations = 0;
    std::string salt;  // raw bytes
    std::string hash;  // raw bytes
};

// PBKDF2-HMAC-SHA-256 at 600 000 iterations, as current guidance asks for
// this function. It is CPU-bound with no memory to speak of, so many
// logins at once cost time, never memory.
inline constexpr std::uint32_t kPasswordIterations = 600000;
// A stored hash asking more than this is refused rather than run: a
// tampered file must not be able to make one login take an hour.
inline constexpr std::uint32_t kMaxPasswordIterations = 10000000;

// A new hash of `password` with a fresh random salt. Throws Error
// ("EUsuarios") when the system's random source fails.
PasswordHash hashPassword(std::string_view password,
                          std::uint32_t iterations = kPasswordIterations);

// True when `password` is the one `stored` was made from; the comparison
// takes the same time wherever the hashes differ.
bool verifyPassword(const PasswordHash& stored, std::string_view password);

// A new bearer token: 32 random bytes as 64 hexadecimal digits.
std::string newToken();
// What the users file keeps of a token: its SHA-256. A token is random and
// long, so a fast hash is as good as a slow one, and a Bearer call costs
// next to nothing to check.
std::string tokenDigest(std::string_view token);

// Equal texts, compared in a time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

// `bytes` random bytes from OpenSSL's generator; throws on failure.
std::string randomBytes(std::size_t bytes);

std::string hexText(std::string_view bytes);
// Nothing for a text that is not an even count of hexadecimal digits.
std::optional<std::string> bytesOfHex(std::string_view text);

}  // namespace velmora
