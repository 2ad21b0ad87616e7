/*
 * Runs programs written with the afxwin.h classes inside the simulated PC and works them from
 * outside as a user would. The fixture registers sheet.exe, whose entry point forwards to a
 * function that each test sets before it calls Start. The program then runs in its own simulated
 * process, while the test finds its windows through the desktop by process id, sends clicks and
 * keys, and reads the controls back. Locals of the test are captured by reference in the program,
 * so a test ends by closing the window and waiting for the process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "DialogBuilder.h"
#include "FileSystem.h"
#include "Headless.h"
#include "Module.h"
#include "TestSystem.h"
#include "afxwin.h"

namespace {

using win32::testing::TestSystem;

constexpr UINT kPageA = 102, kPageB = 103, kDialog = 220;

// A tab control that refuses tab 1, as a disabled tab does.
class CRefusingTab : public CTabCtrl {
  public:
    int refused = 0;
    // Returning TRUE says the notice was dealt with, and TRUE in *result is the answer that
    // forbids the change of tab. FALSE leaves other messages to the usual handling. lParam is only
    // read as an NMHDR once msg is known to be WM_NOTIFY.
    BOOL OnChildNotify(UINT msg, WPARAM, LPARAM lParam, LRESULT* result) override {
        auto* nm = reinterpret_cast<NMHDR*>(lParam);
        if (msg != WM_NOTIFY || nm->code != TCN_SELCHANGING) return FALSE;
        // The tab under the mouse, or the next one for the keyboard: tab 1 either way here.
        ++refused;
        *result = TRUE;
        return TRUE;
    }
};

class CSheet : public CPropertySheet {
  public:
    // The flag has to be in place before DoModal builds the buttons; the test then finds no
    // ID_APPLY_NOW control.
    CSheet() : CPropertySheet("Format") { m_psh.dwFlags |= PSH_NOAPPLYNOW; }
    BOOL OnInitDialog() override {
        // The tab control's window exists by now, so this object can be put in front of it and
        // receive the notices that would go to its parent.
        tab.SubclassWindow(GetTabControl()->m_hWnd);
        GetDlgItem(IDOK)->SetWindowText("Start");
        GetDlgItem(IDCANCEL)->SetWindowText("Close");
        return TRUE;
    }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        if (LOWORD(wParam) == IDOK) {
            ++starts;
            return TRUE;  // Start keeps the sheet open
        }
        // Cancel takes this way too, so the button renamed to Close still ends the sheet.
        return CPropertySheet::OnCommand(wParam, lParam);
    }
    CRefusingTab tab;
    int starts = 0;
};

// A dialog with two threads: Work writes percent and the text, and the window's own thread copies
// percent to the bar at each timer tick. The dialog must outlive Work, which holds a plain pointer
// to it.
class CProgressDialog : public CDialog {
  public:
    CProgressDialog() : CDialog(kDialog) {}
    BOOL OnInitDialog() override {
        bar.SubclassDlgItem(1028, this);
        SetTimer(3000, 100);
        worker = AfxBeginThread(Work, this);
        // The thread object must survive the end of Work, because OnCancel still waits on its
        // handle and deletes it. Work sleeps before anything else, so the flag is set long before
        // it returns.
        worker->m_bAutoDelete = FALSE;
        return TRUE;
    }
    static UINT Work(LPVOID p) {
        auto* self = static_cast<CProgressDialog*>(p);
        for (int i = 1; i <= 4; ++i) {
            Sleep(250);
            // Set before the text, so whoever reads "Done" can count on percent being 100. The
            // steps give 25, 50, 75 and 100 after 250, 500, 750 and 1000 ms.
            self->percent = i * 25;
            // From the worker: the window thread may be anywhere, this must not wait for it.
            self->GetDlgItemAs<CStatic>(1027)->SetWindowText(i == 4 ? "Done" : "Working");
        }
        return 0;
    }
    void OnTimer(UINT_PTR id) override {
        if (id != 3000) return;
        ++ticks;
        bar.SetPos(percent);
    }
    // The order matters: no more ticks first, then the end of Work, which uses this dialog, then
    // the thread object, and the dialog itself last. Work needs about 1000 ms in all, so the 2000
    // ms limit covers a cancel at its very start.
    void OnCancel() override {
        KillTimer(3000);
        WaitForSingleObject(worker->m_hThread, 2000);
        delete worker;
        CDialog::OnCancel();
    }
    CProgressCtrl bar;
    CWinThread* worker = nullptr;
    volatile int percent = 0;
    int ticks = 0;
};

class Afx : public ::testing::Test {
  protected:
    // The desktop is built on t.system, so t must stay declared before it.
    Afx() : desktop(t.system) {
        std::filesystem::create_directories(t.folder / "c");
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(t.folder / "c"));
        win32::ModuleImage exe;
        exe.fileName = "sheet.exe";
        // Page A is created with string 146 as its title, so its tab reads "Media Format" and not
        // the template's "Format". Page B names no string and its tab shows the template's own
        // caption.
        exe.resources.strings[146] = "Media Format";
        exe.resources.dialogs[kPageA] = ui::DialogBuilder(211, 205, "Format", WS_CHILD | DS_SETFONT)
                                            .LText(1010, "Drive:", 10, 10, 40, 10)
                                            .Build();
        exe.resources.dialogs[kPageB] = ui::DialogBuilder(211, 205, "Media Recovery", WS_CHILD | DS_SETFONT)
                                            .LText(1016, "Media:", 10, 10, 40, 10)
                                            .Build();
        exe.resources.dialogs[kDialog] = ui::DialogBuilder(349, 114, "Format")
                                             .LText(1027, "", 20, 10, 307, 53)
                                             .Progress(1028, "DccProgress", 20, 70, 307, 10, PBS_SMOOTH)
                                             .PushButton(IDCANCEL, "Cancel", 150, 90, 50, 14)
                                             .Build();
        // The member is looked up when the process runs, not here, so a test may set it after the
        // fixture is built. Left empty, the process ends with exit code 0.
        exe.program = [this](const std::string& arguments) -> DWORD {
            return program ? program(arguments) : 0;
        };
        win32::RegisterModule(t.system, std::move(exe));
        std::ofstream(t.folder / "c" / "sheet.exe") << "MZ";
    }
    // Starts sheet.exe and notes its process id for the desktop's queries. The caller owns the
    // returned process handle and must close it.
    HANDLE Start() {
        // An array and not a literal, because CreateProcessA takes a writable command line.
        char line[] = "C:\\sheet.exe";
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(
            CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
        CloseHandle(pi.hThread);
        pid = pi.dwProcessId;
        return pi.hProcess;
    }
    TestSystem t;
    ui::Desktop desktop;
    std::function<DWORD(const std::string&)> program;
    DWORD pid = 0;
};

TEST_F(Afx, PropertySheetWhoseTabRefusesAChange) {
    // Points at a sheet on the program's own stack, so it is valid only until DoModal returns; the
    // program then sets it back to null.
    CSheet* seen = nullptr;
    struct App : CWinApp {
        CSheet** out;
        explicit App(CSheet** o) : CWinApp("KvUsbMscFormatApp"), out(o) {}
        BOOL InitInstance() override {
            CSheet sheet;
            CPropertyPage a(kPageA, 146), b(kPageB);
            sheet.AddPage(&a);
            sheet.AddPage(&b);
            m_pMainWnd = &sheet;
            *out = &sheet;
            sheet.DoModal();
            *out = nullptr;
            // FALSE tells AfxWinMain that there is nothing left to run, so the process ends
            // without a main message loop.
            return FALSE;
        }
    };
    program = [&](const std::string& arguments) -> DWORD {
        App app(&seen);
        return static_cast<DWORD>(AfxWinMain(app, arguments));
    };
    HANDLE process = Start();
    ASSERT_TRUE(desktop.WaitForUser(pid, sim::Seconds(5)));
    HWND sheet = desktop.Windows(pid).front();
    EXPECT_EQ(desktop.Title(sheet), "Format");
    HWND tab = desktop.Control(sheet, AFX_IDC_TAB_CONTROL);
    auto tabs = desktop.State(tab);
    EXPECT_EQ(tabs.items, (std::vector<std::string>{"Media Format", "Media Recovery"}));
    EXPECT_EQ(tabs.selection, 0);
    EXPECT_NE(desktop.ControlByText(sheet, "Start"), nullptr);
    EXPECT_NE(desktop.ControlByText(sheet, "Close"), nullptr);
    EXPECT_EQ(desktop.Control(sheet, ID_APPLY_NOW), nullptr);
    EXPECT_EQ(desktop.Control(sheet, IDHELP), nullptr);
    EXPECT_NE(desktop.Control(sheet, 1010), nullptr);  // the first page is made and shown

    // Click, arrow key and Ctrl+Tab all ask the tab first, and it says no.
    desktop.ClickTab(tab, 1);
    desktop.Key(tab, VK_RIGHT);
    desktop.Key(tab, VK_TAB, true);
    desktop.Click(desktop.ControlByText(sheet, "Start"));
    // Gives the sheet's thread time to take the input before its counters are read from this
    // thread.
    Sleep(200);
    ASSERT_NE(seen, nullptr);
    // One refusal for each of the three attempts above.
    EXPECT_EQ(seen->tab.refused, 3);
    EXPECT_EQ(seen->starts, 1);
    EXPECT_EQ(desktop.State(tab).selection, 0);
    EXPECT_EQ(desktop.Control(sheet, 1016), nullptr);  // the refused page was never made

    desktop.Close(sheet);
    EXPECT_EQ(WaitForSingleObject(process, 2000), WAIT_OBJECT_0);
    CloseHandle(process);
}

TEST_F(Afx, WorkerSetsTheProgressBarWhileTheTimerRunsInVirtualTime) {
    int ticks = 0;
    program = [&](const std::string&) -> DWORD {
        struct App : CWinApp {
            int* ticks;
            explicit App(int* t) : ticks(t) {}
            BOOL InitInstance() override {
                CProgressDialog dlg;
                m_pMainWnd = &dlg;
                dlg.DoModal();
                *ticks = dlg.ticks;
                return FALSE;
            }
        } app(&ticks);
        return static_cast<DWORD>(AfxWinMain(app, ""));
    };
    sim::VTime start = t.scheduler.Now();
    HANDLE process = Start();
    HWND dlg = nullptr;
    ASSERT_TRUE(desktop.WaitUntil([&] { return !desktop.Windows(pid).empty(); }, sim::Seconds(1)));
    dlg = desktop.Windows(pid).front();
    ASSERT_TRUE(desktop.WaitUntil([&] { return desktop.State(desktop.Control(dlg, 1027)).text == "Done"; },
                                  sim::Seconds(2)));
    // The bar follows percent only at the next tick, at most 100 ms after "Done", so 150 ms is
    // enough.
    ASSERT_TRUE(desktop.WaitUntil([&] { return desktop.State(desktop.Control(dlg, 1028)).position == 100; },
                                  sim::Milliseconds(150)));
    sim::VTime took = t.scheduler.Now() - start;
    // Four sleeps of 250 ms make the lower bound; the upper one adds the 150 ms allowed for the
    // last tick.
    EXPECT_GE(took, sim::Milliseconds(1000));
    EXPECT_LE(took, sim::Milliseconds(1150));
    desktop.Key(dlg, VK_ESCAPE);
    EXPECT_EQ(WaitForSingleObject(process, 3000), WAIT_OBJECT_0);
    // A tick each 100 ms over at least 1000 ms gives ten.
    EXPECT_GE(ticks, 10);
    EXPECT_TRUE(desktop.Windows(pid, false).empty());
    CloseHandle(process);
}

}  // namespace
