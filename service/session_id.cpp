#include "service/session_id.h"

#include <openssl/rand.h>

#include <charconv>

#include "common/error.h"

namespace velmora {

namespace {

// The largest multiple of a million that fits in 32 bits: raw values at or
// above it are drawn again, so every part is equally likely.
constexpr std::uint32_t kUnbiasedLimit =
    (UINT32_MAX / SessionId::kPartLimit) * SessionId::kPartLimit;

void fillRandom(std::array<std::uint32_t, 3>& words) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(words.data()),
                   static_cast<int>(sizeof words)) != 1) {
        throw Error("ERandomSource", "Cannot draw a random session id");
    }
}

}  // namespace

SessionId SessionId::draw() {
    std::array<std::uint32_t, 3> words{};
    for (;;) {
        fillRandom(words);
        if (words[0] < kUnbiasedLimit && words[1] < kUnbiasedLimit && words[2] < kUnbiasedLimit) {
            return fromParts(words[0] % kPartLimit, words[1] % kPartLimit, words[2] % kPartLimit);
        }
    }
}

SessionId SessionId::fromParts(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    SessionId id;
    char* out = id.chars_.data();
    char* const end = out + id.chars_.size();
    const std::uint32_t parts[] = {a % kPartLimit, b % kPartLimit, c % kPartLimit};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            *out++ = '.';
        }
        out = std::to_chars(out, end, parts[i]).ptr;
    }
    id.length_ = static_cast<std::uint8_t>(out - id.chars_.data());
    return id;
}

}  // namespace velmora
