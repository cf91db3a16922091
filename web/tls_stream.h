#pragma once

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora {

// TLS straight on a non-blocking TCP socket, as an Asio asynchronous stream
// that Beast's parser and Asio's writes drive. The library reads the socket
// itself; what it writes gathers here until a record's worth is there, the
// stream is about to wait for the client, or it flushes or shuts down: a
// turn's records (a session ticket, an answer, our closing notice) leave in
// one send, not one each, and no second copy of the traffic sits in a BIO
// pair. A step that cannot go on waits with async_wait, holding no thread.
// Every operation completes with (error_code, size), never inside the call
// that starts it.
class TlsStream {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;
    using error_code = boost::system::error_code;

    // Throws std::bad_alloc when the library cannot make the session.
    TlsStream(Socket socket, SSL_CTX* context);
    ~TlsStream() { SSL_free(ssl_); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& socket() { return socket_; }

    template <class Token>
    auto async_handshake(Token&& token) {
        return run(Step::Handshake, {}, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return run(Step::Read, first(buffers), std::forward<Token>(token));
    }
    // An answer's pieces (header, body) go as one record when they fit.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        boost::asio::mutable_buffer piece = first(buffers);
        if (const auto total = boost::asio::buffer_size(buffers);
            total <= kRecord && piece.size() < total) {
            joined_.resize(total);
            boost::asio::buffer_copy(boost::asio::buffer(joined_), buffers);
            piece = boost::asio::buffer(joined_);
        }
        return run(Step::Write, piece, std::forward<Token>(token));
    }
    template <class Token>
    auto async_flush(Token&& token) {
        return run(Step::Flush, {}, std::forward<Token>(token));
    }
    // Our closing notice after whatever waits; completes with size 1 when
    // the client's own notice is still to come.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return run(Step::Shutdown, {}, std::forward<Token>(token));
    }

  private:
    static constexpr std::size_t kRecord = 16 * 1024;
    enum class Step { Handshake, Read, Write, Flush, Shutdown };
    enum class Want { Nothing, Readable, Writable };

    template <class Buffers>
    static boost::asio::mutable_buffer first(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer piece(*it);
            if (piece.size() != 0) {
                // Written pieces are only read from.
                return {const_cast<void*>(piece.data()), std::min(piece.size(), 4 * kRecord)};
            }
        }
        return {};
    }

    // Takes `step` as far as it goes without waiting: Nothing when it is
    // over (`ec` and `done` set), else what the socket must become first.
    Want attempt(Step step, boost::asio::mutable_buffer buffer, error_code& ec, std::size_t& done);
    Want sendGathered(error_code& ec);
    static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);

    struct Operation {
        TlsStream& stream;
        Step step;
        boost::asio::mutable_buffer buffer;
        bool waited = false;
        bool completing = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t done = 0) {
            if (!completing && !ec) {
                const Want want = stream.attempt(step, buffer, ec, done);
                if (want != Want::Nothing) {
                    waited = true;
                    return stream.socket_.async_wait(
                        want == Want::Readable ? Socket::wait_read : Socket::wait_write,
                        std::move(self));
                }
            }
            if (waited || completing) {
                return self.complete(ec, done);
            }
            completing = true;
            const auto executor = stream.socket_.get_executor();
            boost::asio::defer(executor, boost::asio::append(std::move(self), ec, done));
        }
    };

    template <class Token>
    auto run(Step step, boost::asio::mutable_buffer buffer, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            Operation{*this, step, buffer}, token, socket_);
    }

    Socket socket_;
    SSL* ssl_;
    // What the library wrote and the socket has not taken yet, from `sent_`.
    std::string gathered_;
    std::size_t sent_ = 0;
    std::string joined_;
    bool noticeSent_ = false;
    bool clientClosed_ = false;
};

}  // namespace velmora
