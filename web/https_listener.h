#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/active_listener.h"
#include "web/tls_context.h"
#include "web/web_request_handler.h"

namespace velmora {

// The certificate and key beside the executable.
inline constexpr const char* kCertificateFileName = "VelmoraBascula-app-cert.crt";
inline constexpr const char* kPrivateKeyFileName = "VelmoraBascula-app-prvkey.key";

// Raises the soft open-file limit to the hard one, as servers commonly do,
// and returns the limit then in force. Says so on standard error only if it
// cannot.
std::size_t raiseOpenFileLimit();
// The soft open-file limit now.
std::size_t openFileLimit();

// The HTTPS listener (the main window's FServer). Creating it opens,
// loads and binds nothing; activation builds the TLS context from the
// certificate and key files, binds IPv4 any and, where the system offers it,
// IPv6 any, and serves every connection on a fixed set of I/O threads
// through the request handler's web module pool (ActiveListener). The
// window thread drives it; the listener's threads never call back into it.
class HttpsListener {
  public:
    // `installDir`: the folder that holds the certificate and the key.
    // `limits`: the connection limits; by default they follow from the
    // open-file limit at each activation.
    explicit HttpsListener(const std::filesystem::path& installDir,
                           WebRequestHandler& handler = webRequestHandler(),
                           ConnectionDeadlines deadlines = {},
                           std::optional<ConnectionLimits> limits = std::nullopt);
    // Deactivates first when active.
    ~HttpsListener();
    HttpsListener(const HttpsListener&) = delete;
    HttpsListener& operator=(const HttpsListener&) = delete;

    // Nothing when active. Otherwise clears the bindings, takes the port
    // text as the default port and activates. Errors pass to the caller and
    // leave the listener inactive.
    void StartServer(const std::string& portText);

    // Activation (see StartServer) or deactivation: the listening sockets are
    // closed, calls that wait are answered, every other connection is shut
    // down, and the listener's threads are waited for; this takes a moment
    // whatever the clients do. Setting the state it already has does
    // nothing.
    void setActive(bool active);
    bool active() const { return active_.load(); }

    void clearBindings() { bindings_.clear(); }
    const std::vector<Binding>& bindings() const { return bindings_; }
    std::uint16_t defaultPort() const { return defaultPort_; }
    const TlsFiles& tlsFiles() const { return tlsFiles_; }

    // The limits in force (while active) or that activation would set.
    ConnectionLimits connectionLimits() const;

    // The listener's threads now: its I/O threads and the workers of its
    // pool; none while inactive.
    std::size_t threadCount() const;
    // Connections open now.
    std::size_t connectionCount() const;

  private:
    void activate();
    void deactivate();
    void addDefaultBindings();

    const TlsFiles tlsFiles_;
    WebRequestHandler& handler_;
    const ConnectionDeadlines deadlines_;
    const std::optional<ConnectionLimits> limits_;

    std::atomic<bool> active_{false};
    std::uint16_t defaultPort_ = 80;
    std::vector<Binding> bindings_;

    // Built at activation in this order, released at deactivation in the
    // reverse one.
    SslContextPtr tls_;
    std::unique_ptr<ActiveListener> serving_;
};

}  // namespace velmora
