// The weighing journal in the real program: a weighing asked for over REST
// without any broker, found again by its number, and a SIGKILL in the
// middle of a burst of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "journal/journal.h"
#include "journal/journal_crypto.h"
#include "journal/journal_verify.h"
#include "tests/e2e/running_program.h"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kRegistraPesada = "/datasnap/rest/TLecturaBascula/RegistraPesada";

Json resultOf(const HttpAnswer& answer) {
    const Json body = Json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("result") ? body["result"][0] : Json();
}

// A weighing is a change: the program is given an operador to ask for it.
ProgramOptions withOperador() {
    return {.prepare = [](const std::filesystem::path& home) {
        writeTestUsers(home.parent_path() / "registry.json");
    }};
}

HttpAnswer registraPesada(const RunningProgram& program) {
    return program.get(kRegistraPesada, kOperadorBasic);
}

TEST(WeighingJournal, RegistraPesadaWithoutABrokerIsJournaledAndFoundByItsNumber) {
    RunningProgram program(withOperador());
    program.weigh("ST,GS,+0001250kg\r\n", R"({"result":[1250]})");
    const HttpAnswer first = registraPesada(program);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(resultOf(first), 1);
    EXPECT_EQ(resultOf(registraPesada(program)), 2);

    const Json stored = resultOf(program.get("/datasnap/rest/TDiarioPesadas/DamePesada/1"));
    ASSERT_TRUE(stored.is_object()) << stored;
    const Json record = Json::parse(stored["registro"].get<std::string>());
    EXPECT_EQ(record["n"], 1);
    EXPECT_EQ(record["neto"], 1250);
    EXPECT_EQ(record["unidad"], "kg");
    EXPECT_EQ(record["origen"], "RegistraPesada");
    EXPECT_EQ(record["cliente"], "127.0.0.1");
    // The frame that gave the reading, as it came.
    EXPECT_EQ(record["trama"], "ST,GS,+0001250kg\r\n");
    EXPECT_EQ(stored["hash"], hexOf(sha256Of(stored["registro"].get<std::string>())));

    // What runs: the version and the SHA-256 of the executable itself, in
    // the answer, the log and every record.
    const std::string identification =
        resultOf(program.get("/datasnap/rest/TDiarioPesadas/DameIdentificacion"));
    EXPECT_EQ(identification, "velmora-bascula 0.1.0 sha256:" + hexOf(sha256OfFile(kProgram)));
    EXPECT_EQ(record["software"], identification);
    EXPECT_NE(program.log().find("Identificación del programa: " + identification),
              std::string::npos);

    const Json estado = resultOf(program.get("/datasnap/rest/TDiarioPesadas/DameEstadoDiario"));
    EXPECT_EQ(estado["ultimo"], 2);
    // The key is made with the journal, readable by its owner only, and
    // never served: only its public half is.
    const auto keyFile = program.home() / kJournalKeyFileName;
    ASSERT_TRUE(std::filesystem::exists(keyFile));
    EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(program.get("/ClaveDiario.pem").body.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(program.log().find("PRIVATE"), std::string::npos);

    program.stop();
    VerifyOptions options;
    options.head = KnownHead{2, {}};
    ASSERT_TRUE(parseHex(estado["hashCabeza"].get<std::string>(), options.head->hash));
    const VerifyReport report = verifyJournal(program.home() / kJournalFolderName, options);
    EXPECT_TRUE(report.ok) << reportText(report);
    EXPECT_EQ(report.weighings, 2u);
}

// Callers keep asking for weighings while the program is killed at a random
// moment: every number that was answered is in the journal after the
// restart, and the journal verifies.
TEST(WeighingJournal, ASigkillDuringABurstLosesNoAnsweredWeighing) {
    // A caller writing to the program as it is killed must get an error,
    // not a SIGPIPE that ends the test.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    struct Restore {
        struct sigaction& previous;
        ~Restore() { ::sigaction(SIGPIPE, &previous, nullptr); }
    } restore{previous};
    RunningProgram program(withOperador());
    program.weigh("ST,GS,+0000800kg\r\n", R"({"result":[800]})");
    std::mt19937 random(std::random_device{}());
    std::set<std::uint64_t> answered;
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::vector<std::thread> callers;
        for (int c = 0; c < 4; ++c) {
            callers.emplace_back([&] {
                while (!stop) {
                    const HttpAnswer answer = registraPesada(program);
                    const Json n = resultOf(answer);
                    if (answer.status == 200 && n.is_number_unsigned()) {
                        std::lock_guard guard(lock);
                        EXPECT_TRUE(answered.insert(n.get<std::uint64_t>()).second) << n;
                    }
                }
            });
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random)));
        program.kill();
        stop = true;
        for (auto& caller : callers) {
            caller.join();
        }
        program.start();
        program.weigh("ST,GS,+0000800kg\r\n", R"({"result":[800]})");
    }
    ASSERT_GT(answered.size(), 10u) << "too few weighings answered to tell anything";
    for (const std::uint64_t n : answered) {
        const Json stored =
            resultOf(program.get("/datasnap/rest/TDiarioPesadas/DamePesada/" + std::to_string(n)));
        ASSERT_TRUE(stored.is_object()) << "answered weighing n=" << n << " is missing";
        EXPECT_EQ(Json::parse(stored["registro"].get<std::string>())["tipo"], "pesada");
    }
    program.stop();
    const VerifyReport report = verifyJournal(program.home() / kJournalFolderName, {});
    EXPECT_TRUE(report.ok) << reportText(report);
    EXPECT_GE(report.weighings, answered.size());
}

// The journal's folder on a small file system of its own, filled up: the
// weighing is refused with 503 and the reason, the log says so, readings go
// on being served, and once there is room weighings are taken again.
TEST(WeighingJournal, AFullDiskRefusesWeighingsWith503WhileReadingsAreServed) {
    bool mounted = false;
    ProgramOptions options;
    options.prepare = [&mounted](const std::filesystem::path& home) {
        writeTestUsers(home.parent_path() / "registry.json");
        const auto folder = home / kJournalFolderName;
        std::filesystem::create_directories(folder);
        mounted = ::mount("velmora-diario", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
    };
    RunningProgram program(options);
    const auto folder = program.home() / kJournalFolderName;
    struct Unmount {
        const std::filesystem::path& folder;
        bool& mounted;
        ~Unmount() {
            if (mounted) {
                ::umount2(folder.c_str(), MNT_DETACH);
            }
        }
    } unmount{folder, mounted};
    if (!mounted) {
        GTEST_SKIP() << "cannot mount a tmpfs here: the full-disk test needs root and mount rights";
    }
    program.weigh("ST,GS,+0001250kg\r\n", R"({"result":[1250]})");
    {
        std::ofstream filler(folder / "relleno", std::ios::binary);
        filler << std::string(240 * 1024, 'x');
    }
    HttpAnswer refused;
    std::uint64_t lastAnswered = 0;
    for (int i = 0; i < 1000; ++i) {
        refused = registraPesada(program);
        if (refused.status != 200) {
            break;
        }
        lastAnswered = resultOf(refused).get<std::uint64_t>();
    }
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("disco lleno"), std::string::npos) << refused.body;
    EXPECT_EQ(program.get(kDamePeso).body, R"({"result":[1250]})");
    EXPECT_TRUE(eventually([&] {
        return program.log().find("Diario de pesadas: no se registra la pesada") !=
               std::string::npos;
    }));

    std::filesystem::remove(folder / "relleno");
    const HttpAnswer again = registraPesada(program);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(resultOf(again), lastAnswered + 1);
    program.stop();
    const VerifyReport report = verifyJournal(folder, {});
    EXPECT_TRUE(report.ok) << reportText(report);
    EXPECT_EQ(report.weighings, lastAnswered + 1);
}

}  // namespace
}  // namespace velmora::test_support
