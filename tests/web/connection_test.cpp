#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"
#include "web/connection.h"
#include "web/tls_context.h"
#include "web/web_request.h"
#include "web/web_request_handler.h"

namespace velmora {
namespace {

using test_support::TempDir;

class AnswerModule : public WebModule {
  public:
    bool dispatch(WebRequest& request, WebResponse& response) override {
        response.body = "hola " + request.path;
        return true;
    }
};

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

// The server's first flight cannot leave while the socket has no room: the
// connection says it waits to send as well as to read, and once there is
// room it sends the flight whole, then goes on to receive and serve the
// request.
TEST(ConnectionTest, AFlightThatFindsNoRoomWaitsAndLeavesWholeOnceThereIs) {
    TempDir home;
    test_support::writeCertificateAndKey(home / "cert.crt", home / "key.key");
    boost::asio::ssl::context tls(buildTlsContext({home / "cert.crt", home / "key.key"}).release());
    WebRequestHandler handler;
    handler.setWebModuleClass([] { return std::make_unique<AnswerModule>(); });

    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int clientEnd = ends[0];
    const int serverEnd = ends[1];
    neverBlock(clientEnd);
    SteppedClient client(clientEnd);
    EXPECT_FALSE(client.handshakeStep());  // the hello is out
    // Bytes ahead of the server's flight fill the socket; the client reads
    // them (and nothing else) when the test says.
    const int small = 4096;
    ::setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::size_t junk = fillSendBuffer(serverEnd);
    ASSERT_GT(junk, 0u);

    Connection connection(ConnectionSettings{tls, handler, {}}, serverEnd, {"127.0.0.1", 443});
    EXPECT_EQ(connection.receive(), Connection::Reception::WaitToSend);
    EXPECT_EQ(connection.receive(), Connection::Reception::WaitToSend);

    discard(clientEnd, junk);
    EXPECT_EQ(connection.receive(), Connection::Reception::WaitForClient);
    ASSERT_TRUE(client.handshakeStep());
    ASSERT_TRUE(client.write("GET /pesa HTTP/1.1\r\nHost: bascula\r\n\r\n"));
    ASSERT_EQ(connection.receive(), Connection::Reception::RequestArrived);

    const std::optional<int> lingering = connection.serve();
    const std::string answer = client.readAvailable();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("hola /pesa"), std::string::npos) << answer;
    ASSERT_TRUE(lingering.has_value());
    ::close(*lingering);
    ::close(clientEnd);
}

}  // namespace
}  // namespace velmora
