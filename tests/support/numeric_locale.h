#pragma once

#include <clocale>
#include <string>

namespace velmora::test_support {

// Sets LC_NUMERIC for one test and puts the previous one back however the
// test ends.
class NumericLocale {
  public:
    explicit NumericLocale(const char* name) : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        applied_ = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    ~NumericLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    NumericLocale(const NumericLocale&) = delete;
    NumericLocale& operator=(const NumericLocale&) = delete;

    bool applied() const { return applied_; }

  private:
    std::string previous_;
    bool applied_ = false;
};

}  // namespace velmora::test_support
