/*
 * Starts the main form on prepared settings and checks what reaches the controls, the shared
 * reading, the log and the error reporter. Settings are stored before the form is started, because
 * start-up is what reads them. The log is read back as bare texts, without the timestamps, so
 * whole lines can be compared. One case runs start-up in a folder it may not write to, through a
 * plain function whose return code tells which check failed.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/app/window_fixture.h"

namespace velmora {
namespace {

using test_support::readFile;
using test_support::RecordingReporter;
using test_support::TempDir;

constexpr const char* kKey = kSettingsKeyPath;

class FormStartup : public test_support::WindowTest {
  protected:
    // The texts of the log lines, without their timestamps.
    std::vector<std::string> logTexts() const {
        // A log line is a timestamp of one or two words, two blanks, then the text, which group 1
        // keeps. Blanks that begin the text itself survive, as in "  0.00 6 0 5".
        static const std::regex line(R"(\S+(?: \S+)?  (.*))");
        std::vector<std::string> texts;
        const std::string log = readFile(dir_ / "BitacoraSync.txt");
        // Only text ended by CR LF counts as a line. The step of 2 skips that pair, and an
        // unfinished last line is left out.
        for (size_t from = 0, end; (end = log.find("\r\n", from)) != std::string::npos;
             from = end + 2) {
            std::smatch match;
            const std::string one = log.substr(from, end - from);
            // A line of another shape is dropped silently, so the number of texts can be lower
            // than the number of log lines.
            if (std::regex_match(one, match, line)) {
                texts.push_back(match[1]);
            }
        }
        return texts;
    }
};

TEST_F(FormStartup, EmptySettingsGiveTheDefaults) {
    auto form = startForm();
    EXPECT_EQ(form->editText(EditId::EditPort), "58080");
    EXPECT_EQ(form->editText(EditId::EditPuertoBascula), "COM3");
    EXPECT_EQ(form->selectedIndex(ListId::ComboBoxBaudRate), 6);
    EXPECT_EQ(form->selectedIndex(ListId::ComboBoxStopBits), 0);
    EXPECT_EQ(form->selectedIndex(ListId::ComboBoxDataBits), 3);
    EXPECT_EQ(form->selectedIndex(ListId::ComboBoxFormato), 5);
    EXPECT_EQ(form->caption(LabelId::LabelTara), "0.00");
    EXPECT_EQ(form->caption(LabelId::lblDisplay), "0.00");
    EXPECT_EQ(form->caption(LabelId::Label4), "Kg");
    EXPECT_EQ(form->caption(LabelId::Label1), "Puerto ");
    EXPECT_EQ(form->caption(LabelId::Label3), "BaudRate");
    const auto snapshot = form->reading().snapshot();
    EXPECT_EQ(snapshot.peso, "0.00");
    EXPECT_EQ(snapshot.tara, "0.00");
    // The label already says Kg while the reading has no unit yet: the two are separate values.
    EXPECT_EQ(snapshot.unidades, "");

    // The first opening of the port runs with the empty stored name, the
    // second with the default; both fail here. The settings line is written
    // between them, before the empty-text defaults apply.
    const std::string portMissing =
        "Ocurrió un error: Unable to open com port (Error: 2) (EComPort)";
    const auto texts = logTexts();
    // The settings line joins port, scale port, tare and the baud, stop and format indexes with
    // single blanks. With both ports empty, two blanks are left before 0.00.
    EXPECT_EQ(texts, (std::vector<std::string>{portMissing, "  0.00 6 0 5", portMissing}));
    // The blank at the end belongs to the setting's name. The stored text has something before the
    // message, so only its end is compared.
    const std::string lastLine = LeeDatoRegestry("Ultimo error ");
    EXPECT_TRUE(lastLine.ends_with(" " + texts.back())) << lastLine;
    EXPECT_TRUE(reporter_.reports.empty());
    // Defaults reach the controls only; nothing is stored but the log copy.
    EXPECT_EQ(LeeDatoRegestry("Puerto"), "");
}

TEST_F(FormStartup, StoredValuesReachTheControlsAndTheSettingsLine) {
    // The four texts are what is stored; the four numbers are the list indexes expected from them,
    // with -1 for no selection.
    struct Case {
        const char* baud;
        const char* stop;
        const char* data;
        const char* format;
        int baudIndex, stopIndex, dataIndex, formatIndex;
    };
    // A whole number is used as the index, and -1 results when the list has no such entry: data
    // bits 4 is one past the last index, 3. In the last row "+3" is read as 3, but " 1" with its
    // leading blank is not a number here and gives the default 0.
    const Case cases[] = {
        {"12", "2", "1", "0", 12, 2, 1, 0},
        {"20", "-1", "4", "8", -1, -1, -1, -1},  // outside the lists: no selection
        {"abc", "", "x", "1.5", 6, 0, 3, 5},     // not whole numbers: the defaults
        {"+3", " 1", "2", "6", 3, 0, 2, 6},
    };
    for (const auto& c : cases) {
        // Each case has its own folder, so the log read at the end holds this start-up alone.
        TempDir dir;
        // The paths are shared by the whole process and must point to the new folder before the
        // form starts.
        setProcessPaths({dir.path(), dir / "registry.json"});
        const SettingsStore settings(dir / "registry.json");
        settings.write(kKey, "Puerto", "443");
        settings.write(kKey, "Puerto Lectura Bascula", "/dev/ttyUSB0");
        settings.write(kKey, "Tara", "1.5 kg");
        settings.write(kKey, "BaudRate Bascula", c.baud);
        settings.write(kKey, "StopBits Bascula", c.stop);
        settings.write(kKey, "DataBits Bascula", c.data);
        settings.write(kKey, "Formato Bascula", c.format);

        TFormBascula form(reporter_, dir.path(), reading_);
        form.FormCreate();
        SCOPED_TRACE(c.baud);
        EXPECT_EQ(form.editText(EditId::EditPort), "443");
        EXPECT_EQ(form.editText(EditId::EditPuertoBascula), "/dev/ttyUSB0");
        EXPECT_EQ(form.caption(LabelId::LabelTara), "1.5 kg");
        // The tare stays the stored text, unit included, and is not turned into a number.
        EXPECT_EQ(form.reading().snapshot().tara, "1.5 kg");
        EXPECT_EQ(form.selectedIndex(ListId::ComboBoxBaudRate), c.baudIndex);
        EXPECT_EQ(form.selectedIndex(ListId::ComboBoxStopBits), c.stopIndex);
        EXPECT_EQ(form.selectedIndex(ListId::ComboBoxDataBits), c.dataIndex);
        EXPECT_EQ(form.selectedIndex(ListId::ComboBoxFormato), c.formatIndex);
        if (c.formatIndex == -1) {
            EXPECT_EQ(form.ComboBoxFormato->currentText(), "");
        }
        const std::string log = readFile(dir / "BitacoraSync.txt");
        // The data bits index is not part of this line, so dataIndex is checked through its
        // control only.
        const std::string expected = "443 /dev/ttyUSB0 1.5 kg " + std::to_string(c.baudIndex) +
                                     " " + std::to_string(c.stopIndex) + " " +
                                     std::to_string(c.formatIndex) + "\r\n";
        // The two blanks in front tie the match to the start of the line's text, and the CR LF
        // ties it to the end.
        EXPECT_NE(log.find("  " + expected), std::string::npos) << log;
    }
}

TEST_F(FormStartup, MaintenanceControlsShowOnlyForACapitalT) {
    // Only the exact text "T" counts: lower case, a trailing blank or another word keeps the
    // controls hidden.
    const std::pair<const char*, bool> cases[] = {
        {"T", true}, {"t", false}, {"T ", false}, {"Si", false}, {"", false}};
    for (const auto& [value, shown] : cases) {
        store("Mantenimiento", value);
        auto form = startForm();
        // Qt calls a child visible only when its window is shown too, so without this each check
        // for a visible control would fail.
        form->show();
        EXPECT_EQ(form->Edit1->isVisible(), shown) << value;
        EXPECT_EQ(form->Button4->isVisible(), shown) << value;
        EXPECT_EQ(form->Button5->isVisible(), shown) << value;
        EXPECT_FALSE(form->Button1->isVisible());
        EXPECT_FALSE(form->ButtonOpenBrowser->isVisible());
    }
}

TEST_F(FormStartup, AValueOfAnotherTypeIsReportedInTheLog) {
    // The port is a JSON number here, where the settings reader expects a string.
    test_support::writeFile(dir_ / "registry.json",
                            R"({"SOFTWARE\\Velmora\\VelmoraSyncBascula": {"Puerto": 58080}})");
    auto form = startForm();
    const auto texts = logTexts();
    // Once by the settings loader, once more by start-up's own second load,
    // which then skips the rest of start-up.
    const std::string report =
        "Ocurrió un error: Invalid data type for 'Puerto' (ERegistryException)";
    // Stops the test on an empty log, because back() on an empty vector is undefined.
    ASSERT_GE(texts.size(), 1u);
    EXPECT_EQ(texts.back(), report);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), report), 2);
    // The display still has its design text: the step that sets it to 0.00 was among those
    // skipped.
    EXPECT_EQ(form->caption(LabelId::lblDisplay), "12345.67");
    EXPECT_TRUE(reporter_.reports.empty());
}

// Tells its result by return code: 0 when all holds, 1 for other reports than the expected one, 3
// for hidden maintenance controls, 2 for a window that did not come up.
int startWithoutLogRights(void* context) {
    auto& dir = *static_cast<TempDir*>(context);
    RecordingReporter reporter;
    WeightReading reading;
    TFormBascula form(reporter, dir.path() / "install", reading);
    // registry.json lies outside install, so the missing rights touch what is written in install
    // and not the settings.
    setProcessPaths({dir.path() / "install", dir.path() / "registry.json"});
    form.FormCreate();
    form.show();
    if (reporter.reports != std::vector<std::string>{"File access denied"}) {
        return 1;
    }
    // Start-up ended within its first step: the maintenance controls keep
    // their design state.
    if (!form.Edit1->isVisible() || !form.Button4->isVisible()) {
        return 3;
    }
    return form.isVisible() ? 0 : 2;
}

TEST_F(FormStartup, AnUnwritableLogReachesTheErrorReportAndTheWindowStillComesUp) {
    std::filesystem::create_directory(dir_ / "install");
    EXPECT_EQ(test_support::runWithoutWriteRights(dir_ / "install", startWithoutLogRights, &dir_),
              0);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Format 7 reads the description "Formato Personalizado" names in the
// installation folder's formatos/.
TEST_F(FormStartup, ABadDescriptionAtStartUpIsLoggedAndShownAndNoPortIsOpened) {
    std::filesystem::create_directory(dir_ / "formatos");
    // The JSON is well formed, but the pattern names its group pesos and not peso, so no group
    // gives the weight and the description is refused.
    test_support::writeFile(dir_ / "formatos/mia.json",
                            R"j({"nombre": "mia", "paridad": "ninguna", "trama": {"fin": "\n"},
                                "patron": "(?P<pesos>[0-9]+)"})j");
    store("Formato Bascula", "7");
    store("Formato Personalizado", "mia.json");
    auto form = startForm();
    // The choice stays on 7 although its description cannot be used.
    EXPECT_EQ(form->selectedIndex(ListId::ComboBoxFormato), 7);
    EXPECT_EQ(form->ComboBoxFormato->currentText(), "PERSONALIZADO");
    const std::string reason = "Formato Personalizado \"" + (dir_ / "formatos/mia.json").string() +
                               "\": campo \"patron\": falta el grupo del peso, (?P<peso>...)";
    EXPECT_EQ(form->panelText(0), reason);
    const auto texts = logTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Ocurrió un error: " + reason + " (EFormatoBascula)"),
              2);
    EXPECT_FALSE(form->reading().snapshot().linkOpen);
}

}  // namespace
}  // namespace velmora
