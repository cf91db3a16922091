// The REST URL grammar and argument binding on their own: the input is
// split at its first five newlines into method, raw path, raw query, Accept
// header and Pragma header, the rest being the body. The methods are the
// test classes (text, integer, JSON and out parameters) beside the built-in
// ones. Every request must come back as an answer with a status; nothing
// may be thrown, also not by telling whether the call may wait.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "service/rest_dispatcher.h"
#include "service/session_registry.h"
#include "tests/web/test_methods.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const velmora::ServerMethodRegistry methods =
        velmora::test_support::testMethodRegistry();
    static velmora::SessionRegistry sessions;
    static const velmora::RestDispatcher rest(methods, sessions);

    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto field = [&input]() {
        const auto end = input.find('\n');
        const std::string_view value = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        return std::string(value);
    };
    velmora::RestRequest request;
    request.method = field();
    request.rawPath = field();
    request.rawQuery = field();
    request.accept = field();
    request.pragma = field();
    request.body = std::string(input);
    request.remoteAddress = "127.0.0.1";
    request.protocolVersion = "HTTP/1.1";
    // None of these methods waits: every call is answered at once.
    auto begun = rest.begin(request);
    if (!std::holds_alternative<velmora::RestResponse>(begun)) {
        std::fprintf(stderr, "broken: a test method said to wait\n");
        std::abort();
    }
    const velmora::RestResponse& response = std::get<velmora::RestResponse>(begun);
    if (response.statusCode < 100 || response.statusCode > 599) {
        std::fprintf(stderr, "broken: status %d\n", response.statusCode);
        std::abort();
    }
    return 0;
}
