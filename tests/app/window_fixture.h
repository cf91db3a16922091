#pragma once

// What every test of the window starts from: the C locale, a settings file
// and a home folder of the test's own, a recording error reporter and the
// reading the window draws.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "app/UnitBascula.h"
#include "common/generales.h"
#include "common/settings_store.h"
#include "common/weight_reading.h"
#include "tests/app/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace velmora::test_support {

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C");
        RutaRegistro = kSettingsKeyPath;
        setProcessPaths({dir_.path(), dir_ / "registry.json"});
    }

    // Stores a setting as an earlier run of the window would have.
    void store(const std::string& name, const std::string& value) {
        SettingsStore(dir_ / "registry.json").write(kSettingsKeyPath, name, value);
    }

    // The window as the program creates it at start-up.
    std::unique_ptr<TFormBascula> startForm() {
        auto form = std::make_unique<TFormBascula>(reporter_, dir_.path(), reading_);
        form->FormCreate();
        return form;
    }

    TempDir dir_;
    RecordingReporter reporter_;
    WeightReading reading_;
};

}  // namespace velmora::test_support
