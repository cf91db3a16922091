#pragma once

#include <QObject>
#include <functional>

#include "app/error_report.h"

namespace velmora {

// Raises the window's idle event each time the window thread's event queue has
// run empty and the thread is about to wait. With Qt's own event dispatcher
// (QT_NO_GLIB=1, set before the application object exists) that signal comes
// only once every queued event has been handled. While an error report is on
// screen the idle event waits until it is closed.
class IdleEvent : public QObject {
  public:
    IdleEvent(ErrorReporter& errorReport, std::function<void()> handler, QObject* parent);

  private:
    ErrorReporter& errorReport_;
    std::function<void()> handler_;
};

}  // namespace velmora
