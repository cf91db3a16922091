#include "web/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>

#include <openssl/err.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace velmora {

namespace asio = boost::asio;
using boost::system::error_code;

TlsStream::TlsStream(Socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    // Idle connections (a slow client's) hold no record buffers.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    // Whatever the socket has is read at once, not a record header and then
    // its body in two calls.
    SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Want TlsStream::attempt(Step step, void* data, std::size_t size, error_code& ec,
                                   std::size_t& done) {
    ec = {};
    done = 0;
    // A whole record's worth goes before more is written; and before a
    // flush or our closing notice, everything.
    if (gathered_.size() - sent_ >= kRecordBytes && !sendGathered(ec)) {
        return ec == asio::error::would_block ? (ec = {}, Want::Writable) : Want::Nothing;
    }
    socketError_ = {};
    ERR_clear_error();
    int result = 1;
    switch (step) {
        case Step::Handshake:
            result = SSL_do_handshake(ssl_);
            break;
        case Step::Read:
            result = size == 0 ? 1 : SSL_read_ex(ssl_, data, size, &done);
            break;
        case Step::Write:
            result = size == 0 ? 1 : SSL_write_ex(ssl_, data, size, &done);
            break;
        case Step::Flush:
            break;
        case Step::Shutdown:
            if (!closeNotifySent_) {
                result = SSL_shutdown(ssl_);
                closeNotifySent_ = result >= 0;
                clientClosed_ = result == 1;
                result = closeNotifySent_ ? 1 : result;
            }
            break;
    }
    if (result == 1) {
        if ((step == Step::Flush || step == Step::Shutdown) && !sendGathered(ec)) {
            return ec == asio::error::would_block ? (ec = {}, Want::Writable) : Want::Nothing;
        }
        done = step == Step::Shutdown ? (clientClosed_ ? 0 : 1) : done;
        return Want::Nothing;
    }
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        // The client may be waiting for what we said before it says more.
        if (!sendGathered(ec)) {
            return ec == asio::error::would_block ? (ec = {}, Want::Writable) : Want::Nothing;
        }
        return reason == SSL_ERROR_WANT_READ ? Want::Readable : Want::Writable;
    }
    ec = failure(reason);
    return Want::Nothing;
}

// On failure: the socket's error when the socket failed, a clean close as
// end of file, and the library's error otherwise.
error_code TlsStream::failure(int reason) {
    error_code ec = socketError_;
    if (!ec) {
        if (reason == SSL_ERROR_ZERO_RETURN) {
            ec = asio::error::eof;
        } else if (const unsigned long queued = ERR_get_error(); queued != 0) {
            ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
        } else {
            ec = asio::ssl::error::stream_truncated;
        }
        // The alert that tells the client why, if the library wrote one.
        error_code ignored;
        sendGathered(ignored);
    }
    ERR_clear_error();
    return ec;
}

bool TlsStream::sendGathered(error_code& ec) {
    while (sent_ < gathered_.size()) {
        const ssize_t n = ::send(socket_.native_handle(), gathered_.data() + sent_,
                                 gathered_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            sent_ += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            ec = errno == EAGAIN || errno == EWOULDBLOCK
                     ? error_code(asio::error::would_block)
                     : error_code(errno, boost::system::system_category());
            return false;
        }
    }
    gathered_.clear();
    sent_ = 0;
    if (gathered_.capacity() > kMostPerWrite) {
        // A large answer's buffer is not kept by a connection that stays
        // open (an event stream).
        std::string().swap(gathered_);
    }
    return true;
}

int TlsStream::bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(self->socket_.native_handle(), data, size, MSG_DONTWAIT);
        if (n > 0) {
            *read = static_cast<std::size_t>(n);
            return 1;
        }
        if (n == 0) {
            self->socketError_ = asio::error::eof;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else if (errno == EINTR) {
            continue;
        } else {
            self->socketError_ = error_code(errno, boost::system::system_category());
        }
        return 0;
    }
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

long TlsStream::bioControl(BIO*, int command, long, void*) {
    // The library flushes after each of its flights; ours leave when the
    // stream next waits for the client, flushes or shuts down.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// One method table for every connection, made on first use and never
// changed.
BIO_METHOD* TlsStream::socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls socket");
        if (made) {
            BIO_meth_set_read_ex(made, bioRead);
            BIO_meth_set_write_ex(made, bioWrite);
            BIO_meth_set_ctrl(made, bioControl);
        }
        return made;
    }();
    if (!method) {
        throw std::bad_alloc();
    }
    return method;
}

}  // namespace velmora
