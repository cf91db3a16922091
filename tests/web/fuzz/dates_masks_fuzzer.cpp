// HTTP dates and action path masks, as clients send them. The input is an
// If-Modified-Since value, read on its own and in a real request for a real
// static file; split at its first newline it is also a mask and a path.
//
// Beyond the sanitizers: a date that we can write reads back as the same
// second, and a mask always matches itself when it has no wildcard or set.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "web/http_date.h"
#include "web/path_mask.h"
#include "web/static_files.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Years 1000 to 9999: what formatHttpDate writes with four digits.
constexpr std::int64_t kFirstWritable = -30610224000;
constexpr std::int64_t kLastWritable = 253402300799;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = [] {
        char folder[] = "/tmp/velmora-dates-fuzzer-XXXXXX";
        const std::filesystem::path made = ::mkdtemp(folder);
        std::ofstream(made / "page.css") << "body {}";
        return made;
    }();
    static const velmora::WebFileDispatcher files(root, {{"css", "text/css"}},
                                                  {{velmora::WebDirectory::Action::Include, "*"}});

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto seconds = velmora::parseHttpDate(input)) {
        if (*seconds >= kFirstWritable && *seconds <= kLastWritable) {
            require(velmora::parseHttpDate(velmora::formatHttpDate(*seconds)) == *seconds,
                    "a written date reads back as itself");
        }
    }

    velmora::WebRequest request;
    request.method = "GET";
    request.path = "/page.css";
    request.headers.add("If-Modified-Since", std::string(input));
    velmora::WebResponse response;
    files.dispatch(request, response, {});
    require(response.statusCode == 200 || response.statusCode == 304, "the file is served");

    const auto newline = input.find('\n');
    const std::string_view mask = input.substr(0, newline);
    const std::string_view path =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    velmora::matchesMask(mask, path);
    if (mask.find_first_of("*?[") == std::string_view::npos) {
        require(velmora::matchesMask(mask, mask), "a plain mask matches itself");
    }
    return 0;
}
