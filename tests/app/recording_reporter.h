#pragma once

#include <string>
#include <vector>

#include "app/error_report.h"

namespace velmora::test_support {

// Stands in for the error box: keeps every report.
class RecordingReporter : public ErrorReporter {
  public:
    void report(const std::string& message) override { reports.push_back(message); }
    bool showing() const override { return false; }
    std::vector<std::string> reports;
};

}  // namespace velmora::test_support
