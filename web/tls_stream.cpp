#include "web/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>

#include <openssl/err.h>
#include <boost/asio/ssl/error.hpp>

namespace velmora {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The library flushes after each of its flights; ours leave when the stream
// next waits for the client, flushes or shuts down.
long bioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace

TlsStream::TlsStream(Socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    // One method table for every connection, made on first use.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gathering");
        if (made) {
            BIO_meth_set_write_ex(made, bioWrite);
            BIO_meth_set_ctrl(made, bioControl);
        }
        return made;
    }();
    // The library reads the (non-blocking) socket itself; it writes to us.
    BIO* reading = ssl_ ? BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE) : nullptr;
    BIO* writing = reading && method ? BIO_new(method) : nullptr;
    if (!writing) {
        BIO_free(reading);
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(writing, this);
    BIO_set_init(writing, 1);
    SSL_set_bio(ssl_, reading, writing);
    SSL_set_accept_state(ssl_);
    // Idle connections (a slow client's) hold no record buffers; whatever
    // the socket has is read at once, not a record header and then its body.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
}

TlsStream::Want TlsStream::attempt(Step step, asio::mutable_buffer buffer, error_code& ec,
                                   std::size_t& done) {
    done = 0;
    // Once the socket is closed its number may be another's: nothing more.
    ec = socket_.is_open() ? error_code() : error_code(asio::error::bad_descriptor);
    if (ec) {
        return Want::Nothing;
    }
    if (gathered_.size() - sent_ >= kRecord) {
        // A record's worth goes before more is written.
        if (const Want sending = sendGathered(ec); sending != Want::Nothing || ec) {
            return sending;
        }
    }
    ERR_clear_error();
    int result = 1;
    if (step == Step::Handshake) {
        result = SSL_do_handshake(ssl_);
    } else if (step == Step::Read && buffer.size() != 0) {
        result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &done);
    } else if (step == Step::Write && buffer.size() != 0) {
        result = SSL_write_ex(ssl_, buffer.data(), buffer.size(), &done);
    } else if (step == Step::Shutdown && !noticeSent_) {
        result = SSL_shutdown(ssl_);
        noticeSent_ = result >= 0;
        clientClosed_ = result == 1;
        result = noticeSent_ ? 1 : result;
    }
    if (result == 1) {
        done = step == Step::Shutdown ? !clientClosed_ : done;
        return step == Step::Flush || step == Step::Shutdown ? sendGathered(ec) : Want::Nothing;
    }
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        // The client may be waiting for what we said before it says more.
        const Want sending = sendGathered(ec);
        return sending != Want::Nothing || ec  ? sending
               : reason == SSL_ERROR_WANT_READ ? Want::Readable
                                               : Want::Writable;
    }
    // A clean close as end of file; the library's error otherwise, after the
    // alert that tells the client why.
    const unsigned long queued = ERR_get_error();
    ec = reason == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof)
         : queued != 0 ? error_code(static_cast<int>(queued), asio::error::get_ssl_category())
                       : error_code(asio::ssl::error::stream_truncated);
    ERR_clear_error();
    error_code ignored;
    sendGathered(ignored);
    return Want::Nothing;
}

// Writable when the socket has no room for the rest yet.
TlsStream::Want TlsStream::sendGathered(error_code& ec) {
    while (sent_ < gathered_.size()) {
        const ssize_t n = ::send(socket_.native_handle(), gathered_.data() + sent_,
                                 gathered_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Want::Writable;
        }
        if (n < 0 && errno != EINTR) {
            ec = error_code(errno, boost::system::system_category());
            return Want::Nothing;
        }
        sent_ += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    gathered_.clear();
    sent_ = 0;
    if (gathered_.capacity() > 4 * kRecord) {
        std::string().swap(gathered_);  // not kept by a long stream
    }
    return Want::Nothing;
}

// Never waits: what the library writes gathers until the stream sends it.
int TlsStream::bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    try {
        self->gathered_.append(data, size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *written = size;
    return 1;
}

}  // namespace velmora
