#pragma once

#include <chrono>
#include <mutex>

#include "common/scale_control.h"

namespace velmora {

class TFormBascula;

// The window's tare and zero as the REST methods reach them. A call comes
// on a worker thread; the window thread owns the tare, its label and the
// serial port, so each request is posted to the window thread and the
// worker waits for its outcome, up to kLongestWait (a window busy in a
// modal box, or gone, must not hold a worker for ever). No widget is
// touched off the window thread.
class WindowScaleControl : public ScaleControl {
  public:
    static constexpr std::chrono::seconds kLongestWait{5};

    // The window requests go to; none (before it exists, once it is gone):
    // requests are refused.
    void attach(TFormBascula* window);

    std::string FijaTara(const std::string& tare, const ChangeOrigin& origin) override;
    std::string QuitaTara(const ChangeOrigin& origin) override;
    void PoneCero(const ChangeOrigin& origin) override;

  private:
    template <class Work>
    auto onWindowThread(Work work);

    std::mutex mutex_;
    TFormBascula* window_ = nullptr;
};

}  // namespace velmora
