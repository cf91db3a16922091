// The real executable reading a scale through a serial device server on
// loopback, and playing a capture as its scale.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/running_program.h"
#include "tests/scale/tcp_server.h"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kDameLectura = "/datasnap/rest/TLecturaBascula/DameLectura";

Json lectura(const RunningProgram& program) {
    const HttpAnswer answer = program.get(kDameLectura);
    if (answer.status != 200) {
        return Json();
    }
    return Json::parse(answer.body, nullptr, false)["result"][0];
}

ProgramOptions andScaleOn(const std::string& port) {
    return ProgramOptions{.settings = {{"Formato Bascula", "1"}, {"Puerto Lectura Bascula", port}}};
}

// Serves each new connection of the program as soon as it comes, sending `frame`, and
// waits until DameLectura shows `bruto`, up to `limit`.
bool servedUntil(TcpScaleServer& server, const RunningProgram& program, const std::string& frame,
                 int bruto, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            if (server.acceptNewest()) {
                server.send(frame);
            }
            const Json now = lectura(program);
            return now.is_object() && now["bruto"] == bruto && now["enlaceAbierto"] == true;
        },
        limit);
}

TEST(NetworkScale, ReadThroughADeviceServerThatGoesAndComesBack) {
    TcpScaleServer server;
    RunningProgram program(andScaleOn(server.address()));
    ASSERT_TRUE(servedUntil(server, program, "ST,GS,+0001250kg\r\n", 1250, 10s))
        << lectura(program).dump() << program.log();

    server.switchOff();
    ASSERT_TRUE(eventually([&] { return lectura(program)["enlaceAbierto"] == false; }, 5s))
        << lectura(program).dump();
    // Still the weight last read, and said to be old.
    const Json away = lectura(program);
    EXPECT_EQ(away["bruto"], 1250);

    server.switchOn();
    EXPECT_TRUE(servedUntil(server, program, "ST,GS,+0002000kg\r\n", 2000, 2s))
        << lectura(program).dump() << program.log();
    EXPECT_NE(program.log().find("ReadFile function failed (Error: 104) (EComPort)"),
              std::string::npos)
        << program.log();
}

TEST(NetworkScale, TheShippedSampleCaptureIsPlayedAsTheScale) {
    RunningProgram program(
        andScaleOn("captura:" VELMORA_SOURCE_DIR "/docs/capturas/and-continuo.cap"));
    // The load settles at 1250 kg, stable, once a round.
    EXPECT_TRUE(eventually(
        [&] {
            const Json now = lectura(program);
            return now.is_object() && now["bruto"] == 1250 && now["estado"] == "estable" &&
                   now["enlaceAbierto"] == true;
        },
        15s))
        << lectura(program).dump() << program.log();
}

}  // namespace
}  // namespace velmora::test_support
