#include "web/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "common/ascii_case.h"
#include "web/file_access.h"
#include "web/http_date.h"
#include "web/path_mask.h"

namespace velmora {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool hasControlCharacter(std::string_view path) {
    return std::any_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The path's segments with "." and ".." applied and empty segments dropped,
// "/" and "\" both separating; nothing when ".." would climb above the root.
std::optional<std::vector<std::string>> resolvedSegments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find_first_of("/\\", start);
        const auto segment = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "..") {
            if (segments.empty()) {
                return std::nullopt;
            }
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.emplace_back(segment);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return segments;
}

// "\" followed by every folder segment and a closing "\": the text the
// directory table's masks are matched against.
std::string directoryPart(const std::vector<std::string>& segments) {
    std::string directory = "\\";
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        directory += segments[i];
        directory += '\\';
    }
    return directory;
}

void answerNotFound(WebResponse& response) {
    response.statusCode = 404;
    response.body.clear();
}

std::int64_t nanosecondsOf(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The time of an If-Modified-Since header counts as the file's time when the
// two are less than one second apart.
bool notModifiedSince(const WebRequest& request, const struct timespec& modified) {
    const auto header = request.headers.find("If-Modified-Since");
    if (!header) {
        return false;
    }
    const auto since = parseHttpDate(*header);
    if (!since) {
        return false;
    }
    // Seconds are compared first: a date centuries away (any client may send
    // one) is no match, and it never reaches the nanosecond arithmetic, where
    // it would overflow.
    const std::int64_t modifiedSeconds = modified.tv_sec;
    if (*since < modifiedSeconds - 1 || *since > modifiedSeconds + 1) {
        return false;
    }
    const std::int64_t difference = *since * 1'000'000'000 - nanosecondsOf(modified);
    return std::llabs(difference) < 1'000'000'000;
}

bool startsWithUtf8Mark(const OpenFile& file) {
    std::array<char, kUtf8Mark.size()> start{};
    return file.readAt(0, start.data(), start.size()) == start.size() &&
           std::string_view(start.data(), start.size()) == kUtf8Mark;
}

}  // namespace

WebFileDispatcher::WebFileDispatcher(std::filesystem::path rootFolder,
                                     const std::vector<WebFileExtension>& extensions,
                                     std::vector<WebDirectory> directories)
    : root_(std::filesystem::absolute(rootFolder).lexically_normal()),
      directories_(std::move(directories)) {
    for (const auto& row : extensions) {
        std::string_view list = row.extensions;
        while (!list.empty()) {
            const auto end = list.find(';');
            std::string extension = asciiLowerCase(trimmed(list.substr(0, end)));
            if (!extension.empty()) {
                if (extension.front() != '.') {
                    extension.insert(0, 1, '.');
                }
                mimeTypes_.insert_or_assign(std::move(extension), asciiLowerCase(row.mimeType));
            }
            list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        }
    }
    for (auto& row : directories_) {
        row.mask = std::string(trimmed(row.mask));
        if (!row.mask.starts_with('\\')) {
            row.mask.insert(0, 1, '\\');
        }
    }
}

bool WebFileDispatcher::isAllowedDirectory(std::string_view directory) const {
    bool allowed = false;
    for (const auto& row : directories_) {
        if (matchesMask(row.mask, directory)) {
            allowed = row.action == WebDirectory::Action::Include;
        }
    }
    return allowed;
}

bool WebFileDispatcher::dispatch(const WebRequest& request, WebResponse& response,
                                 const BeforeDispatch& beforeDispatch) const {
    if (request.method != "GET" && request.method != "HEAD") {
        return false;
    }
    const std::string& path = request.path;
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    const auto type = mimeTypes_.find(asciiLowerCase(std::string_view(path).substr(dot)));
    if (type == mimeTypes_.end()) {
        return false;
    }
    // No file name holds a control character; a NUL in particular would cut
    // the name short on its way to the system.
    if (hasControlCharacter(path)) {
        answerNotFound(response);
        return true;
    }
    const auto segments = resolvedSegments(path);
    if (!segments || segments->empty()) {
        answerNotFound(response);
        return true;
    }
    if (!isAllowedDirectory(directoryPart(*segments))) {
        return false;
    }
    std::filesystem::path file = root_;
    for (const auto& segment : *segments) {
        file /= segment;
    }
    if (!liesInside(file, root_)) {
        answerNotFound(response);
        return true;
    }
    if (beforeDispatch) {
        beforeDispatch(file);
    }
    serveFile(file, type->second, request, response);
    return true;
}

void WebFileDispatcher::serveFile(const std::filesystem::path& file, const std::string& mimeType,
                                  const WebRequest& request, WebResponse& response) const {
    struct stat status {};
    // Checked again after the before-dispatch event, which may have put a
    // new file in place.
    if (!liesInside(file, root_) || ::stat(file.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        answerNotFound(response);
        return;
    }
    if (notModifiedSince(request, status.st_mtim)) {
        response.statusCode = 304;
        response.contentType = mimeType;
        response.body.clear();
        return;
    }
    // Sent in pieces from the file as the client takes them, so that a
    // large file never sits whole in memory.
    auto content = std::make_shared<const OpenFile>(file);
    std::string contentType = mimeType;
    std::uint64_t offset = 0;
    if (contentType.starts_with("text/") && startsWithUtf8Mark(*content)) {
        if (contentType.find("charset") == std::string::npos) {
            contentType += "; charset=utf-8";
        }
        offset = kUtf8Mark.size();
    }
    response.contentType = std::move(contentType);
    response.customHeaders.set("Last-Modified", formatHttpDate(status.st_mtim.tv_sec));
    response.body.clear();
    if (request.method == "HEAD") {
        response.contentLength = content->size() - offset;
    } else {
        response.file = std::move(content);
        response.fileOffset = offset;
    }
}

}  // namespace velmora
