#pragma once

// Debian's Mosquitto, started by the tests on free loopback ports, and an
// MQTT subscriber to read what the program publishes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace mqtt {
class async_client;
}

namespace velmora::test_support {

// A test certificate authority and a server certificate it signed for
// "localhost" only (no address), so that connecting by address fails the
// name check. Made with the openssl command.
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& folder);
    std::filesystem::path caFile;
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
    // Another authority, which signed nothing the broker holds.
    std::filesystem::path otherCaFile;
};

inline constexpr char kBrokerUser[] = "estacion";
inline constexpr char kBrokerPassword[] = "clave-de-prueba-7Qx";

// One Mosquitto with a plain listener (anonymous) and a TLS listener (the
// certificates above, user and password required), both on 127.0.0.1.
// Retained messages and the subscribers' sessions are kept in a persistence
// file across stop() and start(), as an installed broker keeps them.
class MosquittoBroker {
  public:
    // `logEverything`: every packet in the broker's log, which the tests
    // read; a benchmark leaves it to connections and errors.
    explicit MosquittoBroker(bool tls = false, bool logEverything = true);
    ~MosquittoBroker();

    void start();
    // SIGTERM and wait: the broker saves its state and goes away.
    void stop();
    // SIGKILL, as a crash of the broker's machine would.
    void kill();

    std::uint16_t plainPort() const { return plainPort_; }
    std::uint16_t tlsPort() const { return tlsPort_; }
    std::string plainUrl() const { return "mqtt://127.0.0.1:" + std::to_string(plainPort_); }
    const TestCertificates& certificates() const { return *certificates_; }
    // Mosquitto's own log.
    std::string log() const;
    pid_t pid() const { return process_->pid(); }

  private:
    TempDir dir_;
    std::uint16_t plainPort_;
    std::uint16_t tlsPort_ = 0;
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<ChildProcess> process_;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A subscriber on the plain listener. With `persistent`, its session (and
// the QoS 1 messages that come while it is away) is kept by the broker,
// and it reconnects by itself after the broker comes back.
class MqttSubscriber {
  public:
    MqttSubscriber(std::uint16_t port, const std::string& filter, bool persistent = false);
    ~MqttSubscriber();

    // The next message, or nothing when none comes within `limit`.
    std::optional<MqttMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next message on `topic`, skipping others.
    std::optional<MqttMessage> nextOn(const std::string& topic,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    std::unique_ptr<mqtt::async_client> client_;
};

// A listener that accepts connections and keeps the first bytes each one
// sends, to see what a client says before any TLS: the test's own, so a
// plain-text fallback would show.
class RecordingListener {
  public:
    RecordingListener();
    ~RecordingListener();
    std::uint16_t port() const { return port_; }
    // The first bytes of every connection accepted so far (accepting those waiting).
    std::vector<std::string> firstBytes();

  private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
    std::vector<std::string> seen_;
};

}  // namespace velmora::test_support
