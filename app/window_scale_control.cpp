/*
 * Carries tare and zero requests from any thread to the window's thread and brings the result, or
 * the exception, back to the caller. The public methods wrap their work in a lambda for
 * onWindowThread, which posts it and waits on a future; attach sets the window under the same
 * mutex that posting holds.
 */
#include "app/window_scale_control.h"

#include <QMetaObject>
#include <QThread>
#include <future>
#include <memory>
#include <type_traits>

#include "app/UnitBascula.h"
#include "common/error.h"

namespace velmora {

void WindowScaleControl::attach(TFormBascula* window) {
    std::lock_guard lock(mutex_);
    window_ = window;
}

template <class Work>
auto WindowScaleControl::onWindowThread(Work work) {
    using Result = std::invoke_result_t<Work, TFormBascula&>;
    // Shared with the posted call, which may still run after a caller that timed out has left.
    auto promise = std::make_shared<std::promise<Result>>();
    auto outcome = promise->get_future();
    {
        // Held from the null check until the call is posted, so attach(nullptr) cannot return in
        // between; released before the wait, so a slow window does not block attach.
        std::lock_guard lock(mutex_);
        if (window_ == nullptr) {
            throw Error("EInvalidOperation", "La ventana de la báscula no está disponible");
        }
        TFormBascula* window = window_;
        const auto run = [window, work, promise] {
            // Whatever fails is handed to the caller; nothing crosses the
            // event loop.
            try {
                if constexpr (std::is_void_v<Result>) {
                    work(*window);
                    promise->set_value();
                } else {
                    promise->set_value(work(*window));
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        };
        // A call queued to the waiting thread itself could not run until the wait had timed out.
        if (QThread::currentThread() == window->thread()) {
            run();
        } else {
            // Posted with the window as context: should the window go before
            // the call runs, Qt drops it and the promise is broken.
            QMetaObject::invokeMethod(window, run, Qt::QueuedConnection);
        }
    }
    // Running out of time ends the wait, not the work: a posted call may still be carried out
    // later.
    if (outcome.wait_for(kLongestWait) != std::future_status::ready) {
        throw Error("ETimeout", "La ventana de la báscula no respondió a tiempo");
    }
    // Rethrows what the work threw; only a broken promise, from a dropped call, becomes the
    // closed-window error.
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        throw Error("EInvalidOperation", "La ventana de la báscula se cerró");
    }
}

std::string WindowScaleControl::FijaTara(const std::string& tare, const ChangeOrigin& origin) {
    return onWindowThread(
        [tare, origin](TFormBascula& window) { return window.setTareFor(tare, origin); });
}

std::string WindowScaleControl::QuitaTara(const ChangeOrigin& origin) {
    return onWindowThread(
        [origin](TFormBascula& window) { return window.setTareFor("0", origin); });
}

void WindowScaleControl::PoneCero(const ChangeOrigin& origin) {
    onWindowThread([origin](TFormBascula& window) { window.zeroScaleFor(origin); });
}

}  // namespace velmora
