#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora {

// A session id: three integers from 0 to 999999 without leading zeros,
// joined by "." ("7.123456.42"). Held inline, because a registry keeps a
// great many of them.
class SessionId {
  public:
    static constexpr std::uint32_t kPartLimit = 1000000;
    static constexpr std::size_t kMaxLength = 20;  // "999999.999999.999999"

    // Draws the three parts uniformly from a cryptographically secure source,
    // so a client cannot guess another's id. Throws Error("ERandomSource",
    // ...) when the source fails.
    static SessionId draw();
    static SessionId fromParts(std::uint32_t a, std::uint32_t b, std::uint32_t c);

    std::string_view view() const { return {chars_.data(), length_}; }

  private:
    std::array<char, kMaxLength> chars_{};
    std::uint8_t length_ = 0;
};

}  // namespace velmora
