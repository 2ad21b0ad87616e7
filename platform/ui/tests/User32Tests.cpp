/*
 * Tests the window, message, dialog and menu calls of winuser.h directly, without a class library
 * on top. A window belongs to the thread that creates it, so most tests spawn a second simulated
 * thread to own a window or to send to one, while the test's thread plays the user through the
 * desktop or waits. Times are read from the scheduler's virtual clock, which is why some can be
 * compared exactly. Spawned functions capture locals by reference, so each test waits for its
 * thread before it returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DialogBuilder.h"
#include "Headless.h"
#include "Module.h"
#include "TestSystem.h"
#include "UiInternal.h"
#include "commctrl.h"

namespace {

using win32::testing::TestSystem;

class User32 : public ::testing::Test {
  protected:
    User32() : desktop(t.system) {
        win32::ModuleImage exe;
        exe.fileName = "test.exe";
        exe.program = [](const std::string&) -> DWORD { return 0; };
        // Template 100: a text, a default OK, Cancel, a progress bar and a check box.
        exe.resources.dialogs[100] = ui::DialogBuilder(200, 100, "Sample")
                                         .LText(1000, "Hello", 10, 10, 100, 10)
                                         .DefPushButton(IDOK, "OK", 40, 80, 50, 14)
                                         .PushButton(IDCANCEL, "Cancel", 100, 80, 50, 14)
                                         .Progress(1001, "DccProgress", 10, 30, 180, 10)
                                         .AutoCheckBox(1002, "Quick", 10, 50, 80, 10)
                                         .Build();
        // Each entry gives id, flags, text and sub-items. "&File" is a popup with the items 10 and
        // 11, the latter grayed; "&Help" is a plain command with id 20.
        exe.resources.menus[200].items = {
            {0, MF_POPUP, "&File", {{10, 0, "&Open", {}}, {11, MF_GRAYED, "E&xit", {}}}},
            {20, 0, "&Help", {}}};
        win32::RegisterModule(t.system, std::move(exe));
    }
    // Runs fn on a new thread of the test's process and returns its handle.
    HANDLE Spawn(std::function<DWORD()> fn) {
        // The thread may start after Spawn has returned, so the function moves to the heap.
        // CreateThread takes a plain function pointer and one pointer argument, so the lambda
        // captures nothing and gets the function through p.
        auto* holder = new std::function<DWORD()>(std::move(fn));
        return CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                // The new thread takes ownership here and frees the function after it has run.
                std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(p));
                return (*f)();
            },
            holder, 0, nullptr);
    }
    TestSystem t;
    ui::Desktop desktop;
};

// What SampleProc notes down for a test, which passes its address as the dialog's init parameter.
struct DialogRun {
    std::vector<int> commands;
    int timerTicks = 0;
};

INT_PTR CALLBACK SampleProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the init parameter, and null throughout when a test
    // passes 0, so it is checked before use.
    auto* run = reinterpret_cast<DialogRun*>(GetWindowLongPtrA(hDlg, DWLP_USER));
    switch (msg) {
        case WM_INITDIALOG:
            SetWindowLongPtrA(hDlg, DWLP_USER, lParam);
            return TRUE;
        case WM_COMMAND:
            if (run) run->commands.push_back(LOWORD(wParam));
            // Only these two end the dialog. The check box, for instance, is noted as 1002 and
            // leaves it open.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(hDlg, LOWORD(wParam));
            return TRUE;
    }
    return FALSE;
}

TEST_F(User32, DialogFromTemplateAndItsKeyboard) {
    // Each case gets a dialog of its own, does one thing to it and names the result that
    // DialogBoxParamA must return.
    struct Case {
        const char* what;
        std::function<void(ui::Desktop&, HWND)> act;
        INT_PTR result;
    } cases[] = {
        {"Enter presses the default button",
         [](ui::Desktop& d, HWND w) { d.Key(d.Control(w, 1000), VK_RETURN); }, IDOK},
        {"Escape is Cancel", [](ui::Desktop& d, HWND w) { d.Key(w, VK_ESCAPE); }, IDCANCEL},
        {"Close is Cancel", [](ui::Desktop& d, HWND w) { d.Close(w); }, IDCANCEL},
        {"a click on Cancel", [](ui::Desktop& d, HWND w) { d.Click(d.ControlByText(w, "Cancel")); },
         IDCANCEL},
    };
    for (auto& c : cases) {
        DialogRun run;
        INT_PTR result = 0;
        HANDLE th = Spawn([&] {
            result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(100), nullptr, SampleProc,
                                     reinterpret_cast<LPARAM>(&run));
            return 0;
        });
        HWND w = nullptr;
        // The dialog comes up on the other thread. The search sets w on each try, so w is valid
        // once the wait succeeds.
        ASSERT_TRUE(desktop.WaitUntil(
            [&] { return (w = FindWindowA(nullptr, "Sample")) != nullptr && IsWindowVisible(w); },
            sim::Seconds(1)));
        EXPECT_EQ(desktop.State(desktop.Control(w, 1000)).text, "Hello");
        // The template sets no range, so this is the bar's default upper end.
        EXPECT_EQ(desktop.State(desktop.Control(w, 1001)).high, 100);
        c.act(desktop, w);
        EXPECT_EQ(WaitForSingleObject(th, 1000), WAIT_OBJECT_0) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        // A modal dialog is destroyed by the time its call has returned.
        EXPECT_FALSE(IsWindow(w)) << c.what;
        CloseHandle(th);
    }
}

TEST_F(User32, CloseDoesNothingWhileCancelIsDisabled) {
    DialogRun run;
    HWND w = nullptr;
    // Made without its own loop first, so that Cancel can be disabled before the modal loop
    // starts. DialogBoxParamA would leave no gap for that.
    HANDLE th = Spawn([&] {
        w = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(100), nullptr, SampleProc,
                               reinterpret_cast<LPARAM>(&run));
        EnableWindow(GetDlgItem(w, IDCANCEL), FALSE);
        return static_cast<DWORD>(ui::detail::RunModalLoop(w));
    });
    ASSERT_TRUE(desktop.WaitUntil([&] { return w && IsWindowVisible(w); }, sim::Seconds(1)));
    desktop.Close(w);
    EXPECT_FALSE(desktop.Click(desktop.Control(w, IDCANCEL)));  // disabled: not clickable
    // The timeout is the expected outcome: the loop is still running after the close request and
    // the click.
    EXPECT_EQ(WaitForSingleObject(th, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(run.commands.empty());
    // OK is still enabled, so Enter ends the loop and lets the thread finish.
    desktop.Key(w, VK_RETURN);
    EXPECT_EQ(WaitForSingleObject(th, 500), WAIT_OBJECT_0);
    CloseHandle(th);
}

TEST_F(User32, TimerMessagesComeInVirtualTime) {
    std::vector<sim::VTime> at;
    HANDLE th = Spawn([&] {
        HWND w = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(100), nullptr, SampleProc, 0);
        SetTimer(w, 3000, 100, nullptr);
        MSG m;
        // The count is tested first, so the loop does not wait for another message once it has
        // ten. Messages are only looked at, never dispatched.
        while (at.size() < 10 && GetMessageA(&m, nullptr, 0, 0) > 0) {
            if (m.message == WM_TIMER && m.wParam == 3000) at.push_back(t.scheduler.Now());
        }
        KillTimer(w, 3000);
        DestroyWindow(w);
        return 0;
    });
    sim::VTime start = t.scheduler.Now();
    ASSERT_EQ(WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(at.size(), 10u);
    // The n-th tick falls at exactly n times 100 ms: the first at 100, the tenth at 1000. The
    // equality holds only if no virtual time passes between start and SetTimer.
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i] - start, sim::Milliseconds(100 * (i + 1))) << i;
    CloseHandle(th);
}

TEST_F(User32, WorkerSetsControlsWhileTheWindowThreadWaits) {
    HWND w = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(100), nullptr, SampleProc, 0);
    HWND bar = GetDlgItem(w, 1001);
    HWND text = GetDlgItem(w, 1000);
    // Five steps of 10 ms, far less than the 1000 ms allowed below. The targets are the system's
    // own controls; a window with a procedure of the program's own makes the sender wait, as
    // SentMessageWaitsForTheOtherThreadToTakeIt shows.
    HANDLE worker = Spawn([&] {
        for (int p = 0; p <= 100; p += 25) {
            SendMessageA(bar, PBM_SETPOS, p, 0);
            Sleep(10);
        }
        SetWindowTextA(text, "Done");
        return 0;
    });
    // This thread owns the window and pumps nothing: the worker must still get through.
    EXPECT_EQ(WaitForSingleObject(worker, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(desktop.State(bar).position, 100);
    EXPECT_EQ(desktop.State(text).text, "Done");
    DestroyWindow(w);
    // After the window is gone its controls take nothing and answer nothing.
    EXPECT_FALSE(SetWindowTextA(text, "late"));
    // 0 and not the last position, 100: a message to a destroyed window is not delivered.
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 0);
    CloseHandle(worker);
}

// Doubles wParam, so the sender can tell that this procedure ran and that its return value came
// back: 21 gives 42.
LRESULT CALLBACK EchoProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_APP) return static_cast<LRESULT>(wParam * 2);
    return DefWindowProcA(h, msg, wParam, lParam);
}

TEST_F(User32, SentMessageWaitsForTheOtherThreadToTakeIt) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = EchoProc;
    wc.lpszClassName = "Echo";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND w = nullptr;
    bool pumping = false;
    HANDLE owner = Spawn([&] {
        w = CreateWindowExA(0, "Echo", "Echo window", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                            nullptr, nullptr);
        Sleep(500);  // busy: the sender waits until the queue is looked at
        // Set before the first GetMessageA, so it must be true by the time a sent message has been
        // answered.
        pumping = true;
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        return 0;
    });
    ASSERT_TRUE(desktop.WaitUntil([&] { return w != nullptr; }, sim::Seconds(1)));
    // Class names are compared without regard to case; the class was registered as "Echo".
    EXPECT_EQ(FindWindowA("echo", "Echo window"), w);
    sim::VTime before = t.scheduler.Now();
    EXPECT_EQ(SendMessageA(w, WM_APP, 21, 0), 42);
    EXPECT_TRUE(pumping);
    // The owner is busy for 500 ms, but the wait for w above may have used up some of that before
    // the clock was read. 400 leaves room for it.
    EXPECT_GE(t.scheduler.Now() - before, sim::Milliseconds(400));
    // DefWindowProcA answers WM_CLOSE by destroying the window. EchoProc posts no quit message
    // when that happens, so WM_QUIT is posted as well, and second, to end the owner's loop.
    PostMessageA(w, WM_CLOSE, 0, 0);
    PostMessageA(w, WM_QUIT, 0, 0);
    EXPECT_EQ(WaitForSingleObject(owner, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(SendMessageA(w, WM_APP, 1, 0), 0);  // gone
    CloseHandle(owner);
}

TEST_F(User32, MessageBoxAnsweredByTheScriptBlocksOnlyItsThread) {
    int answer = 0;
    HANDLE asker = Spawn([&] {
        answer = MessageBoxA(nullptr, "Proceed?", "Update", MB_YESNO | MB_ICONWARNING);
        return 0;
    });
    ASSERT_TRUE(desktop.WaitUntil([&] { return !desktop.MessageBoxes().empty(); }, sim::Seconds(1)));
    HWND box = desktop.MessageBoxes().front();
    EXPECT_EQ(desktop.Title(box), "Update");
    // 0xFFFF is the id of the box's text: IDC_STATIC, which is -1, in 16 bits.
    EXPECT_EQ(desktop.State(desktop.Control(box, 0xFFFF)).text, "Proceed?");
    EXPECT_FALSE(desktop.Answer(box, IDOK));  // a Yes/No box has no OK
    desktop.Key(box, VK_ESCAPE);              // nor does Escape answer it
    // Time for the key to have its effect, if it had one; answer is still 0 because MessageBoxA
    // has not returned.
    Sleep(100);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(desktop.Answer(box, IDNO));
    EXPECT_EQ(WaitForSingleObject(asker, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(answer, IDNO);
    EXPECT_TRUE(desktop.MessageBoxes().empty());
    CloseHandle(asker);
}

TEST_F(User32, UnansweredMessageBoxIsAReportedFailureNotAHang) {
    // The test brings about a deadlock on purpose, so its report goes to a handler that does
    // nothing.
    t.scheduler.SetDeadlockHandler([](const std::string&) {});
    // No button has this value, so the 0 checked below can only come from MessageBoxA having
    // returned.
    int answer = -5;
    HANDLE asker = Spawn([&] {
        answer = MessageBoxA(nullptr, "Format failed", "Format", MB_OK | MB_ICONWARNING);
        return 0;
    });
    // Nobody answers and nothing else can happen: the watchdog wakes both waiters.
    DWORD waited = WAIT_FAILED;
    // The wake-up can end this wait as well, before the asker has finished, so the wait is
    // repeated a few times.
    for (int tries = 0; tries < 3 && waited != WAIT_OBJECT_0; ++tries)
        waited = WaitForSingleObject(asker, INFINITE);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(answer, 0);
    ASSERT_EQ(desktop.Failures().size(), 1u);
    EXPECT_NE(desktop.Failures()[0].find("Format failed"), std::string::npos);
    CloseHandle(asker);
}

TEST_F(User32, ControlsAndTheirNotices) {
    HWND w = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(100), nullptr, SampleProc, 0);
    ShowWindow(w, SW_SHOW);
    HWND list = CreateWindowExA(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 0, 0, 50, 50, w,
                                reinterpret_cast<HMENU>(1004), nullptr, nullptr);
    for (const char* d : {"E:", "F:"}) SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(d));
    // A start index of -1 searches from the top. Case does not count, so "f:" finds "F:" at index
    // 1.
    EXPECT_EQ(SendMessageA(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("f:")),
              1);
    // The list has two entries, so index 5 is refused.
    EXPECT_EQ(SendMessageA(list, CB_SETCURSEL, 5, 0), CB_ERR);
    HWND edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE, 0, 0, 50, 10, w,
                                reinterpret_cast<HMENU>(1006), nullptr, nullptr);
    SendMessageA(edit, EM_LIMITTEXT, 11, 0);
    // The desktop's actions reach the controls as messages for this thread, so their effect is
    // checked only after the loop below has dispatched them.
    EXPECT_TRUE(desktop.Select(list, "F:"));
    EXPECT_TRUE(desktop.Type(edit, "A VERY LONG LABEL"));
    EXPECT_TRUE(desktop.Click(GetDlgItem(w, 1002)));
    // No such entry: the call fails and "F:" stays selected.
    EXPECT_FALSE(desktop.Select(list, "Z:"));
    MSG m;
    std::vector<std::pair<int, int>> notices;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        // The dialog procedure is not needed to see the notices: the parent's WM_COMMAND is enough.
        if (m.hwnd == list || m.hwnd == edit || m.hwnd == GetDlgItem(w, 1002)) DispatchMessageA(&m);
    }
    EXPECT_EQ(desktop.State(list).text, "F:");
    // "A VERY LONG LABEL" is cut off at the limit of 11 characters set above.
    EXPECT_EQ(desktop.State(edit).text, "A VERY LONG");
    EXPECT_EQ(desktop.State(GetDlgItem(w, 1002)).checked, BST_CHECKED);
    char buffer[8];
    EXPECT_EQ(GetWindowTextA(list, buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "F:");
    SendMessageA(edit, EM_SETREADONLY, TRUE, 0);
    EXPECT_FALSE(desktop.Type(edit, "X"));
    DestroyWindow(w);
}

TEST_F(User32, MenusFromTheModuleAndTheSystemMenu) {
    // The test's process is test.exe, so its own resources are the module's.
    HMENU menu = LoadMenuA(nullptr, MAKEINTRESOURCEA(200));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    HMENU file = GetSubMenu(menu, 0);
    EXPECT_EQ(GetMenuItemCount(file), 2);
    // For a popup the low byte holds the flags and the next byte the number of its items: 0x10
    // with 2 << 8 makes 0x210.
    EXPECT_EQ(GetMenuState(menu, 0, MF_BYPOSITION), static_cast<UINT>(MF_POPUP | (2 << 8)));
    // Item 11 lies in the File submenu; a search by command goes down into submenus.
    EXPECT_EQ(GetMenuState(menu, 11, MF_BYCOMMAND) & MF_GRAYED, static_cast<UINT>(MF_GRAYED));
    EXPECT_TRUE(DestroyMenu(menu));
    // Destroying a menu takes its submenus with it.
    EXPECT_FALSE(IsMenu(file));
    HMENU sys = nullptr;
    // Built by hand as the shell's menus are.
    menu = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuA(menu, MF_STRING, 10, "&Open"));
    ASSERT_TRUE(AppendMenuA(menu, MF_STRING, 12, "&Format..."));
    // By command, the new item goes before item 12, which gives Open, Eject, Format. The separator
    // then goes in at position 0 and moves all three down by one.
    ASSERT_TRUE(InsertMenuA(menu, 12, MF_BYCOMMAND | MF_STRING, 11, "E&ject"));
    ASSERT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr));
    EXPECT_EQ(GetMenuItemCount(menu), 4);
    char text[32];
    // Position 2 is now "E&ject". The length of 6 counts the ampersand but not the terminating
    // zero.
    EXPECT_EQ(GetMenuStringA(menu, 2, text, sizeof text, MF_BYPOSITION), 6);
    EXPECT_STREQ(text, "E&ject");
    EXPECT_EQ(GetMenuState(menu, 0, MF_BYPOSITION) & MF_SEPARATOR, static_cast<UINT>(MF_SEPARATOR));
    EXPECT_TRUE(DeleteMenu(menu, 12, MF_BYCOMMAND));
    EXPECT_TRUE(RemoveMenu(menu, 0, MF_BYPOSITION));
    // Format and the separator are gone; Open and Eject remain.
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    EXPECT_EQ(GetMenuState(menu, 99, MF_BYCOMMAND), static_cast<UINT>(-1));
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_EQ(GetMenuItemCount(menu), -1);

    HWND w = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(100), nullptr, SampleProc, 0);
    sys = GetSystemMenu(w, FALSE);
    int before = GetMenuItemCount(sys);
    AppendMenuA(sys, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(sys, MF_STRING, 16, "About Format");
    // FALSE returns the window's own copy of the menu, so the second call sees the two items added
    // through the first.
    EXPECT_EQ(GetMenuItemCount(GetSystemMenu(w, FALSE)), before + 2);
    EXPECT_EQ(GetMenuStringA(sys, 16, text, sizeof text, MF_BYCOMMAND), 12);
    DestroyWindow(w);
}

}  // namespace
