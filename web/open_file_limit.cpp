/*
 * Raises the process's soft RLIMIT_NOFILE towards its hard value, then reads back and reports the
 * soft value in force.
 */
#include "web/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace velmora {

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // The kernel takes no more than its own ceiling.
        wanted = 1024 * 1024;
    }
    // Nothing to raise. This also keeps a soft limit of 2000000 from being lowered to 1048576 when
    // the hard one is infinite.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return openFileLimit();
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int err = errno;
        std::fprintf(stderr, "velmora-bascula: the open-file limit stays at %llu: %s\n",
                     static_cast<unsigned long long>(before), std::strerror(err));
    }
    return openFileLimit();
}

std::size_t openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    // RLIM_INFINITY is a marker, not a count, so it becomes the largest std::size_t.
    if (limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace velmora
