// velmora-bascula-formato capturar, run as the operator runs it, against a
// pseudo-terminal and a server on loopback standing for the scale.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scale/capture_file.h"
#include "tests/scale/pty.h"
#include "tests/scale/tcp_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::eventually;

// Starts the built tool as a process of its own, with capturar put before the arguments given. The
// caller must wait for it to end.
ChildProcess capturar(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"capturar"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return ChildProcess(VELMORA_FORMAT_TOOL, all);
}

// Waits up to 5 seconds for the tool's opening line. A test sends its bytes only after this, so
// that they do not come before the tool is ready for them.
bool recording(ChildProcess& tool) {
    return eventually([&] { return tool.standardOutput().starts_with("Capturando "); }, 5s);
}

TEST(CapturarTool, RecordsASerialPortsChunksWithTheirTimes) {
    test_support::Pty scale;
    test_support::TempDir dir;
    const auto file = dir / "scale.cap";
    ChildProcess tool = capturar({scale.slavePath(), "--segundos", "2", file.string()});
    ASSERT_TRUE(recording(tool)) << tool.standardError();
    scale.send("ST,GS,+0001250kg\r\n");
    // The pause parts the two sends. Without it both could be read at once and be recorded as a
    // single chunk.
    std::this_thread::sleep_for(400ms);
    // Two bytes that are not printable text, to show that a capture keeps raw bytes through
    // writing and reading.
    scale.send("\x02\xff");
    ASSERT_EQ(tool.waitFor(10s), 0) << tool.standardError();

    const Capture capture = readCaptureFile(file);
    EXPECT_EQ(capture.origin, scale.slavePath());
    // The next lines index both chunks, so another count has to end the test here.
    ASSERT_EQ(capture.chunks.size(), 2u) << captureText(capture);
    EXPECT_EQ(capture.chunks[0].bytes, "ST,GS,+0001250kg\r\n");
    EXPECT_EQ(capture.chunks[1].bytes, "\x02\xff");
    // The times are those the bytes came at (the band allows a busy machine),
    // and the length is the time asked for.
    const auto apart = capture.chunks[1].at - capture.chunks[0].at;
    // The lower bound is 10 ms under the pause, because the moment of reading need not follow the
    // moment of sending exactly.
    EXPECT_GE(apart, 390ms);
    EXPECT_LE(apart, 1200ms);
    EXPECT_GE(capture.length, 2s);
    EXPECT_LE(capture.length, 4s);
    // The 20 bytes are 18 of the first chunk, its CR LF included, and 2 of the second.
    EXPECT_EQ(tool.standardOutput(), "Capturando " + scale.slavePath() + " durante 2 s en " +
                                         file.string() + "\n" + file.string() +
                                         ": 2 trozos, 20 bytes\n");
}

TEST(CapturarTool, PollsAScaleOnTheNetworkThatOnlyAnswersWhenAsked) {
    test_support::TcpScaleServer server;
    test_support::TempDir dir;
    const auto file = dir / "net.cap";
    ChildProcess tool =
        capturar({server.address(), "--segundos", "2", "--sondeo", "SI\\r\\n", file.string()});
    // The tool connects in its own time after it is started, so the server keeps trying to accept
    // for up to 5 seconds.
    ASSERT_TRUE(eventually([&] { return server.accept(); }, 5s));
    // The poll was given as six typed characters, with backslashes, and arrives as four bytes: S,
    // I, CR and LF.
    EXPECT_EQ(server.receive(4, 2s), "SI\r\n");
    server.send("S S     100.00 g\r\n");
    ASSERT_EQ(tool.waitFor(10s), 0) << tool.standardError();
    const Capture capture = readCaptureFile(file);
    // The server answers once, whatever number of polls follows, so the test needs only the first
    // chunk.
    ASSERT_FALSE(capture.chunks.empty());
    EXPECT_EQ(capture.chunks[0].bytes, "S S     100.00 g\r\n");
    EXPECT_EQ(capture.origin, server.address());
}

TEST(CapturarTool, WhatCannotBeRecordedSaysWhyWithItsStatus) {
    // A port that really opens, so a wrong argument is the sole reason for the cases that expect
    // status 2.
    test_support::Pty scale;
    test_support::TempDir dir;
    const std::string file = (dir / "x.cap").string();
    const std::string usage =
        "Uso: velmora-bascula-formato capturar PUERTO --segundos N ARCHIVO [--baudios N] "
        "[--bits 5-8] [--paridad ninguna|par] [--parada 1|2] [--sondeo TEXTO]\n";
    const std::string prefix = "velmora-bascula-formato capturar: ";
    struct Case {
        std::vector<std::string> arguments;
        // Status 2 stands for wrong arguments, with the usage after the reason; 1 stands for a
        // recording that could not be made, with the reason alone.
        int status;
        std::string error;
    };
    // 0 and 3601 are the nearest values outside the range of 1 to 3600. The last case has nothing
    // wrong in its arguments: it opens the port, waits its second and fails because no byte came.
    const Case cases[] = {
        {{scale.slavePath(), file}, 2, prefix + "falta --segundos N\n" + usage},
        {{scale.slavePath(), "--segundos", "0", file},
         2,
         prefix + "--segundos espera un número de 1 a 3600, no \"0\"\n" + usage},
        {{scale.slavePath(), "--segundos", "3601", file},
         2,
         prefix + "--segundos espera un número de 1 a 3600, no \"3601\"\n" + usage},
        {{scale.slavePath(), "--segundos", "1"},
         2,
         prefix + "se esperaban PUERTO y ARCHIVO\n" + usage},
        {{scale.slavePath(), "--segundos", "1", file, "--velocidad", "9600"},
         2,
         prefix + "opción desconocida \"--velocidad\"\n" + usage},
        {{scale.slavePath(), "--segundos", "1", file, "--paridad", "impar"},
         2,
         prefix + "--paridad espera \"ninguna\" o \"par\", no \"impar\"\n" + usage},
        {{scale.slavePath(), "--segundos", "1", file, "--sondeo", "\\q"},
         2,
         prefix + "--sondeo espera un texto, con \\r, \\n y \\xHH, no \"\\q\"\n" + usage},
        {{scale.slavePath(), "--segundos", "1", file, "--bits"},
         2,
         prefix + "--bits necesita un valor\n" + usage},
        {{(dir / "no-such-port").string(), "--segundos", "1", file},
         1,
         "velmora-bascula-formato: Unable to open com port (Error: 2) (EComPort)\n"},
        {{scale.slavePath(), "--segundos", "1", (dir / "no-folder" / "x.cap").string()},
         1,
         "velmora-bascula-formato: " + (dir / "no-folder" / "x.cap").string() +
             ": No such file or directory\n"},
        {{scale.slavePath(), "--segundos", "1", file},
         1,
         "velmora-bascula-formato: " + scale.slavePath() + " no envió nada\n"},
    };
    // The cases share one port and mostly one file, so each tool is waited for before the next one
    // starts.
    for (const Case& c : cases) {
        ChildProcess tool = capturar(c.arguments);
        EXPECT_EQ(tool.waitFor(10s), c.status) << c.arguments.back();
        EXPECT_EQ(tool.standardError(), c.error) << c.arguments.back();
    }
}

}  // namespace
}  // namespace velmora
