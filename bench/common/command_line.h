#pragma once

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// What every benchmark's command line is: "--name value" pairs, each name
// one of the benchmark's options. A benchmark lists its options once, each
// with what its value sets, and reads them with readOptions.
struct Option {
    std::string_view name;
    std::function<void(std::string_view value)> set;
};

// Says what is wrong with the command line and ends the run, as every
// benchmark does with a usage it cannot follow (status 2).
[[noreturn]] inline void usageError(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(2);
}

// The value of option `name` as a number of type Number, all of it; a value
// that is not one ends the run.
template <typename Number>
Number numberValue(std::string_view name, std::string_view value) {
    Number number{};
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (failure != std::errc() || end != value.data() + value.size()) {
        usageError(std::string(name) + " takes a number, not '" + std::string(value) + "'");
    }
    return number;
}

inline Option text(std::string_view name, std::string& into) {
    return {name, [&into](std::string_view value) { into = value; }};
}

// A number in `unit`s of Target: --gap-ms 5 into a duration, --body-mb 16
// into bytes (unit 1 << 20).
template <typename Target, typename Number = Target>
Option number(std::string_view name, Target& into, Number unit = Number{1}) {
    return {name, [name, &into, unit](std::string_view value) {
                into = static_cast<Target>(numberValue<Number>(name, value) * unit);
            }};
}

template <typename Rep, typename Period>
Option duration(std::string_view name, std::chrono::duration<Rep, Period>& into) {
    return {name, [name, &into](std::string_view value) {
                into = std::chrono::duration<Rep, Period>(numberValue<Rep>(name, value));
            }};
}

// Reads "--name value" pairs into `options`; an unknown name or a name
// without its value ends the run with status 2.
inline void readOptions(int argc, char** argv, const std::vector<Option>& options) {
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        const Option* option = nullptr;
        for (const Option& candidate : options) {
            if (candidate.name == name) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            usageError("unknown option " + std::string(name));
        }
        if (i + 1 >= argc) {
            usageError(std::string(name) + " needs a value");
        }
        option->set(argv[i + 1]);
    }
}

// What the benchmarks that start the real program and hold a crowd of TLS
// clients against it are told: the program, how many clients one loopback
// address holds, and how many handshakes are under way at once.
struct CrowdOptions {
    std::string program;
    std::size_t perAddress = 250;
    std::size_t inFlight = 32;
};

// readOptions for such a benchmark: the crowd's options and its `own`;
// --program is needed.
inline void readCrowdOptions(int argc, char** argv, CrowdOptions& crowd, std::vector<Option> own) {
    own.push_back(text("--program", crowd.program));
    own.push_back(number("--per-address", crowd.perAddress));
    own.push_back(number("--in-flight", crowd.inFlight));
    readOptions(argc, argv, own);
    if (crowd.program.empty()) {
        usageError("--program PATH is needed");
    }
}

// Runs a benchmark's body; a failure that leaves it is printed after the
// benchmark's name and the run ends with status 1.
inline int runBenchmark(const char* name, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", name, failure.what());
        return 1;
    }
}

}  // namespace velmora::bench
