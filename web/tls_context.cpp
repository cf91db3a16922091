#include "web/tls_context.h"

#include <openssl/err.h>

#include <array>
#include <cstring>
#include <string>

#include "common/error.h"

namespace velmora {

namespace {

constexpr std::size_t kLibraryErrorLength = 160;

// The library's description of its first queued error, at most 160
// characters; the queue is emptied so the next step starts clean.
std::string firstQueuedError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return {};
    }
    std::array<char, kLibraryErrorLength + 1> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return std::string(text.data(), ::strnlen(text.data(), kLibraryErrorLength));
}

[[noreturn]] void failWithLibraryError(const char* kind, const std::string& text) {
    throw Error(kind, text + "\r\n" + firstQueuedError());
}

// Without a pass phrase configured, an encrypted key must fail rather than
// make the library ask for one on the terminal.
int refusePassPhrase(char*, int, int, void*) {
    return 0;
}

void loadLibrary() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
        throw Error("EIdOSSLCouldNotLoadSSLLibrary", "Could not load SSL library.");
    }
}

SslContextPtr createContext() {
    SslContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        failWithLibraryError("EIdOSSLCreatingContextError", "Error creating SSL context.");
    }
    return context;
}

// Only TLS 1.2 and 1.3 reach the wire: older versions and renegotiation are
// what current server guidance rules out. The security level stays at the
// library's default.
void restrictProtocols(SSL_CTX* context) {
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        failWithLibraryError("EIdOSSLCreatingContextError", "Error creating SSL context.");
    }
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_verify_depth(context, 0);
}

void loadRootCertificate(SSL_CTX* context, const TlsFiles& files) {
    if (SSL_CTX_load_verify_locations(context, files.certificateFile.c_str(), nullptr) != 1) {
        failWithLibraryError("EIdOSSLLoadingRootCertError", "Could not load root certificate.");
    }
}

void loadCertificate(SSL_CTX* context, const TlsFiles& files) {
    if (SSL_CTX_use_certificate_chain_file(context, files.certificateFile.c_str()) != 1) {
        failWithLibraryError("EIdOSSLLoadingCertError", "Could not load certificate.");
    }
}

void loadKey(SSL_CTX* context, const TlsFiles& files) {
    if (SSL_CTX_use_PrivateKey_file(context, files.privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        failWithLibraryError("EIdOSSLLoadingKeyError", "Could not load key, check password.");
    }
}

void setCiphers(SSL_CTX* context) {
    if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1 ||
        SSL_CTX_set1_groups_list(context, kGroups) != 1) {
        ERR_clear_error();
        throw Error("EIdOSSLSettingCipherError", "SetCipher failed.");
    }
}

// Choices within the suites above that spare work nobody uses: our order
// decides among the suites a client offers, so AES-128-GCM wins where the
// client can do it as well as the rest (a client that puts ChaCha20 first,
// as those without AES instructions do, keeps it); and after a full TLS 1.3
// handshake one session ticket is sent instead of the library's two, which
// is as many as a client resuming its next connection needs.
void preferCheaperWork(SSL_CTX* context) {
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    if (SSL_CTX_set_num_tickets(context, 1) != 1) {
        failWithLibraryError("EIdOSSLCreatingContextError", "Error creating SSL context.");
    }
}

void setSessionIdContextAndClientCas(SSL_CTX* context, const TlsFiles& files) {
    // The four bytes of the integer 1, as they lie in memory.
    const std::uint32_t one = 1;
    unsigned char idContext[sizeof one];
    std::memcpy(idContext, &one, sizeof one);
    SSL_CTX_set_session_id_context(context, idContext, sizeof idContext);
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.certificateFile.c_str())) {
        SSL_CTX_set_client_CA_list(context, names);
    }
    ERR_clear_error();
}

}  // namespace

SslContextPtr buildTlsContext(const TlsFiles& files) {
    ERR_clear_error();
    loadLibrary();
    SslContextPtr context = createContext();
    restrictProtocols(context.get());
    SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_passwd_cb(context.get(), refusePassPhrase);
    loadRootCertificate(context.get(), files);
    loadCertificate(context.get(), files);
    loadKey(context.get(), files);
    setCiphers(context.get());
    preferCheaperWork(context.get());
    setSessionIdContextAndClientCas(context.get(), files);
    return context;
}

}  // namespace velmora
