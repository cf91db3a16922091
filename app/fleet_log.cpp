#include "app/fleet_log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <iostream>

#include "common/error.h"
#include "common/generales.h"

namespace velmora {
namespace {

void logNow(const std::string& line) {
    try {
        Bitacora(line);
    } catch (const Error& error) {
        // No error may cross the event loop; a log that cannot be written
        // is said where the operator of a service looks.
        std::cerr << errorReport(error) << ": " << line << std::endl;
    }
}

}  // namespace

void logOnWindowThread(const std::string& line) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        logNow(line);
        return;
    }
    QMetaObject::invokeMethod(
        application, [line] { logNow(line); }, Qt::QueuedConnection);
}

}  // namespace velmora
