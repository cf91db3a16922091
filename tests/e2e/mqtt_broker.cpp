/*
 * Runs a real Mosquitto out of a temporary folder and gives tests two ways to watch traffic: an
 * MQTT subscriber and a bare TCP listener. The broker's constructor writes certificates, passwords
 * and configuration before it starts the process, so a start() after stop() or kill() reuses the
 * same ports and stored state. The process handle is null from stop() or kill() until the next
 * start(). Failed set-up commands, a broker that does not come up and a port that cannot be bound
 * are reported as exceptions.
 */
#include "tests/e2e/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mqtt/async_client.h>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "tests/web/tls_test_client.h"

namespace velmora::test_support {
namespace {

const std::filesystem::path kMosquitto = "/usr/sbin/mosquitto";
const std::filesystem::path kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

// The command goes through the shell, which handles the quotes and redirections. Its output is
// discarded, so the exception carries the command itself.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Single quotes keep spaces and dollar signs in a path from the shell. The path must not contain a
// single quote, since none is escaped here.
std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// A completed TCP connection is the whole check: no MQTT or TLS is spoken, so it works alike for
// both kinds of listener.
bool acceptsConnections(std::uint16_t port) {
    const int socket = connectTcp("127.0.0.1", port, std::chrono::milliseconds(500));
    if (socket < 0) {
        return false;
    }
    ::close(socket);
    return true;
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& folder)
    : caFile(folder / "ca.crt"),
      certificateFile(folder / "server.crt"),
      keyFile(folder / "server.key"),
      otherCaFile(folder / "other-ca.crt") {
    const auto caKey = folder / "ca.key";
    const auto request = folder / "server.csr";
    const auto extensions = folder / "server.ext";
    // -nodes leaves the key unencrypted, so no later step stops to ask for a passphrase. This
    // authority must exist before the server's request can be signed below.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "'/CN=Velmora test CA' -keyout " +
        quoted(caKey) + " -out " + quoted(caFile));
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "'/CN=Another test CA' -keyout " +
        quoted(folder / "other-ca.key") + " -out " + quoted(otherCaFile));
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost' "
        "-keyout " +
        quoted(keyFile) + " -out " + quoted(request));
    // Signing a request does not copy its extensions by default, so the host name is supplied in a
    // file of its own.
    writeFile(extensions, "subjectAltName=DNS:localhost\n");
    run("openssl x509 -req -days 2 -in " + quoted(request) + " -CA " + quoted(caFile) + " -CAkey " +
        quoted(caKey) + " -CAcreateserial -extfile " + quoted(extensions) + " -out " +
        quoted(certificateFile));
}

MosquittoBroker::MosquittoBroker(bool tls, bool logEverything) : plainPort_(freePort()) {
    const std::string logged =
        logEverything ? "log_type all\n" : "log_type error\nlog_type warning\nlog_type notice\n";
    // With per_listener_settings each listener has its own access rules, so allowing anonymous
    // clients on the plain one does not open the TLS one. "user root" stops a Mosquitto started as
    // root from switching to its own account, which could not write in this folder.
    std::string config =
        "per_listener_settings true\n"
        "user root\n"
        "persistence true\n"
        "persistence_location " +
        dir_.path().string() + "/\nlog_dest file " + (dir_ / "mosquitto.log").string() + "\n" +
        logged + "sys_interval 1\nlistener " + std::to_string(plainPort_) +
        " 127.0.0.1\nallow_anonymous true\n";
    if (tls) {
        // A port other than 0 is also what tells start() to wait for the TLS listener.
        tlsPort_ = freePort();
        certificates_ = std::make_unique<TestCertificates>(dir_.path());
        const auto passwords = dir_ / "passwords";
        // mosquitto_passwd without -c updates an existing file, so an empty one has to be there
        // first.
        writeFile(passwords, "");
        run(kMosquittoPasswd.string() + " -b " + quoted(passwords) + " " + kBrokerUser + " " +
            kBrokerPassword);
        config += "listener " + std::to_string(tlsPort_) +
                  " 127.0.0.1\n"
                  "allow_anonymous false\n"
                  "password_file " +
                  passwords.string() + "\ncafile " + certificates_->caFile.string() +
                  "\ncertfile " + certificates_->certificateFile.string() + "\nkeyfile " +
                  certificates_->keyFile.string() + "\n";
    }
    writeFile(dir_ / "mosquitto.conf", config);
    start();
}

// After stop() or kill() there is no process left to signal.
MosquittoBroker::~MosquittoBroker() {
    if (process_) {
        kill();
    }
}

void MosquittoBroker::start() {
    process_ = std::make_unique<ChildProcess>(
        kMosquitto, std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()});
    // A running process may not be listening yet, so readiness means that each configured listener
    // takes a connection.
    const bool up = eventually([&] {
        return acceptsConnections(plainPort_) && (tlsPort_ == 0 || acceptsConnections(tlsPort_));
    });
    if (!up) {
        throw std::runtime_error("mosquitto did not start: " + process_->standardError() + log());
    }
}

void MosquittoBroker::stop() {
    process_->signal(SIGTERM);
    process_->waitFor(std::chrono::seconds(10));
    process_.reset();
}

// SIGKILL cannot be caught, so the broker writes nothing on its way out: only state already in the
// persistence file survives.
void MosquittoBroker::kill() {
    process_->signal(SIGKILL);
    process_->waitFor(std::chrono::seconds(10));
    process_.reset();
}

std::string MosquittoBroker::log() const {
    return readFile(dir_ / "mosquitto.log");
}

MqttSubscriber::MqttSubscriber(std::uint16_t port, const std::string& filter, bool persistent) {
    std::random_device random;
    // A broker drops the older of two clients with the same id, so a random part keeps subscribers
    // apart. It also means that a persistent session belongs to this object: a new subscriber gets
    // another id.
    const std::string id =
        "test-subscriber-" + std::to_string(port) + "-" + std::to_string(random());
    client_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port), id);
    // Consuming starts before the connection, so messages that arrive right after the subscription
    // are queued rather than lost.
    client_->start_consuming();
    mqtt::connect_options options;
    options.set_clean_session(!persistent);
    if (persistent) {
        options.set_automatic_reconnect(std::chrono::milliseconds(200), std::chrono::seconds(1));
    }
    client_->connect(options)->wait();
    // Waiting for the acknowledgement means that whatever is published once the constructor has
    // returned falls under the subscription.
    client_->subscribe(filter, 1)->wait();
}

MqttSubscriber::~MqttSubscriber() {
    try {
        // The wait is bounded, and the exception is caught because one leaving a destructor would
        // end the test program.
        client_->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
        // The broker is gone already.
    }
}

std::optional<MqttMessage> MqttSubscriber::next(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so empty messages do not extend it: with a limit of 10 s and an
    // empty message after 3 s, the next wait lasts at most 7 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds(0)) {
            return std::nullopt;
        }
        mqtt::const_message_ptr message;
        if (!client_->try_consume_message_for(
                &message, std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
            return std::nullopt;
        }
        // An empty message only says that the connection was lost.
        if (message) {
            return MqttMessage{message->get_topic(), message->to_string(), message->is_retained()};
        }
    }
}

std::optional<MqttMessage> MqttSubscriber::nextOn(const std::string& topic,
                                                  std::chrono::milliseconds limit) {
    // One deadline covers all the skipped messages too. Those are consumed, so a later call cannot
    // return them.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto message = next(left);
        if (!message || message->topic == topic) {
            return message;
        }
    }
}

RecordingListener::RecordingListener() : port_(freePort()) {
    // Non-blocking, so that accept4 in firstBytes() fails at once when no connection is waiting,
    // which ends its loop.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 16) != 0) {
        throw std::runtime_error("cannot listen on port " + std::to_string(port_));
    }
}

RecordingListener::~RecordingListener() {
    for (const int socket : accepted_) {
        ::close(socket);
    }
    ::close(socket_);
}

// The kernel completes connections up to the backlog by itself, so a client can connect and send
// before this is called. Results add up across calls.
std::vector<std::string> RecordingListener::firstBytes() {
    for (;;) {
        const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            break;
        }
        // The socket stays open until the destructor, so the client does not see its connection
        // closed after the first bytes.
        accepted_.push_back(client);
        // On Linux an accepted socket does not inherit the non-blocking flag, so poll bounds the
        // wait for a silent client to 3 s.
        pollfd wait{client, POLLIN, 0};
        std::string bytes;
        if (::poll(&wait, 1, 3000) > 0) {
            char buffer[64];
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got > 0) {
                bytes.assign(buffer, static_cast<std::size_t>(got));
            }
        }
        // A client that sent nothing still adds an empty string, which keeps one entry per
        // accepted connection.
        seen_.push_back(bytes);
    }
    return seen_;
}

}  // namespace velmora::test_support
