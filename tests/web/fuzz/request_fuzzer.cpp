// A whole raw request, as it arrives once the TLS layer is off: read by the
// listener's rules (Beast's parser with our limits, then the request view)
// and dispatched by the real web module, with the real weight service
// behind it and a real installation folder on disk. No socket is needed.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/weight_reading.h"
#include "service/rest_dispatcher.h"
#include "service/server_classes.h"
#include "service/session_registry.h"
#include "web/WebModuleUnit1.h"
#include "web/request_fields.h"

namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

void write(const fs::path& file, const char* text) {
    std::ofstream(file, std::ios::binary) << text;
}

// What every input is served by, made once.
struct Server {
    fs::path home;
    velmora::WeightReading reading;
    velmora::ServerMethodRegistry methods = velmora::makeServerMethodRegistry(reading);
    velmora::SessionRegistry sessions;
    velmora::RestDispatcher rest{methods, sessions};
    std::unique_ptr<velmora::TWebModule1> module;

    Server() {
        char folder[] = "/tmp/velmora-request-fuzzer-XXXXXX";
        home = ::mkdtemp(folder);
        fs::create_directories(home / "templates");
        fs::create_directories(home / "js");
        write(home / "templates" / "reversestring.html", "<#host>:<#port> <#classname>");
        write(home / "templates" / "serverfunctioninvoker.html", "<#serverfunctionsjs>");
        write(home / "program", "program");
        write(home / "page.css", "body {}");
        write(home / "js" / "app.js",
              "\xEF\xBB\xBF"
              "var a;");
        module = std::make_unique<velmora::TWebModule1>(
            velmora::WebModuleSettings{home, home / "program", rest, methods});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    http::request_parser<http::string_body> parser;
    parser.header_limit(velmora::kMaxHeaderBytes);
    parser.body_limit(velmora::kMaxBodyBytes);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_done() && used < size) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        if (n == 0) {
            break;
        }
        used += n;
    }
    if (ec || !parser.is_done()) {
        return 0;
    }
    auto request = velmora::requestViewOf(parser.get(), "127.0.0.1", 58080);
    if (!request) {
        return 0;
    }
    velmora::WebResponse response;
    try {
        server.module->dispatch(*request, response);
    } catch (const std::exception&) {
        // The listener turns these into status 500; no crash is allowed.
    }
    return 0;
}
