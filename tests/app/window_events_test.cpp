/*
 * Exercises the window-thread code: when the idle callback comes, how errors are worded and
 * reported, and how the main form lays out, lists and draws what it is given. Tests that depend on
 * events turn the loop through runUntil or through the modal box's own loop, while the form tests
 * call methods and read the widgets back at once. A RecordingReporter takes the errors, except in
 * the one test that opens the real box. The form tests build the form without calling FormCreate,
 * so they see the state its constructor leaves. The reporter and the reading are declared before
 * the form that uses them and so outlive it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include "app/UnitBascula.h"
#include "app/error_report.h"
#include "app/idle_event.h"
#include "common/error.h"
#include "tests/app/recording_reporter.h"

namespace velmora {
namespace {

using test_support::RecordingReporter;

// Runs the window thread's loop until `done` holds or the safety limit ends it.
template <class Predicate>
void runUntil(Predicate done) {
    // The predicate runs inside a timer tick on this same thread, so it may read the test's locals
    // without a lock. It is first asked after about 1 ms, once the loop is turning.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    poll.start(1);
    // The limit ends the loop without a word, so the caller must check its condition again
    // afterwards. With the loop as context, a shot still pending when runUntil returns is dropped
    // together with the loop.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST(IdleEvent, ComesOnlyOnceTheQueueHasRunEmpty) {
    RecordingReporter reporter;
    int idleCount = 0;
    IdleEvent idle(
        reporter, [&] { ++idleCount; }, nullptr);

    // A chain of queued events, each queueing the next: while any is waiting
    // the queue is not empty, so no idle event may come between them.
    std::vector<int> idleSeenByLink;
    // A std::function, not an auto lambda, because the body calls itself by name. The queued calls
    // hold it by reference, so it must live until the last of them has run.
    std::function<void(int)> link = [&](int remaining) {
        idleSeenByLink.push_back(idleCount);
        if (remaining > 0) {
            // `remaining` is copied because the parameter is gone by the time the queued call
            // runs.
            QMetaObject::invokeMethod(
                qApp, [&, remaining] { link(remaining - 1); }, Qt::QueuedConnection);
        }
    };
    idleCount = 0;
    // Starting at 200 and going down to 0 gives 201 links, hence the size of 201 below.
    QMetaObject::invokeMethod(
        qApp, [&] { link(200); }, Qt::QueuedConnection);
    // Waiting for the chain alone would stop too early: the idle event is due only after the last
    // link has left the queue empty.
    runUntil([&] { return idleSeenByLink.size() == 201 && idleCount > 0; });

    // Must stop the test on failure, because front() and back() below need a vector that is not
    // empty.
    ASSERT_EQ(idleSeenByLink.size(), 201u);
    // The count can only grow, so equal first and last values prove that it did not change at any
    // link between them.
    EXPECT_EQ(idleSeenByLink.front(), idleSeenByLink.back())
        << "an idle event came while queued events were waiting";
    EXPECT_GT(idleCount, idleSeenByLink.back());
}

// The title ends before the first full stop, not the last: "A.B.C" gives "A". "VelmoraBascula.exe"
// loses its ending and has its later capital lowered, while "velmora-bascula" shows that a small
// first letter is not raised.
TEST(ErrorReport, TitleAndFullStopRules) {
    EXPECT_EQ(applicationTitle("velmora-bascula"), "velmora-bascula");
    EXPECT_EQ(applicationTitle("VelmoraBascula.exe"), "Velmorabascula");
    EXPECT_EQ(applicationTitle("A.B.C"), "A");
    // Only the last byte decides: a stop is added when it is above "." in the character table. An
    // empty message has no last byte and stays empty. In UTF-8 "ñ" ends in 0xB1, which must count
    // as above "." (0x2E) even where char is signed.
    const std::pair<const char*, const char*> cases[] = {
        {"Port Not Open", "Port Not Open."},
        {"ends with a stop.", "ends with a stop."},
        {"(EComPort)", "(EComPort)"},  // ")" is below "."
        {"Could not load key, check password.\r\nx", "Could not load key, check password.\r\nx."},
        {"", ""},
        {"abc-", "abc-"},  // "-" is below "."
        {"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
        {"año ñ", "año ñ."},
    };
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(withFullStop(message), shown) << message;
    }
}

TEST(ErrorReport, AnEscapingErrorEndsTheHandlerAndReachesTheReport) {
    RecordingReporter reporter;
    bool after = false;
    // The exception must not leave runEventHandler, or the second call below would never be made.
    runEventHandler(reporter, [&] {
        throw Error("EConvertError", "'abc' is not a valid integer value");
        after = true;
    });
    // An exception from the standard library, not of the program's own Error type, is reported as
    // well, by its what() text.
    runEventHandler(reporter, [] { throw std::runtime_error("other"); });
    EXPECT_FALSE(after);
    // The reporter gets the bare message: neither the type name "EConvertError" nor a closing full
    // stop is added at this stage.
    EXPECT_EQ(reporter.reports,
              (std::vector<std::string>{"'abc' is not a valid integer value", "other"}));
}

// The real box: modal, with the title and the message, and timer ticks go on
// while it is open; the idle event waits until it is closed.
TEST(ErrorReport, TheBoxKeepsTimersRunningAndHoldsTheIdleEvent) {
    MessageBoxReporter reporter("velmora-bascula");
    // Only the ticks that come while the box is open count.
    int ticksWhileOpen = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout,
                     [&] { ticksWhileOpen += reporter.showing() ? 1 : 0; });
    timer.start(5);
    // The callback may also run while no box is open, so it asks showing() and counts just the
    // calls that would break the rule.
    int idleWhileOpen = 0;
    IdleEvent idle(
        reporter, [&] { idleWhileOpen += reporter.showing() ? 1 : 0; }, nullptr);

    // The box is closed after five ticks, or after 5 s without them, so a
    // timer that stops while it is open fails the test instead of hanging it.
    QString title, text;
    QElapsedTimer open;
    // Looks again every 5 ms until the box is there and may be closed. The 5 s clock starts when
    // the box is first seen, so a slow opening does not use it up.
    std::function<void()> closeWhenTicked = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && !open.isValid()) {
            open.start();
        }
        if (box != nullptr && (ticksWhileOpen >= 5 || open.hasExpired(5000))) {
            // Title and text are copied before accept(), since the box need not outlive its
            // closing.
            title = box->windowTitle();
            text = box->text();
            box->accept();
        } else {
            QTimer::singleShot(5, closeWhenTicked);
        }
    };
    // Queued before the error is thrown: the report holds this thread in the box's own loop until
    // the box closes, so nothing after the next line could close it.
    QTimer::singleShot(0, closeWhenTicked);
    runEventHandler(reporter, [] { throw Error("EComPort", "Port Not Open"); });

    EXPECT_EQ(title, "velmora-bascula");
    EXPECT_EQ(text, "Port Not Open.");
    EXPECT_GE(ticksWhileOpen, 5);
    EXPECT_EQ(idleWhileOpen, 0);
    EXPECT_FALSE(reporter.showing());
}

TEST(MainWindow, ControlsStandAtTheirPlaces) {
    RecordingReporter reporter;
    WeightReading reading;
    TFormBascula form(reporter, ".", reading);
    struct Place {
        QWidget* control;
        int left, top, width, height;
    };
    // These controls have fixed sizes, so position and size are both compared.
    const Place fixed[] = {
        {form.lblDisplay, 121, 0, 223, 43},
        {form.Label4, 343, 22, 49, 23},
        {form.LabelTara, 184, 43, 168, 23},
        {form.Edit1, 24, 88, 121, 21},
        {form.Button3, 304, 72, 75, 25},
        {form.Button1, 304, 97, 75, 25},
        {form.ButtonOpenBrowser, 111, 128, 107, 25},
        {form.ButtonStart, 223, 128, 75, 25},
        {form.ButtonStop, 304, 128, 75, 25},
        {form.EditPort, 258, 171, 121, 21},
        {form.EditPuertoBascula, 258, 194, 121, 21},
        {form.ComboBoxBaudRate, 258, 218, 121, 21},
        {form.ComboBoxStopBits, 258, 242, 121, 21},
        {form.ComboBoxDataBits, 258, 265, 121, 21},
        {form.ComboBoxFormato, 258, 289, 121, 21},
        {form.Button4, 40, 293, 75, 25},
        {form.Button5, 40, 324, 75, 25},
        {form.Button2, 258, 328, 121, 25},
        {form.Memo1, 0, 359, 455, 89},
        {form.StatusBar1, 0, 448, 455, 19},
    };
    for (const auto& p : fixed) {
        EXPECT_EQ(p.control->geometry(), QRect(p.left, p.top, p.width, p.height))
            << p.control->metaObject()->className();
    }
    // These labels size themselves to their text, which depends on the font, so only the top left
    // corner is compared.
    const std::pair<QLabel*, QPoint> autoSized[] = {
        {form.Label5, {128, 43}},  {form.Label1, {179, 174}}, {form.Label2, {179, 197}},
        {form.Label3, {179, 221}}, {form.Label6, {179, 245}}, {form.Label7, {179, 269}},
        {form.Label8, {179, 293}}};
    for (const auto& [label, corner] : autoSized) {
        EXPECT_EQ(label->pos(), corner) << label->text().toStdString();
    }
    // The height follows from the lowest controls: Memo1 ends at 359 + 89 = 448, where StatusBar1
    // begins, and 448 + 19 = 467.
    EXPECT_EQ(form.size(), QSize(455, 467));
    EXPECT_EQ(form.windowTitle(), "Servidor de bascula");
    // Indexes 0 to 6 keep their meaning; the described format comes after TEST.
    EXPECT_EQ(form.ComboBoxFormato->count(), 8);
    // Trailing spaces and commas belong to the item texts here and below, and are compared
    // exactly.
    EXPECT_EQ(form.ComboBoxFormato->itemText(1), "AND ");
    EXPECT_EQ(form.ComboBoxFormato->itemText(6), "TEST");
    EXPECT_EQ(form.ComboBoxFormato->itemText(7), "PERSONALIZADO");
    EXPECT_EQ(form.ComboBoxStopBits->itemText(0), "sbOneStopBit ");
    EXPECT_EQ(form.ComboBoxDataBits->itemText(2), "dbSeven,");
    EXPECT_EQ(form.ComboBoxBaudRate->itemText(14), "br256000");
    EXPECT_EQ(form.ComboBoxFormato->currentIndex(), -1);
    EXPECT_EQ(form.Timer1->interval(), 1500);
    EXPECT_TRUE(form.Timer1->isActive());
}

TEST(MainWindow, TabOrderSkipsHiddenControls) {
    RecordingReporter reporter;
    WeightReading reading;
    TFormBascula form(reporter, ".", reading);
    // Child widgets count as visible only once their window is shown; without this the search
    // below would find no match.
    form.show();
    QWidget* const expected[] = {form.ButtonStart,
                                 form.ButtonStop,
                                 form.EditPort,
                                 form.Button3,
                                 form.EditPuertoBascula,
                                 form.ComboBoxBaudRate,
                                 form.ComboBoxStopBits,
                                 form.ComboBoxDataBits,
                                 form.Button2,
                                 form.ComboBoxFormato,
                                 form.Memo1,
                                 form.Button4,
                                 form.Button5,
                                 form.Edit1};
    QWidget* at = form.ButtonStart;
    for (size_t i = 1; i < std::size(expected); ++i) {
        // The focus chain links every widget of the window, also hidden ones and those Tab passes
        // over, so the walk skips them as the Tab key would. Testing the TabFocus bit accepts
        // StrongFocus too, which contains it.
        do {
            at = at->nextInFocusChain();
        } while (!(at->isVisible() && (at->focusPolicy() & Qt::TabFocus)));
        EXPECT_EQ(at, expected[i]) << i;
    }
}

TEST(MainWindow, TraceListKeepsItsLastThousandLines) {
    RecordingReporter reporter;
    WeightReading reading;
    TFormBascula form(reporter, ".", reading);
    for (int i = 0; i < 1500; ++i) {
        form.appendMemoLine("linea " + std::to_string(i));
    }
    // One call with a line break adds two lines, so 1502 lines are added in all. Keeping the last
    // 1000 drops "linea 0" to "linea 501", which leaves "linea 502" in front.
    form.appendMemoLine("dos\r\nlineas");
    const QStringList lines = form.Memo1->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), TFormBascula::kMemoLineLimit);
    EXPECT_EQ(lines.back(), "lineas");
    EXPECT_EQ(lines[lines.size() - 2], "dos");
    EXPECT_EQ(lines.front(), "linea 502");
}

TEST(MainWindow, ListIndexOutsideTheListLeavesNoSelectionAndNoChangeEvent) {
    RecordingReporter reporter;
    WeightReading reading;
    TFormBascula form(reporter, ".", reading);
    int changes = 0;
    // QComboBox emits activated for a choice made by the user, so setting the index from code must
    // leave this count at zero.
    QObject::connect(form.ComboBoxFormato, &QComboBox::activated, [&] { ++changes; });
    form.setSelectedIndex(ListId::ComboBoxFormato, 3);
    EXPECT_EQ(form.selectedIndex(ListId::ComboBoxFormato), 3);
    // The list has eight items, 0 to 7, so 8 is the first index past its end. The earlier choice
    // of 3 is cleared, not kept.
    form.setSelectedIndex(ListId::ComboBoxFormato, 8);
    EXPECT_EQ(form.selectedIndex(ListId::ComboBoxFormato), -1);
    EXPECT_EQ(form.ComboBoxFormato->currentText(), "");
    EXPECT_EQ(changes, 0);
}

// Reads the colour from the palette rather than from drawn pixels, so the form need not be shown.
QColor background(const QLabel* label) {
    return label->palette().color(QPalette::Window);
}

// A reading draws each of its parts on its own control; a part it leaves
// empty leaves the control as it was.
TEST(MainWindow, AReadingIsDrawnOnItsControls) {
    RecordingReporter reporter;
    WeightReading reading;
    TFormBascula form(reporter, ".", reading);

    ScaleReading net;
    net.traceLines = {"primera", "segunda"};
    net.framePanel = "trama";
    net.bytesPanel = "Bytes = 5";
    net.grossNet = {"NETO", Paint::Colour, Rgb{0, 255, 0}};
    net.status = {"BASCULA BAJO CERO", Paint::Colour, Rgb{255, 0, 0}};
    net.display = "12.5";
    net.unitCaption = "Kg";
    form.showReading(net);
    EXPECT_EQ(form.Memo1->toPlainText(), "primera\nsegunda");
    EXPECT_EQ(form.panelText(1), "trama");
    EXPECT_EQ(form.panelText(2), "Bytes = 5");
    EXPECT_EQ(form.caption(LabelId::Label3), "NETO");
    EXPECT_EQ(background(form.Label3), QColor(0, 255, 0));
    EXPECT_EQ(form.caption(LabelId::Label1), "BASCULA BAJO CERO");
    EXPECT_EQ(background(form.Label1), QColor(255, 0, 0));
    EXPECT_EQ(form.caption(LabelId::lblDisplay), "12.5");
    EXPECT_EQ(form.caption(LabelId::Label4), "Kg");

    // Gross keeps net's colour; a cleared status takes the window's colour.
    ScaleReading gross;
    gross.grossNet = {"BRUTO", Paint::Keep, {}};
    // Here the empty text is itself drawn: the caption is cleared along with its colour, unlike
    // the display and unit, which this reading does not set.
    gross.status = {"", Paint::WindowColour, {}};
    form.showReading(gross);
    EXPECT_EQ(form.caption(LabelId::Label3), "BRUTO");
    EXPECT_EQ(background(form.Label3), QColor(0, 255, 0));
    EXPECT_EQ(form.caption(LabelId::Label1), "");
    EXPECT_EQ(background(form.Label1), form.palette().color(QPalette::Window));
    EXPECT_EQ(form.caption(LabelId::lblDisplay), "12.5");
    EXPECT_EQ(form.caption(LabelId::Label4), "Kg");
    EXPECT_EQ(form.panelText(1), "trama");
    EXPECT_EQ(form.Memo1->toPlainText(), "primera\nsegunda");
}

}  // namespace
}  // namespace velmora
