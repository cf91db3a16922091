#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velmora {

// The application title the error box carries: the executable's file name up
// to its first full stop, every letter after the first in lower case.
std::string applicationTitle(const std::string& executableFileName);

// The error box appends a full stop when the message's last character has a
// code above that of the full stop ("abc" -> "abc.", "abc)" stays).
std::string withFullStop(const std::string& message);

// The default error report: what happens to an error that escapes a window
// event handler. The window shows a modal box; headless mode writes to
// standard error. Timer ticks and frames go on while a box is open.
class ErrorReporter {
  public:
    virtual ~ErrorReporter() = default;
    virtual void report(const std::string& message) = 0;
    // True while a report is being shown; the idle event waits until then.
    virtual bool showing() const = 0;
};

class MessageBoxReporter : public ErrorReporter {
  public:
    explicit MessageBoxReporter(std::string title) : title_(std::move(title)) {}
    void report(const std::string& message) override;
    bool showing() const override { return open_ > 0; }

  private:
    std::string title_;
    int open_ = 0;
};

class StandardErrorReporter : public ErrorReporter {
  public:
    explicit StandardErrorReporter(std::string title) : title_(std::move(title)) {}
    void report(const std::string& message) override;
    bool showing() const override { return false; }

  private:
    std::string title_;
};

// Runs one window event handler. Nothing may cross the toolkit's event loop,
// so whatever escapes the handler ends it here and goes to the report.
void runEventHandler(ErrorReporter& reporter, const std::function<void()>& handler);

}  // namespace velmora
