// Our HTTPS listener in a process of its own, so that its CPU time can be read
// from /proc like any other server's. Three sites:
//
//   bench_https_server --home DIR --port N --site fixed --body-file FILE
//   bench_https_server --home DIR --port N --site fixed-pool --body-file FILE
//   bench_https_server --home DIR --port N --site web-module
//
// "fixed" answers every request with the same small body, made on the I/O
// thread as the program's reads of the reading are, since it needs nothing
// that may block. "fixed-pool" is the same answer made on the worker pool,
// as every page, file and other call of the program is. "web-module" is
// the program's own stack, wired as the program wires it: the server method
// registry over a weight reading, the REST layer over the process's session
// registry, and the web module as the request handler's class. Its reading
// holds a steady 1250 kg with no tare.
//
// DIR holds the listener's certificate and key files (and is the web
// module's installation folder). Prints "ready" once the listener is active
// and serves until SIGINT or SIGTERM. On SIGUSR1 it prints one line,
// "status rss_kb=K sessions=S", with its resident set and, for the web
// module, the number of REST sessions alive.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/common/command_line.h"
#include "common/error.h"
#include "common/weight_reading.h"
#include "service/rest_dispatcher.h"
#include "service/server_classes.h"
#include "service/session_registry.h"
#include "web/WebModuleUnit1.h"
#include "web/https_listener.h"
#include "web/web_request_handler.h"

namespace velmora::bench {
namespace {

// The whole site: one fixed answer, as small as the weight answers are.
class FixedBodyModule : public WebModule {
  public:
    FixedBodyModule(const std::string& body, bool atOnce) : body_(body), atOnce_(atOnce) {}

    bool answersAtOnce(const WebRequest&) const override { return atOnce_; }
    bool dispatch(WebRequest&, WebResponse& response) override {
        response.contentType = "text/plain";
        response.body = body_;
        return true;
    }

  private:
    const std::string& body_;
    const bool atOnce_;
};

enum class Site { Fixed, FixedPool, WebModule };

struct Options {
    std::filesystem::path home;
    std::string port;
    Site site = Site::Fixed;
    std::filesystem::path bodyFile;
};

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --home DIR --port N --site fixed|fixed-pool --body-file FILE\n"
                 "       %s --home DIR --port N --site web-module\n",
                 program, program);
    std::exit(2);
}

Site siteNamed(std::string_view name) {
    if (name == "fixed") {
        return Site::Fixed;
    }
    if (name == "fixed-pool") {
        return Site::FixedPool;
    }
    if (name == "web-module") {
        return Site::WebModule;
    }
    usageError("unknown site " + std::string(name));
}

Options parseOptions(int argc, char** argv) {
    Options o;
    std::string home;
    std::string bodyFile;
    readOptions(argc, argv,
                {text("--home", home),
                 text("--port", o.port),
                 {"--site", [&o](std::string_view name) { o.site = siteNamed(name); }},
                 text("--body-file", bodyFile)});
    o.home = home;
    o.bodyFile = bodyFile;
    if (o.home.empty() || o.port.empty() || (o.site != Site::WebModule && o.bodyFile.empty())) {
        usage(argv[0]);
    }
    return o;
}

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long residentKilobytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Everything the web module's instances share, alive for the whole run, in
// the order the program builds it.
struct WebModuleSite {
    explicit WebModuleSite(const std::filesystem::path& installDir)
        : methods(makeServerMethodRegistry(reading)),
          rest(methods, processSessionRegistry()),
          settings{installDir, std::filesystem::read_symlink("/proc/self/exe"), rest, methods} {
        reading.setPeso("0001250");
        reading.setUnidades("kg");
        reading.setTara("0.00");
    }

    WeightReading reading;
    const ServerMethodRegistry methods;
    const RestDispatcher rest;
    const WebModuleSettings settings;
};

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    using namespace velmora;
    const bench::Options options = bench::parseOptions(argc, argv);
    const std::filesystem::path home = std::filesystem::absolute(options.home);

    // Blocked before any thread starts (the session registry's scheduler and
    // the listener's), so every thread inherits the mask and the signals wait
    // for sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string body;
    std::unique_ptr<bench::WebModuleSite> site;
    if (options.site != bench::Site::WebModule) {
        body = bench::readWhole(options.bodyFile);
        const bool atOnce = options.site == bench::Site::Fixed;
        webRequestHandler().setWebModuleClass(
            [&body, atOnce] { return std::make_unique<bench::FixedBodyModule>(body, atOnce); });
    } else {
        site = std::make_unique<bench::WebModuleSite>(home);
        const WebModuleSettings& settings = site->settings;
        webRequestHandler().setWebModuleClass(
            [&settings] { return std::make_unique<TWebModule1>(settings); });
    }

    HttpsListener listener(home);
    try {
        listener.StartServer(options.port);
    } catch (const Error& error) {
        std::fprintf(stderr, "%s (%s)\n", error.message().c_str(), error.typeName().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        if (received != SIGUSR1) {
            break;
        }
        const long sessions = site ? static_cast<long>(processSessionRegistry().size()) : 0L;
        std::printf("status rss_kb=%ld sessions=%ld\n", bench::residentKilobytes(), sessions);
        std::fflush(stdout);
    }
    listener.setActive(false);
    // The pooled instances go before what they were made from.
    webRequestHandler().setWebModuleClass({});
    return 0;
}
