#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ports.h"
#include "web/web_request.h"

// What the listener tests talk to it with: a real OpenSSL client on
// loopback, a certificate made on the spot, raw TCP for what a TLS library
// would refuse to send, and a parser for the answers.

namespace velmora::test_support {

// A self-signed RSA certificate and its key, written as the listener
// expects them. Made once per test process and copied.
void writeCertificateAndKey(const std::filesystem::path& certificateFile,
                            const std::filesystem::path& keyFile);
// The same key, protected by a pass phrase.
void writeEncryptedKey(const std::filesystem::path& keyFile);
// A key that belongs to no certificate we wrote.
void writeOtherKey(const std::filesystem::path& keyFile);

// A blocking TCP connection with receive and send time-outs; -1 on failure.
// `from`: the local IPv4 address to connect from (any loopback address
// 127.x.y.z serves), empty for the system's choice. `receiveBuffer`: the
// socket's receive buffer in bytes, 0 for the system's.
int connectTcp(const std::string& address, std::uint16_t port,
               std::chrono::milliseconds timeout = std::chrono::seconds(20),
               const std::string& from = {}, int receiveBuffer = 0);
// Reads until the peer closes (or the time-out of the socket).
std::string readUntilClosed(int socket);
// True when the peer closes (or resets) before the socket's time-out.
bool closedByPeer(int socket);

struct TlsClientOptions {
    std::string address = "127.0.0.1";
    std::string from;       // local IPv4 address to connect from; empty: any
    int receiveBuffer = 0;  // bytes; small makes a slow reader; 0: the system's
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    std::string cipherList;    // TLS 1.2 and below; empty: the library's
    std::string cipherSuites;  // TLS 1.3; empty: the library's
    SSL_SESSION* session = nullptr;
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

class TlsClient {
  public:
    TlsClient(std::uint16_t port, const TlsClientOptions& options = {});
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return socket_ >= 0; }
    // False when the handshake failed; error() then says why.
    bool handshake();
    const std::string& error() const { return error_; }

    void write(std::string_view data);
    // What one read returns.
    std::string readSome();
    // Everything the server sends until it closes.
    std::string readToEnd();
    // Whether the last readToEnd() ended because our own receive time-out
    // passed rather than because the server closed.
    bool readTimedOut() const { return readTimedOut_; }
    // Our closing notice, then waits for the server to close the socket.
    void closeNicely();
    // Says it will send no more (TCP's half-close, without a closing
    // notice) and goes on reading.
    void halfClose();
    // Says nothing and waits: true when the server closes the connection
    // before our receive time-out.
    bool serverCloses();

    bool sessionReused() const;
    SessionPtr session() const;
    std::string protocol() const;
    std::string cipher() const;

  private:
    int socket_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
    bool readTimedOut_ = false;
};

// One whole exchange: connect, handshake, send `request`, read to the end.
std::string requestOverTls(std::uint16_t port, std::string_view request,
                           const TlsClientOptions& options = {});

// A TLS ClientHello for a record-layer version (0x0301 for TLS 1.0 ...)
// offering exactly the given cipher suites; lets a test offer what no
// current library would.
std::string clientHello(std::uint16_t version, const std::vector<std::uint16_t>& suites);

struct HttpAnswer {
    int status = 0;
    std::string reason;
    NameValueList headers;
    std::string body;
};
// The answers in `raw`, in order (an interim 100 first, if any).
std::vector<HttpAnswer> parseAnswers(std::string_view raw, bool toHead = false);

// Threads of this process now.
std::size_t processThreadCount();

// Sockets in TIME_WAIT on this local port.
std::size_t timeWaitCount(std::uint16_t port);

}  // namespace velmora::test_support
