/*
 * Runs the handler through runEventHandler just before the thread's event dispatcher blocks.
 */
#include "app/idle_event.h"

#include <QAbstractEventDispatcher>

namespace velmora {

IdleEvent::IdleEvent(ErrorReporter& errorReport, std::function<void()> handler, QObject* parent)
    : QObject(parent), errorReport_(errorReport), handler_(std::move(handler)) {
    // The dispatcher exists only after the application object, which must therefore be made first.
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
            [this] {
                if (!errorReport_.showing()) {
                    runEventHandler(errorReport_, handler_);
                }
            });
}

}  // namespace velmora
