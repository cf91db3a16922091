#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/tls_context.h"
#include "web/web_request_handler.h"

namespace velmora {

// The certificate and key beside the executable.
inline constexpr const char* kCertificateFileName = "VelmoraBascula-app-cert.crt";
inline constexpr const char* kPrivateKeyFileName = "VelmoraBascula-app-prvkey.key";

// How long a connection may take over each phase that waits on the client.
struct ConnectionDeadlines {
    // From acceptance to the end of the handshake.
    std::chrono::milliseconds handshake{30000};
    // From the end of the handshake to the last byte of the request body;
    // also what the web module has to answer once it has the request, past
    // which the client gets a 503 in the error envelope.
    std::chrono::milliseconds request{30000};
    // Between two reads of a body still to come: a client that announces a
    // body and sends nothing holds its share of the body budget no longer.
    std::chrono::milliseconds bodyPause{5000};
    // For a web module instance when all are busy; past it the pool counts
    // as exhausted and the request gets its 500.
    std::chrono::milliseconds dispatch{2000};
    // Writing the answer (a file or a stream: each piece of it).
    std::chrono::milliseconds write{30000};
    // After the answer we read and drop whatever the client still sends
    // until it closes, so that our close cannot turn into a reset that
    // costs it the answer: at most `closing` between two reads and
    // `lingering` in all.
    std::chrono::milliseconds closing{5000};
    std::chrono::milliseconds lingering{30000};
};

// Connections beyond the total wait in the listen queue; one beyond an
// address's share is closed at once, so that no host can take every slot.
// Request bodies in flight share one budget, and calls whose answer waits
// have a bound of their own; an address gets a quarter of each.
struct ConnectionLimits {
    std::size_t total = 4096;
    std::size_t perAddress = 1024;
    std::size_t bodyBudget = 64 * 1024 * 1024;
    std::size_t waitingCalls = 1024;
};

// The limits that the open-file limit leaves room for: a connection may hold
// a static file beside its socket. At most 4096; one address gets a quarter.
ConnectionLimits connectionLimitsFor(std::size_t openFiles);

// One address the listener listens on.
struct Binding {
    enum class Family { IPv4, IPv6 } family;
    std::string address;  // "0.0.0.0" or "::"
    std::uint16_t port;
};

class ActiveListener;

// The HTTPS listener (the main window's FServer). Creating it opens, loads
// and binds nothing; activation builds the TLS context from the certificate
// and key files, binds IPv4 any and, where the system offers it, IPv6 any,
// and serves every connection on a fixed set of I/O threads, with the web
// module on a bounded worker pool. The window thread drives it.
class HttpsListener {
  public:
    // `installDir` holds the certificate and the key; `limits` follow from
    // the open-file limit at each activation unless given.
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

    // Activation, or deactivation: it stops accepting, answers the calls
    // that wait, ends every other connection, waits for the requests still
    // in the web module and ends the threads, a moment whatever the clients
    // do. Setting the state it has does nothing.
    void setActive(bool active);
    bool active() const { return active_.load(); }

    void clearBindings() { bindings_.clear(); }
    const std::vector<Binding>& bindings() const { return bindings_; }
    std::uint16_t defaultPort() const { return defaultPort_; }
    const TlsFiles& tlsFiles() const { return tlsFiles_; }

    // The deadlines every connection is held to.
    const ConnectionDeadlines& deadlines() const { return deadlines_; }
    // The limits in force (while active) or that activation would set.
    ConnectionLimits connectionLimits() const;
    // Its I/O threads and pool workers now; none while inactive.
    std::size_t threadCount() const;
    // Connections open now.
    std::size_t connectionCount() const;
    // Bytes of request bodies that connections hold now.
    std::size_t bodyBytesHeld() const;
    // Calls whose answer waits now.
    std::size_t waitingCallCount() const;

  private:
    void activate();
    void deactivate();

    const TlsFiles tlsFiles_;
    WebRequestHandler& handler_;
    const ConnectionDeadlines deadlines_;
    const std::optional<ConnectionLimits> limits_;

    std::atomic<bool> active_{false};
    std::uint16_t defaultPort_ = 80;
    std::vector<Binding> bindings_;

    // Built at activation in this order, released in the reverse one.
    SslContextPtr tls_;
    // Shared with the requests that the web module still has: one that hangs
    // past Stop keeps what it will touch when it returns.
    std::shared_ptr<ActiveListener> serving_;
};

}  // namespace velmora
