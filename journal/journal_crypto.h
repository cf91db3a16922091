#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

Sha256Digest sha256Of(std::string_view bytes);
// SHA-256 of a whole file, read a piece at a time; throws Error("EInOutError").
Sha256Digest sha256OfFile(const std::filesystem::path& file);

std::string hexOf(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string hexOf(const std::array<std::uint8_t, N>& bytes) {
    return hexOf(bytes.data(), N);
}
// Lower- or upper-case hex of exactly N bytes; false otherwise.
template <std::size_t N>
bool parseHex(std::string_view text, std::array<std::uint8_t, N>& out);

bool verifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature);

// The station's journal key. The private half never leaves this object but
// as the key file itself: it is never logged, shown nor served.
class JournalKey {
  public:
    // A new random key.
    static JournalKey generate();
    // Reads a key file written by save(); throws Error("EInOutError") when it
    // cannot be read or holds no Ed25519 private key.
    static JournalKey load(const std::filesystem::path& file);

    JournalKey(JournalKey&&) noexcept;
    JournalKey& operator=(JournalKey&&) noexcept;
    ~JournalKey();

    // Writes the key as PKCS#8 PEM to `file`, mode 0600 from its creation,
    // through a temporary file, a sync and a rename, so a crash leaves the
    // old file or the new one, never a torn one.
    void save(const std::filesystem::path& file) const;

    const Ed25519PublicKey& publicKey() const { return publicKey_; }
    Ed25519Signature sign(std::string_view message) const;

  private:
    struct Handle;
    explicit JournalKey(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
    Ed25519PublicKey publicKey_{};
};

}  // namespace velmora

namespace velmora {

// Checks many signatures by one key without setting the key up each time;
// any number of threads may verify with one verifier at once.
class Ed25519Verifier {
  public:
    explicit Ed25519Verifier(const Ed25519PublicKey& key);
    ~Ed25519Verifier();
    Ed25519Verifier(const Ed25519Verifier&) = delete;
    Ed25519Verifier& operator=(const Ed25519Verifier&) = delete;
    bool verify(std::string_view message, const Ed25519Signature& signature) const;

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace velmora
