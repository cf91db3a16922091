#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora {

// TLS straight on a TCP socket, as an Asio asynchronous stream that Beast's
// parser and Asio's writes drive. The library reads the socket itself,
// without waiting, through a BIO of ours, and what it writes gathers here:
// it is sent when it reaches a record's size, when the stream is about to
// wait for the client, on flush or on shutdown. So what we say in one turn
// (a session ticket, an answer, our closing notice) leaves in one send
// instead of a send per record, and no second copy of the traffic sits in
// a BIO pair. A step that cannot go on waits for the socket with
// async_wait, so no thread is held while the client is slow.
//
// Every operation completes with (error_code, std::size_t), never from
// inside the call that starts it. One read and one write may be under way
// at a time, on the socket's executor.
class TlsStream {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;
    using error_code = boost::system::error_code;

    // Throws std::bad_alloc when the library cannot make the session.
    TlsStream(Socket socket, SSL_CTX* context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& socket() { return socket_; }

    template <class Token>
    auto async_handshake(Token&& token) {
        return run(Step::Handshake, nullptr, 0, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && first.size() == 0; ++it) {
            first = boost::asio::mutable_buffer(*it);
        }
        return run(Step::Read, first.data(), first.size(), std::forward<Token>(token));
    }

    // The pieces of an answer (its header, its body) go out as one record
    // when they fit in one.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        std::size_t total = 0;
        boost::asio::const_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer piece(*it);
            first = total == 0 ? piece : first;
            total += piece.size();
        }
        if (total > first.size() && total <= kRecordBytes) {
            joined_.clear();
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::const_buffer piece(*it);
                joined_.append(static_cast<const char*>(piece.data()), piece.size());
            }
            first = boost::asio::buffer(joined_);
        }
        return run(Step::Write, const_cast<void*>(first.data()),
                   std::min(first.size(), kMostPerWrite), std::forward<Token>(token));
    }

    // Sends whatever we have written.
    template <class Token>
    auto async_flush(Token&& token) {
        return run(Step::Flush, nullptr, 0, std::forward<Token>(token));
    }

    // Sends our closing notice after whatever waits. Completes with size 1
    // when the client's own notice is still to come (it has not closed
    // first), 0 when it is not.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return run(Step::Shutdown, nullptr, 0, std::forward<Token>(token));
    }

  private:
    // A TLS record's most plaintext, and the most one write takes, so that
    // what waits to be sent stays within a few records.
    static constexpr std::size_t kRecordBytes = 16 * 1024;
    static constexpr std::size_t kMostPerWrite = 4 * kRecordBytes;

    enum class Step { Handshake, Read, Write, Flush, Shutdown };
    enum class Want { Nothing, Readable, Writable };

    // Takes `step` as far as it goes without waiting: Nothing when it is
    // over (with `ec` and `done` set), or what the socket must become
    // before it is tried again.
    Want attempt(Step step, void* data, std::size_t size, error_code& ec, std::size_t& done);
    // Sends what waits; false when the socket has no room (`ec` would_block)
    // or fails.
    bool sendGathered(error_code& ec);
    error_code failure(int reason);

    static int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read);
    static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
    static long bioControl(BIO* bio, int command, long number, void* pointer);
    static BIO_METHOD* socketMethod();

    struct Operation {
        TlsStream& stream;
        Step step;
        void* data;
        std::size_t size;
        bool waited = false;
        bool completing = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t done = 0) {
            if (!completing && !ec) {
                const Want want = stream.attempt(step, data, size, ec, done);
                if (want != Want::Nothing) {
                    waited = true;
                    stream.socket_.async_wait(want == Want::Readable ? Socket::wait_read
                                                                     : Socket::wait_write,
                                              std::move(self));
                    return;
                }
            }
            if (waited || completing) {
                self.complete(ec, done);
                return;
            }
            // Done without waiting: the handler runs later, as Asio's own
            // operations promise.
            completing = true;
            const auto executor = stream.socket_.get_executor();
            boost::asio::defer(executor, boost::asio::append(std::move(self), ec, done));
        }
    };

    template <class Token>
    auto run(Step step, void* data, std::size_t size, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            Operation{*this, step, data, size}, token, socket_);
    }

    Socket socket_;
    SSL* ssl_;
    // What the library wrote and the socket has not taken yet, from `sent_`.
    std::string gathered_;
    std::size_t sent_ = 0;
    // The pieces of one write joined into one record.
    std::string joined_;
    // What the socket said in the BIO's last call, for the step to report.
    error_code socketError_;
    bool closeNotifySent_ = false;
    bool clientClosed_ = false;
};

}  // namespace velmora
