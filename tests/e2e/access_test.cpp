// Who may do what, through the real executable over HTTPS: credentials on a
// real client, the wait after failures as the client sees it, the users
// file changed while the program serves, the tare from a client.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "access/users_file.h"
#include "tests/e2e/running_program.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::HttpAnswer;
using test_support::kAdministradorBasic;
using test_support::kLectorBasic;
using test_support::kOperadorBasic;
using test_support::ProgramOptions;
using test_support::readFile;
using test_support::RunningProgram;
using test_support::writeTestUsers;

// Ends in a slash because the tare follows as the last part of the path, so kFijaTara + "345" asks
// for a tare of 345. The other targets take no argument.
const std::string kFijaTara = "/datasnap/rest/TLecturaBascula/FijaTara/";
const std::string kQuitaTara = "/datasnap/rest/TLecturaBascula/QuitaTara";
const std::string kPoneCero = "/datasnap/rest/TLecturaBascula/PoneCero";
const std::string kDameLectura = "/datasnap/rest/TLecturaBascula/DameLectura";
// A whole header line with its own CR LF, since it goes into the request as it stands. The name is
// the one kOperadorBasic uses, so only the password is wrong.
const std::string kWrongOperador = "Authorization: Basic b3BlcmE6bWFsYQ==\r\n";  // opera:mala

// Settings are moved into the options, and the lambda puts the test users in place. The path it
// hands over is registry.json beside the home directory, not inside it. A test that must begin
// without users builds RunningProgram without this helper.
ProgramOptions withUsers(std::map<std::string, std::string> settings = {}) {
    return {.settings = std::move(settings), .prepare = [](const std::filesystem::path& home) {
                writeTestUsers(home.parent_path() / "registry.json");
            }};
}

// Parsing runs with exceptions off, so a body that is not JSON becomes a discarded value, fails
// is_object() and gives "". The same empty string comes back when there is no "error" field. A
// field that is present must hold a string, or get() throws.
std::string errorOf(const HttpAnswer& answer) {
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

// The tool as an operator runs it; `input` is its standard input.
int runTool(const std::filesystem::path& settings, const std::string& arguments,
            const std::string& input = "", std::string* output = nullptr) {
    // The tool is expected in the same directory as the program under test.
    const auto tool = test_support::kProgram.parent_path() / "velmora-bascula-usuario";
    // popen hands this line to the shell, which splits it at spaces. That is how one `arguments`
    // string can carry several, as in "agregar opera --rol operador --stdin".
    const std::string command =
        tool.string() + " --settings " + settings.string() + " " + arguments;
    // A popen pipe goes one way only, so a call either feeds `input` or collects output. When
    // `output` is given, `input` is not used.
    if (output == nullptr) {
        FILE* pipe = ::popen(command.c_str(), "w");
        std::fputs(input.c_str(), pipe);
        // Closing the pipe ends the tool's standard input and then waits for the tool to exit, so
        // the users file can be relied on once this returns. The value is a wait status, and 0
        // means the tool exited with 0.
        return ::pclose(pipe);
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    // Each read takes at most 255 characters and is appended, so longer output still arrives
    // whole. Reading goes on to the end of the output before pclose waits for the tool.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        *output += buffer;
    }
    return ::pclose(pipe);
}

TEST(Access, TareFromAClientIsTheStationsTareWithWhoAskedInTheLog) {
    RunningProgram program(withUsers());
    // The gross weight of 10345 is the base for every figure below: with the tare of 345 the net
    // is 10000, and without it 10345 again.
    program.weigh("ST,GS,+0010345kg\r\n", R"({"result":[10345]})");

    const HttpAnswer anonymous = program.get(kFijaTara + "345");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_TRUE(anonymous.headers.find("WWW-Authenticate")) << anonymous.body;

    const HttpAnswer set = program.get(kFijaTara + "345", kOperadorBasic);
    ASSERT_EQ(set.status, 200) << set.body;
    // The tare comes back as text, just as it stood in the path and as the settings keep it, while
    // DameLectura gives it as the number 345.
    EXPECT_EQ(set.body, R"({"result":["345"]})");
    // The weight service subtracts it at once, the settings keep it.
    EXPECT_EQ(program.get(test_support::kDamePeso).body, R"({"result":[10000]})");
    const auto lectura = nlohmann::json::parse(program.get(kDameLectura).body)["result"][0];
    EXPECT_EQ(lectura["tara"], 345);
    // Read once, without polling: the settings must already be on disk when the answer to FijaTara
    // arrives. The log line below is given time to appear.
    EXPECT_NE(readFile(program.settingsFile()).find("\"Tara\": \"345\""), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return program.log().find("Tara 345 fijada por el usuario opera desde 127.0.0.1") !=
               std::string::npos;
    })) << program.log();
    EXPECT_NE(program.log().find("Cambio: TLecturaBascula.FijaTara por el usuario opera desde "
                                 "127.0.0.1"),
              std::string::npos);

    const HttpAnswer cleared = program.get(kQuitaTara, kAdministradorBasic);
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(program.get(test_support::kDamePeso).body, R"({"result":[10345]})");

    // A known user whose role is too low gets 403, where a request without credentials got 401.
    // The weight is asked again because an accepted tare of 1 would have made it 10344.
    const HttpAnswer lector = program.get(kFijaTara + "1", kLectorBasic);
    EXPECT_EQ(lector.status, 403);
    EXPECT_EQ(program.get(test_support::kDamePeso).body, R"({"result":[10345]})");

    // The operador gets past the access check here. The 500 comes from the scale's format, which
    // has no zero command to send.
    const HttpAnswer zero = program.get(kPoneCero, kOperadorBasic);
    EXPECT_EQ(zero.status, 500);
    EXPECT_EQ(errorOf(zero), "La báscula no tiene orden de cero en su formato");
}

TEST(Access, FailuresMakeTheClientWaitLongerEachTime) {
    RunningProgram program(withUsers());
    using Clock = std::chrono::steady_clock;
    // Each entry covers a whole request, from asking to having the answer, so the wait is measured
    // where the client feels it.
    std::vector<Clock::duration> waits;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto asked = Clock::now();
        const HttpAnswer refused = program.get(kFijaTara + "1", kWrongOperador);
        EXPECT_EQ(refused.status, 401) << refused.body;
        waits.push_back(Clock::now() - asked);
    }
    // The wait after the answer is over: the right password is judged at once.
    const auto asked = Clock::now();
    // Sent straight after the third refusal, this must be granted, so failures delay the user but
    // do not lock the name. Its time is printed and not checked, as a loaded machine could stretch
    // it.
    const HttpAnswer granted = program.get(kFijaTara + "1", kOperadorBasic);
    const auto lastWait = Clock::now() - asked;
    EXPECT_EQ(granted.status, 200) << granted.body;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        std::cout << "refused attempt " << i + 1 << " answered after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(waits[i]).count()
                  << " ms\n";
    }
    std::cout << "right password answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(lastWait).count() << " ms\n";
    // Lower bounds only: a busy machine may answer later, never sooner.
    EXPECT_GE(waits[0], 1s);
    // The least wait doubles with each failure: 1, 2 and 4 seconds, so this test takes at least 7
    // seconds.
    EXPECT_GE(waits[1], 2s);
    EXPECT_GE(waits[2], 4s);
    // The failures are logged with the address and the name tried, never the
    // password.
    EXPECT_TRUE(eventually([&] {
        return program.log().find(
                   "Credencial rechazada desde 127.0.0.1 para el usuario "
                   "\"opera\"") != std::string::npos;
    })) << program.log();
    // Looked for only after the refusal is known to be in the log; on a log still empty this would
    // pass without proving anything.
    EXPECT_EQ(program.log().find("mala"), std::string::npos);
}

TEST(Access, UsersFileIsReadAgainWhileServing) {
    RunningProgram program;
    // With no users at all even well-formed credentials are refused, and the answer says why. The
    // log goes further and gives the command that adds the first user.
    const HttpAnswer noUsers = program.get(kFijaTara + "1", kOperadorBasic);
    EXPECT_EQ(noUsers.status, 401);
    EXPECT_NE(errorOf(noUsers).find("No hay usuarios"), std::string::npos) << noUsers.body;
    EXPECT_TRUE(eventually([&] {
        return program.log().find("velmora-bascula-usuario agregar NOMBRE --rol operador") !=
               std::string::npos;
    })) << program.log();

    // Added by the tool, with the password on its standard input.
    ASSERT_EQ(
        runTool(program.settingsFile(), "agregar opera --rol operador --stdin", "clave-opera\n"),
        0);
    // The program notices the changed file by itself, without a restart, so the request is
    // repeated for up to 10 seconds until it is granted.
    EXPECT_TRUE(eventually(
        [&] { return program.get(kFijaTara + "1", kOperadorBasic).status == 200; }, 10s));

    // A token for a program; the tool prints it once.
    std::string token;
    ASSERT_EQ(runTool(program.settingsFile(), "token opera", "", &token), 0);
    // The tool ends its output with a newline, which would break the header line built from the
    // token below.
    while (!token.empty() && token.back() == '\n') {
        token.pop_back();
    }
    ASSERT_EQ(token.size(), 64u);
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    EXPECT_TRUE(eventually([&] { return program.get(kQuitaTara, bearer).status == 200; }, 10s));
    // The file that lets the program recognise the token must not contain its text.
    EXPECT_EQ(readFile(usersFilePath(program.settingsFile())).find(token), std::string::npos);

    // Removed: refused from the next look at the file on.
    ASSERT_EQ(runTool(program.settingsFile(), "quitar opera"), 0);
    // The same bearer header that was granted above is now refused: removing the user takes the
    // token away with it.
    EXPECT_TRUE(eventually([&] { return program.get(kQuitaTara, bearer).status == 401; }, 10s));
}

TEST(Access, ReadsAreAnonymousUnlessTheStationAsksForALector) {
    {
        // The inner block ends this program before the second one starts with other settings.
        RunningProgram open(withUsers());
        EXPECT_EQ(open.get(test_support::kDamePeso).status, 200);
        EXPECT_EQ(open.get("/").status, 200);
        EXPECT_EQ(open.get("/datasnap/rest/DSAdmin/GetServerMethods").status, 200);
    }
    RunningProgram closed(withUsers({{"Lectura Anonima", "0"}}));
    // The literals are wrapped in std::string because a braced list in a range-for needs one
    // element type throughout.
    for (const std::string& target : {test_support::kDamePeso, kDameLectura, std::string("/"),
                                      std::string("/js/serverfunctions.js"),
                                      std::string("/datasnap/rest/DSAdmin/GetServerMethods")}) {
        const HttpAnswer anonymous = closed.get(target);
        EXPECT_EQ(anonymous.status, 401) << target;
        EXPECT_TRUE(anonymous.headers.find("WWW-Authenticate")) << target;
    }
    EXPECT_EQ(closed.get(test_support::kDamePeso, kLectorBasic).status, 200);
    EXPECT_EQ(closed.get(kDameLectura, kLectorBasic).status, 200);
    EXPECT_EQ(closed.get("/", kLectorBasic).status, 200);
    // The built-in administration asks for an administrador.
    EXPECT_EQ(closed.get("/datasnap/rest/DSAdmin/GetServerMethods", kOperadorBasic).status, 403);
    // The same target answered anyone on the open station. Here an operador gets 403 and only the
    // higher role is let in.
    EXPECT_EQ(closed.get("/datasnap/rest/DSAdmin/GetServerMethods", kAdministradorBasic).status,
              200);
}

}  // namespace
}  // namespace velmora
