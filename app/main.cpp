#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "access/access_control.h"
#include "app/UnitBascula.h"
#include "app/command_line.h"
#include "app/error_report.h"
#include "app/fleet_log.h"
#include "app/headless.h"
#include "app/window_scale_control.h"
#include "common/error.h"
#include "common/generales.h"
#include "common/number_text.h"
#include "fleet/fleet_publisher.h"
#include "fleet/fleet_settings.h"
#include "journal/journal.h"
#include "journal/journal_crypto.h"
#include "scale/format_trial.h"
#include "service/json_envelope.h"
#include "service/lectura_bascula.h"
#include "service/rest_dispatcher.h"
#include "service/server_classes.h"
#include "service/session_registry.h"
#include "web/WebModuleUnit1.h"
#include "web/https_listener.h"
#include "web/open_file_limit.h"
#include "web/web_request_handler.h"

namespace {

constexpr const char* kVersion = "0.1.0";

std::filesystem::path executablePath(const char* argv0) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::absolute(argv0) : path;
}

// Headless mode has no Start button: the listener starts once start-up is
// done, and a server that cannot listen has no reason to run.
bool startListenerHeadless(velmora::TFormBascula& form, velmora::ErrorReporter& report) {
    if (form.listener() == nullptr) {
        report.report("The HTTPS listener was not created: start-up stopped at the error above");
        return false;
    }
    try {
        form.ButtonStartClick();
    } catch (const velmora::Error& error) {
        report.report(error.message());
        return false;
    } catch (const std::exception& error) {
        report.report(error.what());
        return false;
    }
    std::cout << "Listening for HTTPS on port " << form.listener()->defaultPort() << std::endl;
    return true;
}

// "velmora-bascula 0.1.0 sha256:…": what runs, as the log, the journal's
// records and DameIdentificacion give it.
std::string softwareIdentification(const std::filesystem::path& executable) {
    std::string identification = std::string("velmora-bascula ") + kVersion + " sha256:";
    try {
        identification += velmora::hexOf(velmora::sha256OfFile(executable));
    } catch (const velmora::Error&) {
        identification += "desconocido";
    }
    return identification;
}

std::string settingOr(const char* key, const std::string& fallback) {
    try {
        const std::string value = LeeDatoRegestry(key);
        return value.empty() ? fallback : value;
    } catch (const velmora::Error&) {
        return fallback;
    }
}

// The weighing journal of the installation, unless "Diario Pesadas" is "0".
// A journal that cannot be opened leaves weighings refused, with the reason
// in the log and in TDiarioPesadas' answers, and readings served as ever.
std::unique_ptr<velmora::Journal> openJournal(const std::filesystem::path& installDir,
                                              const std::string& identification,
                                              std::string& offReason) {
    using namespace velmora;
    if (settingOr(kDiarioPesadasKey, "1") == "0") {
        offReason = "El diario de pesadas está desactivado (\"Diario Pesadas\" es \"0\")";
        logOnWindowThread(offReason);
        return nullptr;
    }
    JournalOptions options;
    options.folder = installDir / kJournalFolderName;
    options.keyFile = installDir / kJournalKeyFileName;
    options.software = identification;
    options.estacion = settingOr(kMqttEstacionKey, shortHostName());
    options.note = logOnWindowThread;
    // A station that published before it kept a journal goes on with the
    // numbers its queue reached, never from 1 again.
    try {
        const auto queueFile = installDir / kWeighingQueueFileName;
        if (!std::filesystem::exists(options.folder) && std::filesystem::exists(queueFile)) {
            options.firstWeighingN = readQueueFile(readJournalFile(queueFile)).nextN;
        }
        return std::make_unique<Journal>(options);
    } catch (const Error& error) {
        offReason = "Diario de pesadas no disponible: " + error.message();
        logOnWindowThread(offReason);
        return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;

    const std::filesystem::path executable = executablePath(argv[0]);
    const std::string program = executable.filename().string();
    const CommandLineResult parsed =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::cerr << program << ": " << parsed.error << "\n"
                  << "Try '" << program << " --help' for more information.\n";
        return 2;
    }
    const CommandLine& options = parsed.options;
    if (options.help) {
        std::cout << usageText(program);
        return 0;
    }
    if (options.version) {
        std::cout << program << " " << kVersion << "\n";
        return 0;
    }

    // Every connection costs a descriptor; a service manager's soft limit
    // (often 1024) is far below what the system allows us.
    raiseOpenFileLimit();

    // The idle event must come only once the window thread's queue has run
    // empty; Qt's own (non-glib) dispatcher announces that, the glib one
    // announces it with events still queued.
    ::setenv("QT_NO_GLIB", "1", 1);
    if (options.headless) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    const std::filesystem::path installDir =
        std::filesystem::absolute(options.home.value_or(executable.parent_path()));
    setProcessPaths({installDir, std::filesystem::absolute(options.settings)});
    RutaRegistro = velmora::kSettingsKeyPath;

    // What runs, logged at every start and written into every journal record.
    const std::string identification = softwareIdentification(executable);
    logOnWindowThread("Identificación del programa: " + identification);
    std::string journalOff;
    const std::unique_ptr<Journal> journal = openJournal(installDir, identification, journalOff);

    // The reading the window keeps and the web service reads.
    WeightReading reading;

    // The fleet publisher: it sends the reading in DameLectura's form, logs
    // on the window thread, and is configured and started by the window.
    FleetPublisher fleet(
        reading,
        [&reading](const ReadingSnapshot& snapshot, ReadingClock::time_point now) {
            DescribedReading described{
                lecturaJson(snapshot, reading.staleAfter(), now, decimalSeparator()), {}};
            appendJson(described.text, described.object);
            return described;
        },
        logOnWindowThread, kVersion);
    fleet.setJournal(journal.get());

    // Who may do what: the users file beside the settings, read again when
    // it changes. Reads stay open to anyone unless "Lectura Anonima" is "0".
    AccessControl access(usersFilePath(processPaths().settingsFile), logOnWindowThread);
    const bool anonymousReads = LeeDatoRegestry("Lectura Anonima") != "0";
    // The window's tare and zero, for the REST methods; attached once the
    // window exists.
    WindowScaleControl scaleControl;

    // The web module class the process-wide request handler makes its
    // instances of. What the instances share lives here, for the whole run.
    const ServerMethodRegistry methods =
        makeServerMethodRegistry(reading, &fleet, {journal.get(), journalOff, identification},
                                 &scaleControl, anonymousReads, tryFormat);
    const RestDispatcher rest(methods, processSessionRegistry(), &access, logOnWindowThread);
    const WebModuleSettings webModule{installDir, executable, rest, methods, &reading};
    webRequestHandler().setWebModuleClass(
        [&webModule] { return std::make_unique<TWebModule1>(webModule); });
    // The handler outlives main; its pooled instances must not outlive what
    // they refer to. Declared here, this runs after the window (and with it
    // the listener) is gone and before the settings above.
    struct WebModuleClassReset {
        ~WebModuleClassReset() { webRequestHandler().setWebModuleClass({}); }
    } webModuleClassReset;

    QApplication application(argc, argv);
    const std::string title = applicationTitle(program);
    std::unique_ptr<ErrorReporter> errorReport;
    if (options.headless) {
        errorReport = std::make_unique<StandardErrorReporter>(title);
    } else {
        errorReport = std::make_unique<MessageBoxReporter>(title);
    }

    // Signals are caught from here on; one that comes during start-up closes
    // the window as soon as the event loop runs.
    TFormBascula* window = nullptr;
    if (options.headless) {
        onTerminationSignal([&window] { window->close(); });
    }
    TFormBascula form(*errorReport, installDir, reading, &fleet);
    window = &form;
    scaleControl.attach(&form);
    // Detached before the window goes, so no request is posted to it after.
    struct ScaleControlDetach {
        WindowScaleControl& control;
        ~ScaleControlDetach() { control.attach(nullptr); }
    } scaleControlDetach{scaleControl};
    form.FormCreate();
    form.show();
    if (options.headless && !startListenerHeadless(form, *errorReport)) {
        return 1;
    }
    return application.exec();
}
