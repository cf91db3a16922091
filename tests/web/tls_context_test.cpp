/*
 * Checks the server's TLS context from two sides: the settings of one built from a good
 * certificate and key, read back through OpenSSL, and the error raised for each unusable file. The
 * fixture gives a test its own temporary directory and two paths in it but writes no files, so the
 * test puts them in place before it builds a context. The failure cases run through one table and
 * one loop.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "common/error.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"
#include "web/tls_context.h"

namespace velmora {
namespace {

using test_support::TempDir;

class TlsContextTest : public ::testing::Test {
  protected:
    TempDir home;
    // Initialised from home, so it has to stay declared after it.
    TlsFiles files{home / "cert.crt", home / "key.key"};

    // The error the context fails with, or a test failure when it builds.
    Error failure() {
        try {
            buildTlsContext(files);
        } catch (const Error& error) {
            return error;
        }
        // ADD_FAILURE records the failure without leaving the function, so a value must still be
        // returned; the empty error then fails the caller's comparisons too.
        ADD_FAILURE() << "the context was built";
        return Error("", "");
    }
};

TEST_F(TlsContextTest, OffersOnlyTls12And13WithForwardSecretAeadSuites) {
    test_support::writeCertificateAndKey(files.certificateFile, files.privateKeyFile);
    const SslContextPtr context = buildTlsContext(files);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(context.get()), TLS1_3_VERSION);
    EXPECT_NE(SSL_CTX_get_options(context.get()) & SSL_OP_NO_RENEGOTIATION, 0u);

    // The default security level depends on how OpenSSL was built, so a fresh context supplies the
    // level to compare with.
    const SslContextPtr libraryDefault(SSL_CTX_new(TLS_server_method()));
    EXPECT_GE(SSL_CTX_get_security_level(context.get()),
              SSL_CTX_get_security_level(libraryDefault.get()));

    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    int tls12 = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const std::string name = SSL_CIPHER_get_name(cipher);
        EXPECT_EQ(SSL_CIPHER_is_aead(cipher), 1) << name;
        // TLS 1.3 suites do not name a key exchange and report NID_kx_any; an ECDHE answer
        // therefore also marks a TLS 1.2 suite, which the count below uses.
        const int keyExchange = SSL_CIPHER_get_kx_nid(cipher);
        EXPECT_TRUE(keyExchange == NID_kx_ecdhe || keyExchange == NID_kx_any) << name;
        EXPECT_EQ(name.find("RC4"), std::string::npos);
        EXPECT_EQ(name.find("CBC"), std::string::npos);
        if (keyExchange == NID_kx_ecdhe) {
            ++tls12;
        }
    }
    EXPECT_EQ(tls12, 6);

    // One resumable session per full handshake, not the library's two.
    EXPECT_EQ(SSL_CTX_get_num_tickets(context.get()), 1u);

    STACK_OF(X509_NAME)* clientCas = SSL_CTX_get_client_CA_list(context.get());
    EXPECT_EQ(sk_X509_NAME_num(clientCas), 1);
}

TEST_F(TlsContextTest, NamesEachFileThatCannotBeUsed) {
    struct Case {
        const char* situation;
        void (*prepare)(const TlsFiles&);
        const char* kind;
        const char* text;
    };
    const Case cases[] = {
        {"certificate missing", [](const TlsFiles&) {}, "EIdOSSLLoadingRootCertError",
         "Could not load root certificate."},
        {"certificate not PEM",
         [](const TlsFiles& f) {
             test_support::writeFile(f.certificateFile, "no certificate here");
             // The key is good and in its right place while its certificate goes to a path the
             // context does not read, so the certificate is the one bad file.
             test_support::writeCertificateAndKey(f.certificateFile.string() + ".unused",
                                                  f.privateKeyFile);
         },
         "EIdOSSLLoadingRootCertError", "Could not load root certificate."},
        {"key missing",
         [](const TlsFiles& f) {
             test_support::writeCertificateAndKey(f.certificateFile, f.privateKeyFile);
             std::filesystem::remove(f.privateKeyFile);
         },
         "EIdOSSLLoadingKeyError", "Could not load key, check password."},
        {"key of another certificate",
         [](const TlsFiles& f) {
             test_support::writeCertificateAndKey(f.certificateFile, f.privateKeyFile);
             // Overwrites the matching key with one that is valid PEM but does not fit the
             // certificate.
             test_support::writeOtherKey(f.privateKeyFile);
         },
         "EIdOSSLLoadingKeyError", "Could not load key, check password."},
        {"key behind a pass phrase",
         [](const TlsFiles& f) {
             test_support::writeCertificateAndKey(f.certificateFile, f.privateKeyFile);
             test_support::writeEncryptedKey(f.privateKeyFile);
         },
         "EIdOSSLLoadingKeyError", "Could not load key, check password."},
    };
    for (const auto& c : cases) {
        // The cases share both paths, so leftovers of the previous case must go first. Removing a
        // file that is not there is no error.
        std::filesystem::remove(files.certificateFile);
        std::filesystem::remove(files.privateKeyFile);
        c.prepare(files);
        const Error error = failure();
        EXPECT_EQ(error.typeName(), c.kind) << c.situation;
        const std::string expectedStart = std::string(c.text) + "\r\n";
        const std::string message = error.message();
        // Must stop the test on a mismatch: with a message shorter than the prefix, the substr
        // below would throw.
        ASSERT_EQ(message.substr(0, expectedStart.size()), expectedStart) << c.situation;
        const std::string libraryText = message.substr(expectedStart.size());
        EXPECT_FALSE(libraryText.empty()) << c.situation;
        EXPECT_LE(libraryText.size(), 160u) << c.situation;
    }
}

}  // namespace
}  // namespace velmora
