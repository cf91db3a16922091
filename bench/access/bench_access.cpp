// What judging a credential costs the thread that does it, beside what a
// request costs anyway: a Bearer token, Basic's first call (the slow hash at
// the stored cost) and Basic's later calls (the keyed memory of verified
// credentials). CPU time of this thread, per judgement, at the shipped
// password cost.
//
//   bench_access [ROUNDS]   (default 2000 Bearer and cached Basic rounds)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "access/access_control.h"
#include "tests/support/temp_dir.h"

namespace {

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <class Work>
double cpuMicrosecondsEach(int rounds, Work work) {
    const double start = threadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
        work(i);
    }
    return (threadCpuSeconds() - start) * 1e6 / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    test_support::TempDir dir;
    const auto path = usersFilePath(dir / "registry.json");
    const std::string token = newToken();
    UsersFile file;
    // A station with a few users, the one judged last in the file.
    for (int i = 0; i < 9; ++i) {
        file.users.push_back(
            {"otro" + std::to_string(i), Role::Lector, std::nullopt, {tokenDigest(newToken())}});
    }
    file.users.push_back(
        {"opera", Role::Operador, hashPassword("clave-opera"), {tokenDigest(token)}});
    writeUsersFile(path, file);
    AccessControl access(path);

    const Credential bearer{Credential::Kind::Bearer, {}, {}, token};
    const double bearerUs = cpuMicrosecondsEach(rounds, [&](int) {
        if (!access.judge(bearer, "10.0.0.1", Role::Operador).granted()) {
            std::abort();
        }
    });
    // Each first call a name of its own, so none is remembered.
    constexpr int kFirstCalls = 5;
    const double firstUs = cpuMicrosecondsEach(kFirstCalls, [&](int) {
        AccessControl fresh(path);
        const Credential basic{Credential::Kind::Basic, "opera", "clave-opera", {}};
        if (!fresh.judge(basic, "10.0.0.2", Role::Operador).granted()) {
            std::abort();
        }
    });
    const Credential basic{Credential::Kind::Basic, "opera", "clave-opera", {}};
    access.judge(basic, "10.0.0.3", Role::Operador);
    const double laterUs = cpuMicrosecondsEach(rounds, [&](int) {
        if (!access.judge(basic, "10.0.0.3", Role::Operador).granted()) {
            std::abort();
        }
    });
    std::printf("password cost: PBKDF2-SHA-256, %u iterations\n", kPasswordIterations);
    std::printf("bearer judgement:        %10.1f us CPU each (%d rounds, 10 users)\n", bearerUs,
                rounds);
    std::printf("basic first judgement:   %10.1f us CPU each (%d rounds)\n", firstUs, kFirstCalls);
    std::printf("basic later judgement:   %10.1f us CPU each (%d rounds)\n", laterUs, rounds);
    return 0;
}
