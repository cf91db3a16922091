/*
 * Wraps OpenSSL for the journal: SHA-256 digests, their hex form, and Ed25519 keys that sign and
 * verify. A JournalKey comes from generate() or load(), which both check the key before
 * constructing, and it derives its public half once, at construction. sign() uses the private
 * half, while Ed25519Verifier needs just the 32 raw public bytes. Failures to create, load, save
 * or sign with a key throw EInOutError; a failed verification returns false instead.
 */
#include "journal/journal_crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/error.h"

namespace velmora {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on early returns and throws as well.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPointer = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContextPointer = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

Error cryptoError(const std::string& what) {
    return Error("EInOutError", "Diario de pesadas: " + what);
}

// OpenSSL takes size as the buffer's capacity and returns the length written, so a key of another
// length is refused rather than padded with zeros.
Ed25519PublicKey rawPublicKeyOf(EVP_PKEY* key) {
    Ed25519PublicKey raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        throw cryptoError("no se puede leer la clave pública");
    }
    return raw;
}

// Accepts both cases, so 'b' and 'B' give 11. The -1 for other characters lies outside 0 to 15,
// which lets the caller test the sign.
int hexDigit(char c) {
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
}

// A rename is durable once the folder holding the name is synced; syncing the file alone covers
// its contents, not its name.
void syncFolder(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

}  // namespace

struct JournalKey::Handle {
    PkeyPointer key;
};

Sha256Digest sha256Of(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw cryptoError("SHA-256 no disponible");
    }
    return digest;
}

// Hashes in pieces, so memory use doesn't grow with the file.
Sha256Digest sha256OfFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw Error("EInOutError", "No se puede leer " + file.string());
    }
    MdContextPointer context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw cryptoError("SHA-256 no disponible");
    }
    char buffer[1 << 16];
    // The last read usually falls short and ends the loop, but gcount() still reports its bytes:
    // 70000 bytes arrive as 65536 and then 4464. An empty file adds nothing and gets the digest of
    // empty input.
    while (in) {
        in.read(buffer, sizeof buffer);
        EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
    }
    Sha256Digest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    return digest;
}

std::string hexOf(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xf]);
    }
    return text;
}

// Needs exactly two digits a byte, with no prefix or spaces. On a bad digit it returns false with
// the bytes before it already stored, so out is meaningful only after true.
template <std::size_t N>
bool parseHex(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N) {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "a7" gives 10 << 4 | 7, which is 167.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}
// The template's body is in this source file, so callers elsewhere can link only to the sizes
// instantiated here: 32 bytes for digests and public keys, 64 for signatures.
template bool parseHex<32>(std::string_view, std::array<std::uint8_t, 32>&);
template bool parseHex<64>(std::string_view, std::array<std::uint8_t, 64>&);

// Builds a verifier for a single check. To check many signatures under one key, keep an
// Ed25519Verifier and save the repeated key setup.
bool verifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature) {
    return Ed25519Verifier(key).verify(message, signature);
}

// publicKey_ is read through handle_, so handle_ must be initialized first; members follow their
// declaration order in the class, not the order written here. The handle must already hold a key.
JournalKey::JournalKey(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)), publicKey_(rawPublicKeyOf(handle_->key.get())) {}
// Defaulted here rather than in the class because unique_ptr needs the complete Handle to destroy
// it.
JournalKey::JournalKey(JournalKey&&) noexcept = default;
JournalKey& JournalKey::operator=(JournalKey&&) noexcept = default;
JournalKey::~JournalKey() = default;

JournalKey JournalKey::generate() {
    auto handle = std::make_unique<Handle>();
    handle->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!handle->key) {
        throw cryptoError("no se puede crear la clave");
    }
    return JournalKey(std::move(handle));
}

JournalKey JournalKey::load(const std::filesystem::path& file) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        throw Error("EInOutError", "No se puede leer la clave del diario " + file.string());
    }
    auto handle = std::make_unique<Handle>();
    handle->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A PEM file can hold a valid key of another type, such as RSA. It is refused at loading,
    // since sign() counts on Ed25519's fixed signature size.
    if (!handle->key || EVP_PKEY_get_id(handle->key.get()) != EVP_PKEY_ED25519) {
        throw Error("EInOutError",
                    "El archivo " + file.string() + " no tiene una clave Ed25519 del diario");
    }
    return JournalKey(std::move(handle));
}

// Writes a sibling file, syncs it, then renames it over the old key. Until the rename the old key
// stays whole, so a failure before then leaves it usable.
void JournalKey::save(const std::filesystem::path& file) const {
    // Being in the same folder keeps the rename within one file system, where it replaces the
    // target in one step.
    const std::filesystem::path fresh = file.string() + ".nueva";
    ::unlink(fresh.c_str());
    // Created 0600 from the start: the key is never readable by others, not
    // even for the moment between creating and restricting the file.
    const int descriptor = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw Error("EInOutError", "No se puede guardar la clave del diario " + file.string() +
                                       ": " + std::strerror(errno));
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    bool written = bio && PEM_write_bio_PrivateKey(bio.get(), handle_->key.get(), nullptr, nullptr,
                                                   0, nullptr, nullptr) == 1;
    if (written) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        // A short write counts as failure, and the fsync must precede the rename, or a crash could
        // leave the final name on incomplete contents.
        written = size > 0 && ::write(descriptor, data, static_cast<std::size_t>(size)) == size &&
                  ::fsync(descriptor) == 0;
        // The PEM text left in the memory buffer is cleared before it is freed.
        if (size > 0) {
            OPENSSL_cleanse(data, static_cast<std::size_t>(size));
        }
    }
    ::close(descriptor);
    if (!written || ::rename(fresh.c_str(), file.c_str()) != 0) {
        ::unlink(fresh.c_str());
        throw Error("EInOutError", "No se puede guardar la clave del diario " + file.string());
    }
    // A bare file name has an empty parent path, which stands for the current folder.
    syncFolder(file.parent_path().empty() ? "." : file.parent_path());
}

Ed25519Signature JournalKey::sign(std::string_view message) const {
    MdContextPointer context(EVP_MD_CTX_new());
    Ed25519Signature signature{};
    std::size_t size = signature.size();
    // The digest argument is null because Ed25519 does its own hashing and takes the whole message
    // in one call.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, handle_->key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        size != signature.size()) {
        throw cryptoError("no se puede firmar");
    }
    return signature;
}

}  // namespace velmora

namespace velmora {

struct Ed25519Verifier::Handle {
    PkeyPointer key;
};

// A key OpenSSL rejects doesn't throw here: the handle stays null and verify() then answers false.
Ed25519Verifier::Ed25519Verifier(const Ed25519PublicKey& key)
    : handle_(std::make_unique<Handle>()) {
    handle_->key.reset(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
}

Ed25519Verifier::~Ed25519Verifier() = default;

// The key is shared by the threads that verify; each check has a context of
// its own, since a context is not to be used by two threads at once.
bool Ed25519Verifier::verify(std::string_view message, const Ed25519Signature& signature) const {
    MdContextPointer context(EVP_MD_CTX_new());
    if (!handle_->key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, handle_->key.get()) != 1) {
        return false;
    }
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative number for other
    // errors. Comparing with 1 matters, since a plain truth test would take a negative result as
    // valid.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace velmora
