// Our TLS stream on one end of a socket pair, stepped by the test: the
// other end is a TLS client that never waits, so that the test decides when
// each side moves.
#include "web/tls_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"
#include "web/tls_context.h"

namespace velmora {
namespace {

using test_support::TempDir;

// A TLS client on one end of a socket pair that never waits, so that the
// test decides when each side moves.
class SteppedClient {
  public:
    explicit SteppedClient(int socket)
        : context_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(context_)) {
        SSL_set_fd(ssl_, socket);
        SSL_set_connect_state(ssl_);
    }
    ~SteppedClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    SteppedClient(const SteppedClient&) = delete;
    SteppedClient& operator=(const SteppedClient&) = delete;

    // Takes the handshake as far as it goes without waiting; true once done.
    bool handshakeStep() { return SSL_do_handshake(ssl_) == 1; }
    bool write(const std::string& data) {
        return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
               static_cast<int>(data.size());
    }
    std::string readAvailable() {
        std::string text;
        char chunk[4096];
        int n = 0;
        while ((n = SSL_read(ssl_, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }
    bool sawClosingNotice() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

  private:
    SSL_CTX* context_;
    SSL* ssl_;
};

void neverBlock(int socket) {
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
}

// Fills what `socket` may send until a send of even one byte would wait;
// how many bytes that took.
std::size_t fillSendBuffer(int socket) {
    const std::string block(4096, 'j');
    std::size_t sent = 0;
    for (const std::size_t size : {block.size(), std::size_t{1}}) {
        ssize_t n = 0;
        while ((n = ::send(socket, block.data(), size, MSG_DONTWAIT)) > 0) {
            sent += static_cast<std::size_t>(n);
        }
    }
    return sent;
}

void discard(int socket, std::size_t count) {
    char sink[4096];
    while (count > 0) {
        const ssize_t n = ::recv(socket, sink, std::min(count, sizeof sink), 0);
        ASSERT_GT(n, 0);
        count -= static_cast<std::size_t>(n);
    }
}

// What an operation of the stream completed with, once it has.
struct Outcome {
    std::optional<boost::system::error_code> error;
    std::size_t size = 0;
    auto handler() {
        return [this](boost::system::error_code ec, std::size_t n) {
            error = ec;
            size = n;
        };
    }
    bool succeeded() const { return error && !*error; }
};

class TlsStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        neverBlock(ends[0]);
        neverBlock(ends[1]);
        client = std::make_unique<SteppedClient>(ends[0]);
        boost::asio::ip::tcp::socket serverEnd(io);
        serverEnd.assign(boost::asio::ip::tcp::v4(), ends[1]);
        stream = std::make_unique<TlsStream>(std::move(serverEnd), tls.get());
    }
    void TearDown() override {
        stream.reset();
        client.reset();
        ::close(ends[0]);
    }

    // Runs what is ready on the server's side, without waiting.
    void serverSteps() {
        io.restart();
        io.poll();
    }

    TempDir home;
    SslContextPtr tls = [this] {
        test_support::writeCertificateAndKey(home / "cert.crt", home / "key.key");
        return buildTlsContext({home / "cert.crt", home / "key.key"});
    }();
    boost::asio::io_context io;
    int ends[2] = {-1, -1};
    std::unique_ptr<SteppedClient> client;
    std::unique_ptr<TlsStream> stream;
};

// The server's first flight cannot leave while the socket has no room: the
// handshake waits for room rather than failing or dropping it, and once
// there is room the flight leaves whole and the handshake ends.
TEST_F(TlsStreamTest, AFlightThatFindsNoRoomWaitsAndLeavesWholeOnceThereIs) {
    EXPECT_FALSE(client->handshakeStep());  // the hello is out
    // Bytes ahead of the server's flight fill the socket; the client reads
    // them (and nothing else) when the test says.
    const int small = 4096;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::size_t junk = fillSendBuffer(ends[1]);
    ASSERT_GT(junk, 0u);

    Outcome handshake;
    stream->async_handshake(handshake.handler());
    serverSteps();
    serverSteps();
    EXPECT_FALSE(handshake.error);

    discard(ends[0], junk);
    serverSteps();
    EXPECT_FALSE(handshake.error);  // now waiting for the client's answer
    ASSERT_TRUE(client->handshakeStep());
    serverSteps();
    ASSERT_TRUE(handshake.succeeded()) << handshake.error->message();

    ASSERT_TRUE(client->write("GET / HTTP/1.1\r\n\r\n"));
    char request[64] = {};
    Outcome read;
    stream->async_read_some(boost::asio::buffer(request), read.handler());
    serverSteps();
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(std::string(request, read.size), "GET / HTTP/1.1\r\n\r\n");
}

// What the server says in one turn waits in the stream and leaves at the
// closing notice: the client sees nothing of the answer before it, and then
// the answer and the notice together.
TEST_F(TlsStreamTest, AnAnswerLeavesWithTheClosingNoticeAndNotBefore) {
    Outcome handshake;
    stream->async_handshake(handshake.handler());
    while (!handshake.error) {
        client->handshakeStep();
        serverSteps();
    }
    ASSERT_TRUE(handshake.succeeded());
    client->readAvailable();  // whatever came with the handshake

    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    const std::string body = "hola";
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(header),
                                                          boost::asio::buffer(body)};
    Outcome written;
    boost::asio::async_write(*stream, pieces, written.handler());
    serverSteps();
    ASSERT_TRUE(written.succeeded());
    EXPECT_EQ(written.size, header.size() + body.size());
    EXPECT_EQ(client->readAvailable(), "");

    Outcome shutdown;
    stream->async_shutdown(shutdown.handler());
    serverSteps();
    ASSERT_TRUE(shutdown.succeeded());
    EXPECT_EQ(shutdown.size, 1u);  // the client has yet to close
    EXPECT_EQ(client->readAvailable(), header + body);
    EXPECT_TRUE(client->sawClosingNotice());
}

}  // namespace
}  // namespace velmora
