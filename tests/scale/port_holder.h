#pragma once

#include <QProcess>
#include <string>

namespace velmora::test_support {

// Runs scale_port_holder on `path` for as long as it lives: another program
// holding the port.
class PortHolder {
  public:
    explicit PortHolder(const std::string& path) {
        process_.start(QStringLiteral(VELMORA_PORT_HOLDER), {QString::fromStdString(path)});
        process_.waitForReadyRead(5000);
        held_ = process_.readAllStandardOutput().startsWith("held");
    }
    ~PortHolder() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool held() const { return held_; }

  private:
    QProcess process_;
    bool held_ = false;
};

}  // namespace velmora::test_support
