/*
 * Checks the Qt side of the simulated desktop, in both directions. One test draws a dialog to a
 * picture file and looks at its size, texts and colours; the other clicks a real Qt button and
 * expects the simulated program's modal dialog to end with that button's id. Both use the dialog
 * that the fixture registers for test.exe, and the same dialog procedure.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "DialogBuilder.h"
#include "Headless.h"
#include "Module.h"
#include "TestSystem.h"
#include "UiScreens.h"

namespace {

using win32::testing::TestSystem;

class QtBackend : public ::testing::Test {
  protected:
    QtBackend() {
        // Must come before the QApplication is built, since Qt chooses its platform then.
        // "offscreen" lets the tests run without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        win32::ModuleImage exe;
        exe.fileName = "test.exe";
        exe.program = [](const std::string&) -> DWORD { return 0; };
        exe.resources.dialogs[220] =
            ui::DialogBuilder(349, 114, "Format")
                .LText(1027, "Portions of firmware are being loaded.", 21, 14, 307, 53)
                .Progress(1028, "DccProgress", 21, 72, 307, 11, WS_BORDER | PBS_SMOOTH)
                .PushButton(IDCANCEL, "Cancel", 149, 92, 50, 14)
                .Build();
        win32::RegisterModule(t.system, std::move(exe));
    }
    TestSystem t;
};

// Ends the dialog on whatever command comes first, with the control's id as the result. A click on
// Cancel therefore makes DialogBoxParamA return IDCANCEL.
INT_PTR CALLBACK EndOnCommand(HWND hDlg, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND) {
        EndDialog(hDlg, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

TEST_F(QtBackend, ScreenshotShowsTheTemplatesTexts) {
    HWND w = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(220), nullptr, EndOnCommand, 0);
    ASSERT_NE(w, nullptr);
    ShowWindow(w, SW_SHOW);
    // Part-way, so that both the filled and the empty part of the bar are in the picture.
    SendDlgItemMessageA(w, 1028, PBM_SETPOS, 40, 0);
    auto file = t.folder / "shot.png";
    std::string error;
    std::vector<std::string> texts;
    ASSERT_TRUE(ui::SaveScreenshot(t.system, w, file.string(), &error, &texts)) << error;
    QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull());
    // 349 x 114 dialog units, laid out with the font's metrics: wider than tall, about three to one.
    EXPECT_GT(image.width(), 2 * image.height());
    for (const char* expected : {"Format", "Portions of firmware are being loaded.", "Cancel"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
    }
    // The picture is not blank: the text and the bar leave more than one colour.
    std::set<QRgb> colours;
    // Each third pixel in both directions is enough to tell a drawn dialog from a blank one.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 2u);
    DestroyWindow(w);
}

TEST_F(QtBackend, AClickInTheQtWindowReachesTheProgram) {
    INT_PTR result = 0;
    HANDLE th = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            *static_cast<INT_PTR*>(p) =
                DialogBoxParamA(nullptr, MAKEINTRESOURCEA(220), nullptr, EndOnCommand, 0);
            return 0;
        },
        &result, 0, nullptr);
    // The Qt thread takes turns of its own; this one leaves the scheduler meanwhile, in real time so that a
    // window waiting for its user is not taken for a deadlock.
    t.scheduler.SetRealTime(true);
    // Takes this thread out of the scheduler; it joins again below, before it makes further
    // simulated calls.
    t.scope.reset();
    // QApplication keeps references to argc and argv, so they must live as long as it does. There
    // can be one instance in a process, and it is left in place for later tests.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
    // A person clicks Cancel in the Qt window once it shows.
    bool clicked = false;
    QTimer poke;
    // The dialog opens on another thread, so the timer looks again each 100 ms until the button is
    // visible. The flag keeps it to one click.
    QObject::connect(&poke, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible() || top->windowTitle() != "Format") continue;
            for (QPushButton* b : top->findChildren<QPushButton*>()) {
                if (b->text() == "Cancel" && b->isVisible() && !clicked) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    clicked = true;
                }
            }
        }
    });
    poke.start(100);
    std::string error;
    int rc = ui::RunWithWindows(
        t.system,
        [&] {
            // The body runs on a thread that the scheduler does not know yet; the scope enters it
            // under the test's process so that it can wait on a simulated handle.
            sim::ThreadScope scope(t.scheduler, "body", t.process.get());
            return static_cast<int>(WaitForSingleObject(th, 20000));
        },
        &error);
    EXPECT_TRUE(clicked);
    t.scope.emplace(t.scheduler, "test", t.process.get());
    EXPECT_EQ(rc, static_cast<int>(WAIT_OBJECT_0)) << error;
    EXPECT_EQ(result, IDCANCEL);
    CloseHandle(th);
}

}  // namespace
