// Renders the main window, as the program draws it after start-up with the
// simulated scale, into a PNG file: the picture in the README comes from here,
// so it always shows the window that the code really builds.
// Usage: velmora-bascula-snapshot OUTPUT.png
#include <QApplication>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/UnitBascula.h"
#include "app/error_report.h"
#include "common/generales.h"
#include "scale/scale_formats.h"

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc != 2) {
        std::cerr << "usage: velmora-bascula-snapshot OUTPUT.png\n";
        return 2;
    }
    const std::filesystem::path output = std::filesystem::absolute(argv[1]);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_NO_GLIB", "1", 1);

    // A fresh installation of its own, so the picture never depends on the
    // settings of the machine it is made on.
    char pattern[] = "/tmp/velmora-snapshot-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::cerr << "cannot make a temporary folder\n";
        return 1;
    }
    const std::filesystem::path installDir = pattern;
    setProcessPaths({installDir, installDir / "registry.json"});
    RutaRegistro = velmora::kSettingsKeyPath;
    GuardaDatoRegestry("Formato Bascula", std::to_string(kFormatTest));

    int exitCode = 0;
    {
        WeightReading reading;
        QApplication application(argc, argv);
        StandardErrorReporter report("Velmora-bascula");
        TFormBascula form(report, installDir, reading);
        form.FormCreate();
        // The simulation steps once every fifth tick: show a weight.
        for (int tick = 0; tick < 5 * 25; ++tick) {
            form.Timer1Timer();
        }
        form.show();
        application.processEvents();
        if (!form.grab().save(QString::fromStdString(output.string()), "PNG")) {
            std::cerr << "cannot write " << output << "\n";
            exitCode = 1;
        }
    }
    std::filesystem::remove_all(installDir);
    return exitCode;
}
