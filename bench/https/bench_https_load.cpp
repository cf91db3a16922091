// A small HTTPS load generator: N workers, each opening a new TLS connection
// for every GET (no session resumption, so every request is a full
// handshake), for a fixed time. Reports requests per second, latency
// percentiles and, when given the server's process id, the server's CPU time
// per request read from /proc.
//
//   bench_https_load --port N [--concurrency C] [--duration S] [--warmup S]
//                    [--path /x] [--body-bytes B] [--server-pid P]
//   bench_https_load --free-port
//
// The last line of a load run is one "key=value ..." line for scripts.

#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/common/command_line.h"
#include "bench/common/stats.h"
#include "tests/web/tls_test_client.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    int concurrency = 1;
    double duration = 10.0;
    double warmup = 1.0;
    std::string path = "/";
    long bodyBytes = -1;  // -1: any length
    long serverPid = 0;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    readOptions(
        argc, argv,
        {text("--host", o.host), number("--port", o.port), number("--concurrency", o.concurrency),
         number("--duration", o.duration), number("--warmup", o.warmup), text("--path", o.path),
         number("--body-bytes", o.bodyBytes), number("--server-pid", o.serverPid)});
    if (o.port == 0 || o.concurrency < 1) {
        usageError(std::string("usage: ") + argv[0] +
                   " --port N [--concurrency C] [--duration S] ...");
    }
    return o;
}

// A port free for IPv4 and IPv6 alike: our listener binds both.
int printFreePort() {
    std::printf("%u\n", velmora::test_support::freePort());
    return 0;
}

// The client context: both versions the servers allow, no certificate check
// (the same self-signed certificate on both sides; checking it would only
// add the same client work to both), and no session cache, so no connection
// resumes another's session.
asio::ssl::context clientContext() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

struct WorkerResult {
    // Every request started in the measured window.
    std::vector<Clock::duration> latencies;
    // Those of them that also ended in it: the throughput count.
    long completedInWindow = 0;
    long errors = 0;
    std::string firstError;
    std::string terms;
};

// "TLSv1.3 TLS_AES_128_GCM_SHA256 X25519": what the handshake settled on, to
// show that both servers were held to the same terms.
std::string negotiated(SSL* ssl) {
    const int group = static_cast<int>(SSL_get_negotiated_group(ssl));
    return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl) + " " +
           (group > 0 ? OBJ_nid2sn(group) : "?");
}

// One request on one new connection. Throws on any failure, including an
// answer that is not 200 or not of the expected length. `terms`, when given,
// receives what the handshake settled on.
void oneRequest(asio::io_context& io, asio::ssl::context& tls, const tcp::endpoint& server,
                const Options& options, std::string* terms = nullptr) {
    asio::ssl::stream<tcp::socket> stream(io, tls);
    stream.next_layer().connect(server);
    stream.next_layer().set_option(tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
    if (terms) {
        *terms = negotiated(stream.native_handle());
    }

    http::request<http::empty_body> request(http::verb::get, options.path, 11);
    request.set(http::field::host, options.host);
    request.set(http::field::connection, "close");
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result_int() != 200) {
        throw std::runtime_error("status " + std::to_string(response.result_int()));
    }
    if (options.bodyBytes >= 0 && static_cast<long>(response.body().size()) != options.bodyBytes) {
        throw std::runtime_error("body of " + std::to_string(response.body().size()) + " bytes");
    }
    // Our closing notice, sent without waiting for the server's: both servers
    // see the client end the connection the same way.
    SSL_shutdown(stream.native_handle());
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
}

WorkerResult runWorker(const Options& options, const tcp::endpoint& server,
                       Clock::time_point measureFrom, Clock::time_point stopAt) {
    asio::io_context io;
    asio::ssl::context tls = clientContext();
    WorkerResult result;
    for (;;) {
        const auto start = Clock::now();
        if (start >= stopAt) {
            break;
        }
        try {
            oneRequest(io, tls, server, options, result.terms.empty() ? &result.terms : nullptr);
            const auto end = Clock::now();
            if (start >= measureFrom) {
                result.latencies.push_back(end - start);
                result.completedInWindow += end <= stopAt ? 1 : 0;
            }
        } catch (const std::exception& error) {
            ERR_clear_error();
            if (start >= measureFrom) {
                if (result.errors++ == 0) {
                    result.firstError = error.what();
                }
            }
        }
    }
    return result;
}

// utime + stime of the process and its direct children (nginx's workers), in
// clock ticks.
long long processTreeTicks(long pid) {
    auto ticksOf = [](const std::string& statPath, long& parent) -> long long {
        std::ifstream in(statPath);
        std::string line;
        if (!std::getline(in, line)) {
            return -1;
        }
        // The command name may hold blanks; the fields start after its ")".
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long long utime = 0;
        long long stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 4) {
                parent = std::atol(field.c_str());
            } else if (index == 14) {
                utime = std::atoll(field.c_str());
            } else if (index == 15) {
                stime = std::atoll(field.c_str());
                break;
            }
        }
        return utime + stime;
    };
    long parent = 0;
    long long total = ticksOf("/proc/" + std::to_string(pid) + "/stat", parent);
    if (total < 0) {
        return -1;
    }
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const long child = std::atol(entry->d_name);
            if (child <= 0 || child == pid) {
                continue;
            }
            long childParent = 0;
            const long long ticks =
                ticksOf("/proc/" + std::string(entry->d_name) + "/stat", childParent);
            if (ticks >= 0 && childParent == pid) {
                total += ticks;
            }
        }
        ::closedir(proc);
    }
    return total;
}

// Connections the kernel dropped because a listening socket's queue was
// full (TcpExt ListenOverflows + ListenDrops), for the whole machine: a
// dropped handshake is retried by the client after about a second.
long long listenQueueDrops() {
    std::ifstream in("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream nameFields(names);
        std::istringstream valueFields(values);
        std::string name;
        std::string value;
        long long total = 0;
        while (nameFields >> name && valueFields >> value) {
            if (name == "ListenOverflows" || name == "ListenDrops") {
                total += std::atoll(value.c_str());
            }
        }
        return total;
    }
    return -1;
}

double ownCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int runLoad(const Options& options) {
    const tcp::endpoint server(asio::ip::make_address(options.host), options.port);
    const auto begin = Clock::now();
    const auto measureFrom = begin + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options.warmup));
    const auto stopAt = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.duration));

    std::vector<WorkerResult> results(static_cast<std::size_t>(options.concurrency));
    std::vector<std::thread> workers;
    // Readings at both ends of the measured window, taken by a thread of
    // their own so that no worker waits for them.
    struct Reading {
        long long serverTicks = -1;
        double clientCpu = 0;
        long long queueDrops = -1;
    };
    auto readNow = [&options] {
        return Reading{options.serverPid > 0 ? processTreeTicks(options.serverPid) : -1,
                       ownCpuSeconds(), listenQueueDrops()};
    };
    Reading atStart;
    Reading atStop;
    std::thread sampler([&] {
        std::this_thread::sleep_until(measureFrom);
        atStart = readNow();
        std::this_thread::sleep_until(stopAt);
        atStop = readNow();
    });
    for (int w = 0; w < options.concurrency; ++w) {
        workers.emplace_back([&, w] {
            results[static_cast<std::size_t>(w)] = runWorker(options, server, measureFrom, stopAt);
        });
    }
    sampler.join();
    for (auto& worker : workers) {
        worker.join();
    }
    std::vector<Clock::duration> latencies;
    long completed = 0;
    long errors = 0;
    std::string firstError;
    const std::string terms = results.front().terms;
    for (auto& result : results) {
        latencies.insert(latencies.end(), result.latencies.begin(), result.latencies.end());
        completed += result.completedInWindow;
        errors += result.errors;
        if (firstError.empty()) {
            firstError = result.firstError;
        }
    }
    const double seconds = options.duration;
    const std::size_t done = latencies.size();
    const double rate = completed / seconds;
    const double p50 = milliseconds(percentile(latencies, 0.50));
    const double p99 = milliseconds(percentile(latencies, 0.99));
    const double worst = done ? milliseconds(latencies.back()) : 0.0;
    double total = 0;
    for (const auto latency : latencies) {
        total += milliseconds(latency);
    }
    const double mean = done ? total / done : 0.0;
    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const bool serverRead = atStart.serverTicks >= 0 && atStop.serverTicks >= 0;
    const double serverCpu = (atStop.serverTicks - atStart.serverTicks) / ticksPerSecond;
    const double serverCpuMs = serverRead && completed > 0 ? serverCpu * 1000.0 / completed : -1.0;
    const double serverCpuShare = serverRead ? serverCpu / seconds : -1.0;
    const double clientCpuShare = (atStop.clientCpu - atStart.clientCpu) / seconds;
    const long long queueDrops = atStart.queueDrops >= 0 && atStop.queueDrops >= 0
                                     ? atStop.queueDrops - atStart.queueDrops
                                     : -1;

    std::printf("  concurrency %d, %.1f s: %ld requests completed, %ld errors%s%s\n",
                options.concurrency, seconds, completed, errors,
                firstError.empty() ? "" : ", first: ", firstError.c_str());
    std::printf("    %s\n", terms.c_str());
    std::printf("    %.0f req/s, mean %.2f ms, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", rate, mean,
                p50, p99, worst);
    std::printf(
        "    server CPU %.3f ms/request (%.2f cores busy), client CPU %.2f cores, "
        "listen-queue drops %lld\n",
        serverCpuMs, serverCpuShare, clientCpuShare, queueDrops);
    std::printf(
        "RESULT concurrency=%d requests=%ld errors=%ld seconds=%.3f rps=%.1f mean_ms=%.3f "
        "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f server_cpu_ms=%.4f server_cores=%.3f "
        "client_cores=%.3f listen_drops=%lld\n",
        options.concurrency, completed, errors, seconds, rate, mean, p50, p99, worst, serverCpuMs,
        serverCpuShare, clientCpuShare, queueDrops);
    return done > 0 ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--free-port") {
        return velmora::bench::printFreePort();
    }
    return velmora::bench::runLoad(velmora::bench::parseOptions(argc, argv));
}
