#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>

namespace velmora {

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

// The files the listener's TLS context is built from, read anew at every
// activation so that a replaced certificate takes effect at the next Start.
struct TlsFiles {
    std::filesystem::path certificateFile;  // also the trust store and client-CA list
    std::filesystem::path privateKeyFile;
};

// The server context: TLS 1.2 and 1.3 only, forward-secret AEAD suites, the
// groups X25519, P-256 and P-384, no renegotiation, the library's security
// level untouched, session-ID context 1 and the client-CA names from the
// certificate file. Fails with the listener's error kinds ("Could not load
// root certificate." ...), each text followed by CR LF and the library's
// first queued error.
SslContextPtr buildTlsContext(const TlsFiles& files);

// The cipher settings, public so that tests can name what must not pass.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kGroups = "X25519:P-256:P-384";

}  // namespace velmora
