// Our HTTPS listener in a process of its own, so that its CPU time can be read
// from /proc like any other server's. Every request gets the same small body.
//
//   bench_https_server --home DIR --port N --body-file FILE
//
// DIR holds the listener's certificate and key files. Prints "ready" once
// the listener is active and serves until SIGINT or SIGTERM.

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

#include "common/error.h"
#include "web/https_listener.h"
#include "web/web_request_handler.h"

namespace velmora::bench {
namespace {

// The whole site: one fixed answer, as small as the weight answers are.
class FixedBodyModule : public WebModule {
  public:
    explicit FixedBodyModule(const std::string& body) : body_(body) {}

    bool dispatch(WebRequest&, WebResponse& response) override {
        response.contentType = "text/plain";
        response.body = body_;
        return true;
    }

  private:
    const std::string& body_;
};

struct Options {
    std::filesystem::path home;
    std::string port;
    std::filesystem::path bodyFile;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--home") {
            options.home = argv[i + 1];
        } else if (name == "--port") {
            options.port = argv[i + 1];
        } else if (name == "--body-file") {
            options.bodyFile = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    if (options.home.empty() || options.port.empty() || options.bodyFile.empty()) {
        std::fprintf(stderr, "usage: %s --home DIR --port N --body-file FILE\n", argv[0]);
        std::exit(2);
    }
    return options;
}

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    using namespace velmora;
    const bench::Options options = bench::parseOptions(argc, argv);
    const std::string body = bench::readWhole(options.bodyFile);

    // Blocked before any thread starts, so every thread inherits the mask
    // and the signal waits for sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    WebRequestHandler handler;
    handler.setWebModuleClass([&body] { return std::make_unique<bench::FixedBodyModule>(body); });
    HttpsListener listener(options.home, handler);
    try {
        listener.StartServer(options.port);
    } catch (const Error& error) {
        std::fprintf(stderr, "%s (%s)\n", error.message().c_str(), error.typeName().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    listener.setActive(false);
    return 0;
}
