/*
 * Renders local times with the patterns of the process's current locale, and appends lines to a
 * file through plain POSIX calls. Each append opens and closes the file itself, so no descriptor
 * is kept between calls, and a failed call surfaces as an Error built from its errno.
 */
#include "common/event_log.h"

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/error.h"

namespace velmora {
namespace {

std::string formatTime(const char* format, const std::tm& local) {
    char buffer[256];
    // strftime returns 0 when the result does not fit, which gives an empty text here.
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

Error inOutError(int err) {
    if (err == EACCES || err == EPERM || err == EROFS) {
        return Error("EInOutError", "File access denied");
    }
    return Error("EInOutError", "I/O error " + std::to_string(err));
}

}  // namespace

std::string logTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    const std::time_t seconds = duration_cast<std::chrono::seconds>(sinceEpoch).count();
    // The milliseconds are never printed; they only keep 00:00:00.005 from counting as midnight.
    const auto millis = duration_cast<milliseconds>(sinceEpoch).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    std::string text = formatTime(nl_langinfo(D_FMT), local);
    const bool exactlyMidnight =
        local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && millis == 0;
    if (!exactlyMidnight) {
        text += ' ';
        text += formatTime(nl_langinfo(T_FMT), local);
    }
    return text;
}

std::string localDateAndTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    return formatTime(nl_langinfo(D_FMT), local) + " " + formatTime(nl_langinfo(T_FMT), local);
}

void appendLogLine(const std::filesystem::path& file, const std::string& line) {
    // O_APPEND puts each write at the file's current end, even when another process has appended
    // since the open.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw inOutError(errno);
    }
    const std::string data = line + "\r\n";
    size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop goes on from the first byte not yet
        // written.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw inOutError(err);
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) {
        throw inOutError(errno);
    }
}

}  // namespace velmora
