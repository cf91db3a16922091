/*
 * Carries an error out of a window event handler to the user: runEventHandler catches it and hands
 * its text to the reporter in use, which shows a modal box or writes a line to standard error.
 * Both reporters put the title with it and pass the text through withFullStop.
 */
#include "app/error_report.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cctype>
#include <iostream>

#include "common/error.h"

namespace velmora {

std::string applicationTitle(const std::string& executableFileName) {
    // A name without a full stop is kept whole, since find then gives npos.
    std::string title = executableFileName.substr(0, executableFileName.find('.'));
    for (size_t i = 1; i < title.size(); ++i) {
        title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
    }
    return title;
}

std::string withFullStop(const std::string& message) {
    const QString text = QString::fromStdString(message);
    if (!text.isEmpty() && text.back().unicode() > u'.') {
        return message + ".";
    }
    return message;
}

void MessageBoxReporter::report(const std::string& message) {
    // exec runs an event loop of its own, so a timer tick can fail meanwhile and open a second
    // box. A count, unlike a flag, keeps showing() true until the last box has closed.
    ++open_;
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title_),
                    QString::fromStdString(withFullStop(message)), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
    --open_;
}

void StandardErrorReporter::report(const std::string& message) {
    std::cerr << title_ << ": " << withFullStop(message) << std::endl;
}

void runEventHandler(ErrorReporter& reporter, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        // The report itself must not throw out of the event loop either.
        try {
            reporter.report(error.what());
        } catch (const std::exception& nested) {
            std::cerr << "error while reporting an error: " << nested.what() << std::endl;
        }
    }
}

}  // namespace velmora
