/*
 * Records what a port sends into a capture file. The arguments become a CaptureRequest, the port
 * is configured and opened, and record then runs an event loop in which the port's callbacks pass
 * each chunk to the writer with the time since the start. The loop ends when the time is up, the
 * file's limit is reached or a serial device is lost. What happened comes back in a Recorded, from
 * which capturarPuerto makes its messages and exit status.
 */
#include "app/format_tool_capture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "common/number_text.h"
#include "common/text_encoding.h"
#include "scale/capture_file.h"
#include "scale/com_port.h"
#include "scale/tcp_link.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// A capture is replayed from memory; an hour of the fastest line (115200
// bits per second) stays well within the capture file's bounds.
constexpr int kLongestCaptureSeconds = 3600;
// As the program's own poll timer.
constexpr std::chrono::milliseconds kPollInterval{1500};

// The defaults are the line settings used when an option is not given. Zero seconds stands for
// "not given", and an empty poll means that nothing is written to the port.
struct CaptureRequest {
    std::string port;
    std::string file;
    int seconds = 0;
    int baudRate = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    std::optional<std::string> poll;
};

// Kept apart from the Error type of the port and file code, so that wrong arguments end with the
// usage text and status 2, and a failing source with status 1.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Both bounds are allowed values. Text that is not a whole number is refused with the same message
// as a number out of range.
int wholeIn(const std::string& option, const std::string& text, int lowest, int highest) {
    const auto value = parseWhole<int>(text);
    if (!value || *value < lowest || *value > highest) {
        throw UsageError(option + " espera un número de " + std::to_string(lowest) + " a " +
                         std::to_string(highest) + ", no \"" + text + "\"");
    }
    return *value;
}

void applyOption(CaptureRequest& request, const std::string& option, const std::string& value) {
    if (option == "--segundos") {
        request.seconds = wholeIn(option, value, 1, kLongestCaptureSeconds);
    } else if (option == "--baudios") {
        request.baudRate = wholeIn(option, value, 1, 4'000'000);
    } else if (option == "--bits") {
        request.dataBits = wholeIn(option, value, 5, 8);
    } else if (option == "--parada") {
        request.stopBits = wholeIn(option, value, 1, 2) == 2 ? StopBits::Two : StopBits::One;
    } else if (option == "--paridad") {
        if (value != "ninguna" && value != "par") {
            throw UsageError("--paridad espera \"ninguna\" o \"par\", no \"" + value + "\"");
        }
        request.parity = value == "par" ? Parity::Even : Parity::None;
    } else if (option == "--sondeo") {
        // The escapes are resolved here, so the request holds the raw bytes: the four characters
        // \x05 become one byte. A malformed escape and an empty text are both refused.
        request.poll = unescapedBytes(value);
        if (!request.poll || request.poll->empty()) {
            throw UsageError("--sondeo espera un texto, con \\r, \\n y \\xHH, no \"" + value +
                             "\"");
        }
    } else {
        throw UsageError("opción desconocida \"" + option + "\"");
    }
}

// Options and positional arguments may be mixed, as in "PUERTO --segundos 10 ARCHIVO"; only the
// order of the two positional ones matters. When an option is repeated, the last value wins.
CaptureRequest parseRequest(const std::vector<std::string>& arguments) {
    CaptureRequest request;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!argument.starts_with("--")) {
            positional.push_back(argument);
            continue;
        }
        if (i + 1 == arguments.size()) {
            throw UsageError(argument + " necesita un valor");
        }
        // The argument after an option is taken as its value even if it starts with "--", and the
        // index moves past it so that it is not counted as positional.
        applyOption(request, argument, arguments[++i]);
    }
    if (positional.size() != 2) {
        throw UsageError("se esperaban PUERTO y ARCHIVO");
    }
    // wholeIn refuses anything below 1 for this option, so zero can only mean that it was never
    // given.
    if (request.seconds == 0) {
        throw UsageError("falta --segundos N");
    }
    request.port = positional[0];
    request.file = positional[1];
    return request;
}

void configure(TComPort& port, const CaptureRequest& request) {
    port.setPort(request.port);
    port.setBaudRate(request.baudRate);
    port.setDataBits(request.dataBits);
    port.setParity(request.parity);
    port.setStopBits(request.stopBits);
}

void printError(std::ostream& err, const Error& error) {
    err << "velmora-bascula-formato: " << error.message() << " (" << error.typeName() << ")\n";
}

// The event loop needs the application object; a tool run on its own has
// none yet. Qt keeps a reference to the argument count, so it lives on.
std::unique_ptr<QCoreApplication> applicationIfNone() {
    // A null result leaves the existing application in charge; otherwise the caller owns the new
    // one and must keep it for as long as the port and the event loop are in use.
    if (QCoreApplication::instance() != nullptr) {
        return nullptr;
    }
    static int argc = 1;
    static char name[] = "velmora-bascula-formato";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

struct Recorded {
    std::size_t chunks = 0;
    std::size_t bytes = 0;
    bool sourceLost = false;
    bool full = false;
};

// Records until the time is up, or until a serial device goes away (a TCP
// source reconnects by itself, so its recording goes on).
Recorded record(TComPort& port, const CaptureRequest& request, CaptureWriter& writer,
                std::ostream& err) {
    Recorded recorded;
    QEventLoop loop;
    const auto began = Clock::now();
    // Decides what a lost connection means: for a network source it is only printed, for a serial
    // one it ends the recording.
    const bool network = parseTcpAddress(request.port).has_value();
    port.setOnReceive([&](std::string_view bytes) {
        // quit only asks the loop to return, so more chunks can still arrive. Dropping them all
        // keeps a small late chunk from being recorded after a larger one was left out, which
        // would leave a gap in the data.
        if (recorded.full) {
            return;
        }
        if (!writer.roomFor(bytes.size())) {
            // What comes later could not be read back: the recording ends.
            recorded.full = true;
            loop.quit();
            return;
        }
        // Times count from the start of the recording on a steady clock, so a change of the system
        // time does not disturb the spacing of the chunks.
        writer.chunk(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began),
                     bytes);
        ++recorded.chunks;
        recorded.bytes += bytes.size();
    });
    port.setOnDeviceLost([&](const Error& error) {
        printError(err, error);
        if (!network) {
            recorded.sourceLost = true;
            loop.quit();
        }
    });
    QTimer poller;
    const std::string pollText = request.poll ? latin1ToUtf8(*request.poll) : std::string();
    const auto sendPoll = [&] {
        // A network source may still be connecting or reconnecting when the timer fires; that tick
        // is skipped and the timer goes on.
        if (!port.Connected()) {
            return;
        }
        try {
            port.WriteStr(pollText);
        } catch (const Error& error) {
            // A failed write is reported but does not end the recording, and the next tick tries
            // again.
            printError(err, error);
        }
    };
    if (request.poll) {
        QObject::connect(&poller, &QTimer::timeout, &loop, sendPoll);
        poller.start(kPollInterval);
        // Over TCP the first poll goes as soon as the connection is up.
        port.setOnConnectedChange([&](bool up) {
            if (up) {
                sendPoll();
            }
        });
        // A port that is already connected gets its first poll now instead of after 1.5 s; without
        // this, a recording of one second would end before any poll was sent. If the connection is
        // not up yet, this call does nothing and the handler above sends the first poll.
        sendPoll();
    }
    // Precise: a coarse timer may end the recording up to 5 % early.
    QTimer::singleShot(std::chrono::seconds(request.seconds), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
    // Before the handlers' locals go.
    port.Close();
    port.setOnReceive(nullptr);
    port.setOnDeviceLost(nullptr);
    port.setOnConnectedChange(nullptr);
    // The writer is also told how long the recording ran, since the last chunk's time would not
    // show a silence after it.
    writer.finish(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began));
    return recorded;
}

}  // namespace

int capturarPuerto(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& err) {
    CaptureRequest request;
    try {
        request = parseRequest(arguments);
    } catch (const UsageError& error) {
        err << "velmora-bascula-formato capturar: " << error.what() << "\n"
            << "Uso: velmora-bascula-formato capturar PUERTO --segundos N ARCHIVO [--baudios N] "
               "[--bits 5-8] [--paridad ninguna|par] [--parada 1|2] [--sondeo TEXTO]\n";
        return 2;
    }
    // Declared before the port so that it is destroyed after it: the port needs the application
    // object for its whole life.
    const auto application = applicationIfNone();
    TComPort port;
    configure(port, request);
    try {
        // The port is opened before the file is, so a source that cannot be opened leaves an
        // existing capture of that name untouched.
        port.Open();
    } catch (const Error& error) {
        printError(err, error);
        return 1;
    }
    std::ofstream file(request.file, std::ios::binary | std::ios::trunc);
    if (!file) {
        err << "velmora-bascula-formato: " << request.file << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    out << "Capturando " << request.port << " durante " << request.seconds << " s en "
        << request.file << std::endl;
    CaptureWriter writer(file, request.port);
    const Recorded recorded = record(port, request, writer, err);
    file.close();
    // Closing writes out what is still buffered, so an error such as a full disk may show only
    // here. A write that failed earlier has left its mark on the stream too.
    if (!file) {
        err << "velmora-bascula-formato: " << request.file << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (recorded.full) {
        out << "La captura llegó a su límite; terminó antes de tiempo.\n";
    }
    out << request.file << ": " << recorded.chunks << " trozos, " << recorded.bytes << " bytes\n";
    // The file stays on disk even when nothing came, but the status tells a calling script that
    // the capture is of no use.
    if (recorded.chunks == 0) {
        err << "velmora-bascula-formato: " << request.port << " no envió nada\n";
        return 1;
    }
    // A serial device lost midway gives 1, although the chunks received until then are kept.
    // Reaching the size limit does not count as a failure.
    return recorded.sourceLost ? 1 : 0;
}

}  // namespace velmora
