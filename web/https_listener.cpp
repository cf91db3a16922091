#include "web/https_listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "web/request_fields.h"

namespace velmora {

namespace {

bool systemOffersIpv6() {
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) {
        return false;
    }
    ::close(probe);
    return true;
}

}  // namespace

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // The kernel takes no more than its own ceiling.
        wanted = 1024 * 1024;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return openFileLimit();
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int err = errno;
        std::fprintf(stderr, "velmora-bascula: the open-file limit stays at %llu: %s\n",
                     static_cast<unsigned long long>(before), std::strerror(err));
    }
    return openFileLimit();
}

std::size_t openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

HttpsListener::HttpsListener(const std::filesystem::path& installDir, WebRequestHandler& handler,
                             ConnectionDeadlines deadlines, std::optional<ConnectionLimits> limits)
    : tlsFiles_{installDir / kCertificateFileName, installDir / kPrivateKeyFileName},
      handler_(handler),
      deadlines_(deadlines),
      limits_(limits) {}

HttpsListener::~HttpsListener() {
    setActive(false);
}

void HttpsListener::StartServer(const std::string& portText) {
    if (active()) {
        return;
    }
    clearBindings();
    defaultPort_ = portFromText(portText);
    setActive(true);
}

void HttpsListener::setActive(bool active) {
    if (active == this->active()) {
        return;
    }
    if (active) {
        activate();
    } else {
        deactivate();
    }
}

ConnectionLimits HttpsListener::connectionLimits() const {
    return serving_  ? serving_->settings().limits
           : limits_ ? *limits_
                     : connectionLimitsFor(openFileLimit());
}

std::size_t HttpsListener::connectionCount() const {
    return serving_ ? serving_->connectionCount() : 0;
}

std::size_t HttpsListener::threadCount() const {
    return serving_ ? serving_->threadCount() : 0;
}

void HttpsListener::addDefaultBindings() {
    bindings_.push_back({Binding::Family::IPv4, "0.0.0.0", defaultPort_});
    if (systemOffersIpv6()) {
        bindings_.push_back({Binding::Family::IPv6, "::", defaultPort_});
    }
}

void HttpsListener::activate() {
    if (bindings_.empty()) {
        addDefaultBindings();
    }
    try {
        tls_ = buildTlsContext(tlsFiles_);
        serving_ = std::make_unique<ActiveListener>(
            ListenerSettings{tls_.get(), handler_, deadlines_,
                             limits_ ? *limits_ : connectionLimitsFor(openFileLimit())},
            bindings_);
    } catch (...) {
        deactivate();
        throw;
    }
    active_ = true;
}

void HttpsListener::deactivate() {
    serving_.reset();
    tls_.reset();
    active_ = false;
}

}  // namespace velmora
