// The scale of the browser tests: holds a pseudo-terminal, prints the path
// of its device on the first line of standard output, then sends every line
// read from standard input to the device as one frame ending in CR LF.
// Whatever the program writes to the device (polls) is read and dropped, so
// the device never fills up however long a test runs. Ends when standard
// input closes; the device goes away with it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "tests/scale/pty.h"

int main() {
    try {
        velmora::test_support::Pty scale;
        std::cout << scale.slavePath() << std::endl;
        std::string pending;
        for (;;) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&input, 1, 100);
            scale.receiveWaiting();
            if (ready <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                return 0;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                scale.send(pending.substr(0, end) + "\r\n");
                pending.erase(0, end + 1);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "scale_on_pty: " << error.what() << std::endl;
        return 1;
    }
}
