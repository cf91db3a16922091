#include <gtest/gtest.h>

#include <QTest>
#include <clocale>

#include "app/UnitBascula.h"
#include "common/generales.h"
#include "common/settings_store.h"
#include "tests/app/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using testing::RecordingReporter;
using testing::TempDir;

class OperatorCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C");
        RutaRegistro = "\\SOFTWARE\\Velmora\\VelmoraSyncBascula\\";
        setProcessPaths({dir_.path(), dir_ / "registry.json"});
        form_ = std::make_unique<TFormBascula>(reporter_, dir_.path(), reading_);
        form_->FormCreate();
        form_->show();
    }

    std::string stored(const std::string& name) { return LeeDatoRegestry(name); }

    void chooseFormat(int index) {
        // As the operator does it: the list's own selection signal.
        form_->ComboBoxFormato->setCurrentIndex(index);
        emit form_->ComboBoxFormato->activated(index);
    }

    TempDir dir_;
    RecordingReporter reporter_;
    WeightReading reading_;
    std::unique_ptr<TFormBascula> form_;
};

TEST_F(OperatorCommands, SaveStoresTheSixSettingsAsTheControlsHoldThem) {
    form_->setEditText(EditId::EditPort, "443");
    form_->setEditText(EditId::EditPuertoBascula, "");
    form_->setSelectedIndex(ListId::ComboBoxBaudRate, 12);
    form_->setSelectedIndex(ListId::ComboBoxStopBits, -1);
    form_->setSelectedIndex(ListId::ComboBoxDataBits, 2);
    chooseFormat(1);
    QTest::mouseClick(form_->Button2, Qt::LeftButton);

    EXPECT_EQ(stored("Puerto"), "443");
    EXPECT_EQ(stored("Puerto Lectura Bascula"), "");
    EXPECT_EQ(stored("BaudRate Bascula"), "12");
    EXPECT_EQ(stored("StopBits Bascula"), "-1");
    EXPECT_EQ(stored("DataBits Bascula"), "2");
    EXPECT_EQ(stored("Formato Bascula"), "1");
    EXPECT_EQ(stored("Tara"), "");
    EXPECT_TRUE(reporter_.reports.empty());
}

TEST_F(OperatorCommands, TestFormatDisablesSaveAndSaveStoresNothingThen) {
    EXPECT_TRUE(form_->Button2->isEnabled());
    chooseFormat(6);
    EXPECT_FALSE(form_->Button2->isEnabled());
    form_->Button2Click();
    EXPECT_EQ(stored("Formato Bascula"), "");
    EXPECT_EQ(stored("Puerto"), "");
    chooseFormat(0);
    EXPECT_TRUE(form_->Button2->isEnabled());

    // Set from the settings at start-up, TEST raises no change event.
    SettingsStore(dir_ / "registry.json").write(RutaRegistro, "Formato Bascula", "6");
    WeightReading restartedReading;
    TFormBascula restarted(reporter_, dir_.path(), restartedReading);
    restarted.FormCreate();
    EXPECT_TRUE(restarted.Button2->isEnabled());
}

TEST_F(OperatorCommands, ASaveThatCannotBeStoredStopsAtTheFirstValue) {
    testing::writeFile(dir_ / "registry.json", "{broken");
    chooseFormat(2);
    QTest::mouseClick(form_->Button2, Qt::LeftButton);
    EXPECT_EQ(reporter_.reports, std::vector<std::string>{"Failed to set data for 'Puerto'"});
    EXPECT_EQ(testing::readFile(dir_ / "registry.json"), "{broken");
}

TEST_F(OperatorCommands, TareCopiesTheDisplayExactlyAndStoresIt) {
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    EXPECT_EQ(form_->reading().snapshot().tara, "0.00");
    EXPECT_EQ(stored("Tara"), "0.00");

    form_->setCaption(LabelId::lblDisplay, " -0012.5x");
    form_->Button3Click();
    EXPECT_EQ(form_->caption(LabelId::LabelTara), " -0012.5x");
    EXPECT_EQ(form_->reading().snapshot().tara, " -0012.5x");
    EXPECT_EQ(stored("Tara"), " -0012.5x");
}

TEST_F(OperatorCommands, ATareThatCannotBeStoredIsStillInEffect) {
    form_->setCaption(LabelId::lblDisplay, "15.5");
    testing::writeFile(dir_ / "registry.json", "{broken");
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    EXPECT_EQ(form_->reading().snapshot().tara, "15.5");
    EXPECT_EQ(form_->caption(LabelId::LabelTara), "15.5");
    EXPECT_EQ(reporter_.reports, std::vector<std::string>{"Failed to set data for 'Tara'"});
}

TEST_F(OperatorCommands, MaintenanceButtonsStopAndStartThePollTimer) {
    const int timerId = form_->Timer1->timerId();
    form_->Button5Click();
    EXPECT_EQ(form_->Timer1->timerId(), timerId) << "a running timer was restarted";
    form_->Button4Click();
    EXPECT_FALSE(form_->Timer1->isActive());
    form_->Button5Click();
    EXPECT_TRUE(form_->Timer1->isActive());
}

}  // namespace
}  // namespace velmora
