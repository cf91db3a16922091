/*
 * Gives the listener tests their client side: PEM files, raw and TLS connections over blocking
 * sockets, hand-built handshake bytes, an HTTP answer parser and counts read from /proc. A
 * TlsClient connects in its constructor and merely records a failure, so connected() or
 * handshake() has to be asked before anything is written or read. The calls that wait for the peer
 * to close read the socket beneath the TLS layer and discard what they find, so they belong at the
 * end of a conversation. Connection failures come back as return values or stored text, not as
 * exceptions.
 */
#include "tests/web/tls_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/temp_dir.h"

namespace velmora::test_support {

namespace {

// PEM texts made together: key and encryptedKey hold the same private key, which fits certificate;
// otherKey is generated separately and does not.
struct Pem {
    std::string certificate;
    std::string key;
    std::string encryptedKey;
    std::string otherKey;
};

// The BIO keeps ownership of the memory it points to, so the text is copied here and stays valid
// after the caller frees the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The caller owns the key and releases it with EVP_PKEY_free.
EVP_PKEY* newRsaKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) {
        throw std::runtime_error("RSA key generation failed");
    }
    return key;
}

// With a null cipher the key is written unencrypted and no pass phrase is needed; otherwise the
// phrase's bytes, without the closing zero, encrypt it.
std::string keyPem(EVP_PKEY* key, const EVP_CIPHER* cipher, const char* passPhrase) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, cipher, reinterpret_cast<const unsigned char*>(passPhrase),
                             passPhrase ? static_cast<int>(std::strlen(passPhrase)) : 0, nullptr,
                             nullptr);
    std::string text = bioText(bio);
    BIO_free(bio);
    return text;
}

Pem makePem() {
    Pem pem;
    EVP_PKEY* key = newRsaKey();
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from one hour before now until 365 days after, so a certificate used at once is
    // already within its period.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_set_pubkey(certificate, key);
    // This name belongs to the certificate and must not be freed. Setting it as the issuer as well
    // copies it, which makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    // Signing comes after the fields are set, because the signature covers them.
    X509_sign(certificate, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    pem.certificate = bioText(bio);
    BIO_free(bio);
    pem.key = keyPem(key, nullptr, nullptr);
    pem.encryptedKey = keyPem(key, EVP_aes_128_cbc(), "secreto");
    X509_free(certificate);
    EVP_PKEY_free(key);
    EVP_PKEY* other = newRsaKey();
    pem.otherKey = keyPem(other, nullptr, nullptr);
    EVP_PKEY_free(other);
    return pem;
}

const Pem& pem() {
    // Made on first use and kept until the process ends, so that a certificate and a key written
    // by separate calls still match, and the slow RSA generation is not repeated.
    static const Pem made = makePem();
    return made;
}

// High byte first, as TLS wants its numbers: 0x0804 becomes 08 04.
void appendUint16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

// The three-byte length of a handshake message, high byte first: 300 becomes 00 01 2C. Bits above
// the lowest 24 are dropped.
void appendUint24(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

std::string extension(std::uint16_t type, const std::string& body) {
    std::string out;
    appendUint16(out, type);
    appendUint16(out, static_cast<std::uint16_t>(body.size()));
    return out + body;
}

// The prefix counts bytes, not values: three values give 00 06 and then six bytes.
std::string uint16List(const std::vector<std::uint16_t>& values) {
    std::string out;
    appendUint16(out, static_cast<std::uint16_t>(values.size() * 2));
    for (const auto value : values) {
        appendUint16(out, value);
    }
    return out;
}

// Takes the newest entry of this thread's OpenSSL error queue and empties the queue, so that a
// later failure is not blamed on an old one.
std::string lastSslError() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return "no library error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

void writeCertificateAndKey(const std::filesystem::path& certificateFile,
                            const std::filesystem::path& keyFile) {
    writeFile(certificateFile, pem().certificate);
    writeFile(keyFile, pem().key);
}

void writeEncryptedKey(const std::filesystem::path& keyFile) {
    writeFile(keyFile, pem().encryptedKey);
}

void writeOtherKey(const std::filesystem::path& keyFile) {
    writeFile(keyFile, pem().otherKey);
}

int connectTcp(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout,
               const std::string& from, int receiveBuffer) {
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it decides the family of
    // the socket.
    const bool ipv6 = address.find(':') != std::string::npos;
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    // Set before connecting, since TCP settles its window scaling during the connection's own
    // handshake.
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // The port stays 0, so the system picks a free one on that address. For an IPv6 target `from`
    // is ignored.
    if (!from.empty() && !ipv6) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A time-out of
    // 0 would mean waiting without limit.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result = -1;
    if (ipv6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readUntilClosed(int socket) {
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        // A close, a reset and the time-out all end the loop alike; the caller gets what had
        // arrived by then.
        if (got <= 0) {
            return data;
        }
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

bool closedByPeer(int socket) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got > 0) {
            continue;
        }
        // A time-out gives -1 with EAGAIN and so counts as not closed. Data that arrives first is
        // thrown away, and each receive starts a new time-out.
        return got == 0 || errno == ECONNRESET;
    }
}

TlsClient::TlsClient(std::uint16_t port, const TlsClientOptions& options) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, options.minVersion);
    SSL_CTX_set_max_proto_version(context_, options.maxVersion);
    if (!options.cipherList.empty()) {
        SSL_CTX_set_cipher_list(context_, options.cipherList.c_str());
    }
    if (!options.cipherSuites.empty()) {
        SSL_CTX_set_ciphersuites(context_, options.cipherSuites.c_str());
    }
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_CLIENT);
    ssl_ = SSL_new(context_);
    // Has to happen before the handshake for the session to be offered. OpenSSL takes its own
    // reference, so the caller still owns the one in the options.
    if (options.session != nullptr) {
        SSL_set_session(ssl_, options.session);
    }
    socket_ =
        connectTcp(options.address, port, options.timeout, options.from, options.receiveBuffer);
    // Without a connection the SSL object stays without a socket, and handshake() refuses to
    // start.
    if (socket_ >= 0) {
        SSL_set_fd(ssl_, socket_);
    }
}

TlsClient::~TlsClient() {
    // SSL_set_fd leaves the descriptor open when the SSL object is freed, so the socket is closed
    // separately below.
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

bool TlsClient::handshake() {
    if (socket_ < 0) {
        error_ = "not connected";
        return false;
    }
    // Drops older entries, so the text stored on failure comes from this handshake.
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
        error_ = lastSslError();
        return false;
    }
    return true;
}

void TlsClient::write(std::string_view data) {
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) {
        error_ = lastSslError();
    }
}

std::string TlsClient::readSome() {
    char chunk[4096];
    // At most 4096 bytes; a close, an error and a time-out all give an empty string.
    const int got = SSL_read(ssl_, chunk, sizeof chunk);
    return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

std::string TlsClient::readToEnd() {
    std::string data;
    char chunk[4096];
    for (;;) {
        const int got = SSL_read(ssl_, chunk, sizeof chunk);
        // Saved at once, because the calls that follow may change errno.
        const int readErrno = errno;
        if (got <= 0) {
            const int reason = SSL_get_error(ssl_, got);
            // On this blocking socket EAGAIN means the receive time-out passed. Other endings,
            // such as a closing notice or a reset, leave the flag false.
            readTimedOut_ = (reason == SSL_ERROR_SYSCALL || reason == SSL_ERROR_WANT_READ) &&
                            (readErrno == EAGAIN || readErrno == EWOULDBLOCK);
            ERR_clear_error();
            return data;
        }
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

void TlsClient::closeNicely() {
    // Sends our closing notice without waiting for the server's. The rest is read as raw bytes, so
    // an answer still under way is discarded rather than decrypted.
    SSL_shutdown(ssl_);
    readUntilClosed(socket_);
    ERR_clear_error();
}

void TlsClient::halfClose() {
    ::shutdown(socket_, SHUT_WR);
}

bool TlsClient::serverCloses() {
    return closedByPeer(socket_);
}

bool TlsClient::sessionReused() const {
    return SSL_session_reused(ssl_) == 1;
}

SessionPtr TlsClient::session() const {
    // SSL_get1_session adds a reference that SessionPtr gives back, so the session may outlive
    // this client. In TLS 1.3 a resumable session arrives after the handshake, so something must
    // be read first.
    return SessionPtr(SSL_get1_session(ssl_));
}

std::string TlsClient::protocol() const {
    return SSL_get_version(ssl_);
}

std::string TlsClient::cipher() const {
    return SSL_get_cipher_name(ssl_);
}

std::string requestOverTls(std::uint16_t port, std::string_view request,
                           const TlsClientOptions& options) {
    TlsClient client(port, options);
    // A failed handshake and a server that closes without an answer both yield an empty string;
    // use TlsClient directly to tell them apart.
    if (!client.handshake()) {
        return {};
    }
    client.write(request);
    std::string answer = client.readToEnd();
    return answer;
}

std::string clientHello(std::uint16_t version, const std::vector<std::uint16_t>& suites) {
    // Built from the inside out, since each layer starts with the length of what it holds. With
    // two suites the body is 77 bytes, 32 of them extensions; the four-byte handshake header makes
    // 81 and the five-byte record header 86.
    std::string body;
    appendUint16(body, version);
    std::string random(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), 32);
    body += random;
    body.push_back('\0');  // no session id
    body += uint16List(suites);
    // The explicit length keeps the zero byte, at which a plain C string would end.
    body += std::string("\x01\x00", 2);  // no compression
    std::string extensions;
    extensions += extension(0x000a, uint16List({0x001d, 0x0017, 0x0018}));          // groups
    extensions += extension(0x000b, std::string("\x01\x00", 2));                    // point formats
    extensions += extension(0x000d, uint16List({0x0804, 0x0401, 0x0403, 0x0201}));  // signatures
    appendUint16(body, static_cast<std::uint16_t>(extensions.size()));
    body += extensions;

    std::string handshake("\x01", 1);
    appendUint24(handshake, body.size());
    handshake += body;
    std::string record("\x16", 1);
    appendUint16(record, version);
    appendUint16(record, static_cast<std::uint16_t>(handshake.size()));
    return record + handshake;
}

std::vector<HttpAnswer> parseAnswers(std::string_view raw, bool toHead) {
    namespace http = boost::beast::http;
    std::vector<HttpAnswer> answers;
    while (!raw.empty()) {
        http::response_parser<http::string_body> parser;
        // Lets one put go on from the header into the body; without it the parser stops after the
        // header.
        parser.eager(true);
        // An answer to HEAD may announce a Content-Length yet carries no body, so the parser must
        // not wait for one.
        parser.skip(toHead);
        boost::system::error_code ec;
        std::size_t used = 0;
        while (!parser.is_done() && used < raw.size()) {
            const std::size_t step = parser.put(boost::asio::buffer(raw.substr(used)), ec);
            used += step;
            // Needing more input is not a failure while bytes are still being consumed. A step of
            // 0 makes no progress, and the loop would otherwise never end.
            if (ec == http::error::need_more) {
                ec = {};
                if (step == 0) {
                    break;
                }
                continue;
            }
            if (ec) {
                break;
            }
        }
        if (!parser.is_done()) {
            // The end of the input completes a body that has neither a length nor chunks. One cut
            // short of its announced length gives an error instead, and that answer is left out
            // while earlier ones are kept.
            parser.put_eof(ec);
        }
        if (ec || !parser.is_header_done()) {
            break;
        }
        const auto& message = parser.get();
        HttpAnswer answer;
        answer.status = static_cast<int>(message.result_int());
        answer.reason = std::string(message.reason());
        for (const auto& field : message) {
            answer.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        answer.body = message.body();
        answers.push_back(std::move(answer));
        // Drops exactly the bytes this answer used, so the next round starts at the following
        // status line.
        raw.remove_prefix(used);
    }
    return answers;
}

std::size_t processThreadCount() {
    std::size_t count = 0;
    // Linux lists one directory here for each thread of the process, the calling one included.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

std::size_t timeWaitCount(std::uint16_t port) {
    std::size_t count = 0;
    // IPv4 and IPv6 sockets are listed in separate tables. One that cannot be opened yields no
    // lines and adds nothing.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // The local column is address and port in hexadecimal: in 0100007F:1F90 the part after
            // the colon is port 8080.
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) {
                continue;
            }
            unsigned localPort = 0;
            const std::string portText = local.substr(colon + 1);
            std::from_chars(portText.data(), portText.data() + portText.size(), localPort, 16);
            // The kernel writes TIME_WAIT as state 06. Only the local port is compared, so a
            // socket that merely has this port at its remote end is not counted.
            if (localPort == port && state == "06") {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace velmora::test_support
