#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <clocale>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/common/command_line.h"
#include "scale/scale_formats.h"
#include "scale/scale_link.h"
#include "tests/scale/pty.h"
#include "tests/scale/recording_window.h"
#include "tests/support/log_capture.h"

namespace velmora::bench {

// The scale link as the program runs it, for the benchmarks that time a
// frame's way from the wire: AND frames written on the master side of a
// pseudo-terminal are read on the thread that runs the Qt event loop, cut
// and decoded into the window's reading.
class AndScaleOnPty {
  public:
    // Frames read by the coded AND decoder, or by the frame description in
    // the file `described` when one is named.
    explicit AndScaleOnPty(const std::string& described = {}) {
        window_.port = "58080";
        window_.settings.portName = pty_.slavePath();
        window_.settings.baudRateIndex = 6;
        window_.settings.stopBitsIndex = 0;
        window_.settings.dataBitsIndex = 3;
        window_.settings.formatIndex = described.empty() ? kFormatAND : kFormatDescribed;
        window_.settings.customFormat = described;
        window_.reading().setTara("0.00");
        window_.reading().setPeso("0.00");
        // As start-up leaves the AND framer.
        link_.useLineFeedAsANDStop();
        link_.LeeDatosCOM();
        if (!link_.ComPort1.Connected()) {
            throw std::runtime_error("could not open " + pty_.slavePath());
        }
    }
    ~AndScaleOnPty() { link_.ComPort1.Close(); }
    AndScaleOnPty(const AndScaleOnPty&) = delete;
    AndScaleOnPty& operator=(const AndScaleOnPty&) = delete;

    // The scale's side of the line.
    const test_support::Pty& pty() const { return pty_; }
    WeightReading& reading() { return window_.reading(); }

    // Runs `scale` on a thread of its own while this thread runs the event
    // loop that reads the port, until `scale` returns.
    void runWhile(const std::function<void()>& scale) {
        std::thread writer([&] {
            scale();
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
        });
        QCoreApplication::exec();
        writer.join();
    }

  private:
    // The link logs its configuration line; kept out of the real log.
    test_support::LogCapture log_;
    test_support::Pty pty_;
    test_support::RecordingWindow window_;
    ScaleLink link_{window_};
};

// A benchmark's run with the scale link set up on this thread (reading by
// `described` as AndScaleOnPty does), which runs Qt's event loop for it;
// numbers in the C locale. What runBenchmark says
// of a failure holds.
inline int runWithScale(int argc, char** argv, const char* name, const std::string& described,
                        const std::function<int(AndScaleOnPty&)>& body) {
    QCoreApplication app(argc, argv);
    std::setlocale(LC_ALL, "C");
    return runBenchmark(name, [&] {
        AndScaleOnPty scale(described);
        return body(scale);
    });
}

// How many frames a run writes, and at what pace.
struct FramePace {
    int frames = 1000;
    int warmup = 20;
    // Pause after each frame's reading before the next frame: a real scale
    // sends a few frames a second, so the window thread is idle when a
    // frame comes.
    std::chrono::microseconds gap{2000};
};

inline std::vector<Option> paceOptions(FramePace& pace) {
    return {number("--frames", pace.frames), number("--warmup", pace.warmup),
            duration("--gap-us", pace.gap)};
}

// Seven digits, never the same for two frames in a row.
inline std::string weightDigits(int index) {
    const long weight = (100000L + 37L * index) % 10000000L;
    std::string digits = std::to_string(weight);
    return std::string(7 - digits.size(), '0') + digits;
}

}  // namespace velmora::bench
