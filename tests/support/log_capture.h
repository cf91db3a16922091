#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora::test_support {

// Points the event log and the settings store at a fresh folder for one test
// and reads back the texts of the lines logged there.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();

    // The text of every log line, without its timestamp and blanks.
    std::vector<std::string> texts() const;
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
};

}  // namespace velmora::test_support
